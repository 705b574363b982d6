/*
 * Checks what fltGetStamp delivers for files put together in memory: exact samples for raw stamps,
 * closeness to a libjpeg decode for compressed ones, and result codes for stamps that can't be
 * read. The usual path is to build a payload, wrap it in a segment in front of the bare sample
 * image, write it to the fixture's one path and construct a StampRead, which reads the file at
 * once. So the file has to be complete before the StampRead exists. Later tests damage single
 * fields of otherwise whole Exif blocks, and the last one makes allocations and reads fail one
 * after the other.
 */
#include <cmath>

#include "encoder/save_fixture.h"
#include "metadata/stamps_fixture.h"

namespace vorn::test {
namespace {

using namespace stamping;

// The tests here share one file name: each Write, and the saver in the proprietary test, puts new
// contents at the path that the next StampRead opens. Loops over cases rely on this, so a
// StampRead must be constructed after the Write it is meant to see.
class StampReadTest : public KernelLeakCheck {
protected:
    std::string path = TempPath("stamp.jpg");

    void Write(const std::vector<uint8_t>& bytes) { WriteFileBytes(path, bytes); }
};

// Takes the value first and the count second, the reverse of the vector constructor it calls. Both
// are integers, so swapped arguments would still compile.
std::vector<uint8_t> Repeat(uint8_t value, size_t count) { return std::vector<uint8_t>(count, value); }

// Sets the 32-bit value field of the entry with tag in the second directory
// of an Exif block.
void PatchSecondDirectory(std::vector<uint8_t>& block, uint16_t tag, uint32_t value) {
    // The first byte of the block tells the byte order, 'M' for big-endian, and both the reads and
    // the patched value follow it.
    const bool big = block[0] == 'M';
    const uint32_t first = Get32(block, 4, big);
    // The link to the next directory stands behind the entries: two bytes of count, then 12 bytes
    // for each entry. For a directory at 8 with two entries it is read at 8 + 2 + 24 = 34. The
    // block must have a second directory, as nothing here checks for a zero link.
    const uint32_t second = Get32(block, first + 2 + 12 * Get16(block, first, big), big);
    for (uint32_t i = 0; i < Get16(block, second, big); ++i) {
        const uint32_t entry = second + 2 + 12 * i;
        if (Get16(block, entry, big) == tag) {
            for (uint32_t k = 0; k < 4; ++k) {
                // All four bytes of the value field are replaced, high byte first in a big-endian
                // block. This suits 32-bit entries; a 16-bit value in a big-endian block sits in
                // the first two bytes and would receive the upper half of the value.
                block[entry + 8 + k] = static_cast<uint8_t>(value >> (big ? 8 * (3 - k) : 8 * k));
            }
        }
    }
}

// Raw stamps come out as the file stores them: red, green, blue pixels, or
// palette indices with the palette the stamp carries.
TEST_F(StampReadTest, RawStampsAreDeliveredAsStored) {
    const Picture jfif = RampPicture(3, 2);
    const Picture jfxx = RampPicture(4, 3);
    std::vector<uint8_t> palette(768);
    for (uint32_t i = 0; i < 256; ++i) {
        // The three channels run differently, so a swapped channel or a wrong index shows in the
        // result: index 10 stands for 10, 245, 5 and index 200 for 200, 55, 100.
        palette[3 * i] = static_cast<uint8_t>(i);
        palette[3 * i + 1] = static_cast<uint8_t>(255 - i);
        palette[3 * i + 2] = static_cast<uint8_t>(i / 2);
    }
    const std::vector<uint8_t> indices = {0, 10, 200, 255, 7, 128};
    // The body is width, height, 768 palette bytes in red, green, blue order, then one index per
    // pixel, six for 3 by 2.
    std::vector<uint8_t> paletted = {3, 2};
    paletted.insert(paletted.end(), palette.begin(), palette.end());
    paletted.insert(paletted.end(), indices.begin(), indices.end());
    std::vector<uint8_t> rgbBody = {4, 3};
    const std::vector<uint8_t> jfxxPixels = Bytes(jfxx);
    rgbBody.insert(rgbBody.end(), jfxxPixels.begin(), jfxxPixels.end());
    std::vector<uint8_t> expectedPaletted;
    for (uint8_t index : indices) {
        expectedPaletted.insert(expectedPaletted.end(), &palette[3 * index], &palette[3 * index] + 3);
    }
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        int32_t bits;
        Picture expected;
    };
    // In the second case a JFIF segment with a 0 by 0 thumbnail comes first, so the reader has to
    // go on to the JFXX segment behind it.
    const Case cases[] = {
        {"jfif", FileWith({Segment(0xE0, JfifPayload(1, 72, 3, 2, Bytes(jfif)))}), 24, jfif},
        {"jfxx rgb", FileWith({Segment(0xE0, JfifPayload(1, 72, 0, 0, {})), Segment(0xE0, JfxxPayload(0x13, rgbBody))}), 24,
         jfxx},
        {"jfxx palette", FileWith({Segment(0xE0, JfxxPayload(0x11, paletted))}), 8, PictureOf(3, 2, expectedPaletted)},
    };
    for (const Case& c : cases) {
        Write(c.file);
        StampRead stamp(path);
        ASSERT_EQ(stamp.result, kResultSuccess) << c.name;
        EXPECT_EQ(stamp.bitmap().bitsPerPixel, c.bits) << c.name;
        // Nothing was compressed, so the samples must be equal and not merely close.
        EXPECT_EQ(stamp.Pixels().samples, c.expected.samples) << c.name;
    }
}

// The proprietary format's stamp block, as our saver writes it, in both depths.
TEST_F(StampReadTest, ProprietaryStampComesBackFromTheSaver) {
    // The second round saves over the first round's file, and its one-channel stamp must come back
    // with 8 bits per pixel.
    for (const int32_t channels : {3, 1}) {
        const TestImage stampImage = MakeTestImage(5, 4, channels);
        HostImage image(MakeTestImage(32, 24, 3), 1);
        HostImage stampBitmap(stampImage, 1);
        SaveCall call(path, image.get(), 24, 165, 50);
        call.request.stampBitmap = stampBitmap.get();
        ASSERT_EQ(call.Run(), kResultSuccess);
        StampRead stamp(path);
        ASSERT_EQ(stamp.result, kResultSuccess) << channels;
        EXPECT_EQ(stamp.bitmap().bitsPerPixel, channels == 3 ? 24 : 8);
        const Picture pixels = stamp.Pixels();
        for (int32_t y = 0; y < 4; ++y) {
            for (int32_t x = 0; x < 5; ++x) {
                for (int32_t c = 0; c < 3; ++c) {
                    // A one-channel stamp has only channel 0 to compare with, so red, green and
                    // blue from the returned palette must all equal that gray value.
                    EXPECT_EQ(pixels.At(x, y, c), stampImage.At(x, y, channels == 3 ? c : 0)) << channels;
                }
            }
        }
    }
}

TEST_F(StampReadTest, FileWithoutStampGivesNoStamp) {
    // A JFIF header with width and height 0 is valid and simply carries no thumbnail, which has
    // its own code.
    Write(FileWith({Segment(0xE0, JfifPayload(1, 72, 0, 0, {}))}));
    StampRead stamp(path);
    EXPECT_EQ(stamp.result, kResultNoStamp);
    EXPECT_FALSE(stamp.HasData());
}

// A thumbnail that claims more bytes than its segment holds is passed over
// for the next stamp of the file.
TEST_F(StampReadTest, OversizedJfifThumbnailGivesWayToExifThumbnail) {
    const Picture thumbnail = RampPicture(4, 2);
    const std::vector<uint8_t> block = ExifWithStrips(4, 2, Bytes(thumbnail), 12, {}, false);
    // A 10 by 10 thumbnail needs 300 bytes and the segment holds 50. The Exif thumbnail behind it
    // is 4 wide, so the width tells which of the two was delivered.
    Write(FileWith({Segment(0xE0, JfifPayload(1, 72, 10, 10, Repeat(9, 50))), ExifSegment(block)}));
    StampRead stamp(path);
    ASSERT_EQ(stamp.result, kResultSuccess);
    EXPECT_EQ(stamp.bitmap().width, 4);
    EXPECT_EQ(stamp.Pixels().samples, thumbnail.samples);
}

TEST_F(StampReadTest, ResolutionFollowsTheFilesDensity) {
    struct Case {
        uint8_t unit;
        uint16_t density;
        int32_t expected;
    };
    // Unit 2 counts dots per centimetre: 40 * 2.54 = 101.6, rounded to 102 per inch. Unit 1 is
    // already per inch, so 300 stays as it is.
    for (const Case& c : {Case{2, 40, 102}, Case{1, 300, 300}}) {
        Write(FileWith({Segment(0xE0, JfifPayload(c.unit, c.density, 1, 1, {1, 2, 3}))}));
        StampRead stamp(path);
        ASSERT_EQ(stamp.result, kResultSuccess);
        EXPECT_EQ(stamp.bitmap().xResolution, c.expected);
        EXPECT_EQ(stamp.bitmap().yResolution, c.expected);
    }
}

// Compressed stamps in each of their places decode to what libjpeg-turbo
// makes of the same stream.
TEST_F(StampReadTest, CompressedStampsMatchThePeerDecode) {
    const Picture picture = RampPicture(40, 30);
    const std::vector<uint8_t> jpeg = SmallJpeg(picture);
    // The reference is the decode of the same stream, not the source picture, so the loss from
    // encoding is on both sides and the limit of 40 dB measures only the difference between the
    // decoders.
    const PeerDecode peer = DecodeWithLibjpeg(jpeg);
    ASSERT_TRUE(peer.ok) << peer.error;
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
    };
    const Case cases[] = {
        {"exif little-endian", FileWith({ExifSegment(ExifWithJpegThumbnail(jpeg, false))})},
        {"exif big-endian", FileWith({ExifSegment(ExifWithJpegThumbnail(jpeg, true))})},
        {"jfxx", FileWith({Segment(0xE0, JfxxPayload(0x10, jpeg))})},
        {"photoshop", FileWith({Segment(0xED, PhotoshopWithThumbnail(jpeg))})},
    };
    for (const Case& c : cases) {
        Write(c.file);
        StampRead stamp(path);
        ASSERT_EQ(stamp.result, kResultSuccess) << c.name;
        EXPECT_EQ(stamp.bitmap().width, 40) << c.name;
        EXPECT_EQ(stamp.bitmap().height, 30) << c.name;
        EXPECT_GE(Psnr(stamp.Pixels(), peer.picture), 40.0) << c.name;
    }
}

// The older Photoshop resource holds its colours blue first: the stamp shows
// them the right way round.
TEST_F(StampReadTest, OldPhotoshopThumbnailHasItsColoursTurned) {
    const Picture picture = RampPicture(24, 16);
    Picture swapped = picture;
    for (size_t i = 0; i < swapped.samples.size(); i += 3) {
        // Red and blue change places before encoding, which gives the stream the order that
        // resource 1033 stands for. The test then compares with the unswapped picture.
        std::swap(swapped.samples[i], swapped.samples[i + 2]);
    }
    Write(FileWith({Segment(0xED, PhotoshopWithThumbnail(SmallJpeg(swapped), 1033))}));
    StampRead stamp(path);
    ASSERT_EQ(stamp.result, kResultSuccess);
    // The limit is lower than for the peer decodes because the comparison is with the source
    // picture, so the encoding loss counts too.
    EXPECT_GE(Psnr(stamp.Pixels(), picture), 30.0);
}

// A Photoshop segment that holds only IPTC datasets is no stamp and does not
// end the search.
TEST_F(StampReadTest, PhotoshopSegmentWithoutThumbnailIsPassedOver) {
    // std::end of the literal takes in its closing zero byte, which belongs to the segment's
    // signature.
    std::vector<uint8_t> iptcOnly(std::begin("Photoshop 3.0"), std::end("Photoshop 3.0"));
    // One resource block: the 8BIM mark, id 0x0404, two zero bytes for the empty name, a
    // big-endian size of 4 and four bytes of data.
    const std::vector<uint8_t> resource = {'8', 'B', 'I', 'M', 4, 4, 0, 0, 0, 0, 0, 4, 0x1C, 2, 0, 0};
    iptcOnly.insert(iptcOnly.end(), resource.begin(), resource.end());
    const Picture thumbnail = RampPicture(2, 2);
    // The JFXX stamp stands behind the Photoshop segment, so a search that ended there would miss
    // it. Its body is 2 by 2 pixels and their 12 bytes.
    Write(FileWith({Segment(0xED, iptcOnly), Segment(0xE0, JfxxPayload(0x13, {2, 2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}))}));
    StampRead stamp(path);
    ASSERT_EQ(stamp.result, kResultSuccess);
    EXPECT_EQ(stamp.bitmap().width, 2);
}

// YCbCr by the TIFF rule with the default coefficients and references.
void YccToRgb(int32_t y, int32_t cb, int32_t cr, int32_t* rgb) {
    const double red = (cr - 128) * (2 - 2 * 0.299) + y;
    const double blue = (cb - 128) * (2 - 2 * 0.114) + y;
    // Green is worked out from red and blue before they are rounded or clamped. For 40, 100, 150
    // red is 70.8, blue -9.6 and green 33.9, which gives 71, 34, 0.
    const double green = (y - 0.114 * blue - 0.299 * red) / 0.587;
    const double values[3] = {red, green, blue};
    for (int i = 0; i < 3; ++i) {
        rgb[i] = std::clamp(static_cast<int32_t>(std::lround(values[i])), 0, 255);
    }
}

struct StripCase {
    const char* name;
    StripLayout layout;
    bool bigEndian;
};

class UncompressedStampTest : public StampReadTest, public ::testing::WithParamInterface<StripCase> {};

// The strips of an uncompressed thumbnail in each layout the reader takes.
TEST_P(UncompressedStampTest, StripsAreReadIntoRgbRows) {
    const StripCase& c = GetParam();
    constexpr uint32_t kWidth = 7;
    constexpr uint32_t kHeight = 5;
    const Picture picture = RampPicture(kWidth, kHeight);
    std::vector<uint8_t> data;
    uint32_t rowBytes = kWidth * 3;
    Picture expected = picture;
    if (c.layout.planar == 2) {
        for (uint32_t plane = 0; plane < 3; ++plane) {
            for (uint32_t i = 0; i < kWidth * kHeight; ++i) {
                // All red samples come first, then all green, then all blue. That is 3 * 35 = 105
                // bytes, which ExifWithStrips divides by 7 bytes a row and 3 planes to get back 5
                // rows.
                data.push_back(static_cast<uint8_t>(picture.samples[3 * i + plane]));
            }
        }
        rowBytes = kWidth;
    } else if (c.layout.photometric == 6) {
        // Units of two luma samples and one pair of chroma samples.
        const uint32_t units = (kWidth + 1) / 2;
        // Seven columns need four units of two luma bytes, cb and cr, so a row takes 16 bytes.
        rowBytes = units * 4;
        for (uint32_t y = 0; y < kHeight; ++y) {
            for (uint32_t unit = 0; unit < units; ++unit) {
                const uint8_t cb = static_cast<uint8_t>(100 + 10 * unit);
                const uint8_t cr = static_cast<uint8_t>(150 - 7 * y);
                for (uint32_t dx = 0; dx < 2; ++dx) {
                    const uint32_t x = 2 * unit + dx;
                    // The formulas stay within a byte: the largest luma, in the padding column of
                    // the last row, is 40 + 140 + 36 = 216.
                    const auto luma = static_cast<uint8_t>(40 + 20 * x + 9 * y);
                    data.push_back(luma);
                    // The odd width leaves an eighth luma sample in each row. The file must hold
                    // it to fill the unit, but it has no pixel in the expected picture.
                    if (x < kWidth) {
                        int32_t rgb[3];
                        YccToRgb(luma, cb, cr, rgb);
                        for (int32_t k = 0; k < 3; ++k) {
                            expected.samples[(y * kWidth + x) * 3 + k] = static_cast<uint16_t>(rgb[k]);
                        }
                    }
                }
                data.push_back(cb);
                data.push_back(cr);
            }
        }
    } else {
        data = Bytes(picture);
    }
    Write(FileWith({ExifSegment(ExifWithStrips(kWidth, kHeight, data, rowBytes, c.layout, c.bigEndian))}));
    StampRead stamp(path);
    ASSERT_EQ(stamp.result, kResultSuccess);
    ASSERT_EQ(stamp.bitmap().bitsPerPixel, 24);
    const Picture pixels = stamp.Pixels();
    ASSERT_EQ(pixels.samples.size(), expected.samples.size());
    for (size_t i = 0; i < expected.samples.size(); ++i) {
        // One step of difference is allowed for rounding in the YCbCr conversion; the RGB layouts
        // pass under the same limit.
        EXPECT_NEAR(pixels.samples[i], expected.samples[i], 1) << i;
    }
}

// Layout values run photometric, planar, bits, rowsPerStrip, subsampleX, subsampleY; empty braces
// mean chunky 8-bit RGB in one strip. Two rows per strip cut the five rows into 2, 2 and 1, so the
// short last strip is covered, and the planar case does this for each plane, nine strips in all.
const StripCase kStripCases[] = {
    {"rgb one strip", {}, false},
    {"rgb strips of two rows", {2, 1, 8, 2, 2, 1}, true},
    {"planar rgb", {2, 2, 8, 2, 2, 1}, false},
    {"ycbcr 2x1", {6, 1, 8, 0, 2, 1}, false},
    {"ycbcr 2x1 big-endian strips", {6, 1, 8, 2, 2, 1}, true},
};

INSTANTIATE_TEST_SUITE_P(Layouts, UncompressedStampTest, ::testing::ValuesIn(kStripCases),
                         [](const ::testing::TestParamInfo<StripCase>& info) {
                             std::string name = info.param.name;
                             // GoogleTest takes only letters, digits and underscores in these
                             // names, and they must stay distinct after the replacement.
                             std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(ch); }, '_');
                             return name;
                         });

// Layouts the reader does not take give no stamp.
TEST_F(StampReadTest, UncompressedThumbnailOfSixteenBitSamplesGivesNoStamp) {
    StripLayout layout;
    layout.bits = 16;
    // The data has the right size for 2 by 2 pixels of three 16-bit samples, 24 bytes in rows of
    // 12, so the sample depth is what rules the thumbnail out.
    Write(FileWith({ExifSegment(ExifWithStrips(2, 2, Repeat(50, 24), 12, layout, false))}));
    StampRead stamp(path);
    EXPECT_EQ(stamp.result, kResultNoStamp);
    EXPECT_FALSE(stamp.HasData());
}

// Damaged and hostile stamps give a code, never a crash, a leak or a huge
// bitmap.
TEST_F(StampReadTest, HostileStampsGiveACode) {
    const std::vector<uint8_t> jpeg = SmallJpeg(RampPicture(16, 16));
    std::vector<uint8_t> hugeFrame = jpeg;
    for (size_t i = 0; i + 8 < hugeFrame.size(); ++i) {
        // FF C0 opens the baseline frame header; two length bytes and one precision byte follow,
        // so the height starts at +5 and the width at +7. The rest of the stream keeps its 16 by
        // 16 contents.
        if (hugeFrame[i] == 0xFF && hugeFrame[i + 1] == 0xC0) {
            hugeFrame[i + 5] = 0xEA;  // 60000 rows
            hugeFrame[i + 6] = 0x60;
            hugeFrame[i + 7] = 0xEA;  // 60000 columns
            hugeFrame[i + 8] = 0x60;
            break;
        }
    }
    std::vector<uint8_t> thumbnailPastBlock = ExifWithJpegThumbnail(jpeg, false);
    PatchSecondDirectory(thumbnailPastBlock, 513, static_cast<uint32_t>(thumbnailPastBlock.size()) + 1000);
    std::vector<uint8_t> thumbnailTooLong = ExifWithJpegThumbnail(jpeg, true);
    // Only the length is wrong here. The offset still points at a whole stream, and a reader that
    // cuts the length to the block can decode it, which is why this case is marked mayDecode.
    PatchSecondDirectory(thumbnailTooLong, 514, 0x7FFFFFF0);
    TiffBytes looping(false);
    const uint32_t first = looping.AddDirectory({Short(274, 1)});
    looping.SetFirst(first);
    const uint32_t second = looping.AddDirectory({Short(259, 1), Long(256, 4), Long(257, 4)});
    looping.SetNext(first, second);
    // The second directory names a size but no strips, and its link leads back to the first, so a
    // walk along the chain without a stop would not end.
    looping.SetNext(second, first);
    TiffBytes selfLinked(true);
    const uint32_t only = selfLinked.AddDirectory({Short(259, 6)});
    selfLinked.SetFirst(only);
    selfLinked.SetNext(only, only);
    std::vector<uint8_t> stripPastBlock = ExifWithStrips(4, 4, Repeat(7, 48), 12, {}, false);
    // With one strip, entry 273 holds the offset itself and not the place of an array, so the
    // patch moves the strip far past the block.
    PatchSecondDirectory(stripPastBlock, 273, 0xFFFFFF00);
    std::vector<uint8_t> hugeStrips = ExifWithStrips(2, 2, Repeat(7, 12), 6, {}, true);
    // 65535 by 65535 pixels of three bytes come to 12,884,508,675 bytes, more than 32 bits can
    // count, while the strip still holds 12.
    PatchSecondDirectory(hugeStrips, 256, 65535);
    PatchSecondDirectory(hugeStrips, 257, 65535);
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        // A thumbnail whose stream is whole may still be decoded.
        bool mayDecode = false;
    };
    // The cut case takes the first 200 bytes, so the small JPEG must be at least that long. The
    // short palette case claims 16 by 16 but has three bytes where 768 of palette and 256 indices
    // belong.
    const Case cases[] = {
        {"short palette", FileWith({Segment(0xE0, JfxxPayload(0x11, {16, 16, 1, 2, 3}))})},
        {"jfxx not jpeg", FileWith({Segment(0xE0, JfxxPayload(0x10, Repeat(0x55, 300)))})},
        {"jfxx huge frame", FileWith({Segment(0xE0, JfxxPayload(0x10, hugeFrame))})},
        {"jfxx cut jpeg", FileWith({Segment(0xE0, JfxxPayload(0x10, std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + 200)))})},
        {"thumbnail past block", FileWith({ExifSegment(thumbnailPastBlock)})},
        {"thumbnail longer than block", FileWith({ExifSegment(thumbnailTooLong)}), true},
        {"looping chain", FileWith({ExifSegment(looping.bytes)})},
        {"directory linked to itself", FileWith({ExifSegment(selfLinked.bytes)})},
        {"strip past block", FileWith({ExifSegment(stripPastBlock)})},
        {"huge strips", FileWith({ExifSegment(hugeStrips)})},
        {"zero by zero", FileWith({Segment(0xE0, JfxxPayload(0x13, {0, 0}))})},
        {"photoshop empty thumbnail", FileWith({Segment(0xED, PhotoshopWithThumbnail({}))})},
    };
    for (const Case& c : cases) {
        Write(c.file);
        StampRead stamp(path);
        // The data flag and the code must agree in every case, including the one that may decode.
        EXPECT_EQ(stamp.HasData(), stamp.result == kResultSuccess) << c.name;
        if (!c.mayDecode) {
            EXPECT_LT(stamp.result, 0) << c.name;
        }
    }
}

// Each step supplies what the one before lacked, so that a single cause is left for the expected
// code: no request, no bitmap, no such file, then a file too short.
TEST_F(StampReadTest, RequestsWithoutWhatTheyNeedAreRefused) {
    EXPECT_EQ(fltGetStamp(nullptr), kResultMissingArgument);
    auto request = std::make_unique<StampRequest>();
    Write(FileWith({}));
    request->fileName = path.c_str();
    EXPECT_EQ(fltGetStamp(request.get()), kResultMissingArgument);
    HostBitmap bitmap{};
    request->bitmap = &bitmap;
    const std::string missing = TempPath("missing.jpg");
    request->fileName = missing.c_str();
    EXPECT_EQ(fltGetStamp(request.get()), kResultCannotOpen);
    // A single byte can be opened and read but is shorter than the two-byte marker that starts a
    // JPEG.
    Write({0xFF});
    request->fileName = path.c_str();
    EXPECT_EQ(fltGetStamp(request.get()), kResultReadFailed);
}

// Every allocation failing in turn gives the memory code or the stamp, and
// every read failing in turn a code or the stamp; nothing leaks either way.
TEST_F(StampReadTest, FailureSweepsLeaveNothingBehind) {
    const std::vector<uint8_t> jpeg = SmallJpeg(RampPicture(20, 12));
    const Picture ycc = RampPicture(6, 4);
    StripLayout layout;
    layout.photometric = 6;
    // The files take different ways through the reader: JPEG in JFXX, JPEG in Exif, YCbCr strips
    // and raw JFIF pixels. The strips are 6 by 4 in 2x1 units, three units of 4 bytes a row, so 48
    // bytes.
    const std::vector<std::vector<uint8_t>> files = {
        FileWith({Segment(0xE0, JfxxPayload(0x10, jpeg))}),
        FileWith({ExifSegment(ExifWithJpegThumbnail(jpeg, true))}),
        FileWith({ExifSegment(ExifWithStrips(6, 4, Repeat(90, 48), 12, layout, false))}),
        FileWith({Segment(0xE0, JfifPayload(1, 72, 6, 4, Bytes(ycc)))}),
    };
    for (size_t f = 0; f < files.size(); ++f) {
        Write(files[f]);
        bool reachedEnd = false;
        for (uint32_t n = 1; n < 400 && !reachedEnd; ++n) {
            KernelTestReset();
            KernelTestFailAllocation(n);
            StampRead stamp(path);
            // Fewer allocations than n means that the failure was never met and the sweep is
            // through. A read that makes 12 allocations fails one each for n from 1 to 12, and n =
            // 13 ends the loop with an undisturbed read, which must succeed.
            reachedEnd = KernelTestAllocationCount() < n;
            KernelTestReset();
            if (reachedEnd) {
                EXPECT_EQ(stamp.result, kResultSuccess) << f;
            } else {
                // Success is also accepted, since the reader may get by without the allocation
                // that failed.
                EXPECT_TRUE(stamp.result == kResultNoMemory || stamp.result == kResultSuccess)
                    << f << " allocation " << n << ": " << stamp.result;
            }
        }
        // Guards the bound of the loop: if 399 rounds were not enough, some allocations would have
        // gone untried without notice.
        EXPECT_TRUE(reachedEnd) << f;
        reachedEnd = false;
        for (uint32_t n = 1; n < 400 && !reachedEnd; ++n) {
            KernelTestReset();
            KernelTestFailRead(n);
            StampRead stamp(path);
            reachedEnd = KernelTestReadCount() < n;
            KernelTestReset();
            if (reachedEnd) {
                EXPECT_EQ(stamp.result, kResultSuccess) << f;
            } else {
                EXPECT_TRUE(stamp.result < 0 || stamp.result == kResultSuccess) << f << " read " << n;
                // A failed read may end in any negative code, but a bitmap with data must come
                // with success and with nothing else.
                EXPECT_EQ(stamp.result == kResultSuccess, stamp.HasData()) << f << " read " << n;
            }
        }
        EXPECT_TRUE(reachedEnd) << f;
    }
}

}  // namespace
}  // namespace vorn::test
