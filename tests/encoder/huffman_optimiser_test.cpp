/*
 * Tests the Huffman optimiser in three steps: code lengths built from plain counts, symbols
 * counted from coefficient blocks, and the tables a whole scan installs. The first group goes
 * through the fixture's Build and checks each table for a valid prefix code, symbol order and
 * coverage, and its cost against the reference solutions. The scan tests follow the order the
 * encoder needs: StartStatistics allocates and clears the tables, counting fills them, and
 * OptimiseScanTables writes specifications into the context's areas and points the marker slots at
 * them. The remaining tests cover refused input, failed allocation and calls made out of order.
 */
#include "encoder/huffman_optimiser.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "decoder/entropy_fixture.h"
#include "decoder/table_pool.h"
#include "encoder/huffman_optimiser_fixture.h"

namespace vorn::test {
namespace {

// Every code of the table is distinct and fits its length, none is all
// 1-bits, and the held-back code keeps the code incomplete.
void ExpectValidPrefixCode(const TableSpec& spec) {
    // GenerateCodes fills this in the order the table lists its symbols, so the index is a list
    // position and not a symbol value. A failed assertion here leaves only this helper, and the
    // calling test goes on.
    HuffmanCode codes[256];
    ASSERT_EQ(GenerateCodes(spec.data(), codes), kResultOk);
    const uint32_t total = SymbolTotal(spec.data());
    if (total == 0) {
        return;
    }
    // A complete code would add up to 65536. Lengths 1, 2, 3 and 4 give 32768 + 16384 + 8192 +
    // 4096 = 61440, and the 4096 left over is exactly the one 4-bit code held back.
    EXPECT_LT(KraftUnits(spec.data()), 65536u);
    EXPECT_LE(LongestCode(spec.data()), 16u);
    for (uint32_t i = 0; i < total; ++i) {
        // Codes are right-aligned, so a 4-bit code must not be 15. JPEG reserves the all-ones
        // codes.
        EXPECT_NE(codes[i].code, (1u << codes[i].length) - 1) << "code " << i << " is all 1-bits";
    }
}

// Within one length the symbols are listed by value, and each symbol once.
void ExpectOrderedSymbols(const TableSpec& spec) {
    const uint8_t* symbol = spec.data() + 16;
    std::vector<bool> seen(256, false);
    for (int length = 0; length < 16; ++length) {
        for (int n = 0; n < spec[length]; ++n, ++symbol) {
            EXPECT_FALSE(seen[*symbol]);
            seen[*symbol] = true;
            // The order is checked within a length and starts afresh at the next one: symbols 7
            // and 3 with lengths 1 and 2 are listed as 7, 3 and are still correct.
            if (n > 0) {
                EXPECT_LT(symbol[-1], symbol[0]);
            }
        }
    }
}

void ExpectCodesEveryUsedSymbol(const Counts& counts, const TableSpec& spec) {
    const auto lengths = LengthsBySymbol(spec.data());
    for (uint32_t s = 0; s < 256; ++s) {
        // Compared in both directions: a used symbol without a code could not be written, and a
        // code for an unused symbol would waste code space.
        EXPECT_EQ(counts[s] != 0, lengths[s] != 0) << "symbol " << s;
    }
}

struct LengthCase {
    std::string name;
    std::vector<std::pair<uint8_t, uint32_t>> counts;
    // Expected code length of each counted symbol, in the same order.
    std::vector<uint32_t> lengths;
};

class OptimiserLengths : public OptimiserFixture, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(OptimiserLengths, GivesTheExpectedCodeLengths) {
    Counts counts{};
    for (const auto& [symbol, count] : GetParam().counts) {
        counts[symbol] = count;
    }
    TableSpec spec;
    ASSERT_EQ(Build(counts, &spec), kResultOk);
    ExpectValidPrefixCode(spec);
    ExpectOrderedSymbols(spec);
    ExpectCodesEveryUsedSymbol(counts, spec);
    const auto lengths = LengthsBySymbol(spec.data());
    for (size_t i = 0; i < GetParam().counts.size(); ++i) {
        EXPECT_EQ(lengths[GetParam().counts[i].first], GetParam().lengths[i]) << "symbol " << i;
    }
    // The trees here are shallow, so the length limit costs nothing. For counts 4, 2, 1 and 1 the
    // merges, with the zero leaf, give 1 + 2 + 4 + 8 = 15 bits, and the lengths give 4 * 1 + 2 * 2
    // + 1 * 3 + 1 * 4 = 15.
    EXPECT_EQ(CodedBits(counts, spec.data()), UnlimitedHuffman(counts).bits);
}

// The held-back code acts as one more leaf of weight zero. Seven equal counts therefore fill a
// tree of eight leaves with 3 bits each, while eight equal counts make nine leaves and push one
// symbol to 4 bits. A single symbol gets code 0 and leaves 1 unused.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptimiserLengths,
    ::testing::Values(LengthCase{"NothingCounted", {}, {}},
                      LengthCase{"OneSymbolTakesOneBit", {{0x35, 9}}, {1}},
                      LengthCase{"TwoSymbols", {{0x00, 5}, {0xF0, 5}}, {1, 2}},
                      // Of two equal counts the lower symbol gets the shorter code.
                      LengthCase{"SkewedFourSymbols", {{7, 4}, {3, 2}, {9, 1}, {200, 1}}, {1, 2, 3, 4}},
                      LengthCase{"EqualCountsOfEight",
                                 {{0, 3}, {1, 3}, {2, 3}, {3, 3}, {4, 3}, {5, 3}, {6, 3}, {7, 3}},
                                 {3, 3, 3, 3, 3, 3, 3, 4}},
                      LengthCase{"EqualCountsOfSeven",
                                 {{10, 1}, {11, 1}, {12, 1}, {13, 1}, {14, 1}, {15, 1}, {16, 1}},
                                 {3, 3, 3, 3, 3, 3, 3}}),
    [](const auto& info) { return info.param.name; });

TEST_F(OptimiserFixture, EmptyTableHasSixteenZeroCountsAndNoSymbols) {
    TableSpec spec;
    ASSERT_EQ(Build(Counts{}, &spec), kResultOk);
    EXPECT_EQ(spec, TableSpec(16, 0));
}

TEST_F(OptimiserFixture, FourTwoOneOneLeavesTheLastFourBitCodeUnassigned) {
    Counts counts{};
    counts[1] = 4;
    counts[2] = 2;
    counts[3] = 1;
    counts[4] = 1;
    TableSpec spec;
    ASSERT_EQ(Build(counts, &spec), kResultOk);
    // Sixteen counts by code length, then the symbols from the shortest code to the longest.
    const TableSpec expected = {1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
    EXPECT_EQ(spec, expected);
    HuffmanCode codes[4];
    ASSERT_EQ(GenerateCodes(spec.data(), codes), kResultOk);
    EXPECT_EQ(codes[3].length, 4u);
    // The codes run 0, 10, 110, 1110, so the fourth is 0xE and 1111 stays free.
    EXPECT_EQ(codes[3].code, 0xEu);
}

struct SkewCase {
    std::string name;
    uint32_t symbols;
    // Count of symbol i.
    uint32_t (*count)(uint32_t i);
};

// The shift is capped at 31 because shifting a 32-bit value further is undefined. With 254
// symbols, 223 of them have the count 2^31, so the total goes far past 32 bits. With 32 symbols a
// plain Huffman tree would be 32 levels deep.
uint32_t DoublingToTheTop(uint32_t i) { return 1u << std::min(i, 31u); }
uint32_t DoublingThenOnes(uint32_t i) { return i < 32 ? 1u << (31 - i) : 1; }
// Fibonacci weights give the deepest Huffman trees for their total. The cap of 45 steps keeps the
// arithmetic in range: there a is 1836311903 and b is 2971215073, and one more sum would pass 32
// bits.
uint32_t Fibonacci(uint32_t i) {
    uint32_t a = 1;
    uint32_t b = 1;
    for (uint32_t k = 0; k < std::min(i, 45u); ++k) {
        const uint32_t next = a + b;
        a = b;
        b = next;
    }
    return a;
}
// Runs downwards from Fibonacci(39) to 1 and then stays at 1, which joins a deep chain to a broad
// group of equally rare symbols.
uint32_t FibonacciThenOnes(uint32_t i) { return i < 40 ? Fibonacci(39 - i) : 1; }

class OptimiserSkew : public OptimiserFixture, public ::testing::WithParamInterface<SkewCase> {};

TEST_P(OptimiserSkew, KeepsEveryCodeWithinSixteenBits) {
    Counts counts{};
    for (uint32_t i = 0; i < GetParam().symbols; ++i) {
        // Since 97 is odd, the products modulo 256 are all different, so no symbol is set twice.
        // The first indices land on 13, 110, 207 and 48, which keeps the counts from following the
        // symbol order.
        counts[(i * 97 + 13) % 256] = GetParam().count(i);
    }
    TableSpec spec;
    ASSERT_EQ(Build(counts, &spec), kResultOk);
    ExpectValidPrefixCode(spec);
    ExpectOrderedSymbols(spec);
    ExpectCodesEveryUsedSymbol(counts, spec);
    const uint64_t optimal = OptimalLimitedBits(counts, 16);
    const uint64_t ours = CodedBits(counts, spec.data());
    // No code limited to 16 bits can beat this bound, so a lower cost would mean that a symbol
    // went uncoded or a length was wrong.
    EXPECT_GE(ours, optimal);
    // Rebalancing is not optimal, but stays close to the best 16-bit code.
    EXPECT_LE(static_cast<double>(ours), static_cast<double>(optimal) * 1.01) << ours << " vs " << optimal;
}

INSTANTIATE_TEST_SUITE_P(Cases, OptimiserSkew,
                         ::testing::Values(SkewCase{"Doubling32", 32, DoublingToTheTop},
                                           SkewCase{"Doubling254", 254, DoublingToTheTop},
                                           SkewCase{"DoublingThenOnes254", 254, DoublingThenOnes},
                                           SkewCase{"Fibonacci46", 46, Fibonacci},
                                           SkewCase{"FibonacciThenOnes254", 254, FibonacciThenOnes}),
                         [](const auto& info) { return info.param.name; });

TEST_F(OptimiserFixture, TooManySymbolsAreRefused) {
    for (const uint32_t used : {255u, 256u}) {
        Counts counts{};
        for (uint32_t s = 0; s < used; ++s) {
            // Starts at 1 because a count of zero means unused, and symbol 0 would then drop out
            // of the total being tested.
            counts[s] = s + 1;
        }
        TableSpec spec;
        EXPECT_EQ(Build(counts, &spec), kResultTooManySymbols) << used;
    }
    Counts counts{};
    for (uint32_t s = 0; s < 254; ++s) {
        // The largest number of symbols that is accepted: 254, which makes 255 leaves with the
        // held-back code.
        counts[s] = 1;
    }
    TableSpec spec;
    ASSERT_EQ(Build(counts, &spec), kResultOk);
    ExpectValidPrefixCode(spec);
}

// Random count sets whose best tree is well below 16 levels come out as
// cheap as plain Huffman merging.
TEST_F(OptimiserFixture, RandomCountsCostWhatPlainMergingCosts) {
    std::mt19937 random(20240611);
    for (int round = 0; round < 300; ++round) {
        Counts counts{};
        const uint32_t used = 1 + random() % 254;
        const uint32_t spread = 1 + random() % 5000;
        for (uint32_t i = 0; i < used; ++i) {
            // The same symbol may be drawn more than once and then keeps the last count, so `used`
            // is an upper bound. The number of distinct symbols stays within 1..254, which Build
            // accepts.
            counts[random() % 256] = 1 + random() % spread;
        }
        TableSpec spec;
        ASSERT_EQ(Build(counts, &spec), kResultOk);
        ExpectValidPrefixCode(spec);
        ExpectCodesEveryUsedSymbol(counts, spec);
        const HuffmanReference reference = UnlimitedHuffman(counts);
        // Deeper sets are still checked for validity and coverage above, but not for equal cost.
        if (reference.height <= 14) {
            EXPECT_EQ(CodedBits(counts, spec.data()), reference.bits) << "round " << round;
        }
    }
}

// Counts of blocks of the kind a photograph gives: small values, fewer at
// higher frequencies, with one image-wide DC drift.
std::vector<std::vector<int16_t>> PhotographLikeBlocks(uint32_t seed, uint32_t count) {
    std::mt19937 random(seed);
    std::vector<std::vector<int16_t>> blocks(count, std::vector<int16_t>(64, 0));
    int32_t dc = 0;
    for (auto& block : blocks) {
        dc += std::geometric_distribution<int32_t>(0.05)(random) * (random() % 2 == 0 ? 1 : -1);
        // With DC values within 1000 of zero, two neighbours differ by at most 2000. That is size
        // category 11, the last one the standard DC table has a code for.
        dc = std::clamp(dc, -1000, 1000);
        block[0] = static_cast<int16_t>(dc);
        for (int k = 1; k < 64; ++k) {
            // The chance of a nonzero coefficient falls from about 0.67 at index 1 to 0.04 at
            // index 63, and the typical magnitude shrinks along with it. That gives the long zero
            // runs and early block ends of real pictures.
            const double keep = 0.9 / (1 + k * 0.35);
            if (std::bernoulli_distribution(keep)(random)) {
                const int32_t magnitude = 1 + std::geometric_distribution<int32_t>(0.1 + k * 0.012)(random);
                // 1023 is the largest value of size category 10, the highest the standard AC
                // tables cover, so the comparison with them involves no symbol they lack.
                block[k] = static_cast<int16_t>(std::min(magnitude, 1023) * (random() % 2 == 0 ? 1 : -1));
            }
        }
    }
    return blocks;
}

// Value initialisation leaves the spectral start and the approximation fields at zero, which makes
// this a first pass over the whole block. EntryOf changes those fields for the other kinds of
// scan.
ScanScriptEntry FullSpectrumScan(std::vector<uint32_t> components) {
    ScanScriptEntry entry{};
    for (size_t i = 0; i < components.size(); ++i) {
        entry.components[i] = components[i];
    }
    entry.componentCount = static_cast<uint32_t>(components.size());
    entry.spectralEnd = 63;
    entry.optimise = 1;
    return entry;
}

// Needs statistics that exist: SymbolStatistics returns null before StartStatistics has succeeded,
// and the pointer is read here without a check.
Counts CountsOf(const HuffmanNode* table) {
    Counts counts{};
    for (uint32_t i = 0; i < 256; ++i) {
        counts[table[i].symbol] = table[i].count;
    }
    return counts;
}

TEST_F(OptimiserFixture, NeverCostsMoreThanTheBuiltInTables) {
    for (const uint32_t seed : {1u, 2u, 3u}) {
        // Starting again for each seed clears the counts of the one before, and the predictor
        // starts again at zero along with them.
        ASSERT_EQ(StartStatistics(context, FullSpectrumScan({0})), kResultOk);
        int32_t predictor = 0;
        for (const auto& block : PhotographLikeBlocks(seed, 400 * seed)) {
            CountBlockSymbols(context, block.data(), &predictor, 0);
        }
        const struct {
            uint32_t kind;
            int standard;
        } kinds[] = {{kTableDc, kStandardDcLuma}, {kTableAc, kStandardAcLuma}};
        for (const auto& [kind, standard] : kinds) {
            const Counts counts = CountsOf(SymbolStatistics(context, kind, 0));
            TableSpec spec;
            ASSERT_EQ(Build(counts, &spec), kResultOk);
            const HuffmanSpec builtIn = StandardTable(standard);
            ExpectCodesEveryUsedSymbol(counts, spec);
            // The comparison is strict: the built-in tables have codes for symbols these blocks do
            // not use, while ours spend nothing on those beyond the one held-back code.
            EXPECT_LT(CodedBits(counts, spec.data()), CodedBits(counts, builtIn.data())) << "kind " << kind;
        }
    }
}

TEST_F(OptimiserFixture, BlockSymbolsAreCountedAsSequentialCodingWritesThem) {
    ASSERT_EQ(StartStatistics(context, FullSpectrumScan({0, 1, 2})), kResultOk);
    std::vector<int16_t> block(64, 0);
    block[0] = 5;
    block[1] = 1;
    block[18] = -3;
    block[19] = 300;
    int32_t predictor = 0;
    // Counted for component 1 and read back below through component 2, which shows that the two
    // chrominance components share their statistics. The last check shows that luminance stays
    // empty.
    CountBlockSymbols(context, block.data(), &predictor, 1);
    EXPECT_EQ(predictor, 5);
    std::vector<int32_t> full(64, 0);
    full[0] = 5;
    full[63] = -40000;
    // The DC value is again 5 and the predictor was left at 5, so the difference is 0 and counts
    // as category 0. The first block's difference of 5 needs 3 bits and counts as category 3.
    CountBlockSymbols(context, full.data(), &predictor, 1);

    const Counts dc = CountsOf(SymbolStatistics(context, kTableDc, 2));
    const Counts ac = CountsOf(SymbolStatistics(context, kTableAc, 2));
    Counts expectedDc{};
    expectedDc[3] = 1;
    expectedDc[0] = 1;
    Counts expectedAc{};
    expectedAc[0x01] = 1;
    // 16 zeros, then -3; 300 follows at once; the rest of the block is zero.
    // The second block adds three more runs of 16 zeros.
    expectedAc[0xF0] = 4;
    expectedAc[0x02] = 1;
    // 300 lies in 256..511, so it takes 9 bits, and no zeros come before it.
    expectedAc[0x09] = 1;
    expectedAc[0x00] = 1;
    // 62 zeros before the last coefficient, whose magnitude is coded at the
    // largest size category; no end-of-block symbol after it.
    expectedAc[0xEF] = 1;
    EXPECT_EQ(dc, expectedDc);
    EXPECT_EQ(ac, expectedAc);
    EXPECT_EQ(CountsOf(SymbolStatistics(context, kTableAc, 0)), Counts{});
}

TEST_F(OptimiserFixture, CountingBeforeStatisticsExistIsIgnored) {
    std::vector<int16_t> block(64, 1);
    int32_t predictor = 0;
    // Neither call may touch the missing tables or allocate them, which the null result below
    // confirms.
    CountBlockSymbols(context, block.data(), &predictor, 0);
    CountSymbol(context, kTableAc, 1, 0x11);
    EXPECT_EQ(SymbolStatistics(context, kTableAc, 0), nullptr);
}

struct UseCase {
    std::string name;
    std::vector<uint32_t> components;
    uint32_t spectralStart;
    uint32_t spectralEnd;
    // DC luminance, DC chrominance, AC luminance, AC chrominance.
    std::array<uint32_t, 4> flags;
};

ScanScriptEntry EntryOf(const std::vector<uint32_t>& components, uint32_t ss, uint32_t se, uint32_t ah = 0) {
    ScanScriptEntry entry = FullSpectrumScan(components);
    entry.spectralStart = ss;
    entry.spectralEnd = se;
    entry.approxHigh = ah;
    return entry;
}

class StatisticsUse : public OptimiserFixture, public ::testing::WithParamInterface<UseCase> {};

TEST_P(StatisticsUse, ClearsAndFlagsTheTablesTheScanCountsInto) {
    const UseCase& use = GetParam();
    const ScanScriptEntry entry = EntryOf(use.components, use.spectralStart, use.spectralEnd);
    ASSERT_EQ(StartStatistics(context, entry), kResultOk);
    OptimiserState& state = Optimiser(context);
    // The first start allocates all four tables, whatever the scan uses, so each can be filled
    // with recognisable counts before the second start.
    for (HuffmanNode* table : state.statistics) {
        for (uint32_t i = 0; i < 256; ++i) {
            table[i].count = 1000 + i;
        }
    }
    ASSERT_EQ(StartStatistics(context, entry), kResultOk);
    for (uint32_t t = 0; t < kStatisticsTables; ++t) {
        EXPECT_EQ(state.useFlags[t], use.flags[t]) << "table " << t;
        if (use.flags[t] == 0) {
            // A table the scan does not count into keeps its old contents: entry 7 still holds
            // 1000 + 7.
            EXPECT_EQ(state.statistics[t][7].count, 1007u) << "table " << t;
            continue;
        }
        for (uint32_t i = 0; i < 256; ++i) {
            const HuffmanNode& node = state.statistics[t][i];
            EXPECT_EQ(node.count, 0u);
            EXPECT_EQ(node.symbol, i);
            EXPECT_EQ(node.parent, kNoNode);
            EXPECT_EQ(node.firstChild, kNoNode);
            EXPECT_EQ(node.secondChild, kNoNode);
        }
    }
}

// The DC flags follow from a spectral start of 0 and the AC flags from an end above 0. Component 0
// selects the luminance table, and component 1 or 2 the chrominance table.
INSTANTIATE_TEST_SUITE_P(Cases, StatisticsUse,
                         ::testing::Values(UseCase{"ColourFullSpectrum", {0, 1, 2}, 0, 63, {1, 1, 1, 1}},
                                           UseCase{"LuminanceFullSpectrum", {0}, 0, 63, {1, 0, 1, 0}},
                                           UseCase{"ColourDc", {0, 1, 2}, 0, 0, {1, 1, 0, 0}},
                                           UseCase{"LuminanceDc", {0}, 0, 0, {1, 0, 0, 0}},
                                           UseCase{"LuminanceAc", {0}, 1, 63, {0, 0, 1, 0}},
                                           UseCase{"ChrominanceAc", {2}, 1, 63, {0, 0, 0, 1}},
                                           UseCase{"ChrominancePairFullSpectrum", {1, 2}, 0, 63, {0, 1, 0, 1}},
                                           UseCase{"ChrominanceDc", {1}, 0, 0, {0, 1, 0, 0}}),
                         [](const auto& info) { return info.param.name; });

TEST_F(OptimiserFixture, StatisticsThatCannotBeAllocatedFailAndAreFreedLater) {
    for (uint32_t failing = 1; failing <= kStatisticsTables; ++failing) {
        // Makes a different allocation fail in each round, so the start breaks off with a varying
        // number of tables already held. Passing 0 afterwards turns the failure off again, and the
        // shutdown must then free and clear whatever was allocated.
        KernelTestFailAllocation(failing);
        EXPECT_EQ(StartStatistics(context, FullSpectrumScan({0, 1, 2})), kResultNoMemory) << failing;
        KernelTestFailAllocation(0);
        ShutdownCodec(context);
        for (HuffmanNode* table : Optimiser(context).statistics) {
            EXPECT_EQ(table, nullptr);
        }
    }
}

// Counts the symbols of one scan into each statistics table: symbol 3 for
// DC luminance, 1 and 2 for DC chrominance, 0x11 for AC luminance and 0x21,
// 0x22 and 0x23 for AC chrominance, so that every built table shows where
// its counts came from.
void CountDistinctSymbols(CodecContext* context) {
    OptimiserState& state = Optimiser(context);
    const std::vector<uint32_t> symbols[kStatisticsTables] = {{3}, {1, 2}, {0x11}, {0x21, 0x22, 0x23}};
    for (uint32_t t = 0; t < kStatisticsTables; ++t) {
        if (state.useFlags[t] == 0) {
            continue;
        }
        // The tables are ordered DC luminance, DC chrominance, AC luminance, AC chrominance. Index
        // 3 therefore becomes kind AC with component 1, since 3 % 2 is 1.
        const uint32_t kind = t < kStatisticsAcLuminance ? kTableDc : kTableAc;
        const uint32_t component = t % 2;
        for (const uint32_t symbol : symbols[t]) {
            CountSymbol(context, kind, component, symbol);
        }
    }
}

const TableSpec kOneSymbol3 = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3};
const TableSpec kSymbols1And2 = {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2};
const TableSpec kOneSymbol11 = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x11};
// Three equal counts and the held-back code make four leaves of 2 bits each, of which three carry
// symbols.
const TableSpec kSymbols21To23 = {0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x21, 0x22, 0x23};
// The first byte of an area that no table was written into.
const TableSpec kUntouched = {0xEE};

struct InstallCase {
    std::string name;
    std::vector<uint32_t> components;
    uint32_t spectralStart;
    uint32_t spectralEnd;
    // Table area number of each component slot, and the tables written into areas 0 and 1.
    std::array<uint32_t, 3> dcSlots;
    TableSpec dc0;
    TableSpec dc1;
    std::array<uint32_t, 3> acSlots;
    TableSpec ac0;
    TableSpec ac1;
};

class TableInstallation : public OptimiserFixture, public ::testing::WithParamInterface<InstallCase> {};

// The areas are marked beforehand so that a table left alone shows.
TEST_P(TableInstallation, BuildsTheScanTablesAndPointsTheSlotsAtThem) {
    const InstallCase& install = GetParam();
    for (int t = 0; t < 2; ++t) {
        context->dcSpecArea[t][0] = 0xEE;
        context->acSpecArea[t][0] = 0xEE;
    }
    const ScanScriptEntry entry = EntryOf(install.components, install.spectralStart, install.spectralEnd);
    ASSERT_EQ(StartStatistics(context, entry), kResultOk);
    CountDistinctSymbols(context);
    ASSERT_EQ(OptimiseScanTables(context, entry), kResultOk);

    const MarkerState& marker = Markers(context);
    for (uint32_t c = 0; c < 3; ++c) {
        // Compares addresses, not contents: a slot has to point into the context's own area, so
        // that a table written there takes effect.
        EXPECT_EQ(marker.dcTable[c], context->dcSpecArea[install.dcSlots[c]]) << "DC slot " << c;
        EXPECT_EQ(marker.acTable[c], context->acSpecArea[install.acSlots[c]]) << "AC slot " << c;
    }
    auto area = [&](const uint8_t* bytes, const TableSpec& expected) {
        // A marked area is compared by its first byte alone, because SpecOf would take the mark
        // 0xEE for a count of 238 symbols.
        return expected == kUntouched ? TableSpec{bytes[0]} : SpecOf(bytes);
    };
    EXPECT_EQ(area(context->dcSpecArea[0], install.dc0), install.dc0);
    EXPECT_EQ(area(context->dcSpecArea[1], install.dc1), install.dc1);
    EXPECT_EQ(area(context->acSpecArea[0], install.ac0), install.ac0);
    EXPECT_EQ(area(context->acSpecArea[1], install.ac1), install.ac1);
}

// Area 1 is used only when luminance and chrominance are in the same scan. A scan with chrominance
// alone builds its table from the chrominance counts but writes it into area 0, and all three
// slots then point there.
INSTANTIATE_TEST_SUITE_P(
    Cases, TableInstallation,
    ::testing::Values(
        InstallCase{"ColourFullSpectrum", {0, 1, 2}, 0, 63, {0, 1, 1}, kOneSymbol3, kSymbols1And2, {0, 1, 1},
                    kOneSymbol11, kSymbols21To23},
        InstallCase{"LuminanceFullSpectrum", {0}, 0, 63, {0, 0, 0}, kOneSymbol3, kUntouched, {0, 0, 0}, kOneSymbol11,
                    kUntouched},
        InstallCase{"ColourDc", {0, 1, 2}, 0, 0, {0, 1, 1}, kOneSymbol3, kSymbols1And2, {0, 0, 0}, kUntouched,
                    kUntouched},
        InstallCase{"LuminanceAc", {0}, 1, 63, {0, 0, 0}, kUntouched, kUntouched, {0, 0, 0}, kOneSymbol11, kUntouched},
        InstallCase{"ChrominanceAloneUsesTableZero", {1}, 1, 63, {0, 0, 0}, kUntouched, kUntouched, {0, 0, 0},
                    kSymbols21To23, kUntouched},
        InstallCase{"ChrominanceDcAlone", {2}, 0, 0, {0, 0, 0}, kSymbols1And2, kUntouched, {0, 0, 0}, kUntouched,
                    kUntouched},
        InstallCase{"ChrominancePair", {1, 2}, 0, 63, {0, 0, 0}, kSymbols1And2, kUntouched, {0, 0, 0},
                    kSymbols21To23, kUntouched}),
    [](const auto& info) { return info.param.name; });

TEST_F(OptimiserFixture, InstalledTablesGetTheirEncodingForms) {
    const ScanScriptEntry entry = FullSpectrumScan({0, 1, 2});
    ASSERT_EQ(StartStatistics(context, entry), kResultOk);
    CountDistinctSymbols(context);
    ASSERT_EQ(OptimiseScanTables(context, entry), kResultOk);
    for (const uint32_t kind : {kTableDc, kTableAc}) {
        const TablePool& pool = Pool(context, kind);
        ASSERT_EQ(pool.tableCount, 2u);
        for (uint32_t c = 0; c < 3; ++c) {
            const uint8_t* spec = kind == kTableDc ? Markers(context).dcTable[c] : Markers(context).acTable[c];
            // This encoding form is indexed by symbol value, unlike the list GenerateCodes fills,
            // so it can be compared directly with LengthsBySymbol. The slot map leads from the
            // component slot to the shared table, and two tables serve the three slots.
            const auto* codes = static_cast<const HuffmanCode*>(pool.derived[pool.slotMap[c]][0]);
            ASSERT_NE(codes, nullptr);
            const auto lengths = LengthsBySymbol(spec);
            for (uint32_t s = 0; s < (kind == kTableDc ? kDcSymbolValues : kAcSymbolValues); ++s) {
                if (lengths[s] != 0) {
                    EXPECT_EQ(codes[s].length, lengths[s]) << "kind " << kind << " slot " << c;
                }
            }
        }
    }
}

TEST_F(OptimiserFixture, DcRefinementScanBuildsNothing) {
    const ScanScriptEntry first = EntryOf({0, 1, 2}, 0, 0);
    ASSERT_EQ(StartStatistics(context, first), kResultOk);
    // A nonzero approxHigh marks a refinement pass. JPEG sends DC refinement as plain bits without
    // Huffman codes, so no table is built although statistics exist.
    const ScanScriptEntry refine = EntryOf({0, 1, 2}, 0, 0, 1);
    context->dcSpecArea[0][0] = 0xEE;
    ASSERT_EQ(OptimiseScanTables(context, refine), kResultOk);
    EXPECT_EQ(context->dcSpecArea[0][0], 0xEE);
    EXPECT_EQ(Markers(context).dcTable[1], context->dcSpecArea[1]);
    EXPECT_EQ(Pool(context, kTableDc).tableCount, 0u);
}

TEST_F(OptimiserFixture, ScanWithTooManySymbolsFails) {
    const ScanScriptEntry entry = EntryOf({0}, 1, 63);
    ASSERT_EQ(StartStatistics(context, entry), kResultOk);
    for (uint32_t s = 0; s < 255; ++s) {
        CountSymbol(context, kTableAc, 0, s);
    }
    // The limit of the tree builder has to come back through OptimiseScanTables unchanged, and 255
    // symbols are one too many.
    EXPECT_EQ(OptimiseScanTables(context, entry), kResultTooManySymbols);
}

// A DC table area holds 17 symbols; counts beyond the size categories would
// overrun it, so they are refused before anything is written.
TEST_F(OptimiserFixture, DcSymbolsBeyondTheSizeCategoriesAreRefused) {
    const ScanScriptEntry entry = EntryOf({0}, 0, 0);
    ASSERT_EQ(StartStatistics(context, entry), kResultOk);
    // 40 symbols are well within what the tree builder takes, so the refusal comes from the
    // separate DC check, as its own result code shows.
    for (uint32_t s = 0; s < 40; ++s) {
        CountSymbol(context, kTableDc, 0, s);
    }
    context->dcSpecArea[0][0] = 0xEE;
    EXPECT_EQ(OptimiseScanTables(context, entry), kResultNoDcTable);
    EXPECT_EQ(context->dcSpecArea[0][0], 0xEE);
}

TEST_F(OptimiserFixture, OptimisingWithoutStatisticsFails) {
    // Gives the same result as a failed allocation, since in both cases there are no statistics
    // tables to work from.
    EXPECT_EQ(OptimiseScanTables(context, FullSpectrumScan({0})), kResultNoMemory);
}

}  // namespace
}  // namespace vorn::test
