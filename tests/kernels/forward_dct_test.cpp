/*
 * Checks the forward DCT and quantisation kernels against formulas written out here, against a
 * double-precision transform and against one another. A test builds a quantiser table for one
 * processor level, runs a kernel on scaled samples and compares coefficients in zigzag order. The
 * plain kernel uses 32-bit slots; the other two use 16-bit slots whose sums wrap, and for those
 * the values left in the sample buffer are compared too. Vector twins must equal their portable
 * kernel bit for bit and are skipped where the build or processor lacks them. Tests that override
 * the processor choice must clear it afterwards.
 */
#include "kernels/forward_dct.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "kernels/processor_level.h"
#include "kernels/quant_tables.h"
#include "support/test_support.h"
#include "vornflt/result_codes.h"

namespace vorn {
namespace {

using Block32 = std::array<int32_t, 64>;
using Block16 = std::array<int16_t, 64>;

// The luminance table of the JPEG standard's example, in zigzag order.
constexpr uint32_t kLuminance[64] = {16, 11, 12, 14, 12, 10, 16, 14,  13,  14,  18,  17,  16,  19,  24,  40,
                                     26, 24, 22, 22, 24, 49, 35, 37,  29,  40,  58,  51,  61,  60,  57,  51,
                                     56, 55, 64, 72, 92, 78, 64, 68,  87,  69,  55,  56,  80,  109, 81,  87,
                                     95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99};

// A straightforward evaluation of the kernels' formulas, written from their
// definitions without sharing code with the kernels.
namespace reference {

// Keeps the low 16 bits and reads them as signed, as a 16-bit lane does on overflow: 40000 becomes
// 40000 - 65536 = -25536.
int32_t Wrap(int64_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v & 0xFFFF)); }
// The sum is wrapped before the shift, so a carry out of 16 bits is lost: 16384 + 16384 gives
// Wrap(32768) = -32768 and then -16384, not 16384.
int32_t Sra(int64_t v, int s) { return Wrap(v) >> s; }

// The fixed-point factor for one natural-order position. For position 0 and q = 16, d = (21213 *
// 21213 + 15000) / 30000 = 15000, v = (2048 * 15000 + 15000) / 30000 = 1024, and the result is
// (1024 + 8) / 16 = 64. q must not be zero, because it divides.
uint32_t Multiplier(uint32_t position, uint32_t q) {
    static const uint32_t f[8] = {21213, 29423, 27716, 24944, 21213, 16667, 11480, 5852};
    static const uint32_t s[8] = {0, 2, 1, 2, 0, 2, 1, 2};
    const uint32_t i = position / 8;
    const uint32_t j = position % 8;
    const uint32_t d = (f[j] * f[i] + 15000) / 30000;
    // The shift is at most 2 + 2 + 11 = 15 and d at most 28857, so the product stays within 32
    // bits. The largest v is 31520, at position 9, which still fits a signed 16-bit lane when q is
    // 1.
    const uint32_t v = ((1u << (s[i] + s[j] + 11)) * d + 15000) / 30000;
    return std::min<uint32_t>((v + q / 2) / q, 32767);
}

// Multiplies by k / 32768 and rounds to nearest, so 23170 scales by about 0.7071: Mul(1000, 23170)
// = (23170000 + 16384) >> 15 = 707.
int32_t Mul(int32_t x, int32_t k) { return (x * k + 16384) >> 15; }

void PlainRow(int32_t* x) {
    const int32_t a0 = (x[0] + x[7]) >> 1, a1 = (x[1] + x[6]) >> 1, a2 = (x[2] + x[5]) >> 1, a3 = (x[3] + x[4]) >> 1;
    // Taking an input off its rounded-down average equals halving the difference: x[2] = 7 and
    // x[5] = 2 give a2 = 4 and d2 = 2, the same as (7 - 2) >> 1. The later a3 - x[4], o[0] - b1
    // and o[2] - m1 rest on the same identity.
    const int32_t d2 = a2 - x[5], b0 = (a0 + a3) >> 1, b1 = (a1 + a2) >> 1, g = b1 - a2;
    int32_t o[8];
    o[0] = (b0 + b1) >> 1;
    o[4] = o[0] - b1;
    const int32_t m3 = Mul(a3 - x[4], 23170), m2 = Mul(d2, 23170), m1 = Mul(g, 23170);
    const int32_t e1 = (((a1 - x[6] - d2) >> 1) + m3) >> 1;
    const int32_t e0 = (((a0 - x[7] + x[4] - a3) >> 1) + m2) >> 1;
    const int32_t h = e1 - m3;
    o[2] = (((b0 - a3 - g) >> 1) + m1) >> 1;
    o[6] = o[2] - m1;
    const int32_t m4 = Mul(h, 12540);
    o[3] = (((e0 - m2 - h) >> 1) + m4) >> 1;
    o[5] = o[3] - m4;
    const int32_t m5 = Mul(e1, 30274);
    o[1] = (((e0 - e1) >> 1) + m5) >> 1;
    o[7] = o[1] - m5;
    // The results wait in o because x[4], x[6] and x[7] are still read after o[0] and o[4] are
    // known; writing straight into x would spoil them.
    std::copy(o, o + 8, x);
}

// Unlike PlainRow, this leaves the final sums unhalved: eight inputs of 1280 give c4 + c12 = 2560
// in the first output, where a row pass gives 1280.
void PlainColumn(int32_t* r) {
    const int32_t c1 = (r[3] + r[4]) >> 1, c2 = (r[3] - r[4]) >> 1, c3 = (r[6] + r[1]) >> 1;
    const int32_t h25 = (r[2] + r[5]) >> 1, c4 = (h25 + c3) >> 1, c5 = (r[7] + r[0]) >> 1;
    const int32_t c6 = (c3 - h25) >> 1, c7 = (r[2] - r[5]) >> 1;
    const int32_t c8 = (((r[1] - r[6]) >> 1) - c7) >> 1, c9 = Mul(c2, 23170);
    const int32_t c10 = (((r[0] - r[7]) >> 1) - c2) >> 1, c11 = Mul(c7, 23170);
    const int32_t c12 = (c1 + c5) >> 1, c13 = (c8 - c9) >> 1, c14 = (c9 + c8) >> 1;
    const int32_t c15 = (((c10 - c11) >> 1) - c13) >> 1;
    const int32_t c16 = Mul(c6, 23170), c17 = (((c5 - c1) >> 1) - c6) >> 1, c18 = Mul(c13, 12540);
    const int32_t c19 = Mul(c14, 30274), c20 = (((c11 + c10) >> 1) - c14) >> 1;
    const int32_t o[8] = {c4 + c12, c20 + c19, c16 + c17, c15 + c18, c12 - c4, c15 - c18, c17 - c16, c20 - c19};
    for (int i = 0; i < 8; ++i) {
        // Clears the lowest bit, which rounds down to an even value for either sign: 5 becomes 4
        // and -3 becomes -4. The plain kernel is compared exactly, so this step has to stay in
        // both.
        r[i] = o[i] - (o[i] & 1);
    }
}

// Quantisation without any dead-zone shortcut.
Block32 Plain(const Block32& samples, const uint32_t* q, bool twelveBit) {
    Block32 t = samples;
    // Rows run before columns here, the reverse of Sixteen. Both passes round and they scale
    // differently, so exchanging them would change the results.
    for (int v = 0; v < 8; ++v) {
        PlainRow(t.data() + 8 * v);
    }
    for (int u = 0; u < 8; ++u) {
        int32_t column[8];
        for (int v = 0; v < 8; ++v) column[v] = t[8 * v + u];
        PlainColumn(column);
        for (int v = 0; v < 8; ++v) t[8 * v + u] = column[v];
    }
    Block32 out{};
    for (int k = 0; k < 64; ++k) {
        const int n = kZigzagOrder[k];
        const int32_t m = static_cast<int32_t>(Multiplier(n, q[k]));
        // The 12-bit form shifts by 4 bits less because its samples are scaled by 8 instead of
        // 128, a factor of 16. With t = 2560 and m = 64 the product is 163840, which gives 5 in
        // the 8-bit form and 80 in the 12-bit form.
        out[k] = twelveBit ? (t[n] * m + 1024) >> 11 : (t[n] * m + 16384) >> 15;
    }
    return out;
}

// The high half of a signed 16-bit product, rounded towards minus infinity. The same constant
// therefore gives about half of what Mul gives: H(1000, 23170) = 353.
int32_t H(int32_t x, int32_t k) { return (Wrap(x) * k) >> 16; }

// One pass over eight 16-bit values. The row pass leaves out the last halving, so eight inputs of
// 1280 give y[0] = 1280 in the column pass and 2560 in the row pass. Wrapping happens at each step
// where a lane would wrap, so steps cannot be merged without changing the results for large
// inputs.
void Mmx(int32_t* x, bool rowPass) {
    int32_t a[4], d[4], y[8];
    for (int i = 0; i < 4; ++i) {
        a[i] = Sra(x[i] + x[7 - i], 1);
        d[i] = Sra(x[i] - x[7 - i], 1);
    }
    const int32_t b0 = Sra(a[0] + a[3], 1), b3 = Sra(a[0] - a[3], 1);
    const int32_t b1 = Sra(a[1] + a[2], 1), b2 = Sra(a[1] - a[2], 1);
    const int32_t p = Wrap(d[0] - d[3]), q = Wrap(d[1] - d[2]);
    y[0] = rowPass ? Wrap(b0 + b1) : Sra(b0 + b1, 1);
    y[4] = rowPass ? Wrap(b0 - b1) : Sra(b0 - b1, 1);
    const int32_t e = rowPass ? Sra(b3 - b2, 1) : Sra(b3 - b2, 2);
    // H has already dropped the bits below its half-scale product, so doubling it in the row pass
    // loses precision: b2 = 1000 gives 2 * 353 = 706. The column pass keeps 353 beside an e
    // shifted by 2 instead of 1.
    const int32_t m2 = rowPass ? Wrap(2 * H(b2, 23170)) : H(b2, 23170);
    y[2] = Wrap(e + m2);
    y[6] = Wrap(e - m2);
    const int32_t m3 = H(d[3], 23170), q4 = q >> 2, p4 = p >> 2;
    const int32_t u = Wrap(q4 - m3), v = Wrap(q4 + m3), md2 = H(d[2], 23170);
    const int32_t r = Wrap(p4 - md2 - u), s = Wrap(p4 + md2 - v), mu = H(u, 12540), mv = H(v, 30274);
    // The shift and the scale change together: the row pass adds twice mu to r >> 1, the column
    // pass adds mu to r >> 2. Both terms keep the same ratio, and only the overall scale differs.
    const int shift = rowPass ? 1 : 2;
    const int32_t scale = rowPass ? 2 : 1;
    y[3] = Wrap((r >> shift) + scale * mu);
    y[5] = Wrap((r >> shift) - scale * mu);
    y[1] = Wrap((s >> shift) + scale * mv);
    y[7] = Wrap((s >> shift) - scale * mv);
    std::copy(y, y + 8, x);
}

// (x * 2K) >> 16 through the unsigned high product of x + 32768.
int32_t Mx(int32_t x, int32_t k) {
    // 2 * k can exceed a signed 16-bit value (2 * 23170 = 46340), so x is first moved into
    // 0..65535. That adds 32768 * 2k, which is exactly k after the shift and is taken off again.
    // For x = -1000, (31768 * 46340) >> 16 = 22462, and 22462 - 23170 = -708, equal to -46340000
    // >> 16. x must already be within 16 bits.
    const uint32_t biased = static_cast<uint16_t>(x + 32768);
    return Wrap(static_cast<int32_t>((biased * static_cast<uint32_t>(2 * k)) >> 16) - k);
}

// Both passes share one graph and part only at the end, where the column pass halves. Mx keeps a
// bit that the doubled H of Mmx loses: 1000 scaled by 23170 gives 707 here and 706 in the row pass
// of Mmx. Such differences are what separate the two 16-bit kernels.
void MmxExt(int32_t* x, bool rowPass) {
    int32_t a[4], d[4];
    for (int i = 0; i < 4; ++i) {
        a[i] = Sra(x[i] + x[7 - i], 1);
        d[i] = Sra(x[i] - x[7 - i], 1);
    }
    const int32_t b0 = Sra(a[0] + a[3], 1), b3 = Sra(a[0] - a[3], 1);
    const int32_t b1 = Sra(a[1] + a[2], 1), b2 = Sra(a[1] - a[2], 1);
    const int32_t p1 = Sra(d[0] - d[3], 1), q1 = Sra(d[1] - d[2], 1);
    const int32_t e1 = Sra(b3 - b2, 1), m2 = Mx(b2, 23170), m3 = Mx(d[3], 23170), md2 = Mx(d[2], 23170);
    const int32_t u = Sra(q1 - m3, 1), v = Sra(q1 + m3, 1), mu = Mx(u, 12540), mv = Mx(v, 30274);
    const int32_t r = Sra(Sra(p1 - md2, 1) - u, 1), s = Sra(Sra(p1 + md2, 1) - v, 1);
    const int32_t y[8] = {b0 + b1, s + mv, e1 + m2, r + mu, b0 - b1, r - mu, e1 - m2, s - mv};
    for (int i = 0; i < 8; ++i) {
        x[i] = rowPass ? Wrap(y[i]) : Sra(y[i], 1);
    }
}

// The coefficient from the halves of the 32-bit product, as the lanes compute it.
int32_t QuantiseHalves(int32_t t, uint32_t m, bool twelveBit) {
    // Rebuilds the rounded shift from two 16-bit halves. For t = 2560 and m = 64 the product
    // 163840 has high = 2 and low = 32768, so the 8-bit form gives 2 * 2 + ((2 + 1) >> 1) = 5, and
    // the 12-bit form gives 32 * 2 + ((32 + 1) >> 1) = 80.
    const int32_t product = t * static_cast<int32_t>(m);
    const int32_t high = product >> 16;
    const uint32_t low = static_cast<uint32_t>(product) & 0xFFFF;
    if (twelveBit) {
        // 32 * high can leave the 16-bit range when both t and m are large; Wrap then drops the
        // same bits a lane would drop.
        return Wrap(32 * high + (((low >> 10) + 1) >> 1));
    }
    return Wrap(2 * high + (((low >> 14) + 1) >> 1));
}

// Column pass first, then rows; returns the coefficients and leaves the
// transform values in `block`.
Block16 Sixteen(void (*pass)(int32_t*, bool), Block16& block, const uint32_t* q, bool twelveBit) {
    // The arithmetic runs in 32-bit slots, but both pass functions return values already reduced
    // to 16 bits, so the casts back into the block lose nothing. The flag must be false for
    // columns and true for rows, since it sets the scale of each pass.
    int32_t t[64];
    for (int n = 0; n < 64; ++n) t[n] = block[n];
    for (int u = 0; u < 8; ++u) {
        int32_t column[8];
        for (int v = 0; v < 8; ++v) column[v] = t[8 * v + u];
        pass(column, false);
        for (int v = 0; v < 8; ++v) t[8 * v + u] = column[v];
    }
    for (int v = 0; v < 8; ++v) {
        pass(t + 8 * v, true);
    }
    Block16 out{};
    for (int k = 0; k < 64; ++k) {
        const int n = kZigzagOrder[k];
        out[k] = static_cast<int16_t>(QuantiseHalves(t[n], Multiplier(n, q[k]), twelveBit));
    }
    for (int n = 0; n < 64; ++n) block[n] = static_cast<int16_t>(t[n]);
    return out;
}

}  // namespace reference

// A table built for one processor level and freed with the test.
class TableHolder {
public:
    // A constructor cannot use the fatal ASSERT macros, so a failed build is only reported and
    // get() may then return null.
    TableHolder(const uint32_t* zigzag, uint32_t level) {
        EXPECT_EQ(BuildForwardQuantTable(zigzag, level, &table_), kResultOk);
    }
    ~TableHolder() { FreeForwardQuantTable(&table_); }
    // A copy would hold the same pointer, and both destructors would free the one table.
    TableHolder(const TableHolder&) = delete;
    TableHolder& operator=(const TableHolder&) = delete;
    const ForwardQuantTable* get() const { return table_; }

private:
    ForwardQuantTable* table_ = nullptr;
};

std::array<uint32_t, 64> Uniform(uint32_t q) {
    std::array<uint32_t, 64> table{};
    table.fill(q);
    return table;
}

std::array<uint32_t, 64> RandomQuantisers(uint32_t seed, uint32_t largest) {
    std::mt19937 random(seed);
    std::array<uint32_t, 64> table{};
    for (uint32_t& q : table) {
        // Adding 1 keeps the values in 1..largest, as reference::Multiplier divides by them. The
        // generator is used directly, and its sequence is fixed by the C++ standard, so a seed
        // gives the same table on any platform.
        q = 1 + random() % largest;
    }
    return table;
}

Block16 RandomBlock16(std::mt19937& random, int32_t low, int32_t high) {
    std::uniform_int_distribution<int32_t> sample(low, high);
    Block16 block{};
    for (int16_t& s : block) s = static_cast<int16_t>(sample(random));
    return block;
}

// Lane values at the ends of the range and around the points where sums wrap.
Block16 ExtremeBlock(std::mt19937& random) {
    // -16384 + -16384 = -32768 just fits a lane, while -16385 + -16384 wraps to 32767; 16384 +
    // 16384 wraps the other way. 16256 is the largest value 8-bit data can take, 128 * 127.
    static const int16_t kEdges[] = {-32768, -32767, -16385, -16384, -1, 0, 1, 16255, 16256, 16384, 32766, 32767};
    Block16 block{};
    for (int16_t& s : block) s = kEdges[random() % std::size(kEdges)];
    return block;
}

// 8-bit data in the encoder scale.
Block32 EightBitSamples(const std::array<uint8_t, 64>& values) {
    Block32 samples{};
    // Maps 0, 128 and 255 to -16384, 0 and 16256, so the samples also fit a 16-bit slot without
    // loss.
    for (int n = 0; n < 64; ++n) samples[n] = 128 * (values[n] - 128);
    return samples;
}

class ForwardQuantTableTest : public test::KernelLeakCheck {};

TEST_F(ForwardQuantTableTest, DcQuantiserSixteenGivesMultiplier64) {
    const auto q = Uniform(16);
    for (uint32_t level : {0u, 1u, 2u}) {
        TableHolder table(q.data(), level);
        ASSERT_NE(table.get(), nullptr);
        // The upper half holds the multiplier 64 and the lower half 16384 / 64 = 256. That is the
        // smallest transform value that does not round to zero in the 8-bit form: 255 * 64 + 16384
        // = 32704 shifts to 0, while 256 * 64 + 16384 = 32768 shifts to 1.
        EXPECT_EQ(table.get()->entry[0], (64u << 16) | 256u);
        EXPECT_EQ(table.get()->zigzagMultiplier[0], 64);
    }
}

TEST_F(ForwardQuantTableTest, EntriesAreNaturalForPlainAndTransposedForSixteenBit) {
    const auto q = RandomQuantisers(5, 255);
    TableHolder natural(q.data(), kProcessorPlain);
    TableHolder transposed(q.data(), kProcessorMmx);
    for (uint32_t k = 0; k < 64; ++k) {
        const uint32_t n = kZigzagOrder[k];
        const uint32_t m = reference::Multiplier(n, q[k]);
        const uint32_t packed = m << 16 | (m != 0 ? 16384 / m : 0);
        SCOPED_TRACE(k);
        EXPECT_EQ(natural.get()->zigzagMultiplier[k], m);
        EXPECT_EQ(transposed.get()->zigzagMultiplier[k], m);
        EXPECT_EQ(natural.get()->entry[n], packed);
        // Row and column trade places: position 10 (row 1, column 2) is stored at 8 * 2 + 1 = 17.
        // Only entry is transposed; zigzagMultiplier has the same order for both levels.
        EXPECT_EQ(transposed.get()->entry[8 * (n % 8) + n / 8], packed);
    }
}

TEST_F(ForwardQuantTableTest, LargeQuantiserGivesZeroMultiplierAndThreshold) {
    // At position 0 the multiplier is (1024 + 32767) / 65535 = 0. The threshold 16384 / m then has
    // no value, so the whole entry must be zero.
    const auto q = Uniform(65535);
    TableHolder table(q.data(), kProcessorPlain);
    EXPECT_EQ(table.get()->entry[0], 0u);
    EXPECT_EQ(table.get()->zigzagMultiplier[0], 0);
}

TEST_F(ForwardQuantTableTest, ZeroQuantiserIsServedAsOne) {
    auto q = Uniform(1);
    TableHolder ones(q.data(), kProcessorPlain);
    // Index 7 counts in zigzag order, like the multiplier compared below.
    q[7] = 0;
    TableHolder withZero(q.data(), kProcessorPlain);
    EXPECT_EQ(withZero.get()->zigzagMultiplier[7], ones.get()->zigzagMultiplier[7]);
}

TEST_F(ForwardQuantTableTest, MultipliersAreAlignedForVectorLoads) {
    const auto q = Uniform(2);
    // All eight tables are held at once, so they have different addresses and alignment by chance
    // is less likely to pass.
    std::vector<ForwardQuantTable*> tables(8, nullptr);
    for (ForwardQuantTable*& table : tables) {
        ASSERT_EQ(BuildForwardQuantTable(q.data(), kProcessorMmxExt, &table), kResultOk);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(table->zigzagMultiplier) % 32, 0u);
    }
    for (ForwardQuantTable*& table : tables) {
        FreeForwardQuantTable(&table);
        EXPECT_EQ(table, nullptr);
    }
    // The pointer is already null here, so this checks that a repeated free is accepted.
    FreeForwardQuantTable(&tables[0]);
}

// The table pool releases every derived table alike.
TEST_F(ForwardQuantTableTest, IsReleasedByThePoolsRelease) {
    const auto q = Uniform(3);
    ForwardQuantTable* table = nullptr;
    ASSERT_EQ(BuildForwardQuantTable(q.data(), kProcessorMmx, &table), kResultOk);
    // The release takes the address of a void pointer, so the table goes through an untyped copy;
    // table itself still holds the old address afterwards and must not be used.
    void* derived = table;
    ReleaseQuantTable(&derived);
    EXPECT_EQ(derived, nullptr);
}

TEST_F(ForwardQuantTableTest, AllocationFailureReportsNoMemory) {
    const auto q = Uniform(2);
    // Starts with a non-null value, so finding null afterwards shows that the failing build wrote
    // to its output.
    ForwardQuantTable* table = reinterpret_cast<ForwardQuantTable*>(&table);
    KernelTestFailAllocation(1);
    // EXPECT rather than ASSERT, so that KernelTestReset is reached even when the check fails.
    EXPECT_EQ(BuildForwardQuantTable(q.data(), kProcessorPlain, &table), kResultNoMemory);
    EXPECT_EQ(table, nullptr);
    KernelTestReset();
}

// The three kernels behind one interface for the shared cases.
struct KernelCase {
    // Becomes part of the generated test name, so it must be unique in the suite and use only
    // letters, digits and underscores.
    std::string name;
    uint32_t level;
};

class EveryForwardDct : public ::testing::TestWithParam<KernelCase> {
protected:
    // Runs the level's selected kernel on 8-bit values and returns the
    // coefficients widened to 32 bits.
    Block32 Run(const std::array<uint8_t, 64>& values, const uint32_t* q, bool twelveBit = false) {
        const uint32_t level = GetParam().level;
        TableHolder table(q, level);
        const ForwardDctKernel kernel = SelectForwardDct(level);
        const Block32 wide = EightBitSamples(values);
        Block32 out{};
        // The same transform call accepts buffers of either width, so the compiler would not catch
        // a mismatch. slotBytes has to decide which buffers are passed.
        if (kernel.slotBytes == 4) {
            Block32 samples = wide;
            kernel.transform(samples.data(), out.data(), table.get(), twelveBit);
            return out;
        }
        EXPECT_EQ(kernel.slotBytes, 2u);
        Block16 samples{};
        Block16 coefficients{};
        std::transform(wide.begin(), wide.end(), samples.begin(), [](int32_t s) { return static_cast<int16_t>(s); });
        kernel.transform(samples.data(), coefficients.data(), table.get(), twelveBit);
        std::copy(coefficients.begin(), coefficients.end(), out.begin());
        return out;
    }
};

// Each sample is 128 * 10 = 1280 and the two passes turn the flat block into 2560 at position 0.
// With multiplier 64 that is 163840 / 32768 = 5, matching the exact transform: 8 * 10 / 16 = 5.
TEST_P(EveryForwardDct, FlatBlockOf138GivesDcFive) {
    std::array<uint8_t, 64> values{};
    values.fill(138);
    const auto q = Uniform(16);
    const Block32 out = Run(values, q.data());
    EXPECT_EQ(out[0], 5);
    for (int k = 1; k < 64; ++k) {
        EXPECT_EQ(out[k], 0) << k;
    }
}

TEST_P(EveryForwardDct, MidGreyGivesZeroCoefficients) {
    std::array<uint8_t, 64> values{};
    values.fill(128);
    // With q = 1 the DC multiplier is 1024, so a stray DC transform value of 16 or more would
    // already show as a non-zero coefficient.
    const auto q = Uniform(1);
    const Block32 out = Run(values, q.data());
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int32_t c) { return c == 0; }));
}

TEST_P(EveryForwardDct, HorizontalRampFillsFirstRowOnly) {
    // A ramp along x has energy in the frequencies u > 0 of row v = 0 only,
    // which the zigzag order stores at 1, 5, 6, 14, 15, 27, 28.
    std::array<uint8_t, 64> values{};
    // Columns run from 100 to 156, within 8 bits. As the values rise to the right, the first
    // horizontal coefficient is negative, about -146 in the exact transform, well below the bound
    // of -50.
    for (int n = 0; n < 64; ++n) values[n] = static_cast<uint8_t>(100 + 8 * (n % 8));
    const auto q = Uniform(1);
    const Block32 out = Run(values, q.data());
    EXPECT_LT(out[1], -50);
    for (int k = 0; k < 64; ++k) {
        const int n = kZigzagOrder[k];
        // Natural positions from 8 on belong to rows v > 0, where the exact value is zero; 1 is
        // allowed for rounding.
        if (n >= 8) {
            EXPECT_LE(std::abs(out[k]), 1) << k;
        }
    }
}

// Compares with round(DCT / q) in double precision: the fixed-point graphs
// round along the way, so a few coefficients in a hundred may be one off.
TEST_P(EveryForwardDct, AgreesWithTheExactTransformWithinOne) {
    std::mt19937 random(11);
    int differing = 0;
    int total = 0;
    for (int trial = 0; trial < 200; ++trial) {
        std::array<uint8_t, 64> values{};
        for (uint8_t& v : values) v = static_cast<uint8_t>(random());
        const Block32 out = Run(values, kLuminance);
        for (int k = 0; k < 64; ++k) {
            const int n = kZigzagOrder[k];
            const int u = n % 8;
            const int v = n / 8;
            double sum = 0;
            for (int y = 0; y < 8; ++y) {
                for (int x = 0; x < 8; ++x) {
                    sum += (values[8 * y + x] - 128) * std::cos((2 * x + 1) * u * std::numbers::pi / 16) *
                           std::cos((2 * y + 1) * v * std::numbers::pi / 16);
                }
            }
            const double cu = u == 0 ? std::sqrt(0.5) : 1.0;
            const double cv = v == 0 ? std::sqrt(0.5) : 1.0;
            // A flat block of 138 would give sum = 640 and 0.25 * 0.5 * 640 / 16 = 5, the value
            // the fixed-point kernels reach. lround takes halves away from zero, whereas the
            // kernels' shift takes them upwards.
            const long expected = std::lround(0.25 * cu * cv * sum / kLuminance[k]);
            ASSERT_LE(std::abs(out[k] - expected), 1) << "trial " << trial << " k " << k;
            differing += out[k] != expected ? 1 : 0;
            ++total;
        }
    }
    // With 200 blocks of 64 coefficients total is 12800, so at most 256 may differ for the plain
    // kernel and 640 for the 16-bit ones. Multiplying by 100 keeps the comparison in integers.
    EXPECT_LE(differing * 100, GetParam().level == kProcessorPlain ? 2 * total : 5 * total);
}

INSTANTIATE_TEST_SUITE_P(Levels, EveryForwardDct,
                         ::testing::Values(KernelCase{"Plain", kProcessorPlain}, KernelCase{"Mmx", kProcessorMmx},
                                           KernelCase{"MmxExt", kProcessorMmxExt}),
                         [](const auto& info) { return info.param.name; });

TEST(ForwardDctPlain, MatchesItsFormulasInBothPrecisions) {
    std::mt19937 random(3);
    for (int trial = 0; trial < 300; ++trial) {
        const bool twelveBit = trial % 2 == 1;
        // Every third trial draws quantisers from 1..4. Trials 0 and 3 differ in parity, so both
        // precisions meet these large multipliers.
        const auto q = RandomQuantisers(100 + trial, trial % 3 == 0 ? 4 : 255);
        TableHolder table(q.data(), kProcessorPlain);
        std::uniform_int_distribution<int32_t> value(0, twelveBit ? 4095 : 255);
        Block32 samples{};
        // Both scales fill nearly the same range, -16384..16256 for 8-bit and -16384..16376 for
        // 12-bit data.
        for (int32_t& s : samples) s = twelveBit ? 8 * (value(random) - 2048) : 128 * (value(random) - 128);
        Block32 out{};
        ForwardDctPlain(samples.data(), out.data(), table.get(), twelveBit);
        ASSERT_EQ(out, reference::Plain(samples, q.data(), twelveBit)) << "trial " << trial;
    }
}

using SixteenFn = void (*)(int16_t*, int16_t*, const ForwardQuantTable*, bool);
using SixteenPairFn = void (*)(int16_t* const*, int16_t* const*, const ForwardQuantTable* const*, bool);

// A 16-bit kernel, its vector twins (null where the build has none) and its
// reference evaluation.
struct SixteenCase {
    std::string name;
    uint32_t level;
    SixteenFn kernel;
    SixteenFn twin;
    // The matching pass of the reference, run by reference::Sixteen on columns and then on rows.
    // It must belong to the same graph as kernel.
    void (*pass)(int32_t*, bool);
    SixteenFn avx2Twin;
    SixteenPairFn avx2Pair;
};

class SixteenBitForwardDct : public ::testing::TestWithParam<SixteenCase> {
public:
    // The kernels overwrite their sample buffer, so leftBehind goes in as the input and comes out
    // as the transform values. Comparing it catches errors that quantisation would round away.
    struct Result {
        Block16 coefficients;
        Block16 leftBehind;
    };
    static Result Apply(void (*kernel)(int16_t*, int16_t*, const ForwardQuantTable*, bool), const Block16& input,
                        const ForwardQuantTable* table, bool twelveBit) {
        Result result{{}, input};
        kernel(result.leftBehind.data(), result.coefficients.data(), table, twelveBit);
        return result;
    }

    // Random blocks over the whole lane range (sums wrap), extreme blocks and
    // blocks of real 8- and 12-bit data.
    static std::vector<Block16> Inputs() {
        // The fixed seed makes each call return the same 450 blocks, in repeating order: full
        // range, edge values, data range.
        std::mt19937 random(21);
        std::vector<Block16> blocks;
        for (int i = 0; i < 150; ++i) {
            blocks.push_back(RandomBlock16(random, -32768, 32767));
            blocks.push_back(ExtremeBlock(random));
            blocks.push_back(RandomBlock16(random, -16384, 16256));
        }
        return blocks;
    }
};

TEST_P(SixteenBitForwardDct, MatchesItsFormulas) {
    const auto q = RandomQuantisers(9, 64);
    TableHolder table(q.data(), GetParam().level);
    for (const bool twelveBit : {false, true}) {
        for (const Block16& input : Inputs()) {
            // Sixteen overwrites the block it is given, so it works on a copy and the kernel still
            // receives the untouched input.
            Block16 expectedBlock = input;
            const Block16 expected = reference::Sixteen(GetParam().pass, expectedBlock, q.data(), twelveBit);
            const Result result = Apply(GetParam().kernel, input, table.get(), twelveBit);
            ASSERT_EQ(result.coefficients, expected);
            ASSERT_EQ(result.leftBehind, expectedBlock);
        }
    }
}

// Quantisers of every size: small ones (large multipliers), the whole range,
// and 1 everywhere (the largest multipliers there are).
std::vector<std::array<uint32_t, 64>> TwinQuantisers() {
    return {RandomQuantisers(1, 8), RandomQuantisers(2, 255), Uniform(1), Uniform(255)};
}

// Covers four tables, two precisions and 450 blocks, 3600 comparisons for one twin. A failing
// ASSERT leaves only this function, so a caller that adds steps after it would still run them.
void ExpectTwinMatches(SixteenFn portableKernel, SixteenFn twin, uint32_t level) {
    for (const auto& q : TwinQuantisers()) {
        TableHolder table(q.data(), level);
        for (const bool twelveBit : {false, true}) {
            for (const Block16& input : SixteenBitForwardDct::Inputs()) {
                const auto portable = SixteenBitForwardDct::Apply(portableKernel, input, table.get(), twelveBit);
                const auto result = SixteenBitForwardDct::Apply(twin, input, table.get(), twelveBit);
                ASSERT_EQ(result.coefficients, portable.coefficients);
                ASSERT_EQ(result.leftBehind, portable.leftBehind);
            }
        }
    }
}

TEST_P(SixteenBitForwardDct, VectorTwinMatchesBitForBit) {
    // The null test covers builds without the twin and the second test covers processors that
    // cannot execute it. Either case counts as skipped, not failed.
    if (GetParam().twin == nullptr || !ProcessorHasSse2()) {
        GTEST_SKIP() << "no vector twin on this processor";
    }
    ExpectTwinMatches(GetParam().kernel, GetParam().twin, GetParam().level);
}

TEST_P(SixteenBitForwardDct, Avx2TwinMatchesBitForBit) {
    if (GetParam().avx2Twin == nullptr || !ProcessorHasAvx2()) {
        GTEST_SKIP() << "no AVX2 twin on this processor";
    }
    ExpectTwinMatches(GetParam().kernel, GetParam().avx2Twin, GetParam().level);
}

// Two different blocks per call, with one table for both or one each (the
// 12-bit rounding with either), against two portable calls.
TEST_P(SixteenBitForwardDct, PairedAvx2TwinMatchesTwoSingleCalls) {
    if (GetParam().avx2Pair == nullptr || !ProcessorHasAvx2()) {
        GTEST_SKIP() << "no AVX2 twin on this processor";
    }
    const uint32_t level = GetParam().level;
    const auto qFirst = RandomQuantisers(4, 255);
    // Much smaller quantisers than the first table's, so mixing up the two tables would show in
    // the coefficients.
    const auto qSecond = RandomQuantisers(5, 6);
    TableHolder first(qFirst.data(), level);
    TableHolder second(qSecond.data(), level);
    const std::vector<Block16> inputs = Inputs();
    for (const bool shared : {true, false}) {
        const ForwardQuantTable* const tables[2] = {first.get(), shared ? first.get() : second.get()};
        for (const bool twelveBit : {false, true}) {
            // Consecutive blocks form the pairs. With three kinds of block in rotation, the pairs
            // join different kinds: full range with edges, data range with full range, edges with
            // data range.
            for (size_t i = 0; i + 1 < inputs.size(); i += 2) {
                Result results[2] = {{{}, inputs[i]}, {{}, inputs[i + 1]}};
                int16_t* const samples[2] = {results[0].leftBehind.data(), results[1].leftBehind.data()};
                int16_t* const coefficients[2] = {results[0].coefficients.data(), results[1].coefficients.data()};
                GetParam().avx2Pair(samples, coefficients, tables, twelveBit);
                for (int b = 0; b < 2; ++b) {
                    // Takes the input from inputs again, because the paired call has already
                    // overwritten the copy in results.
                    const Result portable = Apply(GetParam().kernel, inputs[i + b], tables[b], twelveBit);
                    ASSERT_EQ(results[b].coefficients, portable.coefficients) << "block " << b << " shared " << shared;
                    ASSERT_EQ(results[b].leftBehind, portable.leftBehind) << "block " << b << " shared " << shared;
                }
            }
        }
    }
}

#if VORN_FORWARD_DCT_SSE2
// The names exist only where the build has these kernels. The null constants in the other branch
// let the same test suite compile everywhere, and the tests skip on null.
constexpr SixteenFn kMmxTwin = ForwardDctMmxSse2;
constexpr SixteenFn kMmxExtTwin = ForwardDctMmxExtSse2;
#else
constexpr SixteenFn kMmxTwin = nullptr;
constexpr SixteenFn kMmxExtTwin = nullptr;
#endif

#if VORN_FORWARD_DCT_AVX2
constexpr SixteenFn kMmxAvx2 = ForwardDctMmxAvx2;
constexpr SixteenFn kMmxExtAvx2 = ForwardDctMmxExtAvx2;
// Kept apart from the single-block twins because the paired form has its own signature, with
// arrays of two pointers.
constexpr SixteenPairFn kMmxPairAvx2 = ForwardDctMmxPairAvx2;
constexpr SixteenPairFn kMmxExtPairAvx2 = ForwardDctMmxExtPairAvx2;
#else
constexpr SixteenFn kMmxAvx2 = nullptr;
constexpr SixteenFn kMmxExtAvx2 = nullptr;
constexpr SixteenPairFn kMmxPairAvx2 = nullptr;
constexpr SixteenPairFn kMmxExtPairAvx2 = nullptr;
#endif

INSTANTIATE_TEST_SUITE_P(Kernels, SixteenBitForwardDct,
                         ::testing::Values(SixteenCase{"Mmx", kProcessorMmx, ForwardDctMmx, kMmxTwin, reference::Mmx,
                                                       kMmxAvx2, kMmxPairAvx2},
                                           SixteenCase{"MmxExt", kProcessorMmxExt, ForwardDctMmxExt, kMmxExtTwin,
                                                       reference::MmxExt, kMmxExtAvx2, kMmxExtPairAvx2}),
                         [](const auto& info) { return info.param.name; });

TEST(SelectForwardDct, ChoosesTheSlotWidthOfTheLevel) {
    EXPECT_EQ(SelectForwardDct(kProcessorPlain).slotBytes, 4u);
    EXPECT_EQ(SelectForwardDct(kProcessorMmx).slotBytes, 2u);
    EXPECT_EQ(SelectForwardDct(kProcessorMmxExt).slotBytes, 2u);
}

class ForwardDctSelection : public ::testing::Test {
protected:
    // Runs even when an ASSERT ends a test early, so a forced choice cannot carry over into later
    // tests.
    void TearDown() override { internal::ClearProcessorOverride(); }

    // Whether the level's selected kernel gives the portable kernel's
    // coefficients on a block where the two graphs differ.
    static bool GivesThePortableResults(uint32_t level) {
        const auto q = Uniform(1);
        TableHolder table(q.data(), level);
        std::mt19937 random(30);
        const SixteenFn portable = level == kProcessorMmxExt ? ForwardDctMmxExt : ForwardDctMmx;
        for (int trial = 0; trial < 20; ++trial) {
            Block16 a = RandomBlock16(random, -16384, 16256);
            Block16 b = a;
            Block16 outA{};
            Block16 outB{};
            SelectForwardDct(level).transform(a.data(), outA.data(), table.get(), false);
            portable(b.data(), outB.data(), table.get(), false);
            if (outA != outB || a != b) {
                return false;
            }
        }
        return true;
    }
};

// The plain kernel and the portable 16-bit ones have no paired form; the
// AVX2 twins do, and only they.
TEST_F(ForwardDctSelection, OffersThePairedFormOnlyWithTheAvx2Twins) {
    EXPECT_EQ(SelectForwardDct(kProcessorPlain).transformPair, nullptr);
    internal::DisableAvx2Twins();
    EXPECT_EQ(SelectForwardDct(kProcessorMmx).transformPair, nullptr);
    EXPECT_EQ(SelectForwardDct(kProcessorMmxExt).transformPair, nullptr);
    // The override has to go before the next checks, which expect the choice made for the real
    // processor.
    internal::ClearProcessorOverride();
    for (const uint32_t level : {kProcessorMmx, kProcessorMmxExt}) {
        // The macro is used as a value here, so it must be defined in every build, as 0 where the
        // twins are absent.
        EXPECT_EQ(SelectForwardDct(level).transformPair != nullptr, VORN_FORWARD_DCT_AVX2 && ProcessorHasAvx2());
        EXPECT_TRUE(GivesThePortableResults(level)) << level;
    }
}

TEST_F(ForwardDctSelection, HeldBackTwinsLeaveTheSameResults) {
    for (const uint32_t level : {kProcessorMmx, kProcessorMmxExt}) {
        internal::DisableAvx2Twins();
        EXPECT_TRUE(GivesThePortableResults(level)) << level;
        // Replaces the earlier override without clearing it first. Under this setting too, no
        // paired form may be offered and the results must stay the same.
        internal::ForceProcessorLevel(level, false);
        EXPECT_EQ(SelectForwardDct(level).transformPair, nullptr);
        EXPECT_TRUE(GivesThePortableResults(level)) << level;
        internal::ClearProcessorOverride();
    }
}

#if VORN_FORWARD_DCT_AVX2
// The paired form behind the uniform signature runs both blocks.
TEST_F(ForwardDctSelection, PairedFormTransformsBothBlocks) {
    if (!ProcessorHasAvx2()) {
        GTEST_SKIP() << "no AVX2";
    }
    const auto q = RandomQuantisers(6, 40);
    TableHolder table(q.data(), kProcessorMmxExt);
    std::mt19937 random(31);
    Block16 blocks[2] = {RandomBlock16(random, -16384, 16256), RandomBlock16(random, -16384, 16256)};
    Block16 expected[2] = {};
    Block16 coefficients[2] = {};
    for (int b = 0; b < 2; ++b) {
        // The single-block kernel overwrites its samples, and the paired call below needs the
        // original blocks.
        Block16 copy = blocks[b];
        ForwardDctMmxExt(copy.data(), expected[b].data(), table.get(), false);
    }
    // The selected kernel takes untyped pointers so that one signature serves both slot widths;
    // these must point to 16-bit data.
    void* const samples[2] = {blocks[0].data(), blocks[1].data()};
    void* const outputs[2] = {coefficients[0].data(), coefficients[1].data()};
    const ForwardQuantTable* const tables[2] = {table.get(), table.get()};
    SelectForwardDct(kProcessorMmxExt).transformPair(samples, outputs, tables, false);
    EXPECT_EQ(coefficients[0], expected[0]);
    EXPECT_EQ(coefficients[1], expected[1]);
}
#endif

// The two 16-bit kernels round differently, so some block tells them apart:
// the selection must not hand out the same one for both levels.
TEST(SelectForwardDct, LevelsOneAndTwoRunDifferentGraphs) {
    const auto q = Uniform(1);
    // One table serves both kernels, so any difference comes from their rounding and not from the
    // multipliers.
    TableHolder table(q.data(), kProcessorMmx);
    std::mt19937 random(8);
    bool differ = false;
    for (int trial = 0; trial < 50 && !differ; ++trial) {
        Block16 a = RandomBlock16(random, -16384, 16256);
        Block16 b = a;
        Block16 outA{};
        Block16 outB{};
        SelectForwardDct(kProcessorMmx).transform(a.data(), outA.data(), table.get(), false);
        SelectForwardDct(kProcessorMmxExt).transform(b.data(), outB.data(), table.get(), false);
        // The first differing block ends the loop. Equal results on some blocks are no error; only
        // fifty equal blocks in a row fail the test.
        differ = outA != outB;
    }
    EXPECT_TRUE(differ);
}

}  // namespace
}  // namespace vorn
