// fltTransform as a host calls it: files in place and to a second file,
// the stored orientation of proprietary files and TIFF pages, refusals,
// damaged input, the host's marker callback, and fault sweeps in which
// every allocation and every write fails in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "metadata/tags_fixture.h"
#include "support/load_support.h"
#include "sweeps/sweep_fixture.h"
#include "transform/transform.h"
#include "transform/transform_fixture.h"

namespace vorn::test {
namespace {

using TransformTest = KernelLeakCheck;

// Each call reads the file again, so a test that writes or alters its copy cannot disturb the
// bytes that later comparisons use.
std::vector<uint8_t> BaselineFile() { return ReadFileBytes(TestDataPath("testorig.jpg")); }

// Finds leftovers such as a temporary file named after the target: beside "photo.jpg" an entry
// "photo.jpg.tmp" gives false, while "copy.jpg" does not count. The file itself need not exist,
// but its folder must, since the directory iterator throws otherwise.
bool NoFileBeside(const std::string& path) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    // Despite its name this keeps the extension, so "photo.png" is no match for "photo.jpg".
    const std::string stem = std::filesystem::path(path).filename().string();
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // With a start position of 0, rfind can only match at the front of the name, which makes
        // this a prefix test. The inequality lets the file itself pass.
        if (name != stem && name.rfind(stem, 0) == 0) {
            return false;
        }
    }
    return true;
}

TEST_F(TransformTest, MissingRequestOrSourceIsRefused) {
    // The null request has to go to fltTransform directly, because the helper used below takes
    // paths and flags rather than a request.
    EXPECT_EQ(fltTransform(nullptr), kResultMissingArgument);
    EXPECT_EQ(Transform(TempPath("absent.jpg"), TempPath("out.jpg"), kTransformRotate90), kResultCannotOpen);
    EXPECT_FALSE(FileExists(TempPath("out.jpg")));
}

TEST_F(TransformTest, InPlaceRotationReplacesTheFileWholeAndLeavesNothingBeside) {
    const std::string path = TempPath("photo.jpg");
    const std::string copy = TempPath("copy.jpg");
    WriteFileBytes(path, BaselineFile());
    WriteFileBytes(copy, BaselineFile());
    // The same bytes take both routes, in place and into a second file, so the two results can be
    // compared byte for byte.
    ASSERT_EQ(Transform(path, "", kTransformRotate90), kResultSuccess);
    ASSERT_EQ(Transform(copy, TempPath("second.jpg"), kTransformRotate90), kResultSuccess);
    EXPECT_EQ(ReadFileBytes(path), ReadFileBytes(TempPath("second.jpg")));
    EXPECT_EQ(ReadFileBytes(copy), BaselineFile()) << "a transform into a second file left its source alone";
    EXPECT_TRUE(NoFileBeside(path));
    // 227 x 149 in 16 x 16 MCUs keeps 224 x 144, turned to 144 x 224.
    const PeerDecode decoded = DecodeWithLibjpeg(ReadFileBytes(path));
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.picture.width, 144);
    EXPECT_EQ(decoded.picture.height, 224);
    // The target named as the source is in place too.
    ASSERT_EQ(Transform(path, path, kTransformRotate270), kResultSuccess);
    // The turned file is 9 x 14 whole MCUs, so turning it back trims nothing further and the width
    // is the full 224 again.
    EXPECT_EQ(DecodeWithLibjpeg(ReadFileBytes(path)).picture.width, 224);
}

TEST_F(TransformTest, HalfTurnTwiceRestoresTheCoefficientsOfTheWholeMcus) {
    const std::string path = TempPath("photo.jpg");
    const std::string once = TempPath("once.jpg");
    const std::string twice = TempPath("twice.jpg");
    WriteFileBytes(path, BaselineFile());
    ASSERT_EQ(Transform(path, once, kTransformRotate180), kResultSuccess);
    // The second turn starts from 224 x 144, already whole MCUs, so only the first one drops an
    // edge.
    ASSERT_EQ(Transform(once, twice, kTransformRotate180), kResultSuccess);
    const PeerDecode original = DecodeWithLibjpeg(BaselineFile());
    const PeerDecode restored = DecodeWithLibjpeg(ReadFileBytes(twice));
    ASSERT_TRUE(restored.ok);
    // The same blocks with the same tables decode to the same pixels, away
    // from the dropped edge whose neighbours the chroma of the edge MCUs saw.
    EXPECT_EQ(restored.picture.width, 224);
    EXPECT_EQ(restored.picture.height, 144);
    // The kept part starts at the original's top left corner: the partial MCUs lost are the 3
    // columns at the right and the 5 rows at the bottom.
    EXPECT_GE(Psnr(Crop(original.picture, 0, 0, 224, 144), restored.picture), 60.0);
}

TEST_F(TransformTest, ReadOnlyFileInPlaceIsRefusedAndKept) {
    const std::string path = TempPath("readonly.jpg");
    WriteFileBytes(path, BaselineFile());
    std::filesystem::permissions(path, std::filesystem::perms::owner_read);
    // Probes whether the permission bits bind this user at all; a superuser ignores them. Append
    // mode matters, since a plain open for writing would empty the file and break the byte
    // comparison at the end.
    if (std::ofstream(path, std::ios::binary | std::ios::app).good()) {
        // This user writes read-only files all the same; a folder can be
        // opened for reading and never for writing.
        const std::string folder = TempPath("folder");
        std::filesystem::create_directory(folder);
        EXPECT_EQ(Transform(folder, "", kTransformRotate90), kResultReadOnlyTransform);
        EXPECT_TRUE(std::filesystem::is_directory(folder));
    } else {
        EXPECT_EQ(Transform(path, "", kTransformRotate90), kResultReadOnlyTransform);
    }
    // Write permission comes back before the last check, so that no read-only file is left in the
    // temporary folder.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    EXPECT_EQ(ReadFileBytes(path), BaselineFile());
}

// A start marker, one frame header with the given code and an end marker. There are no tables and
// no scan, so the frame code is the only thing that differs between the streams.
std::vector<uint8_t> FrameOnly(uint8_t frameCode) {
    return {0xFF, 0xD8, 0xFF, frameCode, 0x00, 0x0B, 0x08, 0x00, 0x10, 0x00, 0x10, 0x01, 0x01, 0x11, 0x00, 0xFF, 0xD9};
}

TEST_F(TransformTest, LosslessArithmeticAndHierarchicalStreamsAreNotTransformable) {
    const std::string path = TempPath("frame.jpg");
    const std::string target = TempPath("out.jpg");
    for (const uint8_t code : {0xC3, 0xC5, 0xC9, 0xCB, 0xCF}) {
        SCOPED_TRACE(static_cast<int>(code));
        WriteFileBytes(path, FrameOnly(code));
        // The exact code matters: these streams are also incomplete, yet the answer has to be that
        // the kind of frame cannot be transformed, not that the data is damaged.
        EXPECT_EQ(Transform(path, target, kTransformRotate90), kResultCannotTransform);
        EXPECT_FALSE(FileExists(target));
        EXPECT_EQ(Transform(path, "", kTransformFlip), kResultCannotTransform);
        EXPECT_EQ(ReadFileBytes(path), FrameOnly(code));
    }
    // A complete file from our own saver, with coded data behind its frame header, so the refusal
    // is also shown for a stream that is not cut short.
    const std::vector<uint8_t> lossless = SavedBytes(Sized(Spec(10, 24, 0), 24, 16), "lossless.jpg");
    // An empty result means the save failed; stopping here keeps that from being mistaken for a
    // refusal by the transform.
    ASSERT_FALSE(lossless.empty());
    WriteFileBytes(path, lossless);
    EXPECT_EQ(Transform(path, "", kTransformRotate90), kResultCannotTransform);
    EXPECT_EQ(ReadFileBytes(path), lossless);
}

TEST_F(TransformTest, ImageSmallerThanOneMcuLeavesNothing) {
    const std::string path = TempPath("tiny.jpg");
    const PeerDecode photo = DecodeWithLibjpeg(BaselineFile());
    EncodeSettings settings;
    // The height is what falls short: 12 rows do not fill one MCU of 16, so trimming to whole MCUs
    // leaves no rows, although the 40 columns would be enough for two.
    WriteFileBytes(path, EncodeWithLibjpeg(Resample(photo.picture, 40, 12), settings));
    EXPECT_EQ(Transform(path, TempPath("out.jpg"), kTransformRotate90), kResultTooSmallOrBadBatch);
    EXPECT_FALSE(FileExists(TempPath("out.jpg")));
}

// Cut at every length past the headers, and with bytes of the coded data
// spoilt: the transform fails before anything is written, never crashes,
// and keeps nothing.
TEST_F(TransformTest, TruncatedOrDamagedStreamsFailWithoutWriting) {
    const std::vector<uint8_t> whole = BaselineFile();
    const std::string path = TempPath("damaged.jpg");
    const std::string target = TempPath("out.jpg");
    // The bound keeps each cut at least three bytes short of the end, so more than the two-byte
    // end marker is missing and some coded data is lost with it.
    for (size_t cut = 700; cut + 2 < whole.size(); cut += 97) {
        WriteFileBytes(path, std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(cut)));
        EXPECT_LT(Transform(path, target, kTransformRotate90), 0) << "cut at " << cut;
        EXPECT_FALSE(FileExists(target)) << "cut at " << cut;
        EXPECT_LT(Transform(path, "", kTransformRotate90), 0) << "cut at " << cut;
        // The file was a plain prefix of the original, so an unchanged length shows that the
        // failed in-place run neither emptied nor replaced it.
        EXPECT_EQ(ReadFileBytes(path).size(), cut);
    }
    // The steps start at byte 0, so markers, lengths and tables are hit as well as coded data.
    // Some changes still leave a readable stream, which is why success is accepted here.
    for (size_t at = 0; at < whole.size(); at += 13) {
        std::vector<uint8_t> spoilt = whole;
        // An exclusive or with a value other than zero changes the byte whatever it was, so each
        // round really tests a spoilt file.
        spoilt[at] = static_cast<uint8_t>(spoilt[at] ^ 0x5A);
        WriteFileBytes(path, spoilt);
        const int32_t result = Transform(path, target, kTransformRotate90 | kTransformFlip);
        EXPECT_TRUE(result == kResultSuccess || result < 0) << "byte " << at << " gave " << result;
        // The target has to exist exactly when success is reported: a failure that leaves a file
        // is as wrong as a success without one.
        EXPECT_EQ(FileExists(target), result == kResultSuccess) << "byte " << at;
        // Without this, the target of a successful round would still be there when a later round
        // fails, and the existence check would blame the wrong byte.
        std::filesystem::remove(target);
    }
}

TEST_F(TransformTest, ProgressiveInputIsWrittenSequentialWithTheSameCoefficients) {
    const std::string path = TempPath("progressive.jpg");
    const std::string target = TempPath("out.jpg");
    WriteFileBytes(path, ReadFileBytes(TestDataPath("testprog.jpg")));
    ASSERT_EQ(Transform(path, target, kTransformFlip), kResultSuccess);
    const std::vector<uint8_t> out = ReadFileBytes(target);
    const std::vector<Segment> segments = HeaderSegments(out);
    // The frame marker tells the two codings apart: 0xC0 is a baseline sequential frame, 0xC2 a
    // progressive one. Both checks are needed, as the first alone would let a leftover progressive
    // header through.
    EXPECT_TRUE(std::any_of(segments.begin(), segments.end(), [](const Segment& s) { return s.marker == 0xC0; }));
    EXPECT_FALSE(std::any_of(segments.begin(), segments.end(), [](const Segment& s) { return s.marker == 0xC2; }));
    const PeerDecode decoded = DecodeWithLibjpeg(out);
    ASSERT_TRUE(decoded.ok);
    // libjpeg can repair some damage and merely warn, so a successful decode is not enough by
    // itself.
    EXPECT_EQ(decoded.warnings, 0);
}

// ---------------------------------------------------------------- 12 bits

// Our decode of the turned stream against our decode of the source, turned
// pixel by pixel (the inverse transform of a transposed block is the
// transposed inverse transform only up to rounding).
TEST_F(TransformTest, TwelveBitStreamsTurnWithinRounding) {
    // 45 x 29 is no multiple of 8 either way, so each operation has a partial column and a partial
    // row of blocks to drop.
    const std::vector<uint8_t> twelve = SavedBytes(Sized(Spec(21, 12, 5), 45, 29), "twelve.jpg");
    ASSERT_FALSE(twelve.empty());
    const std::string path = TempPath("twelve.jpg");
    WriteFileBytes(path, twelve);
    const FilterDecode source = DecodeWithFilter(path);
    ASSERT_TRUE(source.Succeeded());
    for (const Operation& operation : kOperations) {
        SCOPED_TRACE(operation.name);
        const std::string target = TempPath("turned.jpg");
        ASSERT_EQ(Transform(path, target, operation.flags), kResultSuccess);
        const FilterDecode turned = DecodeWithFilter(target);
        ASSERT_TRUE(turned.Succeeded());
        // The 12-bit grey frame has 8 x 8 MCUs: 40 x 24 are kept.
        const Picture kept = Crop(source.picture, 0, 0, 40, 24);
        // The copy only supplies the shape and channel count; the loops below overwrite each of
        // its samples from the source.
        Picture expected = turned.picture;
        // Only the area is compared, because quarter turns give 24 x 40 and the other operations
        // 40 x 24.
        ASSERT_EQ(expected.width * expected.height, 40 * 24);
        for (int32_t y = 0; y < expected.height; ++y) {
            for (int32_t x = 0; x < expected.width; ++x) {
                int32_t sx = 0;
                int32_t sy = 0;
                // The mapping runs from the turned picture back to the source, so each target
                // pixel is filled exactly once and no holes can appear.
                SourcePixel(operation.flags, 40, 24, x, y, &sx, &sy);
                for (int32_t c = 0; c < expected.channels; ++c) {
                    expected.samples[expected.Index(x, y, c)] = kept.At(sx, sy, c);
                }
            }
        }
        EXPECT_GE(Psnr(turned.picture, expected), 45.0);
    }
}

// ---------------------------------------------------------------- stored orientation

TEST_F(TransformTest, ProprietaryFileChangesOnlyItsOrientationBytes) {
    const std::vector<uint8_t> original = SavedBytes(Spec(165, 24, 40), "vorn.vrn");
    ASSERT_FALSE(original.empty());
    const std::string path = TempPath("photo.vrn");
    const std::string target = TempPath("flipped.vrn");
    WriteFileBytes(path, original);
    ASSERT_EQ(Transform(path, target, kTransformFlip), kResultSuccess);
    const std::vector<uint8_t> flipped = ReadFileBytes(target);
    ASSERT_EQ(flipped.size(), original.size());
    for (size_t i = 0; i < original.size(); ++i) {
        // Bytes 12 and 13 hold the orientation and byte 21 holds the bit checked below; a
        // difference anywhere else means the transform touched the picture data or another field.
        if (i != 12 && i != 13 && i != 21) {
            ASSERT_EQ(flipped[i], original[i]) << "byte " << i;
        }
    }
    int32_t expected = 0;
    // The expected value comes from the same composing function the kernel offers, starting from 1
    // as the orientation of the freshly saved file.
    ASSERT_EQ(ComposeOrientation(1, kTransformFlip, &expected, 0), kKernelOk);
    // The orientation is stored low byte first.
    EXPECT_EQ(flipped[12] | (flipped[13] << 8), expected);
    EXPECT_NE(flipped[21] & 0x20, 0);
    // In place the same bytes change.
    ASSERT_EQ(Transform(path, "", kTransformFlip), kResultSuccess);
    // Both runs began with the original bytes, so the in-place result must equal the second file
    // exactly.
    EXPECT_EQ(ReadFileBytes(path), flipped);
}

TEST_F(TransformTest, ProprietaryFileWithABadSignatureIsRefused) {
    std::vector<uint8_t> bytes = SavedBytes(Spec(165, 24, 40), "vorn.vrn");
    ASSERT_FALSE(bytes.empty());
    // One byte near the start is spoilt and the rest stays valid, so the refusal can only come
    // from checking the signature.
    bytes[2] = 'X';
    const std::string path = TempPath("bad.vrn");
    WriteFileBytes(path, bytes);
    EXPECT_EQ(Transform(path, TempPath("out.vrn"), kTransformFlip), kResultBadStream);
    EXPECT_FALSE(FileExists(TempPath("out.vrn")));
}

TEST_F(TransformTest, TiffPageWithoutOrientationGetsTheComposedOne) {
    if (!TiffSavingBuilt()) {
        GTEST_SKIP() << "this build does not write TIFF pages";
    }
    const std::vector<uint8_t> tiff = ThreePageTiff();
    ASSERT_FALSE(tiff.empty());
    const std::string path = TempPath("pages.tif");
    WriteFileBytes(path, tiff);
    const tagging::TagValue before = tagging::GetTag(path, 11, 274);
    // TIFF takes a missing Orientation tag (274) as 1, so that is the starting point unless the
    // page already stores a value.
    int32_t first = 1;
    if (before.result == kResultSuccess && before.bytes.size() >= 2) {
        first = before.bytes[0] | (before.bytes[1] << 8);
    }
    ASSERT_EQ(Transform(path, "", kTransformRotate90), kResultSuccess);
    int32_t expected = 0;
    ASSERT_EQ(ComposeOrientation(first, kTransformRotate90, &expected, 0), kKernelOk);
    const tagging::TagValue after = tagging::GetTag(path, 11, 274);
    ASSERT_EQ(after.result, kResultSuccess);
    // Type 3 is TIFF's 16-bit SHORT, hence the two bytes expected next.
    EXPECT_EQ(after.type, 3);
    ASSERT_EQ(after.bytes.size(), 2u);
    EXPECT_EQ(after.bytes[0] | (after.bytes[1] << 8), expected);
    EXPECT_TRUE(NoFileBeside(path));
}

// Covers the eight Exif orientations: four quarter turns make a full circle and must give back the
// starting value, and a flip is its own inverse.
TEST(ComposeOrientationTest, QuarterTurnsComposeAndUndo) {
    for (int32_t orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE(orientation);
        int32_t turned = orientation;
        for (int turn = 0; turn < 4; ++turn) {
            ASSERT_EQ(ComposeOrientation(turned, kTransformRotate90, &turned, 0), kKernelOk);
        }
        EXPECT_EQ(turned, orientation);
        int32_t flipped = 0;
        int32_t back = 0;
        ASSERT_EQ(ComposeOrientation(orientation, kTransformFlip, &flipped, 0), kKernelOk);
        ASSERT_EQ(ComposeOrientation(flipped, kTransformFlip, &back, 0), kKernelOk);
        EXPECT_EQ(back, orientation);
        // A flip that did nothing would pass the undo check above; this one rules that out.
        EXPECT_NE(flipped, orientation);
    }
}

// ---------------------------------------------------------------- the host's callback

struct CallbackLog {
    // Filled before the answer is chosen, so segments that the callback drops or stops at are
    // listed too.
    std::vector<int32_t> markers;
    // No marker has the value -1, so by default each segment gets the answer 1, which lets the
    // pass go on.
    int32_t answerFor = -1;
    int32_t answer = 1;
    bool addComment = false;
};

// The log travels as an integer in userData and must outlive the transform call. The operation is
// compared with a quarter turn, so this callback only suits tests that ask for kTransformRotate90.
int32_t VORN_CALL LogSegment(int32_t marker, uint32_t length, const uint8_t* payload, uintptr_t userData,
                             uint32_t operation, VornAddSegmentFunction addSegment, void* context) {
    auto* log = reinterpret_cast<CallbackLog*>(userData);
    log->markers.push_back(marker);
    EXPECT_EQ(operation, static_cast<uint32_t>(kTransformRotate90));
    // A segment without payload may come with a null pointer; one with a length may not.
    EXPECT_TRUE(length == 0 || payload != nullptr);
    // The note is added while a quantisation table segment is being offered. A file with several
    // such segments gets the note several times.
    if (log->addComment && marker == 0xDB) {
        static const char kNote[] = "turned by the host";
        // The length leaves out the literal's closing zero: 18 bytes, not 19.
        EXPECT_EQ(addSegment(0xFE, sizeof kNote - 1, reinterpret_cast<const uint8_t*>(kNote), context), kResultSuccess);
    }
    return marker == log->answerFor ? log->answer : 1;
}

std::vector<uint8_t> WithPhotoshopSegment() {
    // The length is given because the literal contains zero bytes, at which a C string would end:
    // 14 bytes up to and including the first zero, then 12 more.
    return WithSegment(BaselineFile(), 0xED, Bytes("Photoshop 3.0\0" "8BIM\x04\x04\0\0\0\0\0\0", 26));
}

TEST_F(TransformTest, CallbackSeesEverySegmentAndCanDropThem) {
    const std::string path = TempPath("photoshop.jpg");
    const std::string target = TempPath("out.jpg");
    WriteFileBytes(path, WithPhotoshopSegment());
    CallbackLog log;
    log.answerFor = 0xED;
    log.answer = kMarkerCallbackDrop;
    ASSERT_EQ(Transform(path, target, kTransformRotate90, LogSegment, reinterpret_cast<uintptr_t>(&log)), kResultSuccess);
    // The dropped segment must have been offered first, and the frame header is offered to the
    // host as well, not just application data.
    EXPECT_NE(std::find(log.markers.begin(), log.markers.end(), 0xED), log.markers.end());
    EXPECT_NE(std::find(log.markers.begin(), log.markers.end(), 0xC0), log.markers.end());
    for (const Segment& segment : HeaderSegments(ReadFileBytes(target))) {
        EXPECT_NE(segment.marker, 0xED);
    }
}

TEST_F(TransformTest, CallbackAddsSegmentsOfItsOwn) {
    const std::string path = TempPath("photo.jpg");
    const std::string target = TempPath("out.jpg");
    WriteFileBytes(path, BaselineFile());
    CallbackLog log;
    log.addComment = true;
    ASSERT_EQ(Transform(path, target, kTransformRotate90, LogSegment, reinterpret_cast<uintptr_t>(&log)), kResultSuccess);
    const std::vector<Segment> segments = HeaderSegments(ReadFileBytes(target));
    EXPECT_TRUE(std::any_of(segments.begin(), segments.end(), [](const Segment& s) {
        return s.marker == 0xFE && std::string(s.payload.begin(), s.payload.end()) == "turned by the host";
    }));
}

TEST_F(TransformTest, CallbackThatEndsThePassWritesNothing) {
    const std::string path = TempPath("photo.jpg");
    const std::string target = TempPath("out.jpg");
    WriteFileBytes(path, BaselineFile());
    struct Ending {
        int32_t answer;
        int32_t result;
    };
    // An answer of 0 ends the pass and counts as success although no target exists; 2 and -123
    // come back to the caller unchanged. A host therefore cannot infer a written file from
    // kResultSuccess alone.
    for (const Ending ending : {Ending{0, kResultSuccess}, Ending{2, 2}, Ending{-123, -123}}) {
        SCOPED_TRACE(ending.answer);
        CallbackLog log;
        // Table segments come ahead of the coded data, so the pass ends while the headers are
        // still being handled.
        log.answerFor = 0xDB;
        log.answer = ending.answer;
        EXPECT_EQ(Transform(path, target, kTransformRotate90, LogSegment, reinterpret_cast<uintptr_t>(&log)),
                  ending.result);
        EXPECT_FALSE(FileExists(target));
        EXPECT_EQ(ReadFileBytes(path), BaselineFile());
    }
}

// ---------------------------------------------------------------- faults

struct TransformFile {
    // Becomes the last part of the test's name, so it has to be unique and made of letters and
    // digits.
    const char* name;
    // A function rather than the bytes themselves: the array below is built at program start,
    // while the files are read or saved only when a test asks for them.
    std::vector<uint8_t> (*make)();
};

std::vector<uint8_t> ExifWithThumbnail() {
    // A small Exif block whose second directory holds the baseline file
    // itself as its JPEG thumbnail.
    const std::vector<uint8_t> thumbnail = BaselineFile();
    // Offsets count from the first 'I'. The first directory sits at 8 and takes 2 + 12 + 4 bytes,
    // which puts the second at 26; that one takes 2 + 2 x 12 + 4, which puts the thumbnail at 56.
    // Adding an entry means changing these numbers.
    std::vector<uint8_t> tiff = {'I', 'I', 42, 0, 8, 0, 0, 0,
                                 // first directory: no entries we need, one Orientation
                                 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0, 26, 0, 0, 0,
                                 // second directory at 26: offset and length of the thumbnail
                                 2, 0, 0x01, 0x02, 4, 0, 1, 0, 0, 0, 56, 0, 0, 0, 0x02, 0x02, 4, 0, 1, 0, 0, 0};
    const auto length = static_cast<uint32_t>(thumbnail.size());
    // Completes the second directory: the thumbnail's length as a 32-bit value, low byte first,
    // then four zeros for no further directory. Two bytes of length are enough, since the whole
    // block must fit a JPEG segment of under 64 KB.
    tiff.insert(tiff.end(), {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), 0, 0, 0, 0, 0, 0});
    tiff.insert(tiff.end(), thumbnail.begin(), thumbnail.end());
    // These six bytes precede the TIFF header and are not counted in its offsets.
    std::vector<uint8_t> payload = Bytes("Exif\0\0", 6);
    payload.insert(payload.end(), tiff.begin(), tiff.end());
    return WithSegment(BaselineFile(), 0xE1, payload);
}

std::vector<uint8_t> Progressive() { return ReadFileBytes(TestDataPath("testprog.jpg")); }

std::vector<uint8_t> Proprietary() { return SavedBytes(Spec(165, 24, 40), "vorn.vrn"); }

const TransformFile kFaultFiles[] = {
    {"Baseline", BaselineFile},
    {"Progressive", Progressive},
    {"ExifThumbnail", ExifWithThumbnail},
    {"Proprietary", Proprietary},
};

class TransformFaultTest : public KernelLeakCheck, public ::testing::WithParamInterface<TransformFile> {};

TEST_P(TransformFaultTest, EveryFailedAllocationGivesACodeAndLeavesNothing) {
    const std::string path = TempPath("source.jpg");
    const std::string target = TempPath("target.jpg");
    const std::vector<uint8_t> source = GetParam().make();
    WriteFileBytes(path, source);
    // A run without faults first, both to show that the file can be transformed at all and to get
    // the bytes a full result must have.
    ASSERT_EQ(Transform(path, target, kTransformRotate90), kResultSuccess);
    const std::vector<uint8_t> complete = ReadFileBytes(target);
    // The first function clears the target before each run, so a file found afterwards was left by
    // that run. The last one checks each outcome, where n is the number of the failed allocation
    // and 0 stands for a run in which none failed.
    SweepFaults(
        Fault::kAllocation, [&] { std::filesystem::remove(target); }, [&] { return Transform(path, target, kTransformRotate90); },
        [&](uint32_t n, int32_t result) {
            if (n == 0) {
                EXPECT_EQ(result, kResultSuccess);
                return;
            }
            // The exact code is required, so a failed allocation may be neither swallowed nor
            // reported as damaged input.
            EXPECT_EQ(result, kResultNoMemory) << "allocation " << n;
            EXPECT_FALSE(FileExists(target)) << "allocation " << n;
            EXPECT_TRUE(NoFileBeside(target)) << "allocation " << n;
        });
    EXPECT_EQ(ReadFileBytes(path), source);
    // Failed runs leave no target, so this also relies on the sweep ending with its faultless run.
    EXPECT_EQ(ReadFileBytes(target), complete);
}

TEST_P(TransformFaultTest, EveryFailedWriteInPlaceLeavesTheOldFileOrTheCompleteNewOne) {
    const std::string path = TempPath("source.jpg");
    const std::vector<uint8_t> source = GetParam().make();
    WriteFileBytes(path, source);
    // This run overwrites its own source, so the original bytes are kept in memory and the result
    // is read back as the reference.
    ASSERT_EQ(Transform(path, "", kTransformRotate270), kResultSuccess);
    FileStates states;
    states.existed = true;
    states.old = source;
    states.complete = ReadFileBytes(path);
    // The source is written anew before each run, because a run that succeeds has replaced it with
    // the turned file.
    SweepFaults(
        Fault::kWrite, [&] { WriteFileBytes(path, source); }, [&] { return Transform(path, "", kTransformRotate270); },
        [&](uint32_t n, int32_t result) {
            // The general check comes first and describes a mixed or cut file in its message; the
            // branches below then settle which of the two whole states is right for this run.
            const std::string state = UnexpectedState(path, states);
            EXPECT_TRUE(state.empty()) << "write " << n << " failing: " << state;
            EXPECT_TRUE(NoFileBeside(path)) << "write " << n;
            if (n == 0) {
                EXPECT_EQ(result, kResultSuccess);
                EXPECT_EQ(ReadFileBytes(path), states.complete);
            } else {
                EXPECT_LT(result, 0) << "write " << n;
                // Stricter than the state check: after a failed write only the old bytes are
                // accepted, even though a complete new file would pass above.
                EXPECT_EQ(ReadFileBytes(path), source) << "write " << n;
            }
        });
}

INSTANTIATE_TEST_SUITE_P(Files, TransformFaultTest, ::testing::ValuesIn(kFaultFiles),
                         [](const ::testing::TestParamInfo<TransformFile>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::test
