// The progressive block decoders on hand-coded bits (first scans, end-of-band
// runs, refinement), and the coefficient record that decides after which
// scans rows are shown.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "decoder/progressive_decoder.h"
#include "decoder/scan_progress.h"
#include "entropy_fixture.h"

namespace vorn::test {
namespace {

using Block = std::array<int16_t, 64>;

// An AC table with the end-of-band run symbols that progressive scans use
// and the standard tables lack.
HuffmanSpec ProgressiveAcTable() {
    return SpecFromLengths({{0x00, 2},
                            {0x01, 3},
                            {0x02, 3},
                            {0x10, 4},
                            {0x11, 4},
                            {0x13, 4},
                            {0x21, 5},
                            {0x30, 5},
                            {0xF0, 5},
                            {0xF1, 5}});
}

class ProgressiveBlockTest : public EntropyFixture {
protected:
    // A scan header's spectral band and approximation bits, and the masks the
    // pipeline sets at the scan's start.
    void Scan(uint32_t ss, uint32_t se, uint32_t ah, uint32_t al) {
        MarkerState& marker = Markers(context_);
        marker.spectralStart = ss;
        marker.spectralEnd = se;
        marker.approxHigh = ah;
        marker.approxLow = al;
        BeginScanPass(context_);
    }

    void Start(BitWriter& writer) {
        writer.Flush();
        // Enough data after the block that no test meets the end of the data.
        writer.bytes.insert(writer.bytes.end(), 8, 0x00);
        bytes_ = writer.bytes;
        Feed(bytes_);
        ASSERT_EQ(StartEntropySegment(context_), kResultOk);
    }

    int32_t First(Block& block) {
        return DecodeFirstBlock(context_, block.data(), &Bits(context_).dcPredictors[0], dcLookup_, acLookup_);
    }
    int32_t Refine(Block& block) {
        return RefineBlock(context_, block.data(), &Bits(context_).dcPredictors[0], dcLookup_, acLookup_);
    }

    std::vector<uint8_t> bytes_;
};

TEST_F(ProgressiveBlockTest, DcFirstScanStoresTheShiftedPredictionAndRefinementAddsItsBit) {
    UseTables(StandardTable(kStandardDcLuma), ProgressiveAcTable());
    BitWriter writer;
    // Differences 5 and -3 in the first scan (Al 1), then refinement bits 1 and 0.
    writer.PutCode(dcCodes_, 3);
    writer.PutValue(5, 3);
    writer.PutCode(dcCodes_, 2);
    writer.PutValue(-3, 2);
    writer.Put(1, 1);
    writer.Put(0, 1);
    Start(writer);
    Scan(0, 0, 0, 1);
    Block a{};
    Block b{};
    ASSERT_EQ(First(a), kResultOk);
    ASSERT_EQ(First(b), kResultOk);
    EXPECT_EQ(a[0], 10);
    EXPECT_EQ(b[0], 4);
    Scan(0, 0, 1, 0);
    ASSERT_EQ(Refine(a), kResultOk);
    ASSERT_EQ(Refine(b), kResultOk);
    EXPECT_EQ(a[0], 11);
    EXPECT_EQ(b[0], 4);
}

TEST_F(ProgressiveBlockTest, EndOfBandRunOfThirteenCoversTwelveMoreBlocks) {
    UseTables(StandardTable(kStandardDcLuma), ProgressiveAcTable());
    BitWriter writer;
    // Block 0: coefficient 1 = -2 (Al 0), then R = 3, S = 0 with bits 101.
    writer.PutCode(acCodes_, 0x02);
    writer.PutValue(-2, 2);
    writer.PutCode(acCodes_, 0x30);
    writer.Put(0b101, 3);
    // The block after the run: coefficient 3 = 1.
    writer.PutCode(acCodes_, 0x21);
    writer.PutValue(1, 1);
    writer.PutCode(acCodes_, 0x00);
    Start(writer);
    Scan(1, 63, 0, 0);
    std::vector<Block> blocks(14);
    for (Block& block : blocks) {
        block.fill(0);
        block[5] = 7;  // coefficients from an earlier scan stay
        ASSERT_EQ(First(block), kResultOk);
    }
    EXPECT_EQ(blocks[0][1], -2);
    for (size_t i = 1; i < 13; ++i) {
        EXPECT_EQ(blocks[i][3], 0) << i;
        EXPECT_EQ(blocks[i][5], 7) << i;
    }
    EXPECT_EQ(blocks[13][3], 1);
    EXPECT_EQ(Pipeline(context_).eobRun, 0);
}

TEST_F(ProgressiveBlockTest, AcFirstScanShiftsByAlAndSkipsSixteenZeros) {
    UseTables(StandardTable(kStandardDcLuma), ProgressiveAcTable());
    BitWriter writer;
    writer.PutCode(acCodes_, 0xF0);
    writer.PutCode(acCodes_, 0x13);
    writer.PutValue(-5, 3);
    writer.PutCode(acCodes_, 0x00);
    Start(writer);
    Scan(6, 63, 0, 2);
    Block block{};
    ASSERT_EQ(First(block), kResultOk);
    // 16 zeros from 6, one more zero, then -5 << 2 at position 23.
    EXPECT_EQ(block[23], -20);
    EXPECT_EQ(std::count(block.begin(), block.end(), 0), 63);
}

TEST_F(ProgressiveBlockTest, RefinementCorrectsExistingCoefficientsOnTheirOwnSide) {
    UseTables(StandardTable(kStandardDcLuma), ProgressiveAcTable());
    BitWriter writer;
    // Band 1 to 4 of a block holding -4, 6, 0, -4 (Al 1). One code R = 0,
    // S = 1 with bit 1: correction bits for -4 (1) and 6 (1), then the new
    // coefficient +2 lands on the first zero (position 3); then an
    // end-of-band with the correction bit 0 for position 4's -4.
    writer.PutCode(acCodes_, 0x01);
    writer.Put(1, 1);
    writer.Put(1, 1);
    writer.Put(1, 1);
    writer.PutCode(acCodes_, 0x00);
    writer.Put(0, 1);
    Start(writer);
    Scan(1, 4, 2, 1);
    Block block{};
    block[1] = -4;
    block[2] = 6;
    block[4] = -4;
    ASSERT_EQ(Refine(block), kResultOk);
    EXPECT_EQ(block[1], -6);
    EXPECT_EQ(block[2], 6);
    EXPECT_EQ(block[3], 2);
    EXPECT_EQ(block[4], -4);
}

TEST_F(ProgressiveBlockTest, RefinementRunSkipsNonZeroCoefficientsAndEndOfBandRunCorrectsLaterBlocks) {
    UseTables(StandardTable(kStandardDcLuma), ProgressiveAcTable());
    BitWriter writer;
    // Block 0: R = 1, S = 1, bit 0 (value -1): position 1 is zero (run 1 -> 0),
    // position 2 is non-zero (correction bit 0), position 3 receives -1. Then
    // an end-of-band run of 2 (R = 1, bit 0): the rest of block 0 and all of
    // block 1 take correction bits only, 1 for each.
    writer.PutCode(acCodes_, 0x11);
    writer.Put(0, 1);
    writer.Put(0, 1);
    writer.PutCode(acCodes_, 0x10);
    writer.Put(0, 1);
    writer.Put(1, 1);  // block 0 position 5
    writer.Put(1, 1);  // block 1 position 2
    Start(writer);
    Scan(1, 63, 1, 0);
    Block first{};
    first[2] = 3;
    first[5] = -2;
    Block second{};
    second[2] = 2;
    ASSERT_EQ(Refine(first), kResultOk);
    EXPECT_EQ(first[1], 0);
    EXPECT_EQ(first[2], 3);
    EXPECT_EQ(first[3], -1);
    EXPECT_EQ(first[5], -3);
    EXPECT_EQ(Pipeline(context_).eobRun, 1);
    ASSERT_EQ(Refine(second), kResultOk);
    EXPECT_EQ(second[2], 3);
    EXPECT_EQ(Pipeline(context_).eobRun, 0);
}

TEST_F(ProgressiveBlockTest, RefinementCodeOfSizeTwoIsRefused) {
    UseTables(StandardTable(kStandardDcLuma), ProgressiveAcTable());
    BitWriter writer;
    writer.PutCode(acCodes_, 0x02);
    writer.Put(0, 2);
    Start(writer);
    Scan(1, 63, 1, 0);
    Block block{};
    EXPECT_EQ(Refine(block), kResultDamagedSegment);
}

TEST_F(ProgressiveBlockTest, FirstScanPositionBeyondTheBlockIsCorruptData) {
    UseTables(StandardTable(kStandardDcLuma), ProgressiveAcTable());
    BitWriter writer;
    writer.PutCode(acCodes_, 0xF1);
    writer.Put(1, 1);
    Start(writer);
    Scan(50, 63, 0, 0);
    Block block{};
    EXPECT_EQ(First(block), kResultCorruptData);
}

// The scan record and the delivery choice after each scan header.
class ScanDeliveryTest : public KernelLeakCheck {
protected:
    void SetUp() override {
        KernelLeakCheck::SetUp();
        context_ = CreateCodecContext();
        ASSERT_NE(context_, nullptr);
        ResetCodecDefaults(context_, 0);
        Frame(context_).componentCount = 3;
        Frame(context_).flags |= kFlagProgressive;
        Pipeline(context_).rowFlags = kDefaultRowFlags;
        ClearCoefficientProgress(context_);
    }
    void TearDown() override {
        DestroyCodecContext(context_);
        KernelLeakCheck::TearDown();
    }

    // Returns whether rows are delivered after this scan.
    bool Header(std::vector<uint32_t> components, uint32_t ss, uint32_t se, uint32_t ah, uint32_t al) {
        MarkerState& marker = Markers(context_);
        marker.scanComponentCount = static_cast<uint32_t>(components.size());
        std::copy(components.begin(), components.end(), marker.scanComponents);
        marker.spectralStart = ss;
        marker.spectralEnd = se;
        marker.approxHigh = ah;
        marker.approxLow = al;
        SettleScanDelivery(context_);
        return Pipeline(context_).deliverAfterScan != 0;
    }

    // The standard colour progression; the delivery after each scan as 0/1.
    std::string Progression() {
        std::string shown;
        const auto add = [&shown](bool delivered) { shown += delivered ? '1' : '0'; };
        add(Header({0, 1, 2}, 0, 0, 0, 1));
        add(Header({0}, 1, 5, 0, 2));
        add(Header({2}, 1, 63, 0, 1));
        add(Header({1}, 1, 63, 0, 1));
        add(Header({0}, 6, 63, 0, 2));
        add(Header({0}, 1, 63, 2, 1));
        add(Header({0, 1, 2}, 0, 0, 1, 0));
        add(Header({2}, 1, 63, 1, 0));
        add(Header({1}, 1, 63, 1, 0));
        EXPECT_FALSE(CoefficientsComplete(context_));
        EXPECT_EQ(Pipeline(context_).rowFlags & kRowFlagImageComplete, 0u);
        add(Header({0}, 1, 63, 1, 0));
        EXPECT_TRUE(CoefficientsComplete(context_));
        EXPECT_NE(Pipeline(context_).rowFlags & kRowFlagImageComplete, 0u);
        return shown;
    }

    CodecContext* context_ = nullptr;
};

struct DeliveryCase {
    int32_t passes;
    const char* shown;
};

constexpr DeliveryCase kDeliveryCases[] = {
    {1, "0000000001"}, {0, "0000000001"}, {3, "1100000001"}, {-1, "1100000001"}, {-2, "1111111111"},
};

TEST_F(ScanDeliveryTest, PassesSettingChoosesTheScansAfterWhichRowsAreShown) {
    for (const DeliveryCase& delivery : kDeliveryCases) {
        ClearCoefficientProgress(context_);
        Frame(context_).passes = delivery.passes;
        EXPECT_EQ(Progression(), delivery.shown) << "passes " << delivery.passes;
    }
}

TEST_F(ScanDeliveryTest, SequentialScansCompleteTheirComponentsAtOnce) {
    Frame(context_).passes = -1;
    Frame(context_).flags |= kFlagMultiScan;
    EXPECT_TRUE(Header({0}, 0, 63, 0, 0));
    EXPECT_EQ(Frame(context_).passes, -2);
    EXPECT_TRUE(Header({1, 2}, 0, 63, 0, 0));
    EXPECT_TRUE(CoefficientsComplete(context_));
}

TEST_F(ScanDeliveryTest, NoComponentsCountsAsComplete) {
    Frame(context_).componentCount = 0;
    EXPECT_TRUE(CoefficientsComplete(context_));
}

TEST_F(ScanDeliveryTest, ScanStartSetsTheRefinementMasks) {
    Markers(context_).approxLow = 3;
    BeginScanPass(context_);
    EXPECT_EQ(Pipeline(context_).refinePositive, 8);
    EXPECT_EQ(static_cast<int16_t>(Pipeline(context_).refineNegative), -8);
    EXPECT_EQ(Pipeline(context_).eobRun, 0);
}

}  // namespace
}  // namespace vorn::test
