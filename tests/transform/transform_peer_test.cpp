// Transforms checked against jpegtran: for every operation, on baseline,
// progressive, restart-interval and optimised-table inputs of every common
// sampling, sizes that are and are not whole MCUs, our output holds exactly
// the coefficients of jpegtran's output for the same operation on the file
// first cut to whole MCUs (-crop, then -trim), and decodes alike. Exif files
// made by exiftool keep dimensions and thumbnails in line with the image.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/load_support.h"
#include "support/test_support.h"
#include "transform/transform_fixture.h"
#include "transform/transform_peer_fixture.h"

namespace vorn::test {
namespace {

// The test picture is decoded once, on the first call; later calls get a copy.
Picture Photograph() {
    static const Picture picture = DecodeWithLibjpeg(ReadFileBytes(TestDataPath("testorig.jpg"))).picture;
    return picture;
}

// The name becomes part of a test name, so it may hold only letters, digits and underscores.
struct Input {
    const char* name;
    EncodeSettings settings;
};

// The defaults describe a colour baseline file without restart markers. Quality is the same for
// all inputs, so they differ only in sampling and coding.
EncodeSettings Settings(int h, int v, bool grey = false, bool progressive = false, int restart = 0,
                        bool optimise = false) {
    EncodeSettings settings;
    settings.quality = 85;
    settings.lumaH = h;
    settings.lumaV = v;
    settings.grey = grey;
    settings.progressive = progressive;
    settings.restartInterval = restart;
    settings.optimise = optimise;
    return settings;
}

const Input kInputs[] = {
    {"Baseline420", Settings(2, 2)},
    {"Baseline422", Settings(2, 1)},
    {"Baseline440", Settings(1, 2)},
    {"Baseline444", Settings(1, 1)},
    {"Grey", Settings(1, 1, true)},
    {"Progressive420", Settings(2, 2, false, true)},
    {"ProgressiveGrey", Settings(1, 1, true, true)},
    {"Restart420", Settings(2, 2, false, false, 3)},
    {"Restart444", Settings(1, 1, false, false, 7)},
    // Optimised tables lack codes that the turned blocks need.
    {"Optimised422", Settings(2, 1, false, false, 0, true)},
};

struct Size {
    const char* name;
    int32_t width;
    int32_t height;
};

// 96 x 64 divides evenly by every MCU size used here. 101 x 75 leaves 5 columns and 11 rows over
// with 16 x 16 MCUs, and 5 and 3 with 8 x 8.
const Size kSizes[] = {{"WholeMcus", 96, 64}, {"PartialMcus", 101, 75}};

using Case = std::tuple<Input, Size, Operation>;

// A skip in SetUp keeps the test body from running, so a machine without jpegtran reports skips,
// not failures.
class TransformPeerTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (!ToolPresent("jpegtran")) {
            GTEST_SKIP() << "jpegtran is not installed (libjpeg-turbo-progs)";
        }
    }
};

TEST_P(TransformPeerTest, CoefficientsEqualJpegtranOnTheCutFile) {
    const auto& [input, size, operation] = GetParam();
    const std::string source = TempPath("source.jpg");
    const std::string target = TempPath("ours.jpg");
    WriteFileBytes(source, EncodeWithLibjpeg(Resample(Photograph(), size.width, size.height), input.settings));
    // Kept to show that a transform to a second file only reads its source.
    const std::vector<uint8_t> before = ReadFileBytes(source);
    ASSERT_EQ(Transform(source, target, operation.flags), kResultSuccess);
    EXPECT_EQ(ReadFileBytes(source), before) << "the source changed";
    // Made from the same source file, so both sides start from identical coefficients and any
    // difference comes from the transform.
    const std::vector<uint8_t> reference = JpegtranReference(source, operation.jpegtran);
    ASSERT_FALSE(reference.empty()) << "jpegtran failed";
    const std::vector<uint8_t> ours = ReadFileBytes(target);
    const std::string difference = CoefficientDifference(ReadCoefficients(ours), ReadCoefficients(reference));
    EXPECT_TRUE(difference.empty()) << difference;
    // The same coefficients and tables decode to the same picture, and our
    // own decoder reads the stream as well.
    const PeerDecode oursDecoded = DecodeWithLibjpeg(ours);
    const PeerDecode referenceDecoded = DecodeWithLibjpeg(reference);
    ASSERT_TRUE(oursDecoded.ok) << oursDecoded.error;
    // libjpeg can decode a damaged stream and merely warn, so success alone would not show that
    // the stream is well formed.
    EXPECT_EQ(oursDecoded.warnings, 0);
    EXPECT_EQ(oursDecoded.picture.samples, referenceDecoded.picture.samples);
    const FilterDecode filterDecoded = DecodeWithFilter(target);
    ASSERT_TRUE(filterDecoded.Succeeded()) << filterDecoded.result;
    // Decoders may round differently, so the filter's own picture needs only to come close, at 40
    // dB or more. Exact equality is asked above, where libjpeg decodes both streams.
    EXPECT_GE(Psnr(filterDecoded.picture, oursDecoded.picture), 40.0);
}

// Gives names such as Baseline420_PartialMcus_Rotate90. GoogleTest needs them unique, so the names
// within each table must differ.
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    const auto& [input, size, operation] = info.param;
    return std::string(input.name) + "_" + size.name + "_" + operation.name;
}

// 10 inputs, 2 sizes and 7 operations make 140 tests; a new input adds 14.
INSTANTIATE_TEST_SUITE_P(AllInputs, TransformPeerTest,
                         ::testing::Combine(::testing::ValuesIn(kInputs), ::testing::ValuesIn(kSizes),
                                            ::testing::ValuesIn(kOperations)),
                         CaseName);

// ---------------------------------------------------------------- ink

TEST(TransformInkPeerTest, CmykCoefficientsEqualJpegtran) {
    if (!ToolPresent("jpegtran") || !ToolPresent("/usr/bin/convert")) {
        GTEST_SKIP() << "needs jpegtran and ImageMagick";
    }
    const std::string picture = TempPath("picture.ppm");
    const std::string source = TempPath("cmyk.jpg");
    const std::string target = TempPath("ours.jpg");
    ASSERT_TRUE(RunTool("djpeg -ppm -outfile " + Quoted(picture) + " " + Quoted(TestDataPath("testorig.jpg"))));
    ASSERT_TRUE(RunTool("/usr/bin/convert " + Quoted(picture) + " -colorspace CMYK -quality 90 " + Quoted(source)));
    // The source is made once, while each pass overwrites the target and jpegtran's files.
    for (const Operation& operation : kOperations) {
        SCOPED_TRACE(operation.name);
        ASSERT_EQ(Transform(source, target, operation.flags), kResultSuccess);
        const std::string difference = CoefficientDifference(ReadCoefficients(ReadFileBytes(target)),
                                                             ReadCoefficients(JpegtranReference(source, operation.jpegtran)));
        EXPECT_TRUE(difference.empty()) << difference;
    }
}

// ---------------------------------------------------------------- Exif

// exiftool's reading of the tags, as numbers.
std::string ExifTag(const std::string& file, const std::string& tag) {
    // With -s3 exiftool prints the bare value, and with -n the stored number, so Orientation reads
    // "6" and not a phrase. A failed run gives an empty string, which matches none of the expected
    // values.
    const std::string out = file + ".tag.txt";
    if (!RunTool("exiftool -s3 -n -" + tag + " " + Quoted(file) + " > " + Quoted(out))) {
        return {};
    }
    std::ifstream in(out);
    std::string value;
    std::getline(in, value);
    return value;
}

// The second string is passed to exiftool as the value of its ExifByteOrder option.
struct ExifCase {
    const char* name;
    const char* byteOrder;
};

class TransformExifPeerTest : public ::testing::TestWithParam<ExifCase> {
protected:
    void SetUp() override {
        if (!ToolPresent("jpegtran") || !ToolPresent("exiftool")) {
            GTEST_SKIP() << "needs jpegtran and exiftool (libimage-exiftool-perl)";
        }
    }

    // A 101 x 75 photograph with Orientation 6, its pixel dimensions and a
    // 4:2:0 thumbnail of 45 x 37 pixels (not whole MCUs either).
    void MakeExifFile(const std::string& path, const std::string& thumbnail) {
        WriteFileBytes(path, EncodeWithLibjpeg(Resample(Photograph(), 101, 75), Settings(2, 2)));
        WriteFileBytes(thumbnail, EncodeWithLibjpeg(Resample(Photograph(), 45, 37), Settings(2, 2)));
        // Here -n lets Orientation be given as a number, and -overwrite_original avoids a backup
        // copy. The thumbnail argument must be quoted as a whole, or the shell would take its < as
        // a redirection.
        ASSERT_TRUE(RunTool("exiftool -q -overwrite_original -n -ExifByteOrder=" + std::string(GetParam().byteOrder) +
                        " -Orientation=6 -ExifImageWidth=101 -ExifImageHeight=75 " + Quoted("-ThumbnailImage<=" + thumbnail) +
                        " " + Quoted(path)));
        // Reads one tag back, so that a file without the Exif data is noticed here and not blamed
        // on the transform.
        ASSERT_EQ(ExifTag(path, "ExifImageWidth"), "101");
    }
};

TEST_P(TransformExifPeerTest, DimensionsFollowTheTrimmedSizeAndTheThumbnailTurnsAlike) {
    const std::string source = TempPath("exif.jpg");
    const std::string thumbnail = TempPath("thumbnail.jpg");
    const std::string target = TempPath("turned.jpg");
    MakeExifFile(source, thumbnail);
    for (const Operation& operation : kOperations) {
        SCOPED_TRACE(operation.name);
        ASSERT_EQ(Transform(source, target, operation.flags), kResultSuccess);
        // 101 x 75 in 16 x 16 MCUs keeps 96 x 64.
        const bool swapped = Transposes(operation.flags);
        // The trimmed sides change places for the operations that transpose: Rotate180 gives 96 x
        // 64, Rotate90 gives 64 x 96.
        EXPECT_EQ(ExifTag(target, "ExifImageWidth"), swapped ? "64" : "96");
        EXPECT_EQ(ExifTag(target, "ExifImageHeight"), swapped ? "96" : "64");
        // This is the size in the JPEG frame itself, so the Exif dimensions are held against the
        // real picture.
        EXPECT_EQ(ExifTag(target, "ImageWidth"), swapped ? "64" : "96");
        // The tag tells how to show the stored rows; it is kept as it was,
        // as for the other containers, whose stored orientation composes
        // with the operation on the side of the stored rows.
        EXPECT_EQ(ExifTag(target, "Orientation"), "6");
        const std::string extracted = TempPath("extracted.jpg");
        ASSERT_TRUE(RunTool("exiftool -b -ThumbnailImage " + Quoted(target) + " > " + Quoted(extracted)));
        // The thumbnail is trimmed by its own MCUs: 45 x 37 in 16 x 16 keeps 32 x 32. As that is
        // square, exchanged sides would not show in its size, only in the coefficients.
        const std::string difference =
            CoefficientDifference(ReadCoefficients(ReadFileBytes(extracted)),
                                  ReadCoefficients(JpegtranReference(thumbnail, operation.jpegtran)));
        EXPECT_TRUE(difference.empty()) << "thumbnail: " << difference;
    }
}

// Exif numbers may be stored in either byte order, so reading and rewriting them is checked in
// both.
INSTANTIATE_TEST_SUITE_P(ByteOrders, TransformExifPeerTest,
                         ::testing::Values(ExifCase{"Little", "Little-endian"}, ExifCase{"Big", "Big-endian"}),
                         [](const ::testing::TestParamInfo<ExifCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- JFXX

// A JFXX extension with a JPEG thumbnail of 45 x 37 pixels turns with the image.
TEST(TransformJfxxPeerTest, JpegThumbnailTurnsLikeJpegtranTurnsIt) {
    if (!ToolPresent("jpegtran")) {
        GTEST_SKIP() << "jpegtran is not installed";
    }
    const std::string thumbnail = TempPath("thumbnail.jpg");
    // The thumbnail is 4:2:2 and the image 4:2:0, so the thumbnail has to be turned with its own
    // sampling, not that of the image.
    const std::vector<uint8_t> thumbnailBytes = EncodeWithLibjpeg(Resample(Photograph(), 45, 37), Settings(2, 1));
    WriteFileBytes(thumbnail, thumbnailBytes);
    // The length is given because the identifier ends in a zero byte, at which a C string would
    // stop. The byte after it, 0x10, marks a JPEG thumbnail.
    std::vector<uint8_t> jfxx = Bytes("JFXX\0\x10", 6);
    jfxx.insert(jfxx.end(), thumbnailBytes.begin(), thumbnailBytes.end());
    const std::string source = TempPath("jfxx.jpg");
    const std::string target = TempPath("turned.jpg");
    // 80 x 48 is 5 x 3 whole MCUs, so only the thumbnail loses edges. The segment length has 16
    // bits and counts itself, which limits the thumbnail to 65527 bytes.
    WriteFileBytes(source, WithSegment(EncodeWithLibjpeg(Resample(Photograph(), 80, 48), Settings(2, 2)), 0xE0, jfxx));
    for (const Operation& operation : kOperations) {
        SCOPED_TRACE(operation.name);
        ASSERT_EQ(Transform(source, target, operation.flags), kResultSuccess);
        std::vector<uint8_t> turned;
        // JFIF segments share the marker 0xE0, so the identifier decides. If no thumbnail is
        // found, turned stays empty and the comparison reports our output as unreadable.
        for (const Segment& segment : HeaderSegments(ReadFileBytes(target))) {
            if (segment.marker == 0xE0 && segment.payload.size() > 6 && std::memcmp(segment.payload.data(), "JFXX", 4) == 0) {
                // Skips the five identifier bytes and the type byte, so the copy begins at the
                // thumbnail's own SOI.
                turned.assign(segment.payload.begin() + 6, segment.payload.end());
            }
        }
        const std::string difference = CoefficientDifference(
            ReadCoefficients(turned), ReadCoefficients(JpegtranReference(thumbnail, operation.jpegtran)));
        EXPECT_TRUE(difference.empty()) << difference;
    }
}

// ---------------------------------------------------------------- raw thumbnails

const char* PillowMethod(const Operation& operation) {
    // Pillow counts its rotations counter-clockwise and these operations turn clockwise, so 90 and
    // 270 change places. The default stands for the one operation left in the table, Rotate90 with
    // the flip.
    switch (operation.flags) {
        case kTransformRotate90:
            return "ROTATE_270";
        case kTransformRotate180:
            return "ROTATE_180";
        case kTransformRotate270:
            return "ROTATE_90";
        case kTransformReverse:
            return "FLIP_LEFT_RIGHT";
        case kTransformFlip:
            return "FLIP_TOP_BOTTOM";
        case kTransformRotate90 | kTransformReverse:
            return "TRANSPOSE";
        default:
            return "TRANSVERSE";
    }
}

// An RGB thumbnail in a JFIF segment and in a JFXX extension turns as
// Pillow turns the same pixels.
TEST(TransformRawThumbnailPeerTest, PixelsTurnAsPillowTurnsThem) {
    if (!RunTool("/usr/bin/python3 -c 'import PIL'")) {
        GTEST_SKIP() << "needs Pillow (python3-pil)";
    }
    // Unequal sides show whether width and height were exchanged, and rows of 21 bytes would
    // reveal any padding.
    constexpr int kWidth = 7;
    constexpr int kHeight = 5;
    std::vector<uint8_t> pixels;
    // The 105 bytes are all different, because steps of 7 repeat modulo 256 only after 256 values.
    // A misplaced pixel or swapped channel therefore cannot go unnoticed.
    for (int i = 0; i < kWidth * kHeight * 3; ++i) {
        pixels.push_back(static_cast<uint8_t>(i * 7 + 3));
    }
    // Twelve bytes come before the thumbnail's size, so width and height lie at 12 and 13 and the
    // pixels start at 14.
    std::vector<uint8_t> jfif = Bytes("JFIF\0\x01\x02\x01\x00\x48\x00\x48", 12);
    jfif.push_back(kWidth);
    jfif.push_back(kHeight);
    jfif.insert(jfif.end(), pixels.begin(), pixels.end());
    // Here the prefix is six bytes, so the size lies at 6 and 7 and the pixels start at 8. The
    // type 0x13 marks RGB pixels.
    std::vector<uint8_t> jfxx = Bytes("JFXX\0\x13", 6);
    jfxx.push_back(kWidth);
    jfxx.push_back(kHeight);
    jfxx.insert(jfxx.end(), pixels.begin(), pixels.end());
    const std::vector<uint8_t> image = EncodeWithLibjpeg(Resample(Photograph(), 32, 16), Settings(2, 2));
    const std::string source = TempPath("thumbnails.jpg");
    // The inner call runs first and the outer one inserts in front of it, so the JFIF segment
    // comes right behind SOI and the JFXX one follows.
    WriteFileBytes(source, WithSegment(WithSegment(image, 0xE0, jfxx), 0xE0, jfif));
    const std::string portable = TempPath("thumbnail.ppm");
    // The header spells out 7 x 5 and its own length of 11 bytes; both must change along with
    // kWidth and kHeight.
    std::vector<uint8_t> ppm = Bytes("P6\n7 5\n255\n", 11);
    ppm.insert(ppm.end(), pixels.begin(), pixels.end());
    WriteFileBytes(portable, ppm);
    for (const Operation& operation : kOperations) {
        SCOPED_TRACE(operation.name);
        const std::string target = TempPath("turned.jpg");
        const std::string expectedPath = TempPath("expected.ppm");
        ASSERT_EQ(Transform(source, target, operation.flags), kResultSuccess);
        // The script stands in double quotes for the shell and puts the paths in single quotes for
        // Python, so Quoted is not used here.
        ASSERT_TRUE(RunTool("/usr/bin/python3 -c \"from PIL import Image; Image.open('" + portable + "').transpose(Image." +
                        PillowMethod(operation) + ").save('" + expectedPath + "')\""));
        Picture expected;
        ASSERT_TRUE(ReadPortableMap(expectedPath, &expected));
        std::vector<uint8_t> expectedPixels(expected.samples.begin(), expected.samples.end());
        int found = 0;
        for (const Segment& segment : HeaderSegments(ReadFileBytes(target))) {
            const bool isJfif = std::memcmp(segment.payload.data(), "JFIF", 4) == 0;
            const size_t start = isJfif ? 14 : 8;
            const size_t sizeAt = isJfif ? 12 : 6;
            // A JFIF segment without a thumbnail has just 14 bytes and is passed over, so it does
            // not add to the count.
            if (segment.marker != 0xE0 || segment.payload.size() <= start) {
                continue;
            }
            ++found;
            EXPECT_EQ(segment.payload[sizeAt], expected.width);
            EXPECT_EQ(segment.payload[sizeAt + 1], expected.height);
            // The whole rest of the segment is compared, so missing or surplus bytes fail as well
            // as wrong pixels.
            EXPECT_EQ(std::vector<uint8_t>(segment.payload.begin() + start, segment.payload.end()), expectedPixels);
        }
        // Without this count a transform that dropped a thumbnail would pass, since the checks
        // above run only for segments that are found.
        EXPECT_EQ(found, 2);
    }
}

}  // namespace
}  // namespace vorn::test
