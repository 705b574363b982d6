/*
 * Checks how equal entropy and quantisation tables are merged into one held copy, how the forms
 * derived from them are kept, and when they are freed. A test writes raw tables into the context's
 * per-slot areas, calls PrepareTables for one direction and one kind, then reads the pool: its
 * table count, the map from slot to held table, and the derived forms. Other tests call the
 * builders directly and free the result themselves, or walk a two-level lookup table over the
 * whole 16-bit range. The areas must be filled before PrepareTables runs, and a test that changes
 * one has to call it again.
 */
#include "decoder/table_pool.h"

#include <cstring>
#include <vector>

#include "decoder/entropy_fixture.h"
#include "kernels/quant_tables.h"

namespace vorn {
namespace {

using test::CodesBySymbol;
using test::HuffmanSpec;
using test::SpecFromLengths;
using test::StandardTable;

class TablePoolTest : public test::EntropyFixture {
protected:
    void SetUp() override {
        EntropyFixture::SetUp();
        PointTablesAtAreas(context_);
        // Three components go with the three slots that most tests fill and that SlotMap reads
        // back.
        Frame(context_).componentCount = 3;
    }

    void SetAcArea(int slot, const HuffmanSpec& spec) {
        // The whole area is cleared first, so a shorter table leaves no symbols of a longer one
        // behind it. The spec must fit the area, as the copy below takes its full size.
        std::memset(context_->acSpecArea[slot], 0, sizeof context_->acSpecArea[slot]);
        std::memcpy(context_->acSpecArea[slot], spec.data(), spec.size());
    }

    // Writes 64 consecutive values: first = 1 gives 1 to 64, so position 10 holds 11 and there is
    // no zero until a test puts one in.
    void SetQuantArea(int slot, uint32_t first) {
        for (int k = 0; k < 64; ++k) {
            context_->quantArea[slot][k] = static_cast<int32_t>(first + k);
        }
    }

    std::vector<uint32_t> SlotMap(uint32_t kind) {
        const TablePool& pool = Pool(context_, kind);
        return std::vector<uint32_t>(pool.slotMap, pool.slotMap + 3);
    }

    // Goes from slot to held table through slotMap, then to that table's form. Two slots that
    // share a copy therefore return the same pointer, which is what the sharing tests compare.
    // Direction constants count from 1, hence the minus 1.
    const void* DecodingForm(uint32_t kind, uint32_t slot) {
        const TablePool& pool = Pool(context_, kind);
        return pool.derived[pool.slotMap[slot]][kDirectionDecode - 1];
    }
};

const HuffmanSpec kLuma = StandardTable(test::kStandardAcLuma);
const HuffmanSpec kChroma = StandardTable(test::kStandardAcChroma);

TEST_F(TablePoolTest, EqualChromaTablesShareOneHeldCopy) {
    SetAcArea(0, kLuma);
    SetAcArea(1, kChroma);
    SetAcArea(2, kChroma);
    ASSERT_EQ(PrepareTables(context_, kDirectionDecode, kTableAc), kResultOk);
    EXPECT_EQ(Pool(context_, kTableAc).tableCount, 2u);
    EXPECT_EQ(SlotMap(kTableAc), (std::vector<uint32_t>{0, 1, 1}));
    EXPECT_NE(DecodingForm(kTableAc, 0), nullptr);
    EXPECT_EQ(DecodingForm(kTableAc, 1), DecodingForm(kTableAc, 2));
    // Only decoding was prepared, so the encoding form must not have been built.
    EXPECT_EQ(Pool(context_, kTableAc).derived[0][kDirectionEncode - 1], nullptr);
}

TEST_F(TablePoolTest, SlotsNamingOneAreaShareOneHeldCopy) {
    SetAcArea(0, kChroma);
    SetAcArea(1, kLuma);
    // Slot 2 now points at slot 0's area and its own area stays unused. The expected map 0, 1, 0
    // also shows that a match is found with a slot that is not the direct neighbour.
    Markers(context_).acTable[2] = context_->acSpecArea[0];
    ASSERT_EQ(PrepareTables(context_, kDirectionDecode, kTableAc), kResultOk);
    EXPECT_EQ(Pool(context_, kTableAc).tableCount, 2u);
    EXPECT_EQ(SlotMap(kTableAc), (std::vector<uint32_t>{0, 1, 0}));
}

TEST_F(TablePoolTest, RepeatedPreparationKeepsTheFormsItBuilt) {
    SetAcArea(0, kLuma);
    SetAcArea(1, kChroma);
    SetAcArea(2, kChroma);
    ASSERT_EQ(PrepareTables(context_, kDirectionDecode, kTableAc), kResultOk);
    const void* lumaForm = DecodingForm(kTableAc, 0);
    // Read between the two calls: the second one must add nothing to this count, and the pointer
    // check then shows that the old form was not replaced.
    const uint32_t allocations = KernelTestAllocationCount();
    ASSERT_EQ(PrepareTables(context_, kDirectionDecode, kTableAc), kResultOk);
    EXPECT_EQ(KernelTestAllocationCount(), allocations);
    EXPECT_EQ(DecodingForm(kTableAc, 0), lumaForm);
}

TEST_F(TablePoolTest, DecodingThenEncodingKeepsBothForms) {
    SetAcArea(0, kLuma);
    SetAcArea(1, kChroma);
    SetAcArea(2, kChroma);
    ASSERT_EQ(PrepareTables(context_, kDirectionDecode, kTableAc), kResultOk);
    // The pointers are taken before the encoding pass, so a decoding form that was freed and built
    // again would show up as a changed address.
    const void* decoding[2] = {DecodingForm(kTableAc, 0), DecodingForm(kTableAc, 1)};
    ASSERT_EQ(PrepareTables(context_, kDirectionEncode, kTableAc), kResultOk);
    const TablePool& pool = Pool(context_, kTableAc);
    ASSERT_EQ(pool.tableCount, 2u);
    for (uint32_t t = 0; t < 2; ++t) {
        EXPECT_EQ(pool.derived[t][kDirectionDecode - 1], decoding[t]);
        EXPECT_NE(pool.derived[t][kDirectionEncode - 1], nullptr);
    }
    // The encoding form holds each symbol's canonical code.
    const auto* codes = static_cast<const HuffmanCode*>(pool.derived[0][kDirectionEncode - 1]);
    const std::vector<test::Code> expected = CodesBySymbol(kLuma);
    // The first 16 bytes of a spec are the counts per code length; the symbols start at index 16.
    // Both code arrays are indexed by symbol, not by position in the spec.
    for (size_t i = 16; i < kLuma.size(); ++i) {
        const uint8_t symbol = kLuma[i];
        EXPECT_EQ(codes[symbol].length, expected[symbol].length) << int(symbol);
        EXPECT_EQ(codes[symbol].code, expected[symbol].code) << int(symbol);
    }
}

// Canonical codes follow from one another: add 1, then shift left by the growth in length. From 00
// (2 bits) comes (0 + 1) << 1 = 010, and from 110 (3 bits) comes (6 + 1) << 1 = 1110.
TEST_F(TablePoolTest, StandardLuminanceDcCodesAreTheCanonicalOnes) {
    void* form = nullptr;
    const HuffmanSpec dc = StandardTable(test::kStandardDcLuma);
    ASSERT_EQ(BuildDcCoder(context_, kDirectionEncode, dc.data(), &form), kResultOk);
    const auto* codes = static_cast<const HuffmanCode*>(form);
    // Size category: code length and code as the standard tables list them.
    const HuffmanCode expected[12] = {{2, 0b00},     {3, 0b010},     {3, 0b011},      {3, 0b100},
                                      {3, 0b101},    {3, 0b110},     {4, 0b1110},     {5, 0b11110},
                                      {6, 0b111110}, {7, 0b1111110}, {8, 0b11111110}, {9, 0b111111110}};
    for (int s = 0; s < 12; ++s) {
        EXPECT_EQ(codes[s].length, expected[s].length) << s;
        EXPECT_EQ(codes[s].code, expected[s].code) << s;
    }
    // The form was built outside the pool, so no shutdown knows of it and the test has to free it.
    FreeBlock(form);
}

TEST_F(TablePoolTest, RedefinedTableFreesTheCopyNoSlotUses) {
    SetAcArea(0, kLuma);
    SetAcArea(1, kChroma);
    SetAcArea(2, kChroma);
    ASSERT_EQ(PrepareTables(context_, kDirectionDecode, kTableAc), kResultOk);
    // Counted after the first preparation, while the luminance and chrominance tables are both
    // held with a decoding form each.
    const uint32_t liveBefore = KernelTestLiveBlocks(kKernelPoolFirst);
    // A later DHT redefines both chrominance areas as the luminance table.
    SetAcArea(1, kLuma);
    SetAcArea(2, kLuma);
    ASSERT_EQ(PrepareTables(context_, kDirectionDecode, kTableAc), kResultOk);
    EXPECT_EQ(Pool(context_, kTableAc).tableCount, 1u);
    EXPECT_EQ(SlotMap(kTableAc), (std::vector<uint32_t>{0, 0, 0}));
    // The chrominance table goes with its one decoding form, hence two blocks fewer. Had an
    // encoding form been prepared too, the difference would be larger.
    EXPECT_EQ(KernelTestLiveBlocks(kKernelPoolFirst), liveBefore - 2);
}

// Before the change, index 0 holds luminance and index 1 chrominance. Afterwards all three slots
// want chrominance, so the luminance copy is dropped and the kept one moves from index 1 to 0. Its
// form must keep its address, and the index it left must be null.
TEST_F(TablePoolTest, RedefinitionOfTheFirstSlotMovesTheKeptCopy) {
    SetAcArea(0, kLuma);
    SetAcArea(1, kChroma);
    SetAcArea(2, kChroma);
    ASSERT_EQ(PrepareTables(context_, kDirectionDecode, kTableAc), kResultOk);
    const void* chromaForm = DecodingForm(kTableAc, 1);
    SetAcArea(0, kChroma);
    ASSERT_EQ(PrepareTables(context_, kDirectionDecode, kTableAc), kResultOk);
    EXPECT_EQ(Pool(context_, kTableAc).tableCount, 1u);
    EXPECT_EQ(DecodingForm(kTableAc, 0), chromaForm);
    EXPECT_EQ(Pool(context_, kTableAc).tables[1], nullptr);
}

TEST_F(TablePoolTest, QuantisationTablesAreComparedUpToTheirFirstZero) {
    SetQuantArea(0, 1);
    SetQuantArea(1, 1);
    SetQuantArea(2, 1);
    // Slots 0 and 1 agree up to their zeros at position 10 and differ after it.
    context_->quantArea[0][10] = 0;
    context_->quantArea[1][10] = 0;
    // Slot 0 has 21 at this position, so the two tables would count as different if the comparison
    // went past the zero at position 10.
    context_->quantArea[1][20] = 99;
    // Slot 2 has its first zero later.
    context_->quantArea[2][11] = 0;
    ASSERT_EQ(PrepareTables(context_, kDirectionDecode, kTableQuant), kResultOk);
    EXPECT_EQ(Pool(context_, kTableQuant).tableCount, 2u);
    // At position 10 slot 2 still holds 11 where the others hold 0, so it needs a copy of its own.
    EXPECT_EQ(SlotMap(kTableQuant), (std::vector<uint32_t>{0, 0, 1}));
    EXPECT_NE(DecodingForm(kTableQuant, 2), nullptr);
}

TEST_F(TablePoolTest, QuantisationFormIsTheKernelsDequantisationTable) {
    SetQuantArea(0, 3);
    // With one component only slot 0 has to hold a table, and the other two areas can stay
    // unfilled.
    Frame(context_).componentCount = 1;
    ASSERT_EQ(PrepareTables(context_, kDirectionDecode, kTableQuant), kResultOk);
    void* direct = nullptr;
    ASSERT_EQ(PrepareQuantTable(context_, kQuantModeDecoder, context_->quantArea[0], &direct), kResultOk);
    EXPECT_EQ(std::memcmp(DecodingForm(kTableQuant, 0), direct, sizeof(DequantTable)), 0);
    FreeBlock(direct);
}

// One row of the size test. The size field matters only in rows that expect kResultOk.
struct SizeCase {
    const char* name;
    uint32_t kind;
    HuffmanSpec spec;
    int32_t result;
    uint32_t size;
};

HuffmanSpec CountsOf(uint32_t symbols, uint8_t symbol) {
    HuffmanSpec spec(16, 0);
    // Spread over the longest lengths so that only the count matters.
    uint32_t left = symbols;
    // Starts at index 15, the 16-bit codes, and moves down because one count byte holds at most
    // 255. For 257 symbols, index 15 gets 255 and index 14 gets 2.
    for (int length = 15; length >= 0 && left > 0; --length) {
        const uint32_t here = std::min<uint32_t>(left, 255);
        spec[length] = static_cast<uint8_t>(here);
        left -= here;
    }
    // Every appended symbol has the same value, so a row can break the symbol limit without
    // breaking the count limit, as DcSymbolAboveSixteen does with two symbols of 17.
    spec.resize(16 + symbols, symbol);
    return spec;
}

// An accepted size is the 16 count bytes plus one byte per symbol: 16 + 17 = 33 and 16 + 256 =
// 272. The neighbouring rows go one symbol over each limit.
const SizeCase kSizeCases[] = {
    {"DcSeventeenSymbols", kTableDc, CountsOf(17, 3), kResultOk, 33},
    {"DcEighteenSymbols", kTableDc, CountsOf(18, 3), kResultNoDcTable, 0},
    {"DcSymbolAboveSixteen", kTableDc, CountsOf(2, 17), kResultNoDcTable, 0},
    {"AcAllSymbols", kTableAc, CountsOf(256, 1), kResultOk, 272},
    {"AcTooManySymbols", kTableAc, CountsOf(257, 1), kResultNoAcTable, 0},
    {"UnknownKind", 3, CountsOf(2, 1), kResultBadTableKind, 0},
};

class SizeOfTable : public TablePoolTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SizeOfTable, FollowsTheKindsLimits) {
    const SizeCase& c = GetParam();
    HuffmanSpec padded = c.spec;
    // TableSize gets a pointer without a length, so the buffer is made longer than the largest
    // spec here, which has 16 + 257 = 273 bytes.
    padded.resize(std::max<size_t>(padded.size(), 300), 0);
    uint32_t size = 0;
    EXPECT_EQ(TableSize(c.kind, padded.data(), &size), c.result);
    if (c.result == kResultOk) {
        EXPECT_EQ(size, c.size);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SizeOfTable, ::testing::ValuesIn(kSizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TablePoolTest, DcTableWithEighteenSymbolsIsRejectedBeforeAnythingIsHeld) {
    const HuffmanSpec bad = CountsOf(18, 1);
    std::memcpy(context_->dcSpecArea[1], bad.data(), sizeof context_->dcSpecArea[1]);
    EXPECT_EQ(PrepareTables(context_, kDirectionDecode, kTableDc), kResultNoDcTable);
    EXPECT_EQ(Pool(context_, kTableDc).tableCount, 0u);
}

// One bit gives only the codes 0 and 1, so a third one-bit symbol has no code left. Slots 0 and 1
// hold equal tables and make up the single held copy that the count below expects.
TEST_F(TablePoolTest, ThreeOneBitCodesOverflowTheCodeSpace) {
    SetAcArea(0, kLuma);
    SetAcArea(1, kLuma);
    SetAcArea(2, SpecFromLengths({{0x00, 1}, {0x01, 1}, {0x02, 1}}));
    EXPECT_EQ(PrepareTables(context_, kDirectionDecode, kTableAc), kResultNoAcTable);
    // The table prepared before the failing one stays held, for the shutdown to free.
    EXPECT_EQ(Pool(context_, kTableAc).tableCount, 1u);
    uint32_t* table = nullptr;
    EXPECT_EQ(BuildLookupTable(context_->acSpecArea[2], kAcLookupBits, &table), kResultNoAcTable);
    // A failed direct build must leave the output null, so that the caller has nothing to free.
    EXPECT_EQ(table, nullptr);
}

TEST_F(TablePoolTest, FailedAllocationsLeaveAPoolTheShutdownCanFree) {
    SetAcArea(0, kLuma);
    SetAcArea(1, kChroma);
    SetAcArea(2, kChroma);
    int32_t result = kResultNoMemory;
    // Fails a later allocation in each round until preparation gets through without meeting the
    // failure. A result other than kResultNoMemory ends the loop too, and the check after it then
    // accepts only kResultOk.
    for (uint32_t n = 1; result == kResultNoMemory; ++n) {
        ASSERT_LT(n, 10u);
        KernelTestFailAllocation(n);
        result = PrepareTables(context_, kDirectionDecode, kTableAc);
        // The failure is switched off before the shutdown, so it can only hit PrepareTables. The
        // next round prepares the same context again after that shutdown.
        KernelTestFailAllocation(0);
        ShutdownCodec(context_);
        EXPECT_EQ(Pool(context_, kTableAc).tableCount, 0u);
    }
    EXPECT_EQ(result, kResultOk);
}

TEST_F(TablePoolTest, ShutdownFreesSharedCopiesOnceAndEmptiesThePools) {
    SetAcArea(0, kLuma);
    SetAcArea(1, kChroma);
    SetAcArea(2, kChroma);
    SetQuantArea(0, 2);
    // All three quantisation slots name one area, and AC slots 1 and 2 hold equal tables, so the
    // shutdown meets shared copies in both pools.
    Markers(context_).quantTable[1] = context_->quantArea[0];
    Markers(context_).quantTable[2] = context_->quantArea[0];
    ASSERT_EQ(PrepareTables(context_, kDirectionDecode, kTableAc), kResultOk);
    ASSERT_EQ(PrepareTables(context_, kDirectionEncode, kTableAc), kResultOk);
    ASSERT_EQ(PrepareTables(context_, kDirectionDecode, kTableQuant), kResultOk);
    ShutdownCodec(context_);
    for (uint32_t kind = 0; kind < 3; ++kind) {
        EXPECT_EQ(Pool(context_, kind).tableCount, 0u);
    }
}

TEST_F(TablePoolTest, UnknownKindIsRefused) {
    EXPECT_EQ(PrepareTables(context_, kDirectionDecode, 3), kResultBadTableKind);
}

// Resolves a 16-bit stream position through both levels as the decoder does.
uint32_t Resolve(const uint32_t* table, uint32_t bits, uint32_t firstLevel) {
    // The first level has 1 << firstLevel entries, and the sub-tables follow it with 1 << (16 -
    // firstLevel) entries each. With 11 first-level bits, the top 11 bits pick the entry and the
    // low 5 index a sub-table; sub-table 1 starts at 2048 + 32 = 2080.
    const uint32_t entry = table[bits >> (16 - firstLevel)];
    if ((entry & kLookupSubTable) == 0) {
        return entry;
    }
    // Taking the flag off leaves the number of the sub-table, not an offset into the table.
    const uint32_t sub = entry - kLookupSubTable;
    return table[(1u << firstLevel) + (sub << (16 - firstLevel)) + (bits & ((1u << (16 - firstLevel)) - 1))];
}

struct LookupCase {
    const char* name;
    HuffmanSpec spec;
    uint32_t firstLevel;
};

// EveryLengthOnce gives the codes 0, 10, 110 and so on up to 0xFFFE, which leaves 0xFFFF as the
// only position without a code. ShortCodesOnly leaves everything from 0xE000 up without one.
const LookupCase kLookupCases[] = {
    {"StandardAcLuma", StandardTable(test::kStandardAcLuma), kAcLookupBits},
    {"StandardAcChroma", StandardTable(test::kStandardAcChroma), kAcLookupBits},
    {"StandardDcChroma", StandardTable(test::kStandardDcChroma), kDcLookupBits},
    {"ShortCodesOnly", SpecFromLengths({{5, 1}, {6, 2}, {7, 3}}), kAcLookupBits},
    {"LongCodesShorterThanSixteen", SpecFromLengths({{1, 1}, {2, 2}, {3, 12}, {4, 13}, {9, 13}}), kDcLookupBits},
    {"EveryLengthOnce", SpecFromLengths({{1, 1},  {2, 2},  {3, 3},  {4, 4},  {5, 5},   {6, 6},
                                         {7, 7},  {8, 8},  {9, 9},  {10, 10}, {11, 11}, {12, 12},
                                         {13, 13}, {14, 14}, {15, 15}, {16, 16}}),
     kAcLookupBits},
};

class LookupTable : public TablePoolTest, public ::testing::WithParamInterface<LookupCase> {};

// Every 16-bit stream position resolves to the code that begins it, or to
// no code at all beyond the last one.
TEST_P(LookupTable, ResolvesEveryStreamPositionToItsCode) {
    const LookupCase& c = GetParam();
    const uint32_t* table = Lookup(c.spec, c.firstLevel);
    ASSERT_NE(table, nullptr);
    const std::vector<test::Code> codes = CodesBySymbol(c.spec);
    for (uint32_t bits = 0; bits < 0x10000; ++bits) {
        uint32_t expected = kLookupNoCode;
        for (uint32_t symbol = 0; symbol < 256; ++symbol) {
            const test::Code& code = codes[symbol];
            // A length of 0 marks a symbol without a code. It has to be left out, since shifting
            // by 16 gives 0 and would match a code field of 0 at every position. No code is a
            // prefix of another, so at most one symbol matches.
            if (code.length != 0 && bits >> (16 - code.length) == code.code) {
                expected = symbol | code.length << 8;
            }
        }
        ASSERT_EQ(Resolve(table, bits, c.firstLevel), expected) << c.name << " bits " << bits;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LookupTable, ::testing::ValuesIn(kLookupCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TablePoolTest, LookupTableHoldsOneSubTablePerLongPrefix) {
    // Codes 0 and 10, then 110000000000, 1100000000010 and 1100000000011,
    // which share their first 11 bits.
    const HuffmanSpec spec = SpecFromLengths({{1, 1}, {2, 2}, {3, 12}, {4, 13}, {9, 13}});
    uint32_t* table = nullptr;
    ASSERT_EQ(BuildLookupTable(spec.data(), kDcLookupBits, &table), kResultOk);
    EXPECT_EQ(table[0b11000000000], kLookupSubTable + 0);
    EXPECT_EQ(table[0b11000000001], kLookupNoCode);
    // The 12-bit code leaves 4 of the 5 sub-table bits free and so fills entries 0 to 15. The
    // 13-bit codes leave 3 free and fill 16 to 23 and 24 to 31. An entry is the symbol plus the
    // length shifted by 8, here 3 + 3072 = 3075.
    EXPECT_EQ(table[(1u << 11) + 0b00000], 3u | 12u << 8);
    EXPECT_EQ(table[(1u << 11) + 0b01111], 3u | 12u << 8);
    EXPECT_EQ(table[(1u << 11) + 0b10000], 4u | 13u << 8);
    EXPECT_EQ(table[(1u << 11) + 0b11000], 9u | 13u << 8);
    EXPECT_EQ(table[0b11111111111], kLookupNoCode);
    FreeBlock(table);
}

}  // namespace
}  // namespace vorn
