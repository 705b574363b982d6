#include "decoder/lossless_decoder.h"

#include <algorithm>

#include "decoder/huffman_decoder.h"
#include "decoder/restart_markers.h"
#include "decoder/table_pool.h"
#include "kernels/kernel_state.h"
#include "streams/byte_reader.h"

namespace vorn {

namespace {

constexpr uint32_t kBufferBits = 32;
constexpr uint32_t kSampleMask = 0xFFFF;
constexpr uint32_t kEightBitMask = 0xFF;
constexpr uint32_t kPacked12Mask = 0x0FFF;
constexpr uint32_t kLargestPrecision = 16;
// Size 16 stands for the one difference that 16 bits cannot sign-extend.
constexpr uint32_t kFullRangeSize = 16;
constexpr uint32_t kFullRangeDifference = 32768;
constexpr uint32_t kMaxComponents = 4;
constexpr uint32_t kColourBytes = 3;
constexpr uint32_t kEightBits = 8;
// Pixels per group of the pattern that marks lost pixels.
constexpr uint32_t kLostGroupPixels = 4;

// What stays the same over one row.
struct RowPlan {
    uint32_t componentCount;
    // The frame component of each scan component.
    uint32_t components[kMaxComponents];
    const uint32_t* tables[kMaxComponents];
    uint32_t predictor;
    uint32_t pointTransform;
    uint32_t defaultPrediction;
    uint32_t pixelFormat;
    // Rows of 8-bit samples take the top 8 bits of deeper samples.
    uint32_t narrowing;
    // The bits of a decoded sample that its neighbours predict from: 8 for
    // streams of 8 bits or fewer, 16 otherwise.
    uint32_t sampleMask;
    uint32_t width;
    // Every row starts from the default prediction instead of the sample above.
    bool defaultAtRowStart;
};

bool StorablePixelFormat(uint32_t pixelFormat) {
    return pixelFormat == kPixelGrey8 || pixelFormat == kPixelGrey16 || pixelFormat == kPixelBgr24 ||
           pixelFormat == kPixelGrey12Packed;
}

// The stream's own precision: the frame's working precision rounds 2 to 7
// and 9 to 11 bits up to 12, which would move the default prediction.
uint32_t StreamPrecision(const FrameFields& frame) {
    if (frame.bitsPerPixel >= 1 && frame.bitsPerPixel <= kLargestPrecision) {
        return frame.bitsPerPixel;
    }
    return std::clamp<uint32_t>(frame.samplePrecision, 1, kLargestPrecision);
}

int32_t PlanRow(CodecContext* context, RowPlan* plan) {
    const FrameFields& frame = Frame(context);
    const MarkerState& marker = Markers(context);
    const uint32_t precision = StreamPrecision(frame);
    plan->pointTransform = marker.approxLow;
    if (plan->pointTransform >= precision) {
        return kResultBadStream;
    }
    plan->pixelFormat = Kernels(context).pixelFormat;
    if (!StorablePixelFormat(plan->pixelFormat)) {
        return kResultBadPrecision;
    }
    const auto frameComponents =
        static_cast<uint32_t>(std::clamp<int32_t>(frame.componentCount, 1, static_cast<int32_t>(kMaxComponents)));
    plan->componentCount = std::clamp<uint32_t>(marker.scanComponentCount, 1, kMaxComponents);
    const TablePool& pool = Pool(context, kTableDc);
    for (uint32_t k = 0; k < plan->componentCount; ++k) {
        const uint32_t component = marker.scanComponentCount == 0 ? k : marker.scanComponents[k];
        plan->components[k] = std::min(component, frameComponents - 1);
        const uint32_t entry = pool.slotMap[plan->components[k]];
        plan->tables[k] =
            entry < kMaxComponents ? static_cast<const uint32_t*>(pool.derived[entry][kDirectionDecode - 1]) : nullptr;
        if (plan->tables[k] == nullptr) {
            return kResultNoDcTable;
        }
    }
    const bool eightBitRow = plan->pixelFormat == kPixelGrey8 || plan->pixelFormat == kPixelBgr24;
    plan->narrowing = eightBitRow && precision > kEightBits ? precision - kEightBits : 0;
    plan->sampleMask = precision <= kEightBits ? kEightBitMask : kSampleMask;
    plan->predictor = marker.spectralStart;
    plan->defaultPrediction = 1u << (precision - plan->pointTransform - 1);
    // The unit's width as the decode started: the predictor rows were sized
    // from it, and a frame header met inside the data must not widen it.
    plan->width = Bands(context).mcuPixelWidth;
    plan->defaultAtRowStart = (frame.flags & kFlagKernelOption) != 0;
    return kResultOk;
}

// The two-level lookup: a first-level entry either holds the symbol or
// names the sub-table that the next bits index.
uint32_t LookUpSize(const uint32_t* table, uint32_t buffer) {
    constexpr uint32_t kSubBits = kLongestCode - kDcLookupBits;
    const uint32_t entry = table[buffer >> (kBufferBits - kDcLookupBits)];
    if ((entry & kLookupSubTable) == 0) {
        return entry;
    }
    const uint32_t subTable = entry - kLookupSubTable;
    return table[(1u << kDcLookupBits) + (subTable << kSubBits) +
                 ((buffer >> (kBufferBits - kLongestCode)) & ((1u << kSubBits) - 1))];
}

// One difference, modulo 2^16. The code and its value bits are consumed in
// two steps, so that the buffer is refilled between them.
int32_t DecodeDifference(CodecContext* context, const uint32_t* table, uint32_t* difference) {
    const BitReader& bits = Bits(context);
    const uint32_t entry = LookUpSize(table, bits.bitBuffer);
    const uint32_t size = entry & 0xFF;
    if ((entry & kLookupNoCode) != 0 || size > kFullRangeSize) {
        return kResultCorruptData;
    }
    if (const int32_t result = SkipBits(context, (entry >> 8) & 0x1F); result != kResultOk) {
        return result;
    }
    if (size == 0 || size == kFullRangeSize) {
        *difference = size == 0 ? 0 : kFullRangeDifference;
        return kResultOk;
    }
    const uint32_t value = bits.bitBuffer >> (kBufferBits - size);
    if (const int32_t result = SkipBits(context, size); result != kResultOk) {
        return result;
    }
    // Values below half the range stand for negative differences.
    *difference = value < (1u << (size - 1)) ? value - ((1u << size) - 1) : value;
    *difference &= kSampleMask;
    return kResultOk;
}

// Zeros have been decoded past the end of the data: the image ends here.
bool DataExhausted(const BitReader& bits) { return bits.bitsValid < 0 && bits.entropyMode == kFetchSegmentEnded; }

// A row is predicted as the image's first row is (the default prediction,
// then the left sample along the row) when it is the first row or a restart
// interval begins with it. An interval that begins inside a row changes no
// prediction.
struct RowCursor {
    bool firstRow;
};

// Runs the marker and restart handling due before the sample at `column`;
// *stop is set when the image or the scan ends here.
int32_t CheckBeforeSample(CodecContext* context, uint32_t column, RowCursor& cursor, bool* stop) {
    BitReader& bits = Bits(context);
    const RestartState& restart = Restarts(context);
    *stop = false;
    if (DataExhausted(bits)) {
        bits.endOfImage = 1;
        *stop = true;
        return kResultOk;
    }
    const bool restarts = restart.restartInterval != 0;
    if (restarts || (bits.markerPending != 0 && bits.bitsValid <= 0)) {
        if (const int32_t result = CheckRestart(context); result != kResultOk) {
            return result;
        }
        if (bits.endOfImage != 0 || restart.newScanSeen != 0) {
            *stop = true;
            return kResultOk;
        }
        if (restarts && restart.mcuInInterval == 1 && column == 0) {
            cursor.firstRow = true;
        }
    }
    Pipeline(context).gathering = 0;
    return kResultOk;
}

uint32_t PredictionAt(const RowPlan& plan, const RowCursor& cursor, uint32_t column, uint32_t k,
                      const uint32_t* current, const uint32_t* above) {
    const uint32_t n = plan.componentCount;
    if (column == 0) {
        return cursor.firstRow || plan.defaultAtRowStart ? plan.defaultPrediction : above[k];
    }
    const uint32_t left = current[(column - 1) * n + k];
    if (cursor.firstRow) {
        return left;
    }
    return PredictSample(plan.predictor, left, above[column * n + k], above[(column - 1) * n + k]);
}

void StoreVisible(const RowPlan& plan, const PixelRect& visible, uint8_t* hostRow, uint32_t column,
                  const uint32_t* samples) {
    const auto x = static_cast<int32_t>(column);
    if (hostRow == nullptr || x < visible.left || x >= visible.right) {
        return;
    }
    for (uint32_t k = 0; k < plan.componentCount; ++k) {
        StoreSample(hostRow, static_cast<uint32_t>(x - visible.left), plan.components[k],
                    ((samples[k] << plan.pointTransform) & kSampleMask) >> plan.narrowing, plan.pixelFormat);
    }
}

// The part of a row that the data never reached is painted as lost, as the
// sequential decoder paints the MCUs it never reached, instead of keeping
// what an earlier row left in the host row: groups of four pixels alternate
// between white and black from the first lost pixel on.
void PaintUnreachedSamples(const RowPlan& plan, const PixelRect& visible, uint8_t* hostRow, uint32_t column) {
    if (hostRow == nullptr) {
        return;
    }
    const uint32_t components = plan.pixelFormat == kPixelBgr24 ? kColourBytes : 1;
    const auto first = static_cast<int64_t>(column);
    for (int64_t x = std::max<int64_t>(first, visible.left); x < visible.right; ++x) {
        const bool white = (x - first) / kLostGroupPixels % 2 == 0;
        for (uint32_t k = 0; k < components; ++k) {
            StoreSample(hostRow, static_cast<uint32_t>(x - visible.left), k, white ? kSampleMask : 0,
                        plan.pixelFormat);
        }
    }
}

}  // namespace

uint32_t PredictSample(uint32_t predictor, uint32_t left, uint32_t above, uint32_t aboveLeft) {
    const auto ra = static_cast<int32_t>(left);
    const auto rb = static_cast<int32_t>(above);
    const auto rc = static_cast<int32_t>(aboveLeft);
    int32_t prediction = 0;
    switch (predictor) {
        case 1:
            prediction = ra;
            break;
        case 2:
            prediction = rb;
            break;
        case 3:
            prediction = rc;
            break;
        case 4:
            prediction = ra + rb - rc;
            break;
        case 5:
            prediction = ra + ((rb - rc) >> 1);
            break;
        case 6:
            prediction = rb + ((ra - rc) >> 1);
            break;
        case 7:
            prediction = (ra + rb) >> 1;
            break;
        default:
            break;
    }
    return static_cast<uint32_t>(prediction) & kSampleMask;
}

void StoreSample(uint8_t* row, uint32_t column, uint32_t component, uint32_t sample, uint32_t pixelFormat) {
    switch (pixelFormat) {
        case kPixelGrey8:
            if (component == 0) {
                row[column] = static_cast<uint8_t>(sample);
            }
            break;
        case kPixelGrey16:
            if (component == 0) {
                row[2 * column] = static_cast<uint8_t>(sample);
                row[2 * column + 1] = static_cast<uint8_t>(sample >> 8);
            }
            break;
        case kPixelBgr24:
            if (component < kColourBytes) {
                row[kColourBytes * column + (kColourBytes - 1 - component)] = static_cast<uint8_t>(sample);
            }
            break;
        case kPixelGrey12Packed: {
            if (component != 0) {
                break;
            }
            // An even sample fills the low 12 bits of the 16-bit word at its
            // pair's first byte, an odd one the high 12 bits of the next word.
            uint8_t* pair = row + kColourBytes * (column / 2);
            const uint32_t value = sample & kPacked12Mask;
            if (column % 2 == 0) {
                pair[0] = static_cast<uint8_t>(value);
                pair[1] = static_cast<uint8_t>((pair[1] & 0xF0) | (value >> 8));
            } else {
                pair[1] = static_cast<uint8_t>((pair[1] & 0x0F) | ((value & 0x0F) << 4));
                pair[2] = static_cast<uint8_t>(value >> 4);
            }
            break;
        }
        default:
            break;
    }
}

int32_t DecodeLosslessRow(CodecContext* context, uint32_t row, const PixelRect& visible,
                          uint8_t* const* rowPointers) {
    RowPlan plan{};
    if (const int32_t result = PlanRow(context, &plan); result != kResultOk) {
        return result;
    }
    DecoderPipeline& pipeline = Pipeline(context);
    // The two predictor rows take turns as the current row and the one above.
    auto* current = reinterpret_cast<uint32_t*>(pipeline.lossLessRows[row % 2]);
    const auto* above = reinterpret_cast<const uint32_t*>(pipeline.lossLessRows[(row + 1) % 2]);
    if (current == nullptr || above == nullptr) {
        return kResultNoMemory;
    }
    const bool stores = visible.left < visible.right && rowPointers != nullptr;
    uint8_t* hostRow = stores ? rowPointers[0] : nullptr;
    // A TIFF strip is a stream of its own: its first row is predicted as an
    // image's first row is.
    RestartState& restart = Restarts(context);
    RowCursor cursor{row == 0 || restart.firstMcuOfSegment != 0};
    for (uint32_t column = 0; column < plan.width; ++column) {
        bool stop = false;
        if (const int32_t result = CheckBeforeSample(context, column, cursor, &stop); result != kResultOk) {
            return result;
        }
        if (stop) {
            PaintUnreachedSamples(plan, visible, hostRow, column);
            return kResultOk;
        }
        uint32_t* samples = current + column * plan.componentCount;
        for (uint32_t k = 0; k < plan.componentCount; ++k) {
            uint32_t difference = 0;
            if (const int32_t result = DecodeDifference(context, plan.tables[k], &difference); result != kResultOk) {
                return result;
            }
            samples[k] = (difference + PredictionAt(plan, cursor, column, k, current, above)) & plan.sampleMask;
        }
        StoreVisible(plan, visible, hostRow, column, samples);
    }
    restart.firstMcuOfSegment = 0;
    return kResultOk;
}

}  // namespace vorn
