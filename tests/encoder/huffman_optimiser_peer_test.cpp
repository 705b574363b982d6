// libjpeg-turbo optimises its Huffman tables with the same merging: for the
// symbols of the same blocks our tables must cost no more than its own, and
// at most one longest code more than ours (it gives the held-back code a
// count of 1 where we give 0).
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "encoder/huffman_optimiser_fixture.h"

namespace vorn::test {
namespace {

// Natural (row-major) position of each zig-zag index.
constexpr int kNaturalOrder[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                   12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                   35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                   58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The manager has to stay the first member: libjpeg hands back a pointer to it, and PeerErrorExit
// casts that pointer to the whole PeerError to reach the jump buffer.
struct PeerError {
    jpeg_error_mgr manager;
    jmp_buf jump;
};

// libjpeg's default error_exit ends the process, and a replacement must not return to the library.
// Jumping back makes the setjmp of the calling function return 1, so that function must still be
// running and must have called setjmp first.
void PeerErrorExit(j_common_ptr info) { longjmp(reinterpret_cast<PeerError*>(info->err)->jump, 1); }

struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t channels = 3;
    std::vector<uint8_t> pixels;
};

// Gives three bytes per pixel in rows without padding. A file the library rejects gives an Image
// with no pixels, which the test asserts on before encoding.
Image DecodeFile(const std::string& path) {
    const std::vector<uint8_t> file = ReadFileBytes(path);
    Image image;
    jpeg_decompress_struct info;
    PeerError error;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = PeerErrorExit;
    if (setjmp(error.jump) != 0) {
        jpeg_destroy_decompress(&info);
        return Image{};
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&info, TRUE);
    // The output colour space has to be set between these two calls: reading the header fills in a
    // default, and starting the decompression fixes the output format. The three bytes per pixel
    // in the buffer size below depend on it.
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    image.width = info.output_width;
    image.height = info.output_height;
    image.pixels.resize(static_cast<size_t>(image.width) * image.height * 3);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = image.pixels.data() + static_cast<size_t>(info.output_scanline) * image.width * 3;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return image;
}

// Noise over a smooth ramp: many distinct AC symbols and long codes.
Image NoiseImage(uint32_t width, uint32_t height, uint32_t channels, uint32_t seed) {
    std::mt19937 random(seed);
    Image image{width, height, channels, std::vector<uint8_t>(static_cast<size_t>(width) * height * channels)};
    for (size_t i = 0; i < image.pixels.size(); ++i) {
        // Evaluated left to right: pixel index, then column, then the column scaled to 0..254. In
        // a 96 pixel wide image column 48 gives 48 * 255 / 96 = 127, and the noise then spreads
        // the stored value over 95..111.
        const uint32_t ramp = static_cast<uint32_t>(i / channels % width * 255 / width);
        const uint32_t noise = random() % 64;
        image.pixels[i] = static_cast<uint8_t>((ramp * 3 + noise) / 4 + (random() % 97 == 0 ? 60 : 0));
    }
    return image;
}

// A smooth picture with rare sharp details of every strength: a few symbols
// are very common and many are rare, which drives codes past 16 bits.
Image SparseDetailImage(uint32_t width, uint32_t height, uint32_t seed) {
    std::mt19937 random(seed);
    Image image{width, height, 3, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3)};
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            for (uint32_t c = 0; c < 3; ++c) {
                // Each channel gets its own slope, so the chrominance is not flat. For 1024x768
                // the largest value is in channel 2 at the last pixel: (1023 * 3 + 767) * 255 /
                // 7168 = 136.
                int32_t value = static_cast<int32_t>((x * (c + 1) + y * (3 - c)) * 255 / (4 * (width + height)));
                if (random() % 400 == 0) {
                    value += static_cast<int32_t>(random() % 256) - 128;
                }
                // The clamp is needed because a detail adds -128..127: a ramp value of 10 can drop
                // to -118, and 136 can rise to 263.
                image.pixels[(static_cast<size_t>(y) * width + x) * 3 + c] = static_cast<uint8_t>(std::clamp(value, 0, 255));
            }
        }
    }
    return image;
}

// The weights 3, 5 and 2 add up to 10, so white stays 255 and the result fits a byte.
Image Greyscale(const Image& colour) {
    Image grey{colour.width, colour.height, 1, {}};
    for (size_t i = 0; i + 2 < colour.pixels.size(); i += 3) {
        grey.pixels.push_back(static_cast<uint8_t>((colour.pixels[i] * 3 + colour.pixels[i + 1] * 5 + colour.pixels[i + 2] * 2) / 10));
    }
    return grey;
}

// The peer's baseline encode with tables optimised for the image.
std::vector<uint8_t> PeerOptimisedEncode(const Image& image, int quality, bool fullChroma) {
    // An error gives an empty stream. ReadPeerStream then fails on it as well, so the test needs
    // just the one check of peer.ok to catch a failure on either side.
    jpeg_compress_struct info;
    PeerError error;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = PeerErrorExit;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    if (setjmp(error.jump) != 0) {
        jpeg_destroy_compress(&info);
        free(buffer);
        return {};
    }
    jpeg_create_compress(&info);
    // Starting from a null buffer, the library allocates the output and grows it as needed. The
    // pointer and size are final once jpeg_finish_compress has run, and the memory belongs to this
    // function, which copies it before freeing it.
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = image.width;
    info.image_height = image.height;
    info.input_components = static_cast<int>(image.channels);
    info.in_color_space = image.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // The order matters: jpeg_set_defaults reads in_color_space to choose the components, and it
    // resets quality, optimisation and sampling factors, so those are set after it.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    info.optimize_coding = TRUE;
    // The library's default for colour samples luminance 2x2 against chrominance, six blocks to an
    // MCU. Factors of 1 keep all three components at full resolution, three blocks to an MCU.
    // Greyscale input ignores the flag.
    if (fullChroma && image.channels == 3) {
        info.comp_info[0].h_samp_factor = 1;
        info.comp_info[0].v_samp_factor = 1;
    }
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        auto* row = const_cast<JSAMPROW>(image.pixels.data() + static_cast<size_t>(info.next_scanline) * image.width *
                                                                  image.channels);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    std::vector<uint8_t> stream(buffer, buffer + size);
    jpeg_destroy_compress(&info);
    free(buffer);
    return stream;
}

// bits[0] of a libjpeg table is unused and bits[1] to bits[16] count the codes of each length.
// Dropping the first entry and appending the used part of huffval gives the layout our own tables
// have, so the same helpers measure both.
TableSpec PeerTable(const JHUFF_TBL* table) {
    TableSpec spec(table->bits + 1, table->bits + 17);
    spec.insert(spec.end(), table->huffval, table->huffval + SymbolTotal(spec.data()));
    return spec;
}

// What the peer read back: its tables for luminance (component 0) and
// chrominance (component 1), and every block in coding order, each with its
// component and in zig-zag order.
struct PeerStream {
    // Set as the last step of ReadPeerStream, so a stream that fails halfway is not mistaken for a
    // complete one.
    bool ok = false;
    TableSpec dc[2];
    TableSpec ac[2];
    std::vector<std::pair<uint32_t, std::vector<int16_t>>> blocks;
};

// libjpeg keeps coefficients row by row, while CountBlockSymbols finds its zero runs along the
// zig-zag. Index 2, for example, comes from natural position 8, the first coefficient of the
// second row.
std::vector<int16_t> ZigZagBlock(const JCOEF* natural) {
    std::vector<int16_t> block(64);
    for (int k = 0; k < 64; ++k) {
        block[k] = natural[kNaturalOrder[k]];
    }
    return block;
}

void ReadBlock(jpeg_decompress_struct& info, jvirt_barray_ptr array, uint32_t component, uint32_t row,
               uint32_t column, PeerStream& stream) {
    // The returned rows start at the requested one, so it is rows[0] whatever its number. They may
    // be swapped out by a later access, which is why the block is copied at once.
    JBLOCKARRAY rows = info.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&info), array, row, 1, FALSE);
    stream.blocks.emplace_back(component, ZigZagBlock(rows[0][column]));
}

// One component alone is coded block row by block row; several are
// interleaved MCU by MCU, with the padding blocks of the edge MCUs.
void ReadCodingOrder(jpeg_decompress_struct& info, jvirt_barray_ptr* arrays, PeerStream& stream) {
    // A scan of one component has one block per MCU and no padding blocks, so the block dimensions
    // of the component are the exact limits. A 96x80 grey image gives 12 * 10 = 120 blocks.
    if (info.num_components == 1) {
        const jpeg_component_info& component = info.comp_info[0];
        for (uint32_t row = 0; row < component.height_in_blocks; ++row) {
            for (uint32_t column = 0; column < component.width_in_blocks; ++column) {
                ReadBlock(info, arrays[0], 0, row, column, stream);
            }
        }
        return;
    }
    const uint32_t mcuWidth = 8 * static_cast<uint32_t>(info.max_h_samp_factor);
    const uint32_t mcuHeight = 8 * static_cast<uint32_t>(info.max_v_samp_factor);
    // Rounds up, because a partly covered MCU is coded whole: a width of 100 with 16 pixel MCUs
    // gives (100 + 15) / 16 = 7. Leaving out the edge blocks would make our counts differ from the
    // symbols the peer coded.
    const uint32_t across = (info.image_width + mcuWidth - 1) / mcuWidth;
    const uint32_t down = (info.image_height + mcuHeight - 1) / mcuHeight;
    for (uint32_t my = 0; my < down; ++my) {
        for (uint32_t mx = 0; mx < across; ++mx) {
            for (int c = 0; c < info.num_components; ++c) {
                const auto h = static_cast<uint32_t>(info.comp_info[c].h_samp_factor);
                const auto v = static_cast<uint32_t>(info.comp_info[c].v_samp_factor);
                for (uint32_t y = 0; y < v; ++y) {
                    for (uint32_t x = 0; x < h; ++x) {
                        // With 2x2 luminance the second MCU of the first row reads columns 2 and 3
                        // of block rows 0 and 1, then one block of each chrominance component.
                        // This order decides the DC differences, so another order would count
                        // other symbols.
                        ReadBlock(info, arrays[c], static_cast<uint32_t>(c), my * v + y, mx * h + x, stream);
                    }
                }
            }
        }
    }
}

// Reads the quantised coefficients without an inverse transform, so the blocks are exactly those
// the peer coded. Tables and blocks are copied out before the decompressor is destroyed, since it
// owns them.
PeerStream ReadPeerStream(const std::vector<uint8_t>& bytes) {
    PeerStream stream;
    jpeg_decompress_struct info;
    PeerError error;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = PeerErrorExit;
    if (setjmp(error.jump) != 0) {
        jpeg_destroy_decompress(&info);
        return PeerStream{};
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&info);
    // The library's defaults give both chrominance components the same table pair, so component 1
    // stands for component 2 too. A grey stream fills just the first entry.
    const int tableComponents = std::min(info.num_components, 2);
    for (int c = 0; c < tableComponents; ++c) {
        stream.dc[c] = PeerTable(info.dc_huff_tbl_ptrs[info.comp_info[c].dc_tbl_no]);
        stream.ac[c] = PeerTable(info.ac_huff_tbl_ptrs[info.comp_info[c].ac_tbl_no]);
    }
    ReadCodingOrder(info, arrays, stream);
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    stream.ok = true;
    return stream;
}

Counts CountsOf(const HuffmanNode* table) {
    Counts counts{};
    for (uint32_t i = 0; i < 256; ++i) {
        // Goes by the symbol stored in the node and not by its position, so the result does not
        // depend on the order of the nodes.
        counts[table[i].symbol] = table[i].count;
    }
    return counts;
}

struct PeerCase {
    std::string name;
    // A test data file, or "noise" or "sparse" for a made image.
    std::string file;
    bool grey;
    int quality;
    bool fullChroma;
};

// googletest finds this by its name and argument type; without it a failing case would be printed
// as raw bytes.
void PrintTo(const PeerCase& c, std::ostream* out) { *out << c.name; }

class OptimiserPeer : public OptimiserFixture, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(OptimiserPeer, TablesCostNoMoreThanThePeersOwnForTheSameSymbols) {
    const PeerCase& c = GetParam();
    Image image = c.file == "noise"  ? NoiseImage(96, 80, 3, 7)
                  : c.file == "sparse" ? SparseDetailImage(1024, 768, 11)
                                       : DecodeFile(TestDataPath(c.file));
    ASSERT_FALSE(image.pixels.empty());
    if (c.grey) {
        image = Greyscale(image);
        // Has to come before StartStatistics, because a layout may be loaded only while nothing is
        // allocated.
        Reset(0);
    }
    const PeerStream peer = ReadPeerStream(PeerOptimisedEncode(image, c.quality, c.fullChroma));
    ASSERT_TRUE(peer.ok);

    ScanScriptEntry entry{};
    entry.componentCount = c.grey ? 1 : 3;
    entry.components[1] = 1;
    entry.components[2] = 2;
    entry.spectralEnd = 63;
    ASSERT_EQ(StartStatistics(context, entry), kResultOk);
    // DC values are coded as differences from the previous block of the same component, starting
    // at zero. Each component therefore keeps its own predictor, which CountBlockSymbols moves on,
    // while components 1 and 2 count into the same statistics.
    int32_t predictors[3] = {};
    for (const auto& [component, block] : peer.blocks) {
        CountBlockSymbols(context, block.data(), &predictors[component], component);
    }
    ASSERT_EQ(OptimiseScanTables(context, entry), kResultOk);

    const MarkerState& marker = Markers(context);
    for (uint32_t component = 0; component < (c.grey ? 1u : 2u); ++component) {
        for (const uint32_t kind : {kTableDc, kTableAc}) {
            SCOPED_TRACE(testing::Message() << "component " << component << " kind " << kind);
            const Counts counts = CountsOf(SymbolStatistics(context, kind, component));
            const TableSpec& theirs = kind == kTableDc ? peer.dc[component] : peer.ac[component];
            const TableSpec ours = SpecOf(kind == kTableDc ? marker.dcTable[component] : marker.acTable[component]);
            // The peer codes exactly the symbols we counted.
            const auto theirLengths = LengthsBySymbol(theirs.data());
            for (uint32_t s = 0; s < 256; ++s) {
                // Costs can be compared only over equal symbol sets: CodedBits charges nothing for
                // a symbol the table lacks, so a table with a gap would look cheap.
                ASSERT_EQ(counts[s] != 0, theirLengths[s] != 0) << "symbol " << s;
            }
            const uint64_t ourBits = CodedBits(counts, ours.data());
            const uint64_t theirBits = CodedBits(counts, theirs.data());
            const HuffmanReference unlimited = UnlimitedHuffman(counts);
            // When the plain Huffman tree already fits the limit, its cost is the true minimum and
            // ours must match it exactly.
            if (unlimited.height <= kLongestOptimisedCode) {
                EXPECT_EQ(ourBits, unlimited.bits);
                EXPECT_LE(ourBits, theirBits);
                // The minimum keeps the unsigned difference from wrapping when the check above has
                // already failed: with 100 bits against 90 it gives 0 and not a huge number.
                EXPECT_LT(theirBits - std::min(ourBits, theirBits), LongestCode(ours.data()));
                continue;
            }
            // Both sides shorten codes past 16 bits by their own rules, neither
            // optimal: ours rebalances the tree as it grows, the peer moves
            // lengths afterwards. They stay within a thousandth of each other.
            EXPECT_GE(ourBits, OptimalLimitedBits(counts, kLongestOptimisedCode));
            // Integer slack of one in a thousand: a peer cost of 2000000 bits allows ours up to
            // 2002000.
            EXPECT_LE(ourBits, theirBits + theirBits / 1000);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Images, OptimiserPeer,
                         ::testing::Values(PeerCase{"PhotoQuality75", "testorig.jpg", false, 75, false},
                                           PeerCase{"PhotoQuality95FullChroma", "testorig.jpg", false, 95, true},
                                           PeerCase{"PhotoQuality30", "testorig.jpg", false, 30, false},
                                           PeerCase{"GreyPhotoQuality90", "testorig.jpg", true, 90, false},
                                           PeerCase{"NoiseQuality100", "noise", false, 100, true},
                                           PeerCase{"GreyNoiseQuality98", "noise", true, 98, false},
                                           PeerCase{"SparseDetailQuality100", "sparse", false, 100, true},
                                           PeerCase{"SparseDetailQuality85", "sparse", false, 85, false},
                                           PeerCase{"GreySparseDetailQuality95", "sparse", true, 95, false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vorn::test
