// The entry points beyond decoding, saving and page editing, each called as
// a host calls it, for the fault sweeps and the concurrency test: tag,
// comment, extension and stamp reading; tag, comment and stamp writing and
// the transform, in place and to a second file; the memory paths and the
// row compression. A call says what it does with files, so that a sweep
// knows which states a failure may leave them in.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "encoder/buffer_fixture.h"
#include "metadata/comments_fixture.h"
#include "metadata/fpxr_fixture.h"
#include "metadata/stamps_fixture.h"
#include "metadata/tags_fixture.h"
#include "sweeps/sweep_fixture.h"

namespace vorn::test {

// ---------------------------------------------------------------- what a call did

// A call's result code and what it handed out (a tag's value, a comment, the
// stamp's pixels, the extension's contents, decoded rows, a stream).
struct CallOutcome {
    int32_t result = 0;
    std::vector<uint8_t> bytes;

    bool operator==(const CallOutcome&) const = default;
};

inline void PrintTo(const CallOutcome& outcome, std::ostream* out) {
    *out << "result " << outcome.result << " with " << outcome.bytes.size() << " bytes";
}

inline void AppendBytes(std::vector<uint8_t>& to, const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    to.insert(to.end(), bytes, bytes + size);
}

template <typename T>
void AppendValue(std::vector<uint8_t>& to, const T& value) {
    AppendBytes(to, &value, sizeof value);
}

// What a call does with the files it is given.
enum class Effect {
    kReads,           // reads its file and changes nothing
    kChangesInPlace,  // rewrites its file: the old one or the complete new one
    kWritesTarget,    // reads its file and writes a second one
    kInMemory         // touches no file
};

struct CallFiles {
    std::string source;
    std::string target;
};

// A call made ready: everything it needs from the kernel (a stamp bitmap,
// an encoded stream) is made before any fault is armed, and it may run on
// several threads at once.
using CallRun = std::function<CallOutcome(const CallFiles&)>;

struct EntryCall {
    const char* name;
    Effect effect;
    // The source file's bytes; empty when this build cannot make them.
    std::vector<uint8_t> (*source)();
    CallRun (*prepare)();
    // For kWritesTarget: another file stands under the target's name.
    bool targetExists = false;
};

inline std::string CallName(const ::testing::TestParamInfo<EntryCall>& info) { return info.param.name; }
inline void PrintTo(const EntryCall& call, std::ostream* out) { *out << call.name; }

// ---------------------------------------------------------------- sources

inline std::vector<uint8_t> NoFile() { return {}; }
// A camera's Exif JPEG file with an Exif JPEG thumbnail, 100 x 72 (not whole MCUs).
inline std::vector<uint8_t> ExifThumbnailJpeg() { return ReadFileBytes(SweepDataPath("Olympus_C8080WZ.jpg")); }
// An Exif JPEG file with GPS fields and IPTC datasets in a Photoshop segment.
inline std::vector<uint8_t> GpsIptcJpeg() { return ReadFileBytes(SweepDataPath("GPS.jpg")); }
// A JPEG file with a big-endian Exif block and a FlashPix extension in APP2
// segments.
inline std::vector<uint8_t> FlashPixJpegFile() { return ReadFileBytes(SweepDataPath("Kodak.jpg")); }
inline std::vector<uint8_t> BaselineJpeg() { return ReadFileBytes(TestDataPath("testorig.jpg")); }
inline std::vector<uint8_t> ProgressiveJpeg() { return ReadFileBytes(TestDataPath("testprog.jpg")); }
inline std::vector<uint8_t> RestartsJpeg() { return ReadFileBytes(SweepDataPath("restarts.jpg")); }
inline std::vector<uint8_t> StrippedTiff() { return ReadFileBytes(SweepDataPath("TestJpegStrips.tiff")); }
inline std::vector<uint8_t> SavedPages() { return ThreePageTiff(); }
inline std::vector<uint8_t> JpegWithStampAndComment() {
    return SavedBytes(WithThumbnail(Spec(21, 24, 75)), "stamped.jpg");
}
inline std::vector<uint8_t> ProprietaryWithStamp() {
    return SavedBytes(WithThumbnail(Spec(165, 24, 40)), "stamped.vorn");
}
inline std::vector<uint8_t> TiffWithStamp() { return SavedBytes(WithThumbnail(Spec(22, 24, 75)), "stamped.tif"); }
inline std::vector<uint8_t> TwelveBitJpeg() { return SavedBytes(Spec(21, 12, 5), "twelve.jpg"); }
// Fine noise at fine quantisation: the transform writes it in several fills
// of its output buffer, so that writes fail with part of the file written.
inline std::vector<uint8_t> LargeJpeg() { return SavedBytes(Noisy(Sized(Spec(10, 24, 2), 256, 192)), "large.jpg"); }
inline std::vector<uint8_t> LargeProgressiveJpeg() {
    return SavedBytes(Noisy(Sized(Spec(21, 24, 2, 4), 240, 160)), "large_progressive.jpg");
}

// A TIFF page with an Artist and an Exif directory.
inline std::vector<uint8_t> DescribedTiffPage() {
    TiffMaker maker;
    const uint32_t exif = maker.Directory({maker.Text(36867, "2001:02:03 04:05:06"), Short(37383, 5)});
    return maker.Finish({Short(256, 16), Short(257, 16), maker.Text(315, "Ansel Adams"), maker.Text(305, "vorn")},
                        exif);
}

// ---------------------------------------------------------------- reading calls

inline constexpr int32_t kFormatExifJpeg = 101;

inline CallOutcome TagOutcome(const tagging::TagValue& value) {
    CallOutcome outcome{value.result, {}};
    AppendValue(outcome.bytes, value.type);
    AppendValue(outcome.bytes, value.count);
    AppendBytes(outcome.bytes, value.bytes.data(), value.bytes.size());
    return outcome;
}

template <int32_t Format, uint16_t Tag, int32_t Page>
CallRun GetTagCall() {
    return [](const CallFiles& files) { return TagOutcome(tagging::GetTag(files.source, Format, Tag, {Page, 0})); };
}

// The size first, then the value into a buffer of exactly that size.
inline CallOutcome CommentOutcome(const std::string& path, int32_t format, uint32_t id) {
    const Comment size = ReadComment(path, format, id, 0);
    if (size.result <= 0) {
        return {size.result, {}};
    }
    const Comment value = ReadComment(path, format, id, static_cast<uint32_t>(size.result));
    return {value.result, value.value};
}

template <int32_t Format, uint32_t Id>
CallRun CommentCall() {
    return [](const CallFiles& files) { return CommentOutcome(files.source, Format, Id); };
}

// Every entry of the contents list with its blocks, which go back to the
// kernel as a host gives them back.
inline CallOutcome ExtensionOutcome(const std::string& path) {
    ExtensionRequest request{};
    request.fileName = path.c_str();
    CallOutcome outcome{fltGetExtension(&request), {}};
    FpxrContentsList* list = request.contentsList;
    if (list == nullptr) {
        return outcome;
    }
    AppendValue(outcome.bytes, list->count);
    for (uint32_t i = 0; i < list->count; ++i) {
        const EntryFields entry = Fields(list, i);
        const Bytes name = StoredName(entry);
        AppendBytes(outcome.bytes, name.data(), name.size());
        AppendValue(outcome.bytes, entry.size);
        AppendValue(outcome.bytes, entry.defaultValue);
        if (entry.data != nullptr && entry.size != kFpxrStorage) {
            AppendBytes(outcome.bytes, entry.data, entry.size);
        }
        if (entry.classId != nullptr) {
            AppendBytes(outcome.bytes, entry.classId, 16);
        }
    }
    ReleaseContentsList(list);
    return outcome;
}

inline CallRun ExtensionCall() {
    return [](const CallFiles& files) { return ExtensionOutcome(files.source); };
}

// The stamp bitmap's shape, palette and rows.
inline CallOutcome StampOutcome(const std::string& path, int32_t page) {
    stamping::StampRead stamp(path, page);
    CallOutcome outcome{stamp.result, {}};
    if (!stamp.HasData()) {
        return outcome;
    }
    HostBitmap* bitmap = stamp.get();
    for (const int32_t field : {bitmap->width, bitmap->height, bitmap->bitsPerPixel, bitmap->order}) {
        AppendValue(outcome.bytes, field);
    }
    if (bitmap->bitsPerPixel == 8) {
        std::vector<uint8_t> palette(1024);
        KernelBitmapGetPalette(bitmap, 0, 256, palette.data());
        AppendBytes(outcome.bytes, palette.data(), palette.size());
    }
    std::vector<uint8_t> row(static_cast<size_t>(std::max(bitmap->bytesPerLine, 1)));
    for (int32_t y = 0; y < bitmap->height; ++y) {
        KernelBitmapGetRows(bitmap, row.data(), y, bitmap->bytesPerLine);
        AppendBytes(outcome.bytes, row.data(), row.size());
    }
    return outcome;
}

template <int32_t Page>
CallRun StampCall() {
    return [](const CallFiles& files) { return StampOutcome(files.source, Page); };
}

// ---------------------------------------------------------------- calls that change files

// Tag lists and comment records live with the call that hands them over.
template <int32_t Format, uint32_t Page>
CallRun SetTagCall() {
    auto list = std::make_shared<tagging::TagList>();
    list->Ascii(315, "sweep of every entry point").Add(274, 3, 1, tagging::BytesOf<uint16_t>({6}));
    return [list](const CallFiles& files) {
        tagging::SetOptions options;
        options.format = Format;
        options.page = Page;
        options.width = 227;
        options.height = 149;
        return CallOutcome{tagging::SetTags(files.source, list->head(), options), {}};
    };
}

// Text fields, an Exif field, a GPS field and IPTC datasets.
template <int32_t Format>
CallRun SetCommentCall() {
    auto record = std::make_shared<Record>();
    static const uint32_t kLatitude[6] = {52, 1, 30, 1, 0, 1};
    record->Set(0, "Ansel Adams")
        .Set(3, "a comment of the sweep")
        .Set(22, "2024:01:02 03:04:05")
        .SetBytes(43, Bytes(reinterpret_cast<const uint8_t*>(kLatitude),
                            reinterpret_cast<const uint8_t*>(kLatitude) + sizeof kLatitude))
        .Set(192, "one\x01two")
        .Set(224, "a caption");
    return [record](const CallFiles& files) {
        SetComment request(files.source, Format, record->get());
        return CallOutcome{request.Run(), {}};
    };
}

// A 7 x 5 stamp of 24 or 8 bits.
template <int32_t Format, int32_t Channels>
CallRun SetStampCall() {
    auto stamp = std::make_shared<HostImage>(MakeTestImage(7, 5, Channels), 1);
    return [stamp](const CallFiles& files) {
        auto request = std::make_unique<SetStampRequest>();
        request->fileName = files.source.c_str();
        request->bitmap = stamp->get();
        request->format = Format;
        request->saveParameters.flags = kSaveExifThumbnail;
        return CallOutcome{fltSetStamp(request.get()), {}};
    };
}

// The host's marker callback: a comment segment of its own goes in at the
// first quantisation table, and the application segments are dropped.
inline int32_t VORN_CALL AddHostComment(int32_t marker, uint32_t, const uint8_t*, uintptr_t, uint32_t,
                                        VornAddSegmentFunction addSegment, void* context) {
    static const uint8_t kComment[] = "turned by the sweep";
    if (marker == 0xDB) {
        const int32_t added = addSegment(0xFE, sizeof kComment, kComment, context);
        return added == kResultSuccess ? kResultSuccess : added;
    }
    if (marker >= 0xE0 && marker <= 0xEF) {
        return kMarkerCallbackDrop;
    }
    return kResultSuccess;
}

template <uint32_t Operation, VornTransformMarkerCallback Callback = nullptr>
CallOutcome TransformOutcome(const std::string& source, const std::string& target) {
    TransformRequest request{};
    request.sourceName = source.c_str();
    request.targetName = target.empty() ? nullptr : target.c_str();
    request.operation = Operation;
    request.markerCallback = Callback;
    request.loadOptions.pageNumber = 1;
    return {fltTransform(&request), {}};
}

template <uint32_t Operation>
CallRun TransformInPlaceCall() {
    return [](const CallFiles& files) { return TransformOutcome<Operation>(files.source, std::string()); };
}

template <uint32_t Operation, VornTransformMarkerCallback Callback = nullptr>
CallRun TransformToTargetCall() {
    return [](const CallFiles& files) { return TransformOutcome<Operation, Callback>(files.source, files.target); };
}

// ---------------------------------------------------------------- calls in memory

inline constexpr int32_t kBufferWidth = 40;
inline constexpr int32_t kBufferHeight = 24;

// fltSaveBuffer of a wave picture, top row first.
template <int32_t Format, int32_t Bits, uint32_t Flags>
CallRun SaveBufferCall() {
    auto rows = std::make_shared<const std::vector<uint8_t>>(
        BufferRows(WavePixels(kBufferWidth, kBufferHeight, Bits / 8), Bits, false));
    return [rows](const CallFiles&) {
        const SavedStream saved =
            SaveRows(*rows, InfoHeader(kBufferWidth, -kBufferHeight, Bits), Format, 25, Flags);
        return CallOutcome{saved.result, saved.bytes};
    };
}

// fltLoadBuffer of the stream fltSaveBuffer made of the same picture.
template <int32_t Format, int32_t Bits, uint32_t SaveFlags>
CallRun LoadBufferCall() {
    const SavedStream saved = SaveRows(BufferRows(WavePixels(kBufferWidth, kBufferHeight, Bits / 8), Bits, false),
                                       InfoHeader(kBufferWidth, -kBufferHeight, Bits), Format, 25, SaveFlags);
    EXPECT_EQ(saved.result, kResultSuccess) << "the stream to load could not be made";
    auto stream = std::make_shared<const std::vector<uint8_t>>(saved.bytes);
    return [stream](const CallFiles&) {
        const LoadedPixels loaded = LoadRows(*stream, 0, kBufferWidth, kBufferHeight, Bits);
        return CallOutcome{loaded.result, loaded.rows};
    };
}

// The row compression as a host drives it: start, batches of rows, end
// (also after a refused batch); the stream is what the callback received.
struct RowCompression {
    HostBitmap bitmap{};
    std::vector<uint8_t> output;
    std::vector<uint8_t> received;
    CompressBufferRequest request{};

    static int32_t VORN_CALL Collect(HostBitmap*, const uint8_t* buffer, uint32_t count, uintptr_t user) {
        auto* received = reinterpret_cast<std::vector<uint8_t>*>(user);
        received->insert(received->end(), buffer, buffer + count);
        return 1;
    }

    RowCompression(uint32_t selector, int32_t passes, uint32_t rowsPerCall) : output(1024) {
        bitmap.recordSize = kHostBitmapRecordSize;
        bitmap.width = kBufferWidth;
        bitmap.height = kBufferHeight;
        bitmap.bitsPerPixel = 24;
        bitmap.bytesPerLine = static_cast<int32_t>(LineBytes(kBufferWidth, 24));
        bitmap.orientation = 1;
        bitmap.order = 1;
        request.bitmap = &bitmap;
        request.outputCallback = Collect;
        request.rowBytesPerCall = rowsPerCall * 3 * kBufferWidth;
        request.outputBufferSize = static_cast<uint32_t>(output.size());
        request.outputBuffer = output.data();
        request.formatSelector = selector;
        request.quality = 25;
        request.passes = passes;
        request.userValue = reinterpret_cast<uintptr_t>(&received);
    }

    int32_t Run(const Pixels& pixels) {
        if (const int32_t started = fltStartCompressBuffer(&request); started != kResultSuccess) {
            return started;
        }
        const size_t batchBytes = request.rowBytesPerCall;
        const size_t rowsPerCall = batchBytes / pixels.RowBytes();
        int32_t result = kResultSuccess;
        for (int32_t top = 0; top < pixels.height && result == kResultSuccess;
             top += static_cast<int32_t>(rowsPerCall)) {
            std::vector<uint8_t> batch(batchBytes, 0);
            const size_t available =
                std::min(batchBytes, pixels.samples.size() - static_cast<size_t>(top) * pixels.RowBytes());
            std::copy_n(pixels.Row(top), available, batch.begin());
            CompressRowsRecord rows{batch.data(), request.handle};
            result = fltCompressBuffer(&rows);
        }
        CompressHandleRecord end{request.handle};
        const int32_t ended = fltEndCompressBuffer(&end);
        return result == kResultSuccess ? ended : result;
    }
};

template <uint32_t Selector, int32_t Passes, uint32_t RowsPerCall>
CallRun RowCompressionCall() {
    auto pixels = std::make_shared<const Pixels>(WavePixels(kBufferWidth, kBufferHeight, 3));
    return [pixels](const CallFiles&) {
        RowCompression compression(Selector, Passes, RowsPerCall);
        const int32_t result = compression.Run(*pixels);
        return CallOutcome{result, compression.received};
    };
}

// ---------------------------------------------------------------- the table

inline constexpr uint32_t kRotate90 = kTransformRotate90;
inline constexpr uint32_t kTranspose = kTransformRotate90 | kTransformReverse;
inline constexpr uint32_t kTransverse = kTransformRotate90 | kTransformFlip;

// Every kind of file each entry point works on: Exif, JFIF, the proprietary
// format and TIFF pages; sequential, progressive, restart intervals and
// partial MCUs for the transform.
inline const std::vector<EntryCall>& EntryCalls() {
    static const std::vector<EntryCall> calls = {
        {"TagOfExifJpeg", Effect::kReads, ExifThumbnailJpeg, GetTagCall<kFormatExifJpeg, 271, 0>},
        {"TagOfTiffStrips", Effect::kReads, StrippedTiff, GetTagCall<11, 273, 0>},
        {"TagOfSecondTiffPage", Effect::kReads, SavedPages, GetTagCall<11, 273, 2>},
        {"TextCommentOfExifJpeg", Effect::kReads, GpsIptcJpeg, CommentCall<kFormatExifJpeg, 0>},
        {"GpsCommentOfExifJpeg", Effect::kReads, GpsIptcJpeg, CommentCall<kFormatExifJpeg, 43>},
        {"IptcCommentOfJpeg", Effect::kReads, GpsIptcJpeg, CommentCall<kFormatExifJpeg, 192>},
        {"CommentSegmentOfJpeg", Effect::kReads, JpegWithStampAndComment, CommentCall<10, 3>},
        {"ExifCommentOfTiffPage", Effect::kReads, DescribedTiffPage, CommentCall<11, 22>},
        {"ExtensionOfFlashPixJpeg", Effect::kReads, FlashPixJpegFile, ExtensionCall},
        {"StampOfExifJpeg", Effect::kReads, ExifThumbnailJpeg, StampCall<0>},
        {"StampOfJfifJpeg", Effect::kReads, JpegWithStampAndComment, StampCall<0>},
        {"StampOfProprietaryFile", Effect::kReads, ProprietaryWithStamp, StampCall<0>},
        {"StampOfTiffPage", Effect::kReads, TiffWithStamp, StampCall<1>},

        {"SetTagInExifJpeg", Effect::kChangesInPlace, ExifThumbnailJpeg, SetTagCall<kFormatExifJpeg, 0>},
        {"SetTagInBigEndianExifJpeg", Effect::kChangesInPlace, FlashPixJpegFile, SetTagCall<98, 0>},
        {"SetTagInTiffPage", Effect::kChangesInPlace, SavedPages, SetTagCall<11, 2>},
        {"SetCommentInExifJpeg", Effect::kChangesInPlace, GpsIptcJpeg, SetCommentCall<kFormatExifJpeg>},
        {"SetCommentInJfifJpeg", Effect::kChangesInPlace, BaselineJpeg, SetCommentCall<10>},
        {"SetCommentInTiffPage", Effect::kChangesInPlace, DescribedTiffPage, SetCommentCall<11>},
        {"SetColourStampInJfifJpeg", Effect::kChangesInPlace, BaselineJpeg, SetStampCall<10, 3>},
        {"SetGreyStampInJfifJpeg", Effect::kChangesInPlace, JpegWithStampAndComment, SetStampCall<21, 1>},
        {"SetStampInExifJpeg", Effect::kChangesInPlace, ExifThumbnailJpeg, SetStampCall<kFormatExifJpeg, 3>},

        {"TransformBaselineInPlace", Effect::kChangesInPlace, BaselineJpeg, TransformInPlaceCall<kRotate90>},
        {"TransformProgressiveInPlace", Effect::kChangesInPlace, ProgressiveJpeg,
         TransformInPlaceCall<kTransverse>},
        {"TransformRestartsInPlace", Effect::kChangesInPlace, RestartsJpeg, TransformInPlaceCall<kTransformFlip>},
        {"TransformExifThumbnailInPlace", Effect::kChangesInPlace, ExifThumbnailJpeg,
         TransformInPlaceCall<kTransformRotate270>},
        {"TransformProprietaryInPlace", Effect::kChangesInPlace, ProprietaryWithStamp,
         TransformInPlaceCall<kRotate90>},
        {"TransformTiffPageInPlace", Effect::kChangesInPlace, StrippedTiff, TransformInPlaceCall<kTranspose>},
        {"TransformLargeInPlace", Effect::kChangesInPlace, LargeJpeg, TransformInPlaceCall<kTransformRotate180>},
        {"TransformLargeProgressiveOverOldFile", Effect::kWritesTarget, LargeProgressiveJpeg,
         TransformToTargetCall<kTransverse>, true},
        {"TransformBaselineToNewFile", Effect::kWritesTarget, BaselineJpeg, TransformToTargetCall<kTranspose>},
        {"TransformExifThumbnailOverOldFile", Effect::kWritesTarget, ExifThumbnailJpeg,
         TransformToTargetCall<kRotate90>, true},
        {"TransformWithHostSegmentsToNewFile", Effect::kWritesTarget, ExifThumbnailJpeg,
         TransformToTargetCall<kTransformRotate180, AddHostComment>},
        {"TransformTwelveBitToNewFile", Effect::kWritesTarget, TwelveBitJpeg,
         TransformToTargetCall<kTransformRotate180>},
        {"TransformProprietaryToNewFile", Effect::kWritesTarget, ProprietaryWithStamp,
         TransformToTargetCall<kTransformReverse>},
        {"TransformTiffPagesOverOldFile", Effect::kWritesTarget, SavedPages, TransformToTargetCall<kRotate90>,
         true},

        {"SaveBufferJpeg420", Effect::kInMemory, NoFile, SaveBufferCall<21, 24, 0>},
        {"SaveBufferGreyTwoFields", Effect::kInMemory, NoFile, SaveBufferCall<10, 8, kSaveTwoFields>},
        {"SaveBufferProprietary", Effect::kInMemory, NoFile, SaveBufferCall<165, 24, 0>},
        {"SaveBufferProprietaryForm", Effect::kInMemory, NoFile, SaveBufferCall<23, 24, kSaveBufferForm>},
        {"LoadBufferJpeg", Effect::kInMemory, NoFile, LoadBufferCall<21, 24, 0>},
        {"LoadBufferGreyTwoFields", Effect::kInMemory, NoFile, LoadBufferCall<10, 8, kSaveTwoFields>},
        {"LoadBufferProprietary", Effect::kInMemory, NoFile, LoadBufferCall<165, 24, 0>},
        {"RowCompressionJpeg444", Effect::kInMemory, NoFile, RowCompressionCall<1, 0, 8>},
        {"RowCompressionJpeg420Progressive", Effect::kInMemory, NoFile, RowCompressionCall<3, 3, 16>},
        {"RowCompressionTiffPage", Effect::kInMemory, NoFile, RowCompressionCall<2, 0, 8>},
        {"RowCompressionProprietary", Effect::kInMemory, NoFile, RowCompressionCall<0, 0, 16>},
    };
    return calls;
}

inline std::vector<EntryCall> CallsWhere(bool (*keep)(Effect)) {
    std::vector<EntryCall> kept;
    for (const EntryCall& call : EntryCalls()) {
        if (keep(call.effect)) {
            kept.push_back(call);
        }
    }
    return kept;
}

inline bool UsesFiles(Effect effect) { return effect != Effect::kInMemory; }
inline bool WritesFiles(Effect effect) { return effect == Effect::kChangesInPlace || effect == Effect::kWritesTarget; }

// ---------------------------------------------------------------- running a call on its files

// The old file under the target's name, when there is one.
inline std::vector<uint8_t> OldTarget() { return ReadFileBytes(TestDataPath("testprog.jpg")); }

// One call on files of its own: stem.in is the source and stem.out the
// target. Reset puts back the files as they were before the call.
class CallSetup {
public:
    CallSetup(const EntryCall& call, const std::string& stem) : call_(call) {
        files_.source = stem + ".in";
        files_.target = call.effect == Effect::kWritesTarget ? stem + ".out" : std::string();
    }

    // False, with the reason, when this build cannot make the source.
    bool Prepare(std::string* whyNot) {
        if (UsesFiles(call_.effect)) {
            old_ = call_.source();
            if (old_.empty()) {
                *whyNot = std::string(call_.name) + ": this build cannot make the file the call is given";
                return false;
            }
        }
        if (call_.targetExists) {
            oldTarget_ = OldTarget();
        }
        run_ = call_.prepare();
        return true;
    }

    void Reset() const {
        if (UsesFiles(call_.effect)) {
            WriteFileBytes(files_.source, old_);
        }
        if (!files_.target.empty()) {
            ResetTarget(files_.target);
        }
        for (const std::string& stray : StrayFiles()) {
            std::filesystem::remove(stray);
        }
    }

    CallOutcome Run() const { return run_(files_); }
    // On other files: a source that several calls share (read only) or a
    // target of the caller's.
    CallOutcome RunOn(const CallFiles& files) const { return run_(files); }

    // Puts back what stood under a target name of the caller's.
    void ResetTarget(const std::string& target) const {
        std::filesystem::remove(target);
        if (call_.targetExists) {
            WriteFileBytes(target, oldTarget_);
        }
    }

    // After a fault-free run: the files it left are the complete ones.
    void KeepComplete() {
        complete_ = ReadFileBytes(files_.source);
        completeTarget_ = files_.target.empty() ? std::vector<uint8_t>() : ReadFileBytes(files_.target);
    }

    // The bytes a call left: the source's, and the target's behind them.
    std::vector<uint8_t> Written() const {
        std::vector<uint8_t> bytes = ReadFileBytes(files_.source);
        if (!files_.target.empty()) {
            const std::vector<uint8_t> target = ReadFileBytes(files_.target);
            bytes.insert(bytes.end(), target.begin(), target.end());
        }
        return bytes;
    }

    // Empty when the files are in a state the call may leave them in (the
    // complete ones when the call succeeded), otherwise what is wrong.
    std::string UnexpectedFiles(bool succeeded) const {
        std::string wrong;
        for (const std::string& stray : StrayFiles()) {
            wrong += "a file is left beside it: " + std::filesystem::path(stray).filename().string() + "; ";
        }
        if (!UsesFiles(call_.effect)) {
            return wrong;
        }
        const std::vector<uint8_t> source = ReadFileBytes(files_.source);
        const bool sourceOld = FileExists(files_.source) && source == old_;
        if (call_.effect == Effect::kChangesInPlace) {
            const bool sourceComplete = FileExists(files_.source) && source == complete_;
            if (!(succeeded ? sourceComplete : sourceOld || sourceComplete)) {
                wrong += "the file holds " + std::to_string(source.size()) + " bytes that are " +
                         (succeeded ? "not the complete new file" : "neither the old file nor the complete new one");
            }
            return wrong;
        }
        if (!sourceOld) {
            wrong += "the file it reads was changed; ";
        }
        if (call_.effect == Effect::kWritesTarget) {
            wrong += UnexpectedTarget(succeeded);
        }
        return wrong;
    }

    const CallFiles& files() const { return files_; }
    const std::vector<uint8_t>& old() const { return old_; }

private:
    std::string UnexpectedTarget(bool succeeded) const {
        const bool exists = FileExists(files_.target);
        const std::vector<uint8_t> target = ReadFileBytes(files_.target);
        const bool complete = exists && target == completeTarget_;
        if (succeeded) {
            return complete ? std::string() : "the target is not the complete new file";
        }
        const bool asBefore = call_.targetExists ? exists && target == oldTarget_ : !exists;
        if (asBefore || complete) {
            return {};
        }
        return exists ? "the target holds " + std::to_string(target.size()) +
                            " bytes that are neither what it held nor the complete new file"
                      : "the old target is gone";
    }

    // Files whose names start with the source's or the target's: what an
    // operation writes beside the file it replaces.
    std::vector<std::string> StrayFiles() const {
        std::vector<std::string> strays;
        const std::filesystem::path folder = std::filesystem::path(files_.source).parent_path();
        for (const std::string& own : {files_.source, files_.target}) {
            if (own.empty()) {
                continue;
            }
            const std::string name = std::filesystem::path(own).filename().string();
            for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                const std::string other = entry.path().filename().string();
                if (other != name && other.rfind(name, 0) == 0) {
                    strays.push_back(entry.path().string());
                }
            }
        }
        return strays;
    }

    EntryCall call_;
    CallFiles files_;
    CallRun run_;
    std::vector<uint8_t> old_;
    std::vector<uint8_t> oldTarget_;
    std::vector<uint8_t> complete_;
    std::vector<uint8_t> completeTarget_;
};

// A call's reference: what a fault-free run gives, which must be a success.
inline bool CallSucceeded(const CallOutcome& outcome) { return outcome.result > 0; }

// Runs the call without faults (twice: the same request writes the same
// bytes every time), then with each of its events of the kind failing in
// turn. Every run must answer a failure that `accepted` takes or give
// exactly what the fault-free run gave, leave nothing live, and leave the
// files in a state the call may leave them in.
template <typename Accepted>
void SweepCall(const EntryCall& call, Fault fault, const char* event, Accepted accepted) {
    CallSetup setup(call, TempPath("call"));
    std::string whyNot;
    if (!setup.Prepare(&whyNot)) {
        GTEST_SKIP() << whyNot;
    }
    setup.Reset();
    const CallOutcome reference = setup.Run();
    ASSERT_TRUE(CallSucceeded(reference)) << "the fault-free call answered " << reference.result;
    setup.KeepComplete();
    const std::vector<uint8_t> written = setup.Written();
    setup.Reset();
    KernelTestReset();
    ASSERT_EQ(setup.Run(), reference);
    ASSERT_EQ(setup.Written(), written);
    if (EventsSinceReset(fault) == 0) {
        GTEST_SKIP() << "the call makes no " << event << " to fail";
    }
    CallOutcome outcome;
    SweepFaults(
        fault, [&] { setup.Reset(); },
        [&] {
            outcome = setup.Run();
            return outcome.result;
        },
        [&](uint32_t n, int32_t result) {
            const bool asWithoutFault = outcome == reference;
            if (n == 0) {
                EXPECT_TRUE(asWithoutFault) << "the call gave " << result << " and other output than before";
            } else {
                EXPECT_TRUE(accepted(result) || asWithoutFault) << event << " " << n << " failing gave " << result;
            }
            const std::string wrong = setup.UnexpectedFiles(CallSucceeded(outcome));
            EXPECT_TRUE(wrong.empty()) << event << " " << n << " failing (result " << result << "): " << wrong;
        });
}

}  // namespace vorn::test
