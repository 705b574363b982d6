// Decoding through fltLoad as a host does, decoding and encoding with
// libjpeg-turbo as the peer, and the measures that compare two decodes.
// Nothing here uses GoogleTest, so the benchmark shares it.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace vorn::test {

// Samples row by row, channels interleaved (red, green, blue for colour;
// cyan, magenta, yellow, black as libjpeg-turbo gives them for CMYK).
struct Picture {
    int32_t width = 0;
    int32_t height = 0;
    int32_t channels = 0;
    int32_t maxValue = 255;
    std::vector<uint16_t> samples;

    size_t Index(int32_t x, int32_t y, int32_t channel) const {
        return (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) *
                   static_cast<size_t>(channels) +
               static_cast<size_t>(channel);
    }
    uint16_t At(int32_t x, int32_t y, int32_t channel) const { return samples[Index(x, y, channel)]; }
};

// The rectangle [x, x + width) x [y, y + height) of a picture.
Picture Crop(const Picture& picture, int32_t x, int32_t y, int32_t width, int32_t height);

struct LoadOptionsForTest {
    uint32_t flags = 0;  // load-option flags (0x100 plain kernels, 0x200 no level 2, ...)
    int32_t passes = 0;
    int32_t pageNumber = 1;
    bool useRegion = false;
    int32_t regionX = 0;
    int32_t regionY = 0;
    int32_t regionWidth = 0;
    int32_t regionHeight = 0;
    int32_t bitmapOrder = 1;       // 5 asks for the alternative colour order
    int32_t stopAfterBatches = 0;  // > 0: the callback returns 0 on that batch
};

struct RowBatch {
    int32_t firstRow = 0;
    int32_t rowCount = 0;
    uint32_t flags = 0;
};

// What a decode through fltLoad gave. `picture` is the whole image in image
// coordinates (rows never delivered stay 0), colour as red, green, blue;
// 12-bit grey samples are unpacked to one value each (maxValue 4095).
struct FilterDecode {
    int32_t infoResult = 0;
    int32_t result = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t bits = 0;  // fltInfo's bits per pixel
    Picture picture;
    std::vector<uint8_t> rowDelivered;  // one flag per image row
    std::vector<RowBatch> batches;
    bool batchOutsideBitmap = false;

    bool Succeeded() const { return result == 1 || result == 2; }
    bool AllRowsDelivered() const;
};

// fltInfo then fltLoad on the file, with a callback that copies every batch.
FilterDecode DecodeWithFilter(const std::string& path, const LoadOptionsForTest& options = {});

// libjpeg-turbo's decode with chroma replication (no fancy upsampling), as
// our kernels upsample, and the accurate or the fast integer transform. The
// fast one loses precision at fine quantisation (against the accurate one:
// 23 dB on a quality-99 grey file, 34 dB on quality-100 colour), so pixel
// comparisons use the accurate one.
struct PeerDecode {
    bool ok = false;
    std::string error;
    int32_t warnings = 0;  // corrupt-data warnings: the peer repaired something
    int32_t precision = 0;
    int32_t components = 0;
    bool progressive = false;
    bool arithmetic = false;
    bool adobe = false;
    int32_t colourSpace = 0;   // the stream's J_COLOR_SPACE
    int32_t lumaQuantSum = 0;  // the first component's quantisation table, summed
    Picture picture;
};

enum class PeerOutput { kNatural, kCmyk };
enum class PeerTransform { kAccurate, kFast };  // JDCT_ISLOW, JDCT_IFAST
PeerDecode DecodeWithLibjpeg(const std::vector<uint8_t>& jpeg, PeerOutput output = PeerOutput::kNatural,
                             PeerTransform transform = PeerTransform::kAccurate);
// Only the header: whether the peer can read it and what the frame is.
PeerDecode ReadHeaderWithLibjpeg(const std::vector<uint8_t>& jpeg);

// libjpeg-turbo's J_COLOR_SPACE values that the tests check.
bool PeerColourSpaceIsYcc(int32_t colourSpace);
bool PeerColourSpaceIsGrey(int32_t colourSpace);
bool PeerColourSpaceIsInk(int32_t colourSpace);  // CMYK or YCCK
// The quality number whose scaled standard table has the same sum.
int32_t EstimatedQuality(int32_t lumaQuantSum);

struct EncodeSettings {
    int32_t quality = 90;
    int32_t lumaH = 2;  // luma sampling factors; chroma is 1 x 1
    int32_t lumaV = 2;
    bool grey = false;
    bool ycck = false;            // a 4-channel picture stored as YCCK instead of CMYK
    int32_t restartInterval = 0;  // in MCUs
    bool optimise = false;
    bool progressive = false;  // libjpeg-turbo's standard progression
};

// A baseline (or progressive) JPEG of an 8-bit picture: 1 channel grey, 3 RGB, 4 CMYK (with
// an Adobe segment, as libjpeg-turbo writes it).
std::vector<uint8_t> EncodeWithLibjpeg(const Picture& picture, const EncodeSettings& settings);

// The picture resampled to a new size (bilinear), so that one photograph
// serves every size of a sweep.
Picture Resample(const Picture& picture, int32_t width, int32_t height);
// Luma by the JFIF weights, rounded: a grey version of a colour picture.
Picture ToGrey(const Picture& picture);

// Comparisons of two pictures of the same shape. The PSNR is infinite for
// equal pictures; its peak is the pictures' maxValue. Pictures of different
// shapes give 0 dB and an infinite mean difference.
struct PictureDifference {
    double psnr = 0.0;
    double meanAbsolute = std::numeric_limits<double>::infinity();
};
PictureDifference Compare(const Picture& a, const Picture& b);
double Psnr(const Picture& a, const Picture& b);
double MeanAbsoluteDifference(const Picture& a, const Picture& b);

// A PGM or PPM (binary, comments allowed); 16-bit samples big-endian when
// the largest value is above 255. False when it is neither or cut short.
bool ReadPortableMap(const std::string& path, Picture* picture);

}  // namespace vorn::test
