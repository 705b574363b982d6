// The sequential Huffman decoder against libjpeg-turbo: every coefficient of
// every block of streams that it writes, read back with its own decoder.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "decoder/entropy_fixture.h"
#include "decoder/marker_parser.h"
#include "decoder/restart_markers.h"

namespace vorn {
namespace {

using Block = std::vector<int16_t>;

// The zig-zag sequence, walked here along the anti-diagonals: entry k is the
// natural (row-major) position of the k-th coefficient.
std::vector<int> ZigzagToNatural() {
    std::vector<int> order;
    // The sum of row and column is constant along an anti-diagonal and runs from 0 to 14 in an 8x8
    // block.
    for (int sum = 0; sum < 15; ++sum) {
        for (int i = 0; i <= sum; ++i) {
            // Even diagonals run upwards and odd ones downwards. Sum 1 gives positions 1 and 8,
            // sum 2 gives 16, 9 and 2, so the order begins 0, 1, 8, 16, 9, 2.
            const int row = sum % 2 == 0 ? sum - i : i;
            const int column = sum - row;
            // Diagonals past the middle leave the block; dropping the positions outside it leaves
            // exactly 64 entries.
            if (row < 8 && column < 8) {
                order.push_back(row * 8 + column);
            }
        }
    }
    return order;
}

const std::vector<int> kZigzag = ZigzagToNatural();

// One component's blocks as rows of block columns, coefficients in zig-zag order.
struct ComponentBlocks {
    // Counted in blocks, including those that pad the component to whole MCUs.
    uint32_t columns = 0;
    uint32_t rows = 0;
    std::vector<Block> blocks;
    Block& At(uint32_t row, uint32_t column) { return blocks[row * columns + column]; }
};

struct PeerImage {
    std::vector<uint8_t> file;
    std::vector<ComponentBlocks> components;
};

// Settings for one stream that the peer writes. The factors apply to component 0, while the others
// keep the library's default of 1x1. The restart interval counts MCUs, and 0 means no restart
// markers.
struct StreamCase {
    const char* name;
    int components;
    int hFactor;
    int vFactor;
    int width;
    int height;
    int quality;
    bool optimise;
    int restartInterval;
};

// Makes gradients with a checkerboard of 9x7 pixel fields and noise from -20 to 20, so that blocks
// hold low and high frequencies. The generator's sequence is fixed by the C++ standard and used
// without a distribution, so a seed gives the same pixels everywhere.
std::vector<uint8_t> TestPixels(int width, int height, int components, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * components);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < components; ++c) {
                const int smooth = (x * (3 + c) + y * (5 - c) + ((x / 9 + y / 7) % 2) * 90) % 256;
                const int noise = static_cast<int>(random() % 41) - 20;
                pixels[(static_cast<size_t>(y) * width + x) * components + c] =
                    static_cast<uint8_t>(std::clamp(smooth + noise, 0, 255));
            }
        }
    }
    return pixels;
}

std::vector<uint8_t> Compress(const StreamCase& c) {
    jpeg_compress_struct info{};
    jpeg_error_mgr error{};
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // With a null buffer and size 0 the library allocates the output itself and enlarges it as
    // needed. Both variables are final only after jpeg_finish_compress, and the caller has to free
    // the buffer.
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(c.width);
    info.image_height = static_cast<JDIMENSION>(c.height);
    info.input_components = c.components;
    info.in_color_space = c.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // Needs the colour space and component count set above, and overwrites the coding options and
    // sampling factors, so the settings of the case must follow it.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, c.quality, TRUE);
    info.optimize_coding = c.optimise ? TRUE : FALSE;
    info.restart_interval = static_cast<unsigned int>(c.restartInterval);
    info.comp_info[0].h_samp_factor = c.hFactor;
    info.comp_info[0].v_samp_factor = c.vFactor;
    jpeg_start_compress(&info, TRUE);
    const std::vector<uint8_t> pixels = TestPixels(c.width, c.height, c.components, 77);
    while (info.next_scanline < info.image_height) {
        const size_t offset = static_cast<size_t>(info.next_scanline) * c.width * c.components;
        // The library's row type is not const, although the compressor only reads the samples.
        JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + offset);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::vector<uint8_t> file(buffer, buffer + size);
    std::free(buffer);
    return file;
}

// libjpeg-turbo's own reading of the quantised coefficients, including the
// blocks that pad each component to whole MCUs.
std::vector<ComponentBlocks> PeerCoefficients(const std::vector<uint8_t>& file) {
    jpeg_decompress_struct info{};
    jpeg_error_mgr error{};
    info.err = jpeg_std_error(&error);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&info, TRUE);
    // Entropy-decodes the whole file and keeps the coefficients quantised, with no inverse
    // transform, so they compare directly with what DecodeBlock writes.
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&info);
    std::vector<ComponentBlocks> components(static_cast<size_t>(info.num_components));
    for (int c = 0; c < info.num_components; ++c) {
        const jpeg_component_info& component = info.comp_info[c];
        ComponentBlocks& out = components[static_cast<size_t>(c)];
        // A scan of a single component is not interleaved: its MCU is one block whatever the
        // factors say.
        const int h = info.num_components == 1 ? 1 : component.h_samp_factor;
        const int v = info.num_components == 1 ? 1 : component.v_samp_factor;
        // Rounds up to whole MCUs. A width of 53 pixels is 7 blocks, which becomes (7 + 1) / 2 * 2
        // = 8 with a horizontal factor of 2.
        out.columns = (component.width_in_blocks + h - 1) / h * h;
        out.rows = (component.height_in_blocks + v - 1) / v * v;
        out.blocks.assign(static_cast<size_t>(out.columns) * out.rows, Block(64, 0));
        for (uint32_t row = 0; row < out.rows; ++row) {
            JBLOCKARRAY blocks = (*info.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&info), arrays[c], row,
                                                                 1, FALSE);
            for (uint32_t column = 0; column < out.columns; ++column) {
                for (int k = 0; k < 64; ++k) {
                    // The library stores blocks in natural order, so coefficient k is fetched from
                    // its row-major position. The copy is needed because the row pointer is only
                    // good until the next access to the array.
                    out.At(row, column)[k] = blocks[0][column][kZigzag[k]];
                }
            }
        }
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return components;
}

class HuffmanPeerTest : public test::EntropyFixture {
protected:
    // Reads the headers with our parser and prepares the decoding tables.
    void StartStream(const std::vector<uint8_t>& file, uint32_t maxDelivery = 65534) {
        // A test may start several streams on one context, so the tables and settings of the
        // previous one are dropped before the new headers are read.
        ReleaseTablePools(context_);
        ResetCodecDefaults(context_, 0);
        Feed(file, maxDelivery);
        ASSERT_EQ(ReadJpegHeaders(context_), kResultOk);
        // The interval parsed from the headers has to be in the restart state before the entropy
        // segment starts, and DecodeScan reads it from there as well.
        Restarts(context_).declaredRestartInterval = Markers(context_).restartInterval;
        ASSERT_EQ(PrepareTables(context_, kDirectionDecode, kTableDc), kResultOk);
        ASSERT_EQ(PrepareTables(context_, kDirectionDecode, kTableAc), kResultOk);
        ASSERT_EQ(StartEntropySegment(context_), kResultOk);
    }

    // Follows the component to its table slot and returns the decoding table there. Directions
    // count from 1, hence the subtraction. The pool keeps ownership, so the pointer must not be
    // freed or used after the pools are released.
    const uint32_t* Table(uint32_t kind, uint32_t component) {
        const TablePool& pool = Pool(context_, kind);
        return static_cast<const uint32_t*>(pool.derived[pool.slotMap[component]][kDirectionDecode - 1]);
    }

    // The MCU loop of a sequential scan with the repair after -806. MCUs of
    // damaged intervals are recorded in `lost`.
    std::vector<ComponentBlocks> DecodeScan(const std::vector<ComponentBlocks>& shape, std::vector<bool>* lost) {
        const FrameFields& frame = Frame(context_);
        const uint32_t count = static_cast<uint32_t>(frame.componentCount);
        std::vector<ComponentBlocks> out = shape;
        for (ComponentBlocks& component : out) {
            // Only the dimensions of the shape are kept. The fill value lies outside the range of
            // baseline coefficients, so a block that is skipped or written only in part cannot
            // match the peer's.
            component.blocks.assign(component.blocks.size(), Block(64, 0x7777));
        }
        uint32_t h[4] = {1, 1, 1, 1};
        uint32_t v[4] = {1, 1, 1, 1};
        if (count > 1) {
            for (uint32_t c = 0; c < count; ++c) {
                h[c] = frame.hSampling[c];
                v[c] = frame.vSampling[c];
            }
        }
        // For 77x45 pixels in 4:2:0 the first component has 10x6 blocks, which gives 5 MCU
        // columns, 3 MCU rows and 15 MCUs.
        const uint32_t mcuColumns = out[0].columns / h[0];
        const uint32_t mcus = mcuColumns * (out[0].rows / v[0]);
        lost->assign(mcus, false);
        RestartState& restart = Restarts(context_);
        uint32_t mcu = 0;
        while (mcu < mcus) {
            int32_t result = CheckRestart(context_);
            // Read after CheckRestart, and once that succeeds the count already includes the MCU
            // about to be decoded.
            int32_t started = restart.mcuInInterval;
            if (result == kResultOk) {
                result = DecodeMcu(out, h, v, count, mcu / mcuColumns, mcu % mcuColumns);
                if (result == kResultOk) {
                    ++mcu;
                    continue;
                }
                EXPECT_EQ(result, kResultCorruptData);
                EXPECT_NE(restart.declaredRestartInterval, 0u);
                // Takes the failed MCU out of the count, leaving those decoded before it in the
                // interval. With an interval of 2 and a failure at MCU 7, the count 2 becomes 1
                // and the interval starts at 7 - 1 = 6.
                started -= 1;
                // Forgets any earlier marker so that the search below has to find one. A negative
                // value means that none is known.
                restart.foundRestart = -1;
            } else {
                EXPECT_EQ(result, kResultDamagedInterval);
            }
            if (result != kResultCorruptData && result != kResultDamagedInterval) {
                break;
            }
            EXPECT_EQ(SeekRestartMarker(context_), kResultOk);
            // Without a further marker there is nowhere to resume. The remaining MCUs keep the
            // fill value and are not marked as lost, so the comparison would report them.
            if (restart.foundRestart < 0) {
                break;
            }
            // Marker numbers run from 0 to 7 and wrap. Finding the expected one costs one
            // interval; expecting 7 and finding 1 costs (1 - 7) % 8 + 1 = 3. The unsigned
            // difference wraps at a multiple of 8, so the remainder stays right.
            const uint32_t skipped = ((static_cast<uint32_t>(restart.foundRestart) - restart.expectedRestart) % 8 + 1) *
                                     static_cast<uint32_t>(restart.restartInterval);
            const uint32_t from = mcu - static_cast<uint32_t>(started);
            // The last interval may be shorter than the others, so the marking also stops at the
            // end of the image.
            for (uint32_t m = from; m < from + skipped && m < mcus; ++m) {
                (*lost)[m] = true;
            }
            mcu = from + skipped;
            // Brings the restart state in line with the marker just found, so that the next
            // CheckRestart starts a fresh interval at the new MCU position.
            restart.expectedRestart = static_cast<uint32_t>(restart.foundRestart);
            restart.mcuInInterval = 0;
            restart.foundRestart = -1;
        }
        return out;
    }

    // Decodes the blocks in the order of an interleaved scan: component by component, each from
    // left to right and top to bottom. Every component has its own DC predictor. A failing block
    // ends the MCU and leaves its later blocks untouched.
    int32_t DecodeMcu(std::vector<ComponentBlocks>& out, const uint32_t* h, const uint32_t* v, uint32_t count,
                      uint32_t mcuRow, uint32_t mcuColumn) {
        for (uint32_t c = 0; c < count; ++c) {
            for (uint32_t y = 0; y < v[c]; ++y) {
                for (uint32_t x = 0; x < h[c]; ++x) {
                    // In 4:2:0, the lower left luma block of MCU row 1, column 2 is at block row 1
                    // * 2 + 1 = 3 and block column 2 * 2 + 0 = 4.
                    Block& block = out[c].At(mcuRow * v[c] + y, mcuColumn * h[c] + x);
                    const int32_t result = DecodeBlock(context_, block.data(), &Bits(context_).dcPredictors[c],
                                                       Table(kTableDc, c), Table(kTableAc, c));
                    if (result != kResultOk) {
                        return result;
                    }
                }
            }
        }
        return kResultOk;
    }

    // Compares all blocks, padding included, except those of MCUs marked as lost. It takes the
    // sampling factors from the context, so the stream that was decoded must still be the current
    // one.
    void ExpectSameBlocks(const std::vector<ComponentBlocks>& ours, const std::vector<ComponentBlocks>& peer,
                          const std::vector<bool>& lost) {
        ASSERT_EQ(ours.size(), peer.size());
        const FrameFields& frame = Frame(context_);
        const bool interleaved = frame.componentCount > 1;
        const uint32_t mcuColumns = peer[0].columns / (interleaved ? frame.hSampling[0] : 1);
        for (size_t c = 0; c < peer.size(); ++c) {
            const uint32_t h = interleaved ? frame.hSampling[c] : 1;
            const uint32_t v = interleaved ? frame.vSampling[c] : 1;
            for (uint32_t row = 0; row < peer[c].rows; ++row) {
                for (uint32_t column = 0; column < peer[c].columns; ++column) {
                    // Maps a block back to its MCU. With 5 MCU columns in 4:2:0, luma block row 3,
                    // column 4 belongs to MCU 3 / 2 * 5 + 4 / 2 = 7.
                    const uint32_t mcu = row / v * mcuColumns + column / h;
                    if (lost[mcu]) {
                        continue;
                    }
                    ASSERT_EQ(ours[c].blocks[row * peer[c].columns + column],
                              peer[c].blocks[row * peer[c].columns + column])
                        << "component " << c << " block row " << row << " column " << column;
                }
            }
        }
    }
};

// Many sizes are not multiples of the MCU, so padding blocks are compared too. The 15x17 image has
// 2 * 3 = 6 MCUs, fewer than its interval of 7, and thus declares an interval but contains no
// marker. The large one has 129 * 97 MCUs, enough for the marker numbers to wrap many times.
const StreamCase kStreams[] = {
    {"Grey", 1, 1, 1, 61, 37, 75, false, 0},
    {"GreyLowQuality", 1, 1, 1, 64, 64, 5, false, 0},
    {"GreyFullQualityOptimised", 1, 1, 1, 50, 30, 100, true, 0},
    {"Colour444", 3, 1, 1, 40, 24, 90, false, 0},
    {"Colour422Optimised", 3, 2, 1, 53, 29, 60, true, 0},
    {"Colour420", 3, 2, 2, 77, 45, 85, false, 0},
    {"Colour420Optimised", 3, 2, 2, 77, 45, 98, true, 0},
    {"Colour420RestartEveryMcu", 3, 2, 2, 64, 48, 80, false, 1},
    {"Colour420RestartEveryThree", 3, 2, 2, 97, 41, 95, true, 3},
    {"GreyRestartEverySeven", 1, 1, 1, 100, 20, 70, false, 7},
    {"Colour440RestartEveryTwo", 3, 1, 2, 48, 48, 50, true, 2},
    {"Colour444IntervalLongerThanTheImage", 3, 1, 1, 15, 17, 90, false, 7},
    {"GreyRestartEveryMcuHighQuality", 1, 1, 1, 64, 48, 97, false, 1},
    {"LargeGreyLowQualityOptimised", 1, 1, 1, 1031, 775, 5, true, 7},
};

class PeerStreams : public HuffmanPeerTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(PeerStreams, EveryBlockMatchesThePeersCoefficients) {
    const std::vector<uint8_t> file = Compress(GetParam());
    const std::vector<ComponentBlocks> peer = PeerCoefficients(file);
    // The source hands over at most this many bytes at a time. With 5, codes and markers are split
    // across refills, and the result must not change.
    for (const uint32_t delivery : {65534u, 5u}) {
        StartStream(file, delivery);
        std::vector<bool> lost;
        const std::vector<ComponentBlocks> ours = DecodeScan(peer, &lost);
        EXPECT_EQ(std::count(lost.begin(), lost.end(), true), 0);
        ExpectSameBlocks(ours, peer, lost);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PeerStreams, ::testing::ValuesIn(kStreams),
                         [](const auto& info) { return std::string(info.param.name); });

// Random quantised coefficients of every size that baseline coding allows,
// written by the peer's transcoder with optimised tables (codes up to 16 bits).
std::vector<uint8_t> WriteRandomCoefficients(uint32_t seed, bool optimise, int restartInterval) {
    constexpr int kWidth = 96;
    constexpr int kHeight = 64;
    jpeg_compress_struct info{};
    jpeg_error_mgr error{};
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = kWidth;
    info.image_height = kHeight;
    info.input_components = 3;
    info.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&info);
    info.optimize_coding = optimise ? TRUE : FALSE;
    info.restart_interval = static_cast<unsigned int>(restartInterval);
    jvirt_barray_ptr arrays[3];
    for (int c = 0; c < 3; ++c) {
        // Matches the 4:2:0 factors that jpeg_set_defaults chooses for YCbCr, giving 12x8 luma
        // blocks and 6x4 blocks for each chroma component.
        const int factor = c == 0 ? 2 : 1;
        // The arrays have to be requested before jpeg_write_coefficients, which allocates their
        // storage.
        arrays[c] = (*info.mem->request_virt_barray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE, TRUE,
                                                     static_cast<JDIMENSION>(kWidth / 16 * factor),
                                                     static_cast<JDIMENSION>(kHeight / 16 * factor),
                                                     static_cast<JDIMENSION>(factor));
    }
    // Takes the arrays but does not read the coefficients yet. They are encoded in
    // jpeg_finish_compress, which is why the arrays can be filled in between.
    jpeg_write_coefficients(&info, arrays);
    std::mt19937 random(seed);
    for (int c = 0; c < 3; ++c) {
        const int factor = c == 0 ? 2 : 1;
        for (int row = 0; row < kHeight / 16 * factor; ++row) {
            JBLOCKARRAY blocks = (*info.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&info), arrays[c],
                                                                 static_cast<JDIMENSION>(row), 1, TRUE);
            for (int column = 0; column < kWidth / 16 * factor; ++column) {
                JCOEF* block = blocks[0][column];
                // DC values keep their differences within the 11 bits of baseline coding.
                block[0] = static_cast<JCOEF>(static_cast<int>(random() % 2047) - 1023);
                // The chance of a nonzero coefficient is density / 64. A density of 0 leaves a
                // block with its DC value alone, and 64 or more fills every position, so both long
                // zero runs and full blocks occur.
                const uint32_t density = random() % 70;
                for (int k = 1; k < 64; ++k) {
                    block[k] = 0;
                    if (random() % 64 < density) {
                        const uint32_t bits = 1 + random() % 10;
                        // Picks the bit size first, so that small and large sizes are equally
                        // likely. Three bits give 4 + 0..3, that is 4 to 7, and ten bits reach
                        // 1023, the baseline limit for AC values.
                        const int magnitude = static_cast<int>((1u << (bits - 1)) + random() % (1u << (bits - 1)));
                        block[k] = static_cast<JCOEF>(random() % 2 != 0 ? magnitude : -magnitude);
                    }
                }
            }
        }
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::vector<uint8_t> file(buffer, buffer + size);
    std::free(buffer);
    return file;
}

struct RandomCase {
    uint32_t seed;
    bool optimise;
    int restartInterval;
};

class RandomCoefficients : public HuffmanPeerTest, public ::testing::WithParamInterface<RandomCase> {};

TEST_P(RandomCoefficients, DecodeExactlyAsWritten) {
    const std::vector<uint8_t> file =
        WriteRandomCoefficients(GetParam().seed, GetParam().optimise, GetParam().restartInterval);
    const std::vector<ComponentBlocks> peer = PeerCoefficients(file);
    // Deliveries of three bytes make refills fall inside codes and their value bits.
    StartStream(file, 3);
    std::vector<bool> lost;
    const std::vector<ComponentBlocks> ours = DecodeScan(peer, &lost);
    ExpectSameBlocks(ours, peer, lost);
    EXPECT_EQ(std::count(lost.begin(), lost.end(), true), 0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomCoefficients,
                         ::testing::Values(RandomCase{1, false, 0}, RandomCase{2, true, 0}, RandomCase{3, true, 5},
                                           RandomCase{4, false, 2}, RandomCase{5, true, 1}));

struct DamageCase {
    const char* name;
    // The interval whose data is overwritten.
    uint32_t interval;
    // The byte written over it: 0xFF is written with a stuffed zero after it.
    uint8_t fill;
};

class DamagedPeerInterval : public HuffmanPeerTest, public ::testing::WithParamInterface<DamageCase> {};

// Whatever the damage does to one interval, every other interval decodes to
// the peer's coefficients of the undamaged stream.
TEST_P(DamagedPeerInterval, CostsOnlyThatInterval) {
    // 128x64 pixels in 4:2:0 are 8 * 4 = 32 MCUs. An interval of 2 makes 16 intervals with 15
    // markers between them.
    const StreamCase stream = {"", 3, 2, 2, 128, 64, 90, true, 2};
    const std::vector<uint8_t> file = Compress(stream);
    const std::vector<ComponentBlocks> peer = PeerCoefficients(file);
    // Restart markers at their positions; the data of interval n runs from
    // after marker n - 1 to marker n.
    std::vector<size_t> markers;
    // Inside entropy-coded data a 0xFF byte is followed by a stuffed zero, so 0xFF with 0xD0 to
    // 0xD7 there can only be a restart marker.
    for (size_t i = 0; i + 1 < file.size(); ++i) {
        if (file[i] == 0xFF && file[i + 1] >= 0xD0 && file[i + 1] <= 0xD7) {
            markers.push_back(i);
        }
    }
    const uint32_t n = GetParam().interval;
    // The damaged interval needs a marker on both sides and another interval after it. Its number
    // must be at least 1, because markers[n - 1] is read below.
    ASSERT_GT(markers.size(), n + 1);
    std::vector<uint8_t> damaged = file;
    // Steps over the two marker bytes and keeps the first data byte of the interval.
    const size_t begin = markers[n - 1] + 2 + 1;
    const size_t end = markers[n];
    // Writes in pairs and stops before the next marker, which has to survive for the decoder to
    // resume there. An odd last byte stays as it was.
    for (size_t i = begin; i + 1 < end; i += 2) {
        damaged[i] = GetParam().fill;
        // A 0xFF without the zero after it would be read as the start of a marker instead of as
        // data bits.
        damaged[i + 1] = GetParam().fill == 0xFF ? 0x00 : GetParam().fill;
    }
    StartStream(damaged);
    std::vector<bool> lost;
    const std::vector<ComponentBlocks> ours = DecodeScan(peer, &lost);
    // Lost MCUs, if any, are the damaged interval's; its MCUs may also
    // decode from the damaged bits without any error.
    for (size_t mcu = 0; mcu < lost.size(); ++mcu) {
        if (lost[mcu]) {
            // Two MCUs make an interval, so dividing by 2 gives the interval number.
            EXPECT_EQ(mcu / 2, n) << "MCU " << mcu;
        }
    }
    // Both MCUs are left out even if they decoded without an error, because damaged bits can form
    // valid codes with other values. For interval 3 these are MCUs 6 and 7; everything else must
    // match.
    lost[2 * n] = true;
    lost[2 * n + 1] = true;
    ExpectSameBlocks(ours, peer, lost);
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedPeerInterval,
                         ::testing::Values(DamageCase{"OneBits", 3, 0xFF}, DamageCase{"ZeroBits", 5, 0x00},
                                           DamageCase{"MixedBits", 7, 0x5C}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn
