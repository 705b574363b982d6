/*
 * Checks how 64 zigzag quantisers become the tables used for dequantisation and forward
 * quantisation. For decoding, each quantiser becomes a multiplier and a shift, which combine into
 * scaledMultiplier; from that follow a split into two 16-bit parts and a limit on coefficient
 * size. PrepareQuantTable chooses by mode between the decoder table, the encoder table and doing
 * nothing. A table it returns is given back through ReleaseQuantTable.
 */
#include "kernels/quant_tables.h"

#include <cmath>
#include <cstring>
#include <type_traits>

#include "frame/context.h"
#include "kernels/forward_dct.h"

#include "dequant_fixture.h"

namespace vorn {
namespace {

using test::UniformQuantisers;
using test::ZigzagQuantisers;

class QuantTableTest : public test::DequantTest {};

// The table pool calls the derivation through its builder type.
static_assert(std::is_same_v<decltype(&PrepareQuantTable), int32_t (*)(CodecContext*, int32_t, const void*, void**)>);

// The AAN scale factor a(k): 1 for k = 0, sqrt(2) cos(k pi / 16) otherwise.
double ScaleFactor(int k) {
    const double pi = 3.14159265358979323846;
    // For k from 0 to 7 the factor is largest at a(1), about 1.387, and smallest at a(7), about
    // 0.276. a(4) is 1, since cos(pi / 4) cancels the sqrt(2).
    return k == 0 ? 1.0 : std::sqrt(2.0) * std::cos(k * pi / 16.0);
}

// Gives 0 for both 0 and 1. For 50 the loop passes through 25, 12, 6, 3 and 1, which makes 5.
int FloorLog2(uint32_t q) {
    int log = 0;
    while (q > 1) {
        q >>= 1;
        ++log;
    }
    return log;
}

TEST_F(QuantTableTest, QuantiserSixteenAtDcGivesTheDocumentedEntry) {
    const DequantTable* table = Prepare(UniformQuantisers(16));
    ASSERT_NE(table, nullptr);
    // Both scale factors are 1 at DC, so the entry stands for 2^17 * 16 = 2097152. The shift is 4
    // + log2(16) = 8, and 8192 << 8 gives that value back.
    EXPECT_EQ(table->multiplier[0], 8192u);
    EXPECT_EQ(table->shift[0], 8u);
    EXPECT_EQ(table->scaledMultiplier[0], 2097152u);
}

TEST_F(QuantTableTest, QuantiserZeroGivesZeroMultiplierAndShiftFour) {
    const DequantTable* table = Prepare(UniformQuantisers(0));
    ASSERT_NE(table, nullptr);
    for (int n = 0; n < 64; ++n) {
        EXPECT_EQ(table->multiplier[n], 0u) << n;
        // A quantiser of 0 has no logarithm, so its shift is that of quantiser 1.
        EXPECT_EQ(table->shift[n], 4u) << n;
        EXPECT_EQ(table->scaledMultiplier[n], 0u) << n;
    }
}

TEST_F(QuantTableTest, EntriesLandInNaturalOrder) {
    // Zigzag index 2 is the first coefficient of the second row.
    ZigzagQuantisers quantisers = UniformQuantisers(1);
    quantisers[2] = 50;
    const DequantTable* table = Prepare(quantisers);
    ASSERT_NE(table, nullptr);
    for (int n = 0; n < 64; ++n) {
        // The shift depends on the quantiser and not on the position's scale factors, so it shows
        // where the 50 went: 4 + 5 = 9 at row 1, column 0, and 4 elsewhere.
        EXPECT_EQ(table->shift[n], n == 8 ? 9u : 4u) << n;
    }
}

// Every quantiser that cannot wrap approximates 2^17 q a(v) a(u) to the
// precision of the rounded scale factors,
// with a 15-bit multiplier and shift 4 + floor(log2 q).
TEST_F(QuantTableTest, ScaledMultiplierApproximatesTheScaledQuantiser) {
    std::vector<uint32_t> quantisers;
    for (uint32_t q = 1; q <= 300; ++q) {
        quantisers.push_back(q);
    }
    // 16383 still fits in 32 bits at the largest scale: 2^17 * 16383 * 1.924 is about 4.131e9,
    // below 2^32 at about 4.295e9.
    for (uint32_t q : {511u, 1000u, 4095u, 9999u, 16383u}) {
        quantisers.push_back(q);
    }
    for (uint32_t q : quantisers) {
        const DequantTable* table = Prepare(UniformQuantisers(q));
        ASSERT_NE(table, nullptr);
        for (int n = 0; n < 64; ++n) {
            // n / 8 is the row v and n % 8 the column u of the natural order.
            const double exact = 131072.0 * q * ScaleFactor(n / 8) * ScaleFactor(n % 8);
            EXPECT_NEAR(table->scaledMultiplier[n], exact, exact * 1e-3 + 1) << "q " << q << " n " << n;
            EXPECT_LE(table->multiplier[n], 32767u);
            EXPECT_EQ(table->shift[n], 4u + FloorLog2(q)) << "q " << q;
            EXPECT_EQ(table->scaledMultiplier[n], table->multiplier[n] << table->shift[n]);
            // The split parts give back every bit that a wrapping 16-bit
            // dequantisation can see (bit 31 never reaches bits 15 to 30).
            const uint32_t joined = static_cast<uint32_t>(static_cast<uint16_t>(table->wrapHigh[n])) << 15 |
                                    static_cast<uint32_t>(table->wrapLow[n]);
            // wrapLow carries the low 15 bits and must not be negative, or widening it would
            // spread sign bits over the high part. For 2097152 the parts are 64 and 0.
            EXPECT_GE(table->wrapLow[n], 0);
            EXPECT_EQ(joined, table->scaledMultiplier[n] & 0x7FFFFFFFu) << "q " << q << " n " << n;
        }
    }
}

struct LimitCase {
    uint32_t scaledMultiplier;
    // Unsigned, because the cap of 32768 does not fit a signed 16-bit value.
    uint16_t limit;
};

// The largest magnitude whose product with the multiplier, plus the
// rounding bias, stays below 2^30; at most 32768.
const LimitCase kLimitCases[] = {
    {0, 32768},          {1, 32768},          {32767, 32768},  {32768, 32767},
    {65536, 16383},      {2097152, 511},      {(1u << 30) - 16385, 1},
    {(1u << 30) - 16384, 0}, {0x80000000u, 0}, {0xFFFFFFFFu, 0},
};

class UnsaturatedLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(UnsaturatedLimits, AreTheLargestMagnitudesWhoseProductsStayBelowTwoToThirty) {
    // Zeroed, so every other position has multiplier 0 and must get the cap of 32768, as the check
    // of index 0 confirms.
    DequantTable table{};
    // Natural position 8 is zigzag index 2.
    table.scaledMultiplier[8] = GetParam().scaledMultiplier;
    SplitScaledMultipliers(&table);
    // The limits are kept in zigzag order while the multipliers are in natural order, so the same
    // coefficient has index 2 here and 8 above.
    EXPECT_EQ(table.unsaturatedLimit[2], GetParam().limit);
    EXPECT_EQ(table.unsaturatedLimit[0], 32768);
    // The products need 64 bits; a multiplier of 0xFFFFFFFF plus the bias would already wrap in
    // 32.
    const uint64_t limit = GetParam().limit;
    const uint64_t m = GetParam().scaledMultiplier;
    // The bound is strict. A multiplier of 2^30 - 16385 plus 16384 ends one below 2^30 and allows
    // 1; a multiplier one larger reaches 2^30 and allows only 0.
    EXPECT_LT(limit * m + 16384, uint64_t{1} << 30);
    // At the cap it is the 16-bit range that sets the limit, so the next magnitude need not
    // overflow. Below it, it must: for 2097152 the limit is 511, and 512 * 2097152 is already
    // 2^30.
    if (limit < 32768) {
        EXPECT_GE((limit + 1) * m + 16384, uint64_t{1} << 30);
    }
}

INSTANTIATE_TEST_SUITE_P(Multipliers, UnsaturatedLimits, ::testing::ValuesIn(kLimitCases));

TEST_F(QuantTableTest, QuantisersBeyondTheRangeActAsTheLargest) {
    // This table must stay valid while later Prepare calls build others, since the loop compares
    // against it.
    const DequantTable* largest = Prepare(UniformQuantisers(kLargestQuantiser));
    ASSERT_NE(largest, nullptr);
    for (uint32_t q : {32768u, 40000u, 65535u, 0xFFFFFFFFu}) {
        const DequantTable* table = Prepare(UniformQuantisers(q));
        ASSERT_NE(table, nullptr);
        for (int n = 0; n < 64; ++n) {
            EXPECT_EQ(table->multiplier[n], largest->multiplier[n]) << q;
            EXPECT_EQ(table->shift[n], largest->shift[n]) << q;
            EXPECT_EQ(table->scaledMultiplier[n], largest->scaledMultiplier[n]) << q;
        }
    }
}

TEST_F(QuantTableTest, FailedAllocationReportsNoMemoryAndLeavesNoTable) {
    const ZigzagQuantisers quantisers = UniformQuantisers(16);
    // Starts as a non-null pointer, so finding null afterwards proves that the failing call wrote
    // it.
    void* table = &table;
    KernelTestFailAllocation(1);
    // Decoder mode works without a context; encoder mode takes the level from it.
    EXPECT_EQ(PrepareQuantTable(nullptr, kQuantModeDecoder, quantisers.data(), &table), kResultNoMemory);
    EXPECT_EQ(table, nullptr);
}

TEST_F(QuantTableTest, EncoderModeBuildsTheForwardTableForTheContextsLevel) {
    const ZigzagQuantisers quantisers = UniformQuantisers(16);
    CodecContext* context = CreateCodecContext();
    ASSERT_NE(context, nullptr);
    for (uint32_t level : {0u, 1u, 2u}) {
        Frame(context).processorLevel = level;
        void* table = nullptr;
        ForwardQuantTable* expected = nullptr;
        ASSERT_EQ(PrepareQuantTable(context, kQuantModeEncoder, quantisers.data(), &table), kResultOk);
        // Built directly with the same quantisers and level, as the reference for what
        // PrepareQuantTable must produce.
        ASSERT_EQ(BuildForwardQuantTable(quantisers.data(), level, &expected), kResultOk);
        const auto* built = static_cast<const ForwardQuantTable*>(table);
        EXPECT_EQ(0, std::memcmp(built->entry, expected->entry, sizeof expected->entry)) << level;
        // Each round makes two tables, so both are freed before the next one.
        ReleaseQuantTable(&table);
        FreeForwardQuantTable(&expected);
    }
    DestroyCodecContext(context);
}

TEST_F(QuantTableTest, OtherModesDoNothing) {
    const ZigzagQuantisers quantisers = UniformQuantisers(16);
    for (int32_t mode : {0, 3, -1}) {
        // Pointing the variable at itself gives a value that no allocation could return, so any
        // write to it would show.
        void* table = &table;
        const uint32_t allocations = KernelTestAllocationCount();
        EXPECT_EQ(PrepareQuantTable(nullptr, mode, quantisers.data(), &table), kResultOk) << mode;
        EXPECT_EQ(table, &table) << mode;
        EXPECT_EQ(KernelTestAllocationCount(), allocations) << mode;
    }
}

TEST_F(QuantTableTest, ReleaseClearsThePointerAndToleratesNone) {
    const ZigzagQuantisers quantisers = UniformQuantisers(16);
    void* table = nullptr;
    ASSERT_EQ(PrepareQuantTable(nullptr, kQuantModeDecoder, quantisers.data(), &table), kResultOk);
    ReleaseQuantTable(&table);
    EXPECT_EQ(table, nullptr);
    // The pointer is already null from the first release, and a second release must leave it so.
    ReleaseQuantTable(&table);
    EXPECT_EQ(table, nullptr);
}

}  // namespace
}  // namespace vorn
