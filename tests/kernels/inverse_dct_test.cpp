/*
 * Holds the inverse DCT kernels to their expected results and to each other. A test typically
 * builds quantisers, turns them into a DequantTable through Prepare, runs a kernel and compares
 * its slots as 32-bit values, which RunKernel makes of both slot widths. Portable kernels are
 * pinned by documented blocks, worked blocks and an exact floating-point transform; the vector
 * twins and paired kernels are then compared with the portable ones bit for bit. Random input
 * comes from BlockSource with constant seeds, so a failure repeats. The tests of kernel choice
 * override the processor level before they select a kernel, and clear the override in TearDown.
 */
#include "kernels/inverse_dct.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "dequant_fixture.h"
#include "kernels/processor_level.h"

namespace vorn {
namespace {

using test::UniformQuantisers;
using test::ZigzagQuantisers;

using Block = std::array<int16_t, 64>;
using Samples = std::array<int32_t, 64>;

// The numeric values feed the seeds of several tests, so a new order changes the random blocks
// those tests see. kPlain and kTwelve write 32-bit slots, the others 16-bit ones.
enum class Kernel { kPlain, kMmx, kMmxExt, kTwelve, kMmxSse2, kMmxExtSse2, kMmxAvx2, kMmxExtAvx2 };

// The names become parts of test names, where the test framework wants unique strings of letters
// and digits.
std::string KernelName(Kernel kernel) {
    switch (kernel) {
        case Kernel::kPlain: return "Plain";
        case Kernel::kMmx: return "Mmx";
        case Kernel::kMmxExt: return "MmxExt";
        case Kernel::kTwelve: return "Twelve";
        case Kernel::kMmxSse2: return "MmxSse2";
        case Kernel::kMmxExtSse2: return "MmxExtSse2";
        case Kernel::kMmxAvx2: return "MmxAvx2";
        case Kernel::kMmxExtAvx2: return "MmxExtAvx2";
    }
    // Reached only by a value outside the enumerators, since the switch covers them all.
    return "?";
}

// The slots as stored: the 16-bit kernels' samples sign-extended, the 32-bit
// slots unchanged.
Samples RunKernel(Kernel kernel, const Block& coefficients, const DequantTable* table) {
    Samples samples{};
    // Receives the output of the 16-bit kernels. The two 32-bit kernels write straight to samples
    // and return inside the switch, so they never reach the widening copy at the end.
    std::array<int16_t, 64> narrow{};
    switch (kernel) {
        case Kernel::kPlain: InverseDctPlain(coefficients.data(), samples.data(), table); return samples;
        case Kernel::kTwelve: InverseDct12Plain(coefficients.data(), samples.data(), table); return samples;
        case Kernel::kMmx: InverseDctMmx(coefficients.data(), narrow.data(), table); break;
        case Kernel::kMmxExt: InverseDctMmxExt(coefficients.data(), narrow.data(), table); break;
#if VORN_INVERSE_DCT_SSE2
        case Kernel::kMmxSse2: InverseDctMmxSse2(coefficients.data(), narrow.data(), table); break;
        case Kernel::kMmxExtSse2: InverseDctMmxExtSse2(coefficients.data(), narrow.data(), table); break;
#else
        case Kernel::kMmxSse2:
        // The failure is recorded but does not stop the test, and the caller gets 64 zeros.
        // Callers therefore ask Runs before they pass a twin.
        case Kernel::kMmxExtSse2: ADD_FAILURE() << "no vector twins in this build"; break;
#endif
#if VORN_INVERSE_DCT_AVX2
        case Kernel::kMmxAvx2: InverseDctMmxAvx2(coefficients.data(), narrow.data(), table); break;
        case Kernel::kMmxExtAvx2: InverseDctMmxExtAvx2(coefficients.data(), narrow.data(), table); break;
#else
        case Kernel::kMmxAvx2:
        case Kernel::kMmxExtAvx2: ADD_FAILURE() << "no AVX2 twins in this build"; break;
#endif
    }
    // The copy converts slot by slot from int16_t to int32_t, so the sign survives: a stored -8
    // stays -8 and can be compared with the literals in the expected tables.
    std::copy(narrow.begin(), narrow.end(), samples.begin());
    return samples;
}

// The shape a lone DC must produce: its basis function is constant, so all 64 samples share one
// value.
Samples Flat(int32_t value) {
    Samples samples;
    samples.fill(value);
    return samples;
}

// Rows that repeat one pattern of eight.
Samples RepeatedRow(const std::array<int32_t, 8>& row) {
    Samples samples;
    for (int n = 0; n < 64; ++n) {
        // n % 8 is the column. Coefficients in row 0 alone have no vertical frequency, so the
        // eight rows of their result are alike.
        samples[n] = row[n % 8];
    }
    return samples;
}

// Index 0 is the DC in zigzag and in natural order alike, so no reordering is needed here.
Block DcOnly(int16_t dc) {
    Block block{};
    block[0] = dc;
    return block;
}

// Two conditions have to hold: the SSE2 twins are compiled in, and the processor query allows
// them. Without the first, the functions do not exist for RunKernel to call.
bool VectorTwinsRun() {
#if VORN_INVERSE_DCT_SSE2
    return ProcessorHasSse2();
#else
    return false;
#endif
}

bool Avx2TwinsRun() {
#if VORN_INVERSE_DCT_AVX2
    return ProcessorHasAvx2();
#else
    return false;
#endif
}

bool IsAvx2(Kernel kernel) { return kernel == Kernel::kMmxAvx2 || kernel == Kernel::kMmxExtAvx2; }

// Meant for twins only. Any kernel that is not an AVX2 twin is answered with the SSE2 condition,
// even a portable one, which would run everywhere.
bool Runs(Kernel kernel) { return IsAvx2(kernel) ? Avx2TwinsRun() : VectorTwinsRun(); }

// The portable kernel whose results a twin reproduces.
Kernel PortableOf(Kernel twin) {
    // Whatever is not one of the two Mmx twins maps to kMmxExt, so the answer has a meaning only
    // for a twin.
    return twin == Kernel::kMmxSse2 || twin == Kernel::kMmxAvx2 ? Kernel::kMmx : Kernel::kMmxExt;
}

// --- Documented blocks --------------------------------------------------

struct FixedCase {
    // Used as the test name suffix, so it must be unique in the table and made of letters and
    // digits.
    const char* name;
    Kernel kernel;
    // In zigzag order, as the kernels take it.
    Block coefficients;
    // One value for all 64 positions, so the expected samples can be worked out by hand.
    uint32_t quantiser;
    Samples expected;
};

// Zigzag index 14 is natural position 4: row 0, column 4.
Block DcAndColumnFour(int16_t dc, int16_t columnFour) {
    Block block{};
    block[0] = dc;
    block[14] = columnFour;
    return block;
}

// At precision 8 a slot holds 256 units per sample level around mid-grey: DC 10 with quantiser 16
// gives 160, 160 / 8 = 20 levels, and 20 * 256 = 5120. At precision 12 it holds 16 units: DC 800
// with quantiser 1 gives 100 levels, and 100 * 16 = 1600. The saturated values differ too: 32760
// and -32768 at precision 8, but 32767 and +32768 at precision 12.
const FixedCase kFixedCases[] = {
    {"ZeroPlain", Kernel::kPlain, Block{}, 16, Flat(0)},
    {"ZeroMmx", Kernel::kMmx, Block{}, 16, Flat(0)},
    {"ZeroMmxExt", Kernel::kMmxExt, Block{}, 16, Flat(0)},
    {"ZeroTwelve", Kernel::kTwelve, Block{}, 16, Flat(0)},
    // Reconstructed value 148.
    {"Dc10Plain", Kernel::kPlain, DcOnly(10), 16, Flat(5120)},
    {"Dc10Mmx", Kernel::kMmx, DcOnly(10), 16, Flat(5120)},
    {"Dc10MmxExt", Kernel::kMmxExt, DcOnly(10), 16, Flat(5120)},
    {"Dc300Plain", Kernel::kPlain, DcOnly(300), 16, Flat(32760)},
    {"Dc300Mmx", Kernel::kMmx, DcOnly(300), 16, Flat(32760)},
    {"Dc300MmxExt", Kernel::kMmxExt, DcOnly(300), 16, Flat(32760)},
    {"DcMinus300Plain", Kernel::kPlain, DcOnly(-300), 16, Flat(-32768)},
    {"DcMinus300Mmx", Kernel::kMmx, DcOnly(-300), 16, Flat(-32768)},
    {"DcMinus300MmxExt", Kernel::kMmxExt, DcOnly(-300), 16, Flat(-32768)},
    // 3 * 99 / 8 = 37.125 above mid-grey, exactly representable.
    {"Dc3Q99Plain", Kernel::kPlain, DcOnly(3), 99, Flat(9504)},
    {"Dc3Q99Mmx", Kernel::kMmx, DcOnly(3), 99, Flat(9504)},
    {"Dc3Q99MmxExt", Kernel::kMmxExt, DcOnly(3), 99, Flat(9504)},
    {"DcMinus7Plain", Kernel::kPlain, DcOnly(-7), 16, Flat(-3584)},
    {"DcMinus7MmxExt", Kernel::kMmxExt, DcOnly(-7), 16, Flat(-3584)},
    // Value 2148 of 12 bits.
    {"Twelve800", Kernel::kTwelve, DcOnly(800), 1, Flat(1600)},
    // The product 1100 * 2^21 wraps; its sign shows it and the value saturates.
    {"TwelveProductOverflowUp", Kernel::kTwelve, DcOnly(1100), 16, Flat(32767)},
    {"TwelveProductOverflowDown", Kernel::kTwelve, DcOnly(-1100), 16, Flat(-32768)},
    // Below the negative clamp the slot holds +32768.
    {"TwelveNegativeClamp", Kernel::kTwelve, DcAndColumnFour(-937, -937), 16,
     RepeatedRow({32768, 0, 0, 32768, 32768, 0, 0, 32768})},
    // DC 600 dequantises to 38400, beyond 16 bits.
    {"Dc600Plain", Kernel::kPlain, DcOnly(600), 16, Flat(32760)},
    {"Dc600MmxSaturates", Kernel::kMmx, DcOnly(600), 16, Flat(32760)},
    {"Dc600MmxExtWraps", Kernel::kMmxExt, DcOnly(600), 16, Flat(-32768)},
    // 38400 and -35840: whole they sum to 2560 and differ by 74240; saturated
    // to 32767 and -32768 both wrap to -1; wrapped to -27136 and 29696 their
    // sum is whole again and their difference wraps to 8704.
    {"BeyondSixteenBitsPlainKeepsWhole", Kernel::kPlain, DcAndColumnFour(600, -560), 16,
     RepeatedRow({20480, 32760, 32760, 20480, 20480, 32760, 32760, 20480})},
    {"BeyondSixteenBitsMmxSaturates", Kernel::kMmx, DcAndColumnFour(600, -560), 16, Flat(-8)},
    {"BeyondSixteenBitsMmxExtWraps", Kernel::kMmxExt, DcAndColumnFour(600, -560), 16,
     RepeatedRow({20480, 32760, 32760, 20480, 20480, 32760, 32760, 20480})},
};

// The test framework finds PrintTo by argument-dependent lookup, so it has to stay in the
// namespace of its type. Without it a failing case would be shown as a dump of its bytes.
void PrintTo(const FixedCase& c, std::ostream* os) { *os << c.name; }

class FixedBlocks : public test::DequantTest, public ::testing::WithParamInterface<FixedCase> {};

// A case is run on its own kernel first and then on the twins that reproduce it. PortableOf yields
// only kMmx or kMmxExt, so cases for kPlain and kTwelve are run on the portable kernel alone.
TEST_P(FixedBlocks, GiveTheDocumentedSamples) {
    const FixedCase& c = GetParam();
    const DequantTable* table = Prepare(UniformQuantisers(c.quantiser));
    // A fatal check, because the next step hands the table to a kernel.
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(RunKernel(c.kernel, c.coefficients, table), c.expected);
    for (Kernel twin : {Kernel::kMmxSse2, Kernel::kMmxExtSse2, Kernel::kMmxAvx2, Kernel::kMmxExtAvx2}) {
        // Runs comes first so that a twin absent from this build, or not allowed by the processor,
        // is passed over in silence instead of being reported as a failure by RunKernel.
        if (Runs(twin) && PortableOf(twin) == c.kernel) {
            EXPECT_EQ(RunKernel(twin, c.coefficients, table), c.expected) << KernelName(twin);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, FixedBlocks, ::testing::ValuesIn(kFixedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Worked blocks ----------------------------------------------------------

struct WorkedCase {
    const char* name;
    Kernel kernel;
    // In zigzag order. No quantiser is stored, because the test runs every case with
    // RisingQuantisers: entry k is multiplied by 1 + k, so in ModeratePlain the -17 at index 1
    // becomes -34 and the 34 at index 2 becomes 102.
    Block coefficients;
    Samples expected;
};

void PrintTo(const WorkedCase& c, std::ostream* os) { *os << c.name; }

// Quantiser 1 + k at zigzag index k. The expected samples were worked through
// the dequantisation, flow graph and rounding of each kernel step by step, by
// a separate program written from the arithmetic alone; they pin every
// rounding step, including the wrap-around of the extreme blocks.
ZigzagQuantisers RisingQuantisers() {
    ZigzagQuantisers table;
    // All 64 quantisers differ, so one applied at the wrong position changes the product. A
    // uniform table, as in the documented blocks, could not show such a mix-up.
    for (uint32_t k = 0; k < 64; ++k) {
        table[k] = 1 + k;
    }
    return table;
}

// Each kernel has a moderate and an extreme block. The numbers hold only for RisingQuantisers; a
// change to that table makes all the expected samples stale. In the Twelve blocks 32767 marks
// saturation upwards and +32768 saturation downwards, which only the unnarrowed 32-bit slots can
// tell apart.
const WorkedCase kWorkedCases[] = {
    {"ModeratePlain", Kernel::kPlain, {0, -17, 34, -2, -8, 6, -4, 14, -6, 7, 13, 10, 5, 1, 3, 6, -2, 1, 2, 8, -5, 5, 6, -3, 2, 5, -3, 3, -2, 1, -5, 0, 2, 3, -3, -2, 1, 2, 1, 1, 3, -2, -1, 0, 0, -1, 1, -2, 3, 0, -2, -2, -2, -1, -2, 0, 2, 0, 2, 1, 2, -2, 0, 2},
     {32760, 30544, -15144, 4712, -4904, 4056, -3552, 23504, -21160, -13416, -11392, 464, 11056, 17168, -4136, 24232, -9480, -31536, 18136, -26136, -32768, 1544, 23120, 32760, 680, 15232, 5008, 7968, 14016, 10528, -27312, -15240, 27096, -11600, 15840, 32184, -22680, 5008, 18912, -27512, -4760, -22152, 18592, 32616, -32768, 28320, 16136, 6264, 16456, -32520, -10040, -32768, 7136, -32768, -21944, -18216, -19984, -80, -16864, 29728, 12384, 4192, -5072, 13744}},
    {"ExtremePlain", Kernel::kPlain, {-1, -1, 32767, 1, -1000, -1, 1, 32767, -1000, 0, 1000, 1, 1, 32767, -1000, -1000, 1, -1, -32767, -32767, -1000, -32768, -1000, 32767, -1, 1, -1, -32767, -1, 0, -1, 32767, 0, 32767, 1000, 1000, -1, -32767, 0, 0, 0, -1000, 0, -32767, 32767, -1, -1, 1000, -1000, -1, 1, 1, -32768, 1000, -32767, -32767, -1, -32768, -1000, -1, -32767, -1000, -1, 32767},
     {-32768, 32760, -32768, 32760, -32768, 32760, -32768, 32760, -32768, -32768, 32760, -32768, 32760, -32768, 32760, -32768, 32760, 32760, 32760, 32760, -32768, 32760, -32768, 32760, 32760, -32768, 32760, -32768, 32760, -32768, 32760, -32768, 32760, 32760, 32760, 32760, -32768, 32760, -32768, 32760, -32768, 32760, -32768, 32760, 32760, -32768, 32760, -32768, -32768, 32760, -32768, 32760, -32768, 32760, -32768, 32760, -32768, -32768, 32760, 32760, -32768, -32768, 32760, -32768}},
    {"ModerateMmx", Kernel::kMmx, {14, -19, -20, -29, -12, 19, -14, 18, 4, 12, 6, 7, -10, 9, -7, 7, -3, 2, -8, -5, -2, -6, -4, -6, -4, 5, 4, 5, 4, -2, 4, -2, -1, 3, -2, 3, 1, 0, 3, 3, 3, 2, 3, 3, -2, 0, 1, 3, 0, 3, 0, 1, -1, -1, -1, 0, 1, -1, -1, 0, 1, -2, -2, 0},
     {12240, -32768, 1152, 6352, 992, -9456, 32760, -23264, 10176, -13184, 32760, -29968, -20160, -26896, 7056, 2800, 24608, -4736, -31632, -32768, -25520, 17344, 24432, -880, -3200, -17280, 4176, -23712, -17744, -3104, 13168, 32760, -13600, 32760, 28928, 30416, 8224, 15088, 20064, 11664, -12800, -832, 27056, 16512, -32768, 6368, -3760, -4208, 17632, 896, 32760, -13312, 3088, -7776, 5520, 4848, -13104, -32768, 13200, 12464, 5344, -64, -32768, 9664}},
    {"ExtremeMmx", Kernel::kMmx, {-32768, -1, 1000, -32768, -1, 32767, 32767, -32768, 1000, 1, -32768, 1, 0, -1000, -1, -32767, 1000, -32767, -1000, -1000, -32768, 1, 0, 0, 32767, -1000, 1, 32767, 1000, 32767, 1, -1000, -32768, -32767, -32767, 1, 1000, -1000, -32767, -32768, 1000, -32768, 0, -1, -32767, 1, -1000, -1, -32767, 1000, -32767, 0, 1000, -1000, -1, -32768, -32767, -1, 1000, 1000, 32767, -1000, -1, 0},
     {-32768, 32760, -32768, -32768, -32768, -1400, -32768, 32760, -32768, 32760, -32768, -32768, -29080, 32760, 32760, -32768, -32768, -32768, 32760, -32768, 32760, 32760, 32760, -32768, -32768, -32768, -32768, 32760, -32768, -32768, 32760, -32768, 32760, 32760, -32768, 32760, 32760, 32760, -32768, -4344, -32768, 27224, -32768, -32768, 32760, -32768, -2552, 32760, -32768, 32760, 32760, 32760, -32768, 32760, -32768, -9928, -32768, -32768, 32760, 32760, -32768, 32760, 32760, -32768}},
    {"ModerateMmxExt", Kernel::kMmxExt, {55, -5, 35, 5, 8, 20, -13, 5, -1, 11, -4, -3, 6, 6, -3, -3, 3, -1, 5, 6, 3, -2, -2, 4, 5, -2, 2, 5, 3, -5, -1, 1, -1, 0, 2, 4, -2, 1, 0, 4, 3, -2, 3, -3, 1, -2, 0, 1, -1, -1, -2, 2, 2, 1, 0, -1, 1, 0, -2, 2, 1, -2, -1, -2},
     {32760, 12512, 1296, -7472, -2560, -1840, 23552, 22768, -2488, 7728, 4296, -15848, 18136, -19240, 21136, 1512, -22752, 20688, 15984, 4968, -3832, 15232, 7264, 336, 19360, -30928, 27504, -24192, 11120, -32768, -11104, 368, 11472, -1120, 16536, -8856, 17736, 5544, -28384, 32760, 20560, -32288, 23800, -24544, -32768, 26120, 10496, -12224, -26840, 4624, 10800, 7872, 7312, 8976, 30032, 27496, -20112, 17104, 8744, -16688, -32768, 4760, -32768, 20096}},
    {"ExtremeMmxExt", Kernel::kMmxExt, {1000, 1, -1, -32767, 0, -32768, 0, -1, 1000, -1000, -1, 32767, 0, -32767, 32767, -32767, -32767, 0, -1000, 1000, -32767, -1, -1, -1000, 0, -1000, 1000, -32767, -1000, 1, 1000, 1, 1, -1, -32768, 0, 1000, -1000, 0, -1000, 0, -1, -1000, 1000, -1, -1000, -1000, -1, 0, -32768, -32767, 1000, 1000, -32768, 32767, -1000, 0, 1, 32767, 1, 0, 32767, 32767, -32768},
     {32760, 32760, -32768, 32760, -32768, 32760, -32768, 15912, -32768, 32760, -32768, 32760, -26224, 32760, -32768, -25168, 32760, 32760, -32768, -32768, -32768, 32760, 32760, 32760, -32768, 32760, 6400, -32768, 32760, 32760, 32760, 29704, -32768, 32760, -22128, -32768, -15192, -32768, -32768, -25496, -32768, -32768, -32768, -32768, 32760, 32760, -8120, 32760, 32760, 32760, 32760, -32768, -6944, -32768, 32760, -32768, 32760, 32760, -32768, 32760, 32760, -32768, -32768, 9160}},
    {"ModerateTwelve", Kernel::kTwelve, {324, -48, -204, 108, 132, 240, 36, 144, 24, -24, -96, -132, 72, 84, -24, -48, -36, 72, 72, 24, 36, -72, -48, 60, -48, 12, -60, -12, 60, -48, -48, 60, 36, 36, -12, 48, 48, -12, 12, 48, 24, -12, 0, -12, 12, -36, 24, -24, 24, 24, 12, 0, -12, 0, 0, 0, 0, -24, -12, 24, 24, 24, 0, 0},
     {24053, 11212, -32365, 32768, 14334, -18452, -2758, 27290, -9980, 30422, -6939, -618, -4580, 9810, 8743, -16890, 723, 17841, 28168, -25601, 6517, 4802, 7493, -21233, -2248, -10885, -11826, -12379, 13418, -17562, 5658, 4982, 15211, 14370, 3043, -5751, -7405, -3406, 441, 277, -23425, 32768, 24020, 10210, -10812, -20754, 4438, 22461, 21004, 8123, 12263, 1168, 6712, 13467, 29608, 15536, 1915, 5984, -2367, -10776, 10688, 1006, -15442, -6442}},
    {"ExtremeTwelve", Kernel::kTwelve, {1, -1000, -32768, 1, -32768, 1, 1, -1, -1000, 0, 32767, -32768, -1000, -32767, 32767, 0, 1000, -32768, 1000, -1, -1000, -1000, 1, -32768, 32767, 1, 1000, -1, -32767, 1, 32767, 1, -32768, 1000, 32767, -1, -1000, -32767, 1000, 32767, 1000, 32767, 32767, -1, -32768, 32767, -32767, 0, -32767, 1, 1, -32767, 1, 32767, 32767, 0, 1000, 1000, 0, -32767, -32768, -1, 1000, -1000},
     {32768, 32768, -16456, 32767, 32767, 32768, 32768, 10561, 32767, 32768, 32767, 32768, 32768, 32767, 32768, 32767, 32768, 32767, 32768, 32767, 32768, 32767, 32768, 32768, 32767, 32767, 32768, 32767, 32767, 32768, -3480, 32768, 32767, 32767, 32768, 32767, 32768, 32767, 32768, 32767, 32767, 32768, 32767, 32768, 32767, 32768, 32767, 32768, 32768, 32767, 32768, 20477, 32768, 32767, 32768, 32767, -13639, 32767, -23428, 32767, 32767, 32768, 32767, 26926}},
};

class WorkedBlocks : public test::DequantTest, public ::testing::WithParamInterface<WorkedCase> {};

// Runs the portable kernels only. The twins are tied to these results indirectly, through the
// tests that compare a twin with its portable form.
TEST_P(WorkedBlocks, MatchTheKernelsArithmetic) {
    const WorkedCase& c = GetParam();
    const DequantTable* table = Prepare(RisingQuantisers());
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(RunKernel(c.kernel, c.coefficients, table), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Kernels, WorkedBlocks, ::testing::ValuesIn(kWorkedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Random blocks --------------------------------------------------------

class BlockSource {
public:
    // The seed determines the whole sequence of draws, so the table and block numbers in a failure
    // message are enough to find the same input again.
    explicit BlockSource(uint32_t seed) : random_(seed) {}

    // Both bounds are inclusive, and low must not exceed high. The standard leaves the algorithm
    // of the distribution to the library, so one seed can give different blocks under another
    // standard library; expected samples must not be written down from these draws.
    int32_t Uniform(int32_t low, int32_t high) {
        return std::uniform_int_distribution<int32_t>(low, high)(random_);
    }

    Block FullRange() {
        Block block;
        for (int16_t& c : block) {
            c = static_cast<int16_t>(Uniform(-32768, 32767));
        }
        return block;
    }

    // Mostly zero, a few coefficients anywhere in the 16-bit range.
    Block Sparse() {
        Block block{};
        const int count = Uniform(1, 6);
        // The same position can be drawn twice, in which case the later value wins, and a drawn
        // value can be zero. The block thus has at most six non-zero coefficients, sometimes
        // fewer.
        for (int i = 0; i < count; ++i) {
            block[Uniform(0, 63)] = static_cast<int16_t>(Uniform(-32768, 32767));
        }
        return block;
    }

    // The corners of the range, which push every sum to wrap.
    Block Extreme() {
        static constexpr int16_t kValues[] = {-32768, -32767, -1, 0, 1, 32767};
        Block block;
        for (int16_t& c : block) {
            // The bounds 0 and 5 match the six entries of kValues and have to change with them.
            c = kValues[Uniform(0, 5)];
        }
        return block;
    }

    // Coefficients of a real image: the DC sets the level, the AC fall off
    // with frequency.
    Block Moderate(int dcRange, int acRange) {
        Block block{};
        block[0] = static_cast<int16_t>(Uniform(-dcRange, dcRange));
        for (int k = 1; k < 64; ++k) {
            // The range shrinks as 4 / (4 + k) in integer arithmetic. With acRange 30 it is 120 /
            // 5 = 24 at k = 1 and 120 / 67 = 1 at k = 63. The lower bound of 1 keeps high
            // frequencies in play when the division would give 0, as for acRange 10, where 40 / 67
            // is 0.
            const int range = std::max(1, acRange * 4 / (4 + k));
            block[k] = static_cast<int16_t>(Uniform(-range, range));
        }
        return block;
    }

    ZigzagQuantisers WideQuantisers() {
        // Edges of the 8-bit and 16-bit ranges, and zero, which makes a kernel ignore the
        // coefficient. Both random branches below start at 1, so zero comes from this list alone.
        static constexpr uint32_t kSpecial[] = {0, 1, 2, 255, 256, 16383, 16384, 32767, 32768, 65535};
        ZigzagQuantisers table;
        for (uint32_t& q : table) {
            // Each entry picks its kind by itself, so one table mixes edge values, 8-bit
            // quantisers and 16-bit ones.
            switch (Uniform(0, 2)) {
                case 0: q = kSpecial[Uniform(0, 9)]; break;
                case 1: q = static_cast<uint32_t>(Uniform(1, 255)); break;
                default: q = static_cast<uint32_t>(Uniform(1, 65535)); break;
            }
        }
        return table;
    }

    ZigzagQuantisers TypicalQuantisers() {
        ZigzagQuantisers table;
        for (int k = 0; k < 64; ++k) {
            // The upper bound rises from 8 at the DC to 71 at the last index. Zero never occurs,
            // so no coefficient is dropped unless a test clears an entry itself.
            table[k] = static_cast<uint32_t>(Uniform(1, 8 + k));
        }
        return table;
    }

    // The DC alone, anywhere in the 16-bit range: the vector twins take a
    // short way for such blocks.
    Block DcAlone() { return DcOnly(static_cast<int16_t>(Uniform(-32768, 32767))); }

    // Coefficients only in the top-left 4 x 4 of the natural block, another
    // short way: full range, corners or moderate values.
    Block Quarter() {
        // One whole block is drawn as a supply of large values, either spread over the full range
        // or taken from the corners; the loop below takes from it only what falls inside the
        // quarter.
        const Block values = Uniform(0, 1) == 0 ? FullRange() : Extreme();
        Block block{};
        for (int k = 0; k < 64; ++k) {
            // About two thirds of the 16 positions are filled, half of them from the supply and
            // half with values up to 40 in size. By chance the result can be a lone DC or all
            // zero, which are quarter blocks as well.
            if (InQuarter(k) && Uniform(0, 2) != 0) {
                block[k] = Uniform(0, 1) == 0 ? values[k] : static_cast<int16_t>(Uniform(-40, 40));
            }
        }
        return block;
    }

    // A quarter block and one coefficient just beyond it: the long way.
    Block BeyondQuarter() {
        Block block = Quarter();
        int k = 0;
        // Draws again until the index lies outside the quarter. Of the 63 indices from 1 to 63, 15
        // lie inside and 48 outside, so the loop seldom needs more than a few rounds.
        do {
            k = Uniform(1, 63);
        } while (InQuarter(k));
        // The | 1 belongs to the small draw alone and makes it odd, so that it cannot be zero: -2
        // becomes -1, 0 becomes 1 and 2 becomes 3. Small values matter here because a test for the
        // short way that overlooked them would still be caught.
        block[k] = static_cast<int16_t>(Uniform(0, 1) == 0 ? Uniform(-32768, 32767) : Uniform(-3, 3) | 1);
        return block;
    }

    // Seven kinds with equal chances; the default takes the draw of 6. A further kind needs its
    // own case and a higher upper bound.
    Block Any() {
        switch (Uniform(0, 6)) {
            case 0: return FullRange();
            case 1: return Sparse();
            case 2: return Extreme();
            case 3: return DcAlone();
            case 4: return Quarter();
            case 5: return BeyondQuarter();
            default: return Moderate(1000, 200);
        }
    }

    // k is a zigzag index, and kZigzagOrder gives its natural position, from which / 8 takes the
    // row and % 8 the column. Index 13 is position 11, row 1 and column 3, and lies inside; index
    // 14 is position 4, row 0 and column 4, and lies outside.
    static bool InQuarter(int k) { return kZigzagOrder[k] / 8 < 4 && kZigzagOrder[k] % 8 < 4; }

private:
    // Every draw advances this state, so an added, removed or reordered draw changes all the
    // blocks and tables after it.
    std::mt19937 random_;
};

// Also used for kernels inside the tuple parameters below, which the test framework prints element
// by element.
void PrintTo(Kernel kernel, std::ostream* os) { *os << KernelName(kernel); }

// A table as the kernels see it, with any 32-bit multipliers: beyond what
// the derivation produces, they drive every bit of the split products.
DequantTable RawTable(BlockSource& source) {
    // Values at the edges of the two 16-bit halves, where carries and signs are decided: 0x7FFF
    // and 0x8000 differ in the top bit of the low half, 0x10000 has an empty low half, and
    // 0xFFFF8000 has the top bit of both halves set.
    static constexpr uint32_t kSpecial[] = {0,          1,          0x7FFF,     0x8000,     0xFFFF,
                                            0x10000,    0x7FFFFFFF, 0x80000000, 0xFFFF8000, 0xFFFFFFFF};
    DequantTable table{};
    for (uint32_t& m : table.scaledMultiplier) {
        // Uniform works in int32_t and cannot span all 32 unsigned bits in one draw, so the two
        // halves are drawn apart and joined below. They are drawn even when a special value is
        // then chosen.
        const uint32_t high = static_cast<uint32_t>(source.Uniform(0, 65535));
        const uint32_t low = static_cast<uint32_t>(source.Uniform(0, 65535));
        m = source.Uniform(0, 2) == 0 ? kSpecial[source.Uniform(0, 9)] : high << 16 | low;
    }
    // Comes after the loop because the split form is made from the finished multipliers; a
    // multiplier changed later would no longer agree with it. The tests give such tables only to
    // the Mmx and MmxExt families.
    SplitScaledMultipliers(&table);
    return table;
}

class TwinKernels : public test::DequantTest, public ::testing::WithParamInterface<Kernel> {};

// Goes through 60 tables, 20 of each kind, with 250 blocks each: 15000 blocks per twin. Both
// kernels get the same block and table, and no tolerance is granted.
TEST_P(TwinKernels, MatchTheirPortableFormBitForBit) {
    const Kernel twin = GetParam();
    if (!Runs(twin)) {
        // Skipped, not failed: the lack of a processor feature or of a build option says nothing
        // about the kernel.
        GTEST_SKIP() << "the twin does not run here";
    }
    const Kernel portable = PortableOf(twin);
    // The enumerator goes into the seed, so each twin is tried on a sequence of its own.
    BlockSource source(0x5EED0000u + static_cast<uint32_t>(twin));
    for (int t = 0; t < 60; ++t) {
        // Declared outside the switch because table may point to it, and the block loop below
        // still reads it.
        DequantTable raw{};
        const DequantTable* table = nullptr;
        switch (t % 3) {
            case 0: table = Prepare(source.WideQuantisers()); break;
            case 1: table = Prepare(source.TypicalQuantisers()); break;
            default:
                raw = RawTable(source);
                table = &raw;
                break;
        }
        ASSERT_NE(table, nullptr);
        for (int b = 0; b < 250; ++b) {
            const Block block = source.Any();
            ASSERT_EQ(RunKernel(twin, block, table), RunKernel(portable, block, table)) << "table " << t << " block " << b;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Vector, TwinKernels,
                         ::testing::Values(Kernel::kMmxSse2, Kernel::kMmxExtSse2, Kernel::kMmxAvx2,
                                           Kernel::kMmxExtAvx2),
                         [](const auto& info) { return KernelName(info.param); });

// --- Paired kernels -------------------------------------------------------

#if VORN_INVERSE_DCT_AVX2
// Two blocks through a paired kernel, each compared with its own portable
// run, with guard slots after each block.
void ExpectPairMatches(InverseDctPairFn pair, Kernel portable, BlockSource& source, const DequantTable* first,
                       const DequantTable* second) {
    for (int b = 0; b < 200; ++b) {
        const Block blocks[2] = {source.Any(), source.Any()};
        // Eight guard slots follow each block, so an overrun of the first block lands in its own
        // guard and not in the second block's samples. The blocks start 72 * 2 = 144 bytes apart,
        // which is no multiple of 32, so at least one of them is not aligned to 32 bytes.
        int16_t out[2][64 + 8];
        // Each byte becomes 0xA5, so each untouched slot reads as 0xA5A5.
        std::memset(out, 0xA5, sizeof(out));
        const int16_t* coefficients[2] = {blocks[0].data(), blocks[1].data()};
        void* samples[2] = {out[0], out[1]};
        const DequantTable* tables[2] = {first, second};
        pair(coefficients, samples, tables);
        for (int i = 0; i < 2; ++i) {
            Samples got;
            std::copy(out[i], out[i] + 64, got.begin());
            // Each half is compared using its own table, so a pair that swapped tables or blocks
            // would fail. A failed ASSERT leaves only this helper, which is why it returns void;
            // the calling test goes on with its next table.
            ASSERT_EQ(got, RunKernel(portable, blocks[i], tables[i])) << "block " << b << " half " << i;
            for (int n = 64; n < 72; ++n) {
                // The cast is needed because 0xA5A5 read as int16_t is -23131 and would not equal
                // the literal 0xA5A5, which is the int 42405.
                ASSERT_EQ(static_cast<uint16_t>(out[i][n]), 0xA5A5) << "wrote beyond block " << i;
            }
        }
    }
}
#endif

struct PairCase {
    const char* name;
    // Picks both the paired kernel under test and the portable one it is compared with.
    Kernel portable;
    // When true, both halves get the same table pointer, which a paired kernel may treat
    // differently from two tables.
    bool shareTable;
};

void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }

class PairedKernels : public test::DequantTest, public ::testing::WithParamInterface<PairCase> {};

// The test exists in builds without the AVX2 twins as well and reports itself as skipped there, so
// its absence shows in the results.
TEST_P(PairedKernels, MatchTwoPortableRunsBitForBit) {
#if VORN_INVERSE_DCT_AVX2
    if (!Avx2TwinsRun()) {
        GTEST_SKIP() << "the AVX2 twins do not run here";
    }
    const PairCase& c = GetParam();
    const InverseDctPairFn pair = c.portable == Kernel::kMmx ? InverseDctPairMmxAvx2 : InverseDctPairMmxExtAvx2;
    // The case is packed into the seed: kMmx is 1 and kMmxExt 2, which with the sharing bit gives
    // the offsets 2, 3, 4 and 5, a separate sequence for each of the four cases.
    BlockSource source(0xBA1Eu + static_cast<uint32_t>(c.portable) * 2 + (c.shareTable ? 1 : 0));
    for (int t = 0; t < 30; ++t) {
        // Drawn in every round, also in those that use prepared tables, so these draws are part of
        // the sequence the blocks come from.
        DequantTable raw[2] = {RawTable(source), RawTable(source)};
        const DequantTable* first = nullptr;
        const DequantTable* second = nullptr;
        switch (t % 3) {
            case 0:
                // Both prepared tables are used at once, so the test relies on the first staying
                // valid after the second Prepare. The next case swaps the kinds, so each half
                // meets wide and typical quantisers.
                first = Prepare(source.WideQuantisers());
                second = Prepare(source.TypicalQuantisers());
                break;
            case 1:
                first = Prepare(source.TypicalQuantisers());
                second = Prepare(source.WideQuantisers());
                break;
            default:
                first = &raw[0];
                second = &raw[1];
                break;
        }
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        // With a shared table, second is built but not used, and the three rounds give a shared
        // wide, a shared typical and a shared raw table in turn.
        ExpectPairMatches(pair, c.portable, source, first, c.shareTable ? first : second);
    }
#else
    GTEST_SKIP() << "no AVX2 twins in this build";
#endif
}

INSTANTIATE_TEST_SUITE_P(Avx2, PairedKernels,
                         ::testing::Values(PairCase{"MmxTwoTables", Kernel::kMmx, false},
                                           PairCase{"MmxOneTable", Kernel::kMmx, true},
                                           PairCase{"MmxExtTwoTables", Kernel::kMmxExt, false},
                                           PairCase{"MmxExtOneTable", Kernel::kMmxExt, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Which short way each half of a pair may take: the pair shares one only
// where both blocks allow it.
enum class Reach { kDcAlone, kQuarter, kBeyondQuarter, kAny };

// The caller picks the kind here, whereas Any leaves it to chance; chance alone would seldom bring
// a given mix of two kinds together.
Block BlockOfReach(BlockSource& source, Reach reach) {
    switch (reach) {
        case Reach::kDcAlone: return source.DcAlone();
        case Reach::kQuarter: return source.Quarter();
        case Reach::kBeyondQuarter: return source.BeyondQuarter();
        case Reach::kAny: break;
    }
    // kAny arrives here by its break, as would a value without a case of its own.
    return source.Any();
}

class PairReaches : public test::DequantTest,
                    public ::testing::WithParamInterface<std::tuple<Kernel, Reach, Reach>> {};

TEST_P(PairReaches, EveryMixMatchesTwoPortableRunsBitForBit) {
#if VORN_INVERSE_DCT_AVX2
    if (!Avx2TwinsRun()) {
        GTEST_SKIP() << "the AVX2 twins do not run here";
    }
    const auto [portable, firstReach, secondReach] = GetParam();
    const InverseDctPairFn pair = portable == Kernel::kMmx ? InverseDctPairMmxAvx2 : InverseDctPairMmxExtAvx2;
    // A reach is at most 3, so 16 * first + second differs for each of the 16 mixes. The kernel is
    // left out, so both families see the same blocks for a given mix.
    BlockSource source(0x5EA + 16 * static_cast<uint32_t>(firstReach) + static_cast<uint32_t>(secondReach));
    for (int t = 0; t < 6; ++t) {
        DequantTable raw = RawTable(source);
        // Six rounds cover one full cycle of the two choices made here: the first table is wide
        // when t is even and raw when it is odd, and at t = 2 and t = 5 the second table is
        // replaced by the first. A shared wide table and a shared raw table are thus both tried.
        const DequantTable* tables[2] = {t % 2 == 0 ? Prepare(source.WideQuantisers()) : &raw,
                                         Prepare(source.TypicalQuantisers())};
        ASSERT_NE(tables[0], nullptr);
        ASSERT_NE(tables[1], nullptr);
        if (t % 3 == 2) {
            tables[1] = tables[0];
        }
        for (int b = 0; b < 60; ++b) {
            const Block blocks[2] = {BlockOfReach(source, firstReach), BlockOfReach(source, secondReach)};
            // No guard slots here; ExpectPairMatches looks for writes beyond the blocks.
            int16_t out[2][64];
            const int16_t* coefficients[2] = {blocks[0].data(), blocks[1].data()};
            void* samples[2] = {out[0], out[1]};
            pair(coefficients, samples, tables);
            for (int i = 0; i < 2; ++i) {
                Samples got;
                std::copy(out[i], out[i] + 64, got.begin());
                ASSERT_EQ(got, RunKernel(portable, blocks[i], tables[i]))
                    << "table " << t << " block " << b << " half " << i;
            }
        }
    }
#else
    GTEST_SKIP() << "no AVX2 twins in this build";
#endif
}

// Indexed by the value of Reach, so the entries must follow the order of its enumerators.
const char* const kReachNames[] = {"DcAlone", "Quarter", "BeyondQuarter", "Any"};

// Builds names such as MmxDcAloneWithQuarter. The order of the halves is part of the name, since
// DcAlone with Quarter and Quarter with DcAlone are separate tests.
std::string PairReachName(const ::testing::TestParamInfo<std::tuple<Kernel, Reach, Reach>>& info) {
    return KernelName(std::get<0>(info.param)) + kReachNames[static_cast<int>(std::get<1>(info.param))] + "With" +
           kReachNames[static_cast<int>(std::get<2>(info.param))];
}

// Two families times four reaches for each half give 32 tests, with each uneven mix in both
// orders.
INSTANTIATE_TEST_SUITE_P(Avx2, PairReaches,
                         ::testing::Combine(::testing::Values(Kernel::kMmx, Kernel::kMmxExt),
                                            ::testing::Values(Reach::kDcAlone, Reach::kQuarter, Reach::kBeyondQuarter,
                                                              Reach::kAny),
                                            ::testing::Values(Reach::kDcAlone, Reach::kQuarter, Reach::kBeyondQuarter,
                                                              Reach::kAny)),
                         PairReachName);

// The single-block twins over blocks of each reach, against their portable form.
class SingleReaches : public test::DequantTest, public ::testing::WithParamInterface<std::tuple<Kernel, Reach>> {};

TEST_P(SingleReaches, MatchThePortableFormBitForBit) {
    const auto [twin, reach] = GetParam();
    if (!Runs(twin)) {
        GTEST_SKIP() << "the twin does not run here";
    }
    // Twin and reach are packed into the seed without overlap, so each combination has its own
    // sequence.
    BlockSource source(0x51D + 16 * static_cast<uint32_t>(twin) + static_cast<uint32_t>(reach));
    for (int t = 0; t < 6; ++t) {
        DequantTable raw = RawTable(source);
        // Even rounds use multipliers that the derivation can produce, odd rounds arbitrary 32-bit
        // ones.
        const DequantTable* table = t % 2 == 0 ? Prepare(source.WideQuantisers()) : &raw;
        ASSERT_NE(table, nullptr);
        for (int b = 0; b < 100; ++b) {
            const Block block = BlockOfReach(source, reach);
            ASSERT_EQ(RunKernel(twin, block, table), RunKernel(PortableOf(twin), block, table))
                << "table " << t << " block " << b;
        }
    }
}

std::string SingleReachName(const ::testing::TestParamInfo<std::tuple<Kernel, Reach>>& info) {
    return KernelName(std::get<0>(info.param)) + kReachNames[static_cast<int>(std::get<1>(info.param))];
}

// kAny is left out because TwinKernels already runs these four twins on blocks from Any.
INSTANTIATE_TEST_SUITE_P(Vector, SingleReaches,
                         ::testing::Combine(::testing::Values(Kernel::kMmxSse2, Kernel::kMmxExtSse2, Kernel::kMmxAvx2,
                                                              Kernel::kMmxExtAvx2),
                                            ::testing::Values(Reach::kDcAlone, Reach::kQuarter, Reach::kBeyondQuarter)),
                         SingleReachName);

// --- Kernel choice ----------------------------------------------------------

struct ChoiceCase {
    uint32_t level;
    uint32_t precision;
    // The slot size the choice must report: 2 for the 16-bit kernels, 4 for the 32-bit ones.
    uint32_t slotBytes;
    // The portable kernel whose samples the chosen one must reproduce, whether or not a twin is
    // chosen.
    Kernel reference;
};

void PrintTo(const ChoiceCase& c, std::ostream* os) {
    *os << "level " << c.level << " precision " << c.precision;
}

class KernelChoice : public test::DequantTest, public ::testing::WithParamInterface<std::tuple<ChoiceCase, bool>> {
protected:
    // The override outlives the test body, so it is cleared here. TearDown runs even after a
    // failed ASSERT, and later tests must not inherit a forced level.
    void TearDown() override {
        internal::ClearProcessorOverride();
        DequantTest::TearDown();
    }
};

// Runs the chosen kernel on a block of slots with guard bytes after it.
TEST_P(KernelChoice, RunsTheLevelsFamilyInItsSlotWidth) {
    const ChoiceCase& c = std::get<0>(GetParam());
    // Has to come before the selection, which is made under this override. The flag says whether
    // twins may be chosen; the expected samples are the same either way.
    internal::ForceProcessorLevel(c.level, std::get<1>(GetParam()));
    const InverseDctKernel kernel = SelectInverseDct(c.level, c.precision);
    ASSERT_NE(kernel.transform, nullptr);
    ASSERT_EQ(kernel.slotBytes, c.slotBytes);

    // The twins flag is not part of the seed, so the run with twins and the one without see the
    // same tables and blocks.
    BlockSource source(0xC0FFEEu + c.level * 16 + c.precision);
    for (int t = 0; t < 10; ++t) {
        const DequantTable* table = Prepare(source.WideQuantisers());
        ASSERT_NE(table, nullptr);
        for (int b = 0; b < 50; ++b) {
            const Block block = source.Any();
            // Large enough for 4-byte slots plus 32 guard bytes. A 2-byte kernel fills only 128 of
            // the 288 bytes, which leaves 160 as guard, so a kernel that wrote 4-byte slots while
            // reporting 2 would be noticed.
            uint8_t slots[64 * 4 + 32];
            std::memset(slots, 0xA5, sizeof(slots));
            kernel.transform(block.data(), slots, table);
            Samples samples;
            for (int n = 0; n < 64; ++n) {
                if (c.slotBytes == 2) {
                    int16_t value;
                    // The buffer is an array of bytes, so the value is copied out with memcpy,
                    // which needs no alignment; the assignment after it extends the sign.
                    std::memcpy(&value, slots + 2 * n, 2);
                    samples[n] = value;
                } else {
                    std::memcpy(&samples[n], slots + 4 * n, 4);
                }
            }
            // RunKernel calls the reference directly by name, so it does not depend on the
            // selection being tested.
            ASSERT_EQ(samples, RunKernel(c.reference, block, table)) << "table " << t << " block " << b;
            // The guard starts right after the slots of the reported width, hence the computed
            // start.
            for (size_t i = 64 * c.slotBytes; i < sizeof(slots); ++i) {
                ASSERT_EQ(slots[i], 0xA5) << "wrote beyond the block at byte " << i;
            }
        }
    }
}

// At precision 8 the level decides both kernel and slot width: 4 bytes at level 0, 2 bytes at
// levels 1 and 2. At precision 12 all three levels must give the same 32-bit kernel.
INSTANTIATE_TEST_SUITE_P(
    Levels, KernelChoice,
    ::testing::Combine(::testing::Values(ChoiceCase{0, 8, 4, Kernel::kPlain}, ChoiceCase{1, 8, 2, Kernel::kMmx},
                                         ChoiceCase{2, 8, 2, Kernel::kMmxExt},
                                         ChoiceCase{0, 12, 4, Kernel::kTwelve},
                                         ChoiceCase{1, 12, 4, Kernel::kTwelve},
                                         ChoiceCase{2, 12, 4, Kernel::kTwelve}),
                       ::testing::Bool()),
    [](const auto& info) {
        const ChoiceCase& c = std::get<0>(info.param);
        return "Level" + std::to_string(c.level) + "Precision" + std::to_string(c.precision) +
               (std::get<1>(info.param) ? "Twins" : "Portable");
    });

// Which twins the choice may use: all, all but the AVX2 ones, or none.
enum class Twins { kAll, kNoAvx2, kNone };

class PairChoice : public test::DequantTest,
                   public ::testing::WithParamInterface<std::tuple<uint32_t, uint32_t, Twins>> {
protected:
    // Clears the forced level after each combination, including one that ended in a failed ASSERT.
    void TearDown() override {
        internal::ClearProcessorOverride();
        DequantTest::TearDown();
    }
};

// Only the AVX2 twins come with a paired form, and it does what two calls of
// the single form do.
TEST_P(PairChoice, OffersThePairedFormWithTheAvx2TwinsOnly) {
    const auto [level, precision, twins] = GetParam();
    // Both adjustments are made before the selection, and kNoAvx2 still allows twins here and then
    // takes away the AVX2 ones alone.
    internal::ForceProcessorLevel(level, twins != Twins::kNone);
    if (twins == Twins::kNoAvx2) {
        internal::DisableAvx2Twins();
    }
    const InverseDctKernel kernel = SelectInverseDct(level, precision);
    // The processor is asked after the override, so the expectation follows the state the
    // selection saw. Precision 12 and the plain level must offer no pair even where the AVX2 twins
    // run.
    const bool paired = precision == 8 && level != kProcessorPlain && Avx2TwinsRun();
    ASSERT_EQ(kernel.transformPair != nullptr, paired);
    const Kernel reference = precision == 12 ? Kernel::kTwelve
                             : level == 0    ? Kernel::kPlain
                             : level == 1    ? Kernel::kMmx
                                             : Kernel::kMmxExt;
    BlockSource source(0xD00Du + level * 16 + precision);
    const DequantTable* tables[2] = {Prepare(source.WideQuantisers()), Prepare(source.TypicalQuantisers())};
    ASSERT_NE(tables[0], nullptr);
    ASSERT_NE(tables[1], nullptr);
    for (int b = 0; b < 100; ++b) {
        const Block blocks[2] = {source.Any(), source.Any()};
        // The buffer holds 16-bit slots, so a kernel with 4-byte slots must not write to it;
        // KernelChoice compares those kernels with their reference.
        if (kernel.slotBytes == 2) {
            int16_t single[64];
            kernel.transform(blocks[0].data(), single, tables[0]);
            Samples got;
            std::copy(single, single + 64, got.begin());
            ASSERT_EQ(got, RunKernel(reference, blocks[0], tables[0])) << b;
        }
        // Without a paired form transformPair is null, so the loop must not go on to the call
        // below.
        if (!paired) {
            continue;
        }
        int16_t pairOut[2][64];
        int16_t singleOut[2][64];
        const int16_t* coefficients[2] = {blocks[0].data(), blocks[1].data()};
        void* samples[2] = {pairOut[0], pairOut[1]};
        kernel.transformPair(coefficients, samples, tables);
        for (int i = 0; i < 2; ++i) {
            kernel.transform(blocks[i].data(), singleOut[i], tables[i]);
            // Compares all 128 bytes of the half. The single form has already been compared with
            // the reference above for the first block, so agreement here carries over to the pair.
            ASSERT_EQ(std::memcmp(pairOut[i], singleOut[i], sizeof(singleOut[i])), 0) << "block " << b << " half " << i;
        }
    }
}

std::string PairChoiceName(const ::testing::TestParamInfo<std::tuple<uint32_t, uint32_t, Twins>>& info) {
    // Indexed by the value of Twins, so the order must match the enumerators.
    static const char* const kTwins[] = {"AllTwins", "NoAvx2", "Portable"};
    return "Level" + std::to_string(std::get<0>(info.param)) + "Precision" + std::to_string(std::get<1>(info.param)) +
           kTwins[static_cast<int>(std::get<2>(info.param))];
}

// Three levels, two precisions and three twin settings make 18 tests, of which only those at
// precision 8 and levels 1 and 2 with all twins can expect a pair.
INSTANTIATE_TEST_SUITE_P(Levels, PairChoice,
                         ::testing::Combine(::testing::Values(0u, 1u, 2u), ::testing::Values(8u, 12u),
                                            ::testing::Values(Twins::kAll, Twins::kNoAvx2, Twins::kNone)),
                         PairChoiceName);

// --- Quantiser zero ---------------------------------------------------------

class QuantiserZero : public test::DequantTest, public ::testing::WithParamInterface<Kernel> {};

TEST_P(QuantiserZero, IgnoresTheCoefficient) {
    BlockSource source(77);
    ZigzagQuantisers quantisers = source.TypicalQuantisers();
    // Zigzag indices from the DC to the very last one, with three in between. The list is repeated
    // in the loop below and must stay the same in both places.
    for (int k : {0, 5, 17, 40, 63}) {
        quantisers[k] = 0;
    }
    const DequantTable* table = Prepare(quantisers);
    ASSERT_NE(table, nullptr);
    for (int b = 0; b < 100; ++b) {
        // A clamped sample can hide a difference between the two runs, so the coefficients that do
        // count are kept moderate.
        Block block = source.Moderate(100, 50);
        Block cleared = block;
        for (int k : {0, 5, 17, 40, 63}) {
            // Any value at all may stand where the quantiser is zero. The kernel is compared with
            // itself on a block with zeros there, so no reference is needed.
            block[k] = static_cast<int16_t>(source.Uniform(-32768, 32767));
            cleared[k] = 0;
        }
        ASSERT_EQ(RunKernel(GetParam(), block, table), RunKernel(GetParam(), cleared, table)) << b;
    }
}

// Lists the portable kernels only; the twins meet zero quantisers through WideQuantisers in the
// comparisons with their portable form.
INSTANTIATE_TEST_SUITE_P(Kernels, QuantiserZero,
                         ::testing::Values(Kernel::kPlain, Kernel::kMmx, Kernel::kMmxExt, Kernel::kTwelve),
                         [](const auto& info) { return KernelName(info.param); });

// --- Against the exact transform -------------------------------------------

// The transform keeps two fractional bits of the scaled coefficients, so high
// frequencies carry errors of up to about a sample; a wrong constant or sign
// in the flow graph shows as errors of many samples.

// The level-shifted samples of the exact 2-D inverse DCT of `dequantised`
// (natural order).
std::array<double, 64> ExactInverseDct(const std::array<double, 64>& dequantised) {
    // Sums the definition directly, 64 terms for each of the 64 samples, without any fast flow
    // graph whose mistakes it could share with the kernels. A lone DC of 160 gives 0.5 * 160 / 4 =
    // 20 everywhere, which matches the 5120 / 256 of the documented blocks.
    const double pi = 3.14159265358979323846;
    std::array<double, 64> samples{};
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            double sum = 0;
            for (int v = 0; v < 8; ++v) {
                for (int u = 0; u < 8; ++u) {
                    // The factor for frequency 0 in each direction; a coefficient in row 0 and
                    // column 0 gets both, which makes 0.5.
                    const double cu = u == 0 ? std::sqrt(0.5) : 1.0;
                    const double cv = v == 0 ? std::sqrt(0.5) : 1.0;
                    sum += cu * cv * dequantised[8 * v + u] * std::cos((2 * x + 1) * u * pi / 16) *
                           std::cos((2 * y + 1) * v * pi / 16);
                }
            }
            samples[8 * y + x] = sum / 4;
        }
    }
    return samples;
}

struct AccuracyCase {
    Kernel kernel;
    // KernelSample units per unit of the reconstructed sample, and its range.
    double unit;
    // Half the sample range: 128 at precision 8 and 2048 at precision 12, as the samples are
    // centred on zero.
    double limit;
    // Ranges for Moderate, before dequantisation. The DC quantiser is at most 8, which cancels the
    // division by 8, so a dcRange of 50 moves the level by at most 50 out of 128, and 800 by at
    // most 800 out of 2048.
    int dcRange;
    int acRange;
    // Largest and mean absolute error allowed, in sample units.
    double maxError;
    double meanError;
};

void PrintTo(const AccuracyCase& c, std::ostream* os) { *os << KernelName(c.kernel); }

class Accuracy : public test::DequantTest, public ::testing::WithParamInterface<AccuracyCase> {};

TEST_P(Accuracy, StaysCloseToTheExactTransform) {
    const AccuracyCase& c = GetParam();
    BlockSource source(1234);
    double largest = 0;
    double total = 0;
    int compared = 0;
    for (int t = 0; t < 20; ++t) {
        const ZigzagQuantisers quantisers = source.TypicalQuantisers();
        const DequantTable* table = Prepare(quantisers);
        ASSERT_NE(table, nullptr);
        // b has no increment here because only blocks that are compared count. Each table thus
        // contributes 50 blocks, and the whole test 20 * 50 * 64 = 64000 samples.
        for (int b = 0; b < 50;) {
            const Block block = source.Moderate(c.dcRange, c.acRange);
            std::array<double, 64> dequantised{};
            for (int k = 0; k < 64; ++k) {
                // Quantisers and coefficients are both in zigzag order, while the exact transform
                // wants natural order, so the product is stored at the mapped position. It is
                // formed in double and cannot wrap.
                dequantised[kZigzagOrder[k]] = static_cast<double>(block[k]) * quantisers[k];
            }
            const std::array<double, 64> exact = ExactInverseDct(dequantised);
            // Only blocks that stay clear of the clamps.
            if (std::any_of(exact.begin(), exact.end(), [&](double s) { return std::fabs(s) > c.limit - 2; })) {
                // Draws another block without counting this one. The margin of 2 equals the
                // largest error allowed in the cases below, so precision 8 accepts exact samples
                // up to 126 in size. Ranges so large that hardly a block passed would keep this
                // loop running.
                continue;
            }
            ++b;
            const Samples samples = RunKernel(c.kernel, block, table);
            for (int n = 0; n < 64; ++n) {
                // unit is a double, so the division keeps the fraction: a slot of 9504 becomes
                // 37.125 levels.
                const double error = std::fabs(samples[n] / c.unit - exact[n]);
                largest = std::max(largest, error);
                total += error;
                ++compared;
            }
        }
    }
    // Both limits are checked without stopping, so a failure shows both figures. The maximum
    // catches a single bad sample, the mean a small drift spread over many.
    EXPECT_LE(largest, c.maxError);
    EXPECT_LE(total / compared, c.meanError);
}

INSTANTIATE_TEST_SUITE_P(Kernels, Accuracy,
                         ::testing::Values(AccuracyCase{Kernel::kPlain, 256, 128, 50, 30, 2.0, 0.3},
                                           AccuracyCase{Kernel::kMmx, 256, 128, 50, 30, 2.0, 0.4},
                                           AccuracyCase{Kernel::kMmxExt, 256, 128, 50, 30, 2.0, 0.4},
                                           AccuracyCase{Kernel::kTwelve, 16, 2048, 800, 480, 2.0, 0.3}),
                         [](const auto& info) { return KernelName(info.param.kernel); });

// --- Slot widths ------------------------------------------------------------

TEST(SampleSlots, WideningSignExtendsInPlace) {
    // Six blocks' worth of slots, 384 in all.
    constexpr uint32_t kCount = 64 * 6;
    std::vector<int32_t> area(kCount);
    std::vector<int16_t> narrow(kCount);
    BlockSource source(9);
    for (uint32_t i = 0; i < kCount; ++i) {
        // The first three slots always hold the two extremes and -1, so the sign cases do not
        // depend on the random draws.
        narrow[i] = static_cast<int16_t>(i < 3 ? std::array<int, 3>{-32768, 32767, -1}[i] : source.Uniform(-32768, 32767));
    }
    // The 16-bit values lie packed in the first half of the area, as a 16-bit kernel would leave
    // them.
    std::memcpy(area.data(), narrow.data(), kCount * sizeof(int16_t));
    // In place, value i moves from byte 2 * i to byte 4 * i. Working from the front would destroy
    // unread input, as slot 1 covers bytes 4 to 7, where values 2 and 3 are still stored; the
    // comparison of all slots would show that.
    WidenSampleSlots(area.data(), kCount);
    for (uint32_t i = 0; i < kCount; ++i) {
        ASSERT_EQ(area[i], narrow[i]) << i;
    }
}

TEST(SampleSlots, NarrowingKeepsTheLowHalfInPlace) {
    constexpr uint32_t kCount = 64 * 6;
    std::vector<int32_t> area(kCount);
    BlockSource source(10);
    for (uint32_t i = 0; i < kCount; ++i) {
        // 32768 does not fit in 16 bits and must come out as -32768, the same as a true -32768,
        // and 0x12345 must come out as 0x2345. The random range of 70000 either way also reaches
        // beyond 16 bits, so dropping the high half is tested, not saturation.
        area[i] = i < 3 ? std::array<int32_t, 3>{32768, -32768, 0x12345}[i] : source.Uniform(-70000, 70000);
    }
    // A copy from before the call, since narrowing overwrites the first half of the area.
    const std::vector<int32_t> wide = area;
    NarrowSampleSlots(area.data(), kCount);
    std::vector<int16_t> narrow(kCount);
    // 384 values of 2 bytes fill exactly the first 192 of the 32-bit slots, so the packed result
    // is read from the start of the area.
    std::memcpy(narrow.data(), area.data(), kCount * sizeof(int16_t));
    for (uint32_t i = 0; i < kCount; ++i) {
        ASSERT_EQ(narrow[i], static_cast<int16_t>(wide[i])) << i;
    }
    // The second half of the area is left as it was.
    for (uint32_t i = kCount / 2; i < kCount; ++i) {
        ASSERT_EQ(area[i], wide[i]) << i;
    }
}

}  // namespace
}  // namespace vorn
