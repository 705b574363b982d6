// What the fault sweeps and the concurrency test share: the files they
// decode (small real files, and files made by the filter's own saver), hosts
// that keep everything of a call in that call so that calls may run on many
// threads at once, the operations that write files, and the check of what a
// failed operation left behind.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "encoder/save_fixture.h"
#include "support/test_support.h"
#include "vornflt/kernel.h"
#include "vornflt/records.h"
#include "vornflt/result_codes.h"
#include "vornflt/vornflt.h"

namespace vorn::test {

inline std::string SweepDataPath(const std::string& name) {
    return (std::filesystem::path(__FILE__).parent_path() / "data" / name).string();
}

inline bool FileExists(const std::string& path) { return std::filesystem::exists(path); }

// ---------------------------------------------------------------- saving

// One save request: the image is made from the size and bits; 8, 12 and 16
// bits are grey, 24 colour.
struct SaveSpec {
    int32_t format = 21;
    int32_t bits = 24;
    int32_t quality = 75;
    int32_t passes = 0;
    int32_t width = 40;
    int32_t height = 24;
    bool thumbnail = false;
    bool comment = false;
    // Fine noise over the picture, which makes a large file from a small one.
    bool noisy = false;
    uint32_t saveFlags = 0;
    // 0 or 1 the first page; kLastPage appends to an existing TIFF file.
    uint32_t pageNumber = 0;
};

inline constexpr uint32_t kLastPage = 0xFFFFFFFF;

inline bool IsTiffFormat(int32_t format) { return format == 11 || format == 22 || format == 24 || format == 138; }

// The rows a host hands over, top row first, in the layout the filter asks
// for: grey bytes, blue-green-red triples, two 12-bit samples in three
// bytes, or 16-bit little-endian samples.
struct HostRows {
    HostBitmap bitmap{};
    uint32_t stride = 0;
    std::vector<uint8_t> bytes;

    const uint8_t* Row(int32_t row) const { return bytes.data() + static_cast<size_t>(row) * stride; }
};

inline void PutDeepSample(uint8_t* row, int32_t x, int32_t bits, uint32_t value) {
    if (bits == 16) {
        row[2 * x] = static_cast<uint8_t>(value);
        row[2 * x + 1] = static_cast<uint8_t>(value >> 8);
        return;
    }
    uint8_t* pair = row + 3 * (x / 2);
    if (x % 2 == 0) {
        pair[0] = static_cast<uint8_t>(value);
        pair[1] = static_cast<uint8_t>((pair[1] & 0xF0) | ((value >> 8) & 0x0F));
    } else {
        pair[1] = static_cast<uint8_t>((pair[1] & 0x0F) | ((value & 0x0F) << 4));
        pair[2] = static_cast<uint8_t>(value >> 4);
    }
}

// A repeatable value from 0 to 63 for every sample.
inline uint32_t Noise(int32_t x, int32_t y, int32_t c) {
    uint32_t h = static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u ^
                 static_cast<uint32_t>(c) * 83492791u;
    h ^= h >> 13;
    h *= 0x5BD1E995u;
    return (h >> 15) & 63;
}

inline HostRows MakeHostRows(int32_t width, int32_t height, int32_t bits, bool noisy) {
    HostRows rows;
    EXPECT_EQ(KernelInitBitmap(&rows.bitmap, kHostBitmapRecordSize, width, height, bits), kKernelOk);
    rows.bitmap.orientation = 1;
    rows.bitmap.order = 1;
    rows.bitmap.xResolution = 72;
    rows.bitmap.yResolution = 72;
    rows.stride = static_cast<uint32_t>(rows.bitmap.bytesPerLine);
    rows.bytes.assign(static_cast<size_t>(rows.stride) * static_cast<size_t>(height), 0);
    TestImage image = MakeTestImage(width, height, bits == 24 ? 3 : 1);
    if (noisy) {
        size_t i = 0;
        for (int32_t y = 0; y < height; ++y) {
            for (int32_t x = 0; x < width; ++x) {
                for (int32_t c = 0; c < image.channels; ++c, ++i) {
                    image.samples[i] = static_cast<uint8_t>(image.samples[i] / 2 + 3 * Noise(x, y, c));
                }
            }
        }
    }
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = rows.bytes.data() + static_cast<size_t>(y) * rows.stride;
        for (int32_t x = 0; x < width; ++x) {
            if (bits == 24) {
                for (int32_t c = 0; c < 3; ++c) {
                    row[3 * x + 2 - c] = image.At(x, y, c);
                }
            } else if (bits == 8) {
                row[x] = image.At(x, y, 0);
            } else {
                // Deep samples use the whole range, with low bits that vary.
                const uint32_t top = bits == 16 ? 0xFFFF : 0xFFF;
                const uint32_t value = (image.At(x, y, 0) * top / 255 + 7 * static_cast<uint32_t>(x)) & top;
                PutDeepSample(row, x, bits, value);
            }
        }
    }
    return rows;
}

// The conversion of one call; the filter hands its address back as the
// conversion handle, so nothing is shared between calls.
struct Conversion {
    const HostRows* rows = nullptr;
    int32_t starts = 0;
    int32_t ends = 0;
};

inline int32_t VORN_CALL StartRows(HostBitmap* bitmap, HostBitmap* layout, int32_t, uint32_t*, int32_t, int32_t,
                                   uintptr_t word1, uintptr_t, uintptr_t* handle) {
    auto* conversion = reinterpret_cast<Conversion*>(word1);
    ++conversion->starts;
    *layout = *bitmap;
    layout->bytesPerLine = static_cast<int32_t>(conversion->rows->stride);
    *handle = word1;
    return 1;
}

inline int32_t VORN_CALL ReadRows(HostBitmap*, HostBitmap* layout, uint8_t* destination, int32_t row, int32_t,
                                  uint32_t flags, uintptr_t, uintptr_t, uintptr_t handle) {
    const HostRows& rows = *reinterpret_cast<Conversion*>(handle)->rows;
    if (row < 0 || row >= rows.bitmap.height) {
        return kResultReadFailed;
    }
    std::memcpy(destination, rows.Row(row), rows.stride);
    if ((flags & kRequestAlternativeOrder) != 0 && rows.bitmap.bitsPerPixel == 24) {
        KernelConvertRow(destination, layout->width, 24, 24, 1, 5, 0, 0);
    }
    return 1;
}

inline int32_t VORN_CALL EndRows(HostBitmap*, HostBitmap*, uint32_t*, int32_t, uintptr_t* handle) {
    ++reinterpret_cast<Conversion*>(*handle)->ends;
    return 1;
}

// Everything a save needs, made before any fault is armed (the thumbnail is
// a kernel bitmap); Run may be called from several threads at once.
class SaveJob {
public:
    explicit SaveJob(const SaveSpec& spec)
        : spec_(spec), rows_(MakeHostRows(spec.width, spec.height, spec.bits, spec.noisy)) {
        if (spec.thumbnail) {
            stamp_ = std::make_unique<HostImage>(MakeTestImage(7, 5, 3), 1);
        }
        comment_ = std::make_unique<CommentRecord>();
        *comment_ = CommentRecord{};
        comment_->pairs[3] = {kCommentText, static_cast<uint32_t>(std::strlen(kCommentText))};
    }

    const SaveSpec& spec() const { return spec_; }

    int32_t Run(const std::string& path) const {
        auto request = std::make_unique<SaveRequest>();
        *request = SaveRequest{};
        Conversion conversion;
        conversion.rows = &rows_;
        request->fileName = path.c_str();
        // One bitmap for every call, as a host saves one picture to several
        // files at once: the filter only reads it.
        request->bitmap = &rows_.bitmap;
        request->bitsPerPixel = spec_.bits;
        request->format = spec_.format;
        request->quality = spec_.quality;
        request->saveOptions.flags = spec_.saveFlags;
        request->saveOptions.passes = spec_.passes;
        request->saveOptions.pageNumber = spec_.pageNumber;
        request->conversionWord1 = reinterpret_cast<uintptr_t>(&conversion);
        request->startConversion = StartRows;
        request->readRow = ReadRows;
        request->endConversion = EndRows;
        request->stampBitmap = stamp_ != nullptr ? stamp_->get() : nullptr;
        request->commentRecord = spec_.comment ? comment_.get() : nullptr;
        const int32_t result = fltSave(request.get());
        EXPECT_EQ(conversion.ends, conversion.starts) << "the conversion was not ended once per start";
        return result;
    }

private:
    static constexpr const char* kCommentText = "taken from the north pier";
    SaveSpec spec_;
    mutable HostRows rows_;
    std::unique_ptr<HostImage> stamp_;
    std::unique_ptr<CommentRecord> comment_;
};

inline int32_t DeletePage(const std::string& path, int32_t page) {
    auto request = std::make_unique<DeletePageRequest>();
    *request = DeletePageRequest{};
    request->fileName = path.c_str();
    request->pageNumber = page;
    return fltDeletePage(request.get());
}

// The bytes a save writes to a fresh file; empty when this build cannot
// make them.
inline std::vector<uint8_t> SavedBytes(const SaveSpec& spec, const std::string& name) {
    const std::string path = TempPath(name);
    std::filesystem::remove(path);
    const SaveJob job(spec);
    if (job.Run(path) != kResultSuccess) {
        return {};
    }
    return ReadFileBytes(path);
}

// Three TIFF pages: colour 4:2:0, grey, and proprietary data; empty when
// TIFF pages cannot be saved and appended by this build.
inline std::vector<uint8_t> ThreePageTiff() {
    const std::string path = TempPath("three_pages.tif");
    std::filesystem::remove(path);
    SaveSpec first;
    first.format = 22;
    first.width = 24;
    first.height = 16;
    SaveSpec second = first;
    second.format = 11;
    second.bits = 8;
    second.pageNumber = kLastPage;
    SaveSpec third = first;
    third.format = 138;
    third.quality = 40;
    third.pageNumber = kLastPage;
    for (const SaveSpec& spec : {first, second, third}) {
        if (SaveJob(spec).Run(path) != kResultSuccess) {
            return {};
        }
    }
    return ReadFileBytes(path);
}

// Whether this build carries an entry point: one that does not answers
// kResultNotAvailable to a valid request.
inline bool TiffSavingBuilt() {
    SaveSpec spec;
    spec.format = 22;
    spec.width = 8;
    spec.height = 8;
    const std::string path = TempPath("probe.tif");
    const int32_t result = SaveJob(spec).Run(path);
    std::filesystem::remove(path);
    return result != kResultNotAvailable;
}

inline bool PageDeletionBuilt() {
    const std::string path = TempPath("probe_delete.jpg");
    WriteFileBytes(path, ReadFileBytes(TestDataPath("testorig.jpg")));
    const int32_t result = DeletePage(path, 1);
    std::filesystem::remove(path);
    return result != kResultNotAvailable;
}

// ---------------------------------------------------------------- loading

inline int32_t InfoOf(const std::string& path, int32_t page, FileInfoRecord* info) {
    const KernelFile handle = KernelFileOpen(path.c_str(), kKernelOpenRead, kKernelPermitRead);
    if (handle == kKernelBadHandle) {
        return kResultCannotOpen;
    }
    auto request = std::make_unique<InfoRequest>();
    *request = InfoRequest{};
    request->fileHandle = handle;
    request->fileInfo = info;
    request->loadOptions.pageNumber = page;
    const int32_t result = fltInfo(request.get());
    KernelFileClose(handle);
    return result;
}

// What fltLoad delivered: the bitmap's rows as they arrived, and which rows
// arrived at all.
struct LoadOutcome {
    int32_t result = 0;
    std::vector<uint8_t> rows;
    std::vector<uint8_t> delivered;
    bool batchOutsideBitmap = false;

    bool AllDelivered() const {
        for (const uint8_t flag : delivered) {
            if (flag == 0) {
                return false;
            }
        }
        return !delivered.empty();
    }
};

struct LoadHost {
    LoadOutcome* outcome;
    size_t line;
};

inline int32_t VORN_CALL KeepRows(uintptr_t, HostBitmap* bitmap, const uint8_t* rows, uint32_t, int32_t firstRow,
                                  int32_t rowCount, uintptr_t userData) {
    const LoadHost& host = *reinterpret_cast<LoadHost*>(userData);
    LoadOutcome& outcome = *host.outcome;
    if (firstRow < 0 || rowCount < 0 || firstRow + rowCount > bitmap->height || rows == nullptr) {
        outcome.batchOutsideBitmap = true;
        return 1;
    }
    std::memcpy(outcome.rows.data() + static_cast<size_t>(firstRow) * host.line, rows,
                host.line * static_cast<size_t>(rowCount));
    for (int32_t row = firstRow; row < firstRow + rowCount; ++row) {
        outcome.delivered[static_cast<size_t>(row)] = 1;
    }
    return 1;
}

// Loads the page into a bitmap of the size and depth that fltInfo reported.
inline LoadOutcome LoadPage(const std::string& path, const FileInfoRecord& info, int32_t page) {
    LoadOutcome outcome;
    HostBitmap bitmap{};
    KernelInitBitmap(&bitmap, kHostBitmapRecordSize, info.width, info.height, info.bitsPerPixel);
    bitmap.order = 1;
    LoadHost host{&outcome, static_cast<size_t>(bitmap.bytesPerLine)};
    outcome.rows.assign(host.line * static_cast<size_t>(info.height), 0);
    outcome.delivered.assign(static_cast<size_t>(info.height), 0);
    auto request = std::make_unique<LoadRequest>();
    *request = LoadRequest{};
    request->fileName = path.c_str();
    request->bitmap = &bitmap;
    request->rowCallback = KeepRows;
    request->userData = reinterpret_cast<uintptr_t>(&host);
    request->loadOptions.pageNumber = page;
    outcome.result = fltLoad(request.get());
    // The filter may have given an 8-bit bitmap its grey palette.
    KernelBitmapFree(&bitmap, 1);
    return outcome;
}

inline bool Succeeded(int32_t result) { return result == kResultSuccess || result == kResultLastRowsDelivered; }

// What fltGetMarkers handed over: each segment's marker, length and payload
// one after the other.
struct MarkerListing {
    int32_t result = 0;
    std::vector<uint8_t> segments;

    bool operator==(const MarkerListing&) const = default;
};

inline int32_t VORN_CALL KeepSegment(int32_t marker, uint32_t length, const uint8_t* data, uintptr_t userData) {
    std::vector<uint8_t>& segments = *reinterpret_cast<std::vector<uint8_t>*>(userData);
    segments.push_back(static_cast<uint8_t>(marker));
    for (int shift = 0; shift < 32; shift += 8) {
        segments.push_back(static_cast<uint8_t>(length >> shift));
    }
    if (data != nullptr) {
        segments.insert(segments.end(), data, data + length);
    }
    return 1;
}

inline MarkerListing ListMarkers(const std::string& path) {
    MarkerListing listing;
    MarkerListRequest request{};
    request.fileName = path.c_str();
    request.callback = KeepSegment;
    request.userData = reinterpret_cast<uintptr_t>(&listing.segments);
    listing.result = fltGetMarkers(&request);
    return listing;
}

inline bool MarkerListingBuilt() { return ListMarkers(TestDataPath("testorig.jpg")).result != kResultNotAvailable; }

// What the sweeps decode. Each maker gives the file's bytes, or nothing when
// this build cannot make or read such a file.
enum class Maker {
    kDataFile,   // tests/data
    kSweepFile,  // tests/sweeps/data
    kSaved,      // written by fltSave
    kThreePages  // three TIFF pages written by fltSave
};

struct LoadInput {
    const char* name;
    Maker maker;
    const char* file = nullptr;
    SaveSpec save{};
    int32_t page = 1;
};

inline std::vector<uint8_t> MakeInput(const LoadInput& input) {
    switch (input.maker) {
        case Maker::kDataFile:
            return ReadFileBytes(TestDataPath(input.file));
        case Maker::kSweepFile:
            return ReadFileBytes(SweepDataPath(input.file));
        case Maker::kSaved:
            return SavedBytes(input.save, std::string(input.name) + ".made");
        case Maker::kThreePages:
            return ThreePageTiff();
    }
    return {};
}

inline SaveSpec Spec(int32_t format, int32_t bits, int32_t quality, int32_t passes = 0) {
    SaveSpec spec;
    spec.format = format;
    spec.bits = bits;
    spec.quality = quality;
    spec.passes = passes;
    return spec;
}

inline SaveSpec WithThumbnail(SaveSpec spec) {
    spec.thumbnail = true;
    spec.comment = true;
    return spec;
}

inline SaveSpec Sized(SaveSpec spec, int32_t width, int32_t height) {
    spec.width = width;
    spec.height = height;
    return spec;
}

inline SaveSpec Noisy(SaveSpec spec) {
    spec.noisy = true;
    return spec;
}

// One of every kind of stream the filter reads, a few KB each.
inline const std::vector<LoadInput>& LoadInputs() {
    static const std::vector<LoadInput> inputs = {
        {"BaselineColour", Maker::kDataFile, "testorig.jpg"},
        {"ProgressiveColour", Maker::kDataFile, "testprog.jpg"},
        {"RestartIntervals", Maker::kSweepFile, "restarts.jpg"},
        {"BaselineGreyWithThumbnail", Maker::kSaved, nullptr, WithThumbnail(Spec(10, 8, 40))},
        {"Baseline422", Maker::kSaved, nullptr, Spec(23, 24, 30)},
        {"ProgressiveGrey", Maker::kSaved, nullptr, Spec(10, 8, 50, 3)},
        {"LosslessColour", Maker::kSaved, nullptr, Sized(Spec(10, 24, 0), 24, 16)},
        {"LosslessSixteenBit", Maker::kSaved, nullptr, Sized(Spec(10, 16, 0), 24, 16)},
        {"TwelveBit", Maker::kSaved, nullptr, Spec(21, 12, 5)},
        {"TwelveBitProgressive", Maker::kSaved, nullptr, Spec(10, 12, 8, 4)},
        {"ColourFax", Maker::kSaved, nullptr, Sized(Spec(172, 24, 60), 24, 16)},
        {"ProprietarySequential", Maker::kSaved, nullptr, WithThumbnail(Spec(165, 24, 40))},
        {"ProprietaryProgressive", Maker::kSaved, nullptr, Spec(5, 24, 50, 3)},
        {"ProprietaryInterlaced", Maker::kSaved, nullptr, Spec(5, 8, 150)},
        {"TiffJpegStrips", Maker::kSweepFile, "TestJpegStrips.tiff"},
        {"TiffJpegTiles", Maker::kSweepFile, "TestJpegTiles.tiff"},
        {"TiffOldStyleJpeg", Maker::kSweepFile, "ojpeg_zackthecat_subsamp22_single_strip.tiff"},
        {"TiffSavedFirstPage", Maker::kThreePages, nullptr, {}, 1},
        {"TiffSavedGreyPage", Maker::kThreePages, nullptr, {}, 2},
        {"TiffSavedProprietaryPage", Maker::kThreePages, nullptr, {}, 3},
    };
    return inputs;
}

inline std::string InputName(const ::testing::TestParamInfo<LoadInput>& info) { return info.param.name; }
inline void PrintTo(const LoadInput& input, std::ostream* out) { *out << input.name; }

// An input on disk with what a fault-free info and load of it gave.
struct ReadyInput {
    std::string path;
    std::vector<uint8_t> bytes;
    FileInfoRecord info{};
    LoadOutcome load;
};

// Writes the input and reads it once without faults. Skips (with the
// reason) when this build cannot make or read it.
inline bool PrepareInput(const LoadInput& input, ReadyInput* ready, std::string* whyNot) {
    ready->bytes = MakeInput(input);
    if (ready->bytes.empty()) {
        *whyNot = std::string(input.name) + ": this build cannot write such a file yet";
        return false;
    }
    ready->path = TempPath(std::string(input.name) + ".in");
    WriteFileBytes(ready->path, ready->bytes);
    const int32_t info = InfoOf(ready->path, input.page, &ready->info);
    if (info != kResultSuccess) {
        *whyNot = std::string(input.name) + ": this build does not read such a file yet (fltInfo answered " +
                  std::to_string(info) + ")";
        return false;
    }
    ready->load = LoadPage(ready->path, ready->info, input.page);
    if (!Succeeded(ready->load.result)) {
        *whyNot = std::string(input.name) + ": this build does not decode such a file yet (fltLoad answered " +
                  std::to_string(ready->load.result) + ")";
        return false;
    }
    return true;
}

inline bool SameInfo(const FileInfoRecord& a, const FileInfoRecord& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// ---------------------------------------------------------------- file operations

// What the target file holds before an operation.
enum class Before {
    kNothing,    // no file: the operation creates it
    kOtherFile,  // an unrelated file, which a save replaces
    kTiffPages   // the three-page TIFF file, which the operation changes
};

// An operation that writes a file: a save (a new page of a TIFF file when
// the file holds pages and the request asks to append or insert), or, with
// deletePage set, the deletion of that page.
struct FileOperation {
    const char* name;
    Before before;
    SaveSpec save{};
    int32_t deletePage = 0;

    bool NeedsTiffSaving() const { return before == Before::kTiffPages || IsTiffFormat(save.format); }
    bool NeedsPageDeletion() const { return deletePage != 0; }
};

inline SaveSpec Inserted(SaveSpec spec, uint32_t page) {
    spec.saveFlags |= kSaveInsertPage;
    spec.pageNumber = page;
    return spec;
}

inline SaveSpec Appended(SaveSpec spec) {
    spec.pageNumber = kLastPage;
    return spec;
}

inline std::string OperationName(const ::testing::TestParamInfo<FileOperation>& info) { return info.param.name; }
inline void PrintTo(const FileOperation& operation, std::ostream* out) { *out << operation.name; }

// Grey and colour, sequential, progressive and lossless, every container,
// with and without a thumbnail and a comment, to new files and over old ones.
inline const std::vector<FileOperation>& FileOperations() {
    static const std::vector<FileOperation> operations = {
        {"Jpeg420WithThumbnail", Before::kNothing, WithThumbnail(Spec(21, 24, 75))},
        {"JpegGreyOverOldFile", Before::kOtherFile, Spec(10, 8, 50)},
        // Noise at fine quantisation: the file takes several fills of the
        // output buffer, so that writes fail with part of it written.
        {"JpegLargerThanTheOutputBuffer", Before::kOtherFile, Noisy(Sized(Spec(10, 24, 2), 128, 128))},
        {"ProprietaryLargerThanTheOutputBuffer", Before::kNothing, Noisy(Sized(Spec(165, 24, 2), 160, 160))},
        {"TiffAppendLargerThanTheOutputBuffer", Before::kTiffPages, Appended(Noisy(Sized(Spec(11, 24, 2), 128, 128)))},
        {"Jpeg422Progressive", Before::kNothing, Spec(23, 24, 40, 5)},
        {"JpegGreyProgressiveWithThumbnail", Before::kNothing, WithThumbnail(Spec(10, 8, 60, 2))},
        {"JpegLosslessColour", Before::kNothing, Sized(Spec(21, 24, 0), 24, 16)},
        {"JpegLosslessSixteenBit", Before::kOtherFile, Sized(Spec(10, 16, 0), 24, 16)},
        {"JpegTwelveBit", Before::kNothing, Spec(21, 12, 5)},
        {"JpegTwelveBitProgressive", Before::kNothing, Spec(10, 12, 8, 4)},
        {"ColourFax", Before::kNothing, Sized(Spec(172, 24, 60), 24, 16)},
        {"ProprietarySequentialWithThumbnail", Before::kOtherFile, WithThumbnail(Spec(165, 24, 40))},
        {"ProprietaryProgressive", Before::kNothing, Spec(5, 24, 50, 3)},
        {"ProprietaryInterlacedGrey", Before::kNothing, Spec(5, 8, 150)},
        {"TiffJpegNewFile", Before::kNothing, WithThumbnail(Spec(22, 24, 75))},
        {"TiffJpegGreyLossless", Before::kOtherFile, Sized(Spec(11, 8, 0), 24, 16)},
        {"TiffProprietaryNewFile", Before::kNothing, Spec(138, 24, 50, 3)},
        {"TiffJpegAppend", Before::kTiffPages, Appended(Spec(24, 24, 60))},
        {"TiffJpegInsertFirst", Before::kTiffPages, Inserted(Spec(11, 8, 50), 1)},
        {"TiffProprietaryInsertSecond", Before::kTiffPages, Inserted(Spec(138, 24, 40), 2)},
        {"DeleteMiddlePage", Before::kTiffPages, {}, 2},
        {"DeleteFirstPage", Before::kTiffPages, {}, 1},
    };
    return operations;
}

// The operations that read the file they change.
inline std::vector<FileOperation> ReadingOperations() {
    std::vector<FileOperation> reading;
    for (const FileOperation& operation : FileOperations()) {
        if (operation.before == Before::kTiffPages) {
            reading.push_back(operation);
        }
    }
    return reading;
}

// The file states a failed operation may leave: the file as it was, no file
// where a save made or replaced one, or the complete new file.
struct FileStates {
    bool existed = false;
    std::vector<uint8_t> old;
    std::vector<uint8_t> complete;
    bool mayVanish = false;
};

// Empty when the file is in one of the allowed states, otherwise what it is.
inline std::string UnexpectedState(const std::string& path, const FileStates& states) {
    if (!FileExists(path)) {
        return states.mayVanish || !states.existed ? std::string() : "the file is gone";
    }
    const std::vector<uint8_t> now = ReadFileBytes(path);
    if (states.existed && now == states.old) {
        return {};
    }
    if (now == states.complete) {
        return {};
    }
    return "the file holds " + std::to_string(now.size()) + " bytes that are neither the old file (" +
           (states.existed ? std::to_string(states.old.size()) + " bytes" : std::string("none")) +
           ") nor the complete new one (" + std::to_string(states.complete.size()) + " bytes)";
}

// Runs one file operation on a target prepared as it asks.
class OperationRunner {
public:
    explicit OperationRunner(const FileOperation& operation, const std::string& path)
        : operation_(operation), path_(path), job_(operation.save) {}

    // The file's bytes before every run; false (with the reason) when this
    // build cannot make them.
    bool Prepare(std::string* whyNot) {
        switch (operation_.before) {
            case Before::kNothing:
                break;
            case Before::kOtherFile:
                states_.old = ReadFileBytes(TestDataPath("testorig.jpg"));
                break;
            case Before::kTiffPages:
                states_.old = ThreePageTiff();
                if (states_.old.empty()) {
                    *whyNot = "this build cannot write the three-page TIFF file the operation changes";
                    return false;
                }
                break;
        }
        states_.existed = operation_.before != Before::kNothing;
        states_.mayVanish = operation_.before != Before::kTiffPages;
        return true;
    }

    void Reset() const {
        std::filesystem::remove(path_);
        if (states_.existed) {
            WriteFileBytes(path_, states_.old);
        }
    }

    int32_t Run() const {
        return operation_.deletePage != 0 ? DeletePage(path_, operation_.deletePage) : job_.Run(path_);
    }

    // Runs the operation once without faults; on success its file is the
    // complete new one that every later run may leave.
    int32_t RecordComplete() {
        Reset();
        const int32_t result = Run();
        if (result == kResultSuccess) {
            states_.complete = ReadFileBytes(path_);
        }
        return result;
    }

    const FileStates& states() const { return states_; }
    const std::string& path() const { return path_; }

private:
    FileOperation operation_;
    std::string path_;
    SaveJob job_;
    FileStates states_;
};

// Skips the test, with the reason, when an operation's entry point is not in
// this build yet.
#define VORN_SKIP_UNLESS_BUILT(operation)                                                                       \
    do {                                                                                                        \
        if ((operation).NeedsTiffSaving() && !TiffSavingBuilt()) {                                              \
            GTEST_SKIP() << "fltSave does not write TIFF pages in this build (it answers kResultNotAvailable)"; \
        }                                                                                                       \
        if ((operation).NeedsPageDeletion() && !PageDeletionBuilt()) {                                          \
            GTEST_SKIP() << "fltDeletePage is not in this build (it answers kResultNotAvailable)";              \
        }                                                                                                       \
    } while (false)

// ---------------------------------------------------------------- faults

enum class Fault { kAllocation, kRead, kWrite };

inline void ArmFault(Fault fault, uint32_t n) {
    switch (fault) {
        case Fault::kAllocation:
            KernelTestFailAllocation(n);
            break;
        case Fault::kRead:
            KernelTestFailRead(n);
            break;
        case Fault::kWrite:
            KernelTestFailWrite(n);
            break;
    }
}

inline uint32_t EventsSinceReset(Fault fault) {
    switch (fault) {
        case Fault::kAllocation:
            return KernelTestAllocationCount();
        case Fault::kRead:
            return KernelTestReadCount();
        case Fault::kWrite:
            return KernelTestWriteCount();
    }
    return 0;
}

// What is live in the kernel: a call must leave it as it found it.
struct KernelLive {
    uint32_t firstPool = KernelTestLiveBlocks(kKernelPoolFirst);
    uint32_t secondPool = KernelTestLiveBlocks(kKernelPoolSecond);
    uint32_t handles = KernelTestOpenHandles();
    uint32_t bitmaps = KernelTestLiveBitmaps();

    bool operator==(const KernelLive&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const KernelLive& live) {
    return out << live.firstPool << " blocks, " << live.secondPool << " second-pool blocks, " << live.handles
               << " handles, " << live.bitmaps << " bitmaps";
}

// Counts the events of one fault-free run of `run`, then runs it again with
// each of them failing in turn, and once more with the count beyond the
// last; `judge(n, result)` checks each run (n = 0 for the last) after the
// sweep has checked that nothing stayed live.
template <typename Prepare, typename Run, typename Judge>
void SweepFaults(Fault fault, Prepare prepare, Run run, Judge judge) {
    prepare();
    KernelTestReset();
    const KernelLive before;
    const int32_t reference = run();
    const uint32_t events = EventsSinceReset(fault);
    ASSERT_EQ(KernelLive(), before);
    ::testing::Test::RecordProperty("answer", reference);
    ASSERT_GT(events, 0u) << "the operation has no event of this kind to fail";
    ::testing::Test::RecordProperty("events", static_cast<int>(events));
    for (uint32_t n = 1; n <= events + 1; ++n) {
        prepare();
        KernelTestReset();
        ArmFault(fault, n);
        const int32_t result = run();
        const bool fired = EventsSinceReset(fault) >= n;
        KernelTestReset();
        EXPECT_EQ(KernelLive(), before) << "after failing event " << n << " of " << events;
        if (n > events) {
            EXPECT_FALSE(fired) << "the run took more events than the fault-free one";
        }
        judge(fired ? n : 0, result);
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
    }
}

}  // namespace vorn::test
