// The coding tables the current scan decodes with: which kinds it needs (a
// progressive scan of AC coefficients only needs no DC table, one of DC only
// no AC table, and a lossless stream has no AC tables at all), and the
// decoding form of a component's table.
#pragma once

#include <cstdint>

#include "decoder/mcu_row.h"
#include "frame/codec_context.h"

namespace vorn {

// The decoding form of a component's table of `kind`; null when it has none.
inline const void* DerivedForm(CodecContext* context, uint32_t kind, uint32_t component) {
    constexpr uint32_t kTableSlots = 4;
    const TablePool& pool = Pool(context, kind);
    const uint32_t entry = pool.slotMap[component];
    return entry < kTableSlots ? pool.derived[entry][kDirectionDecode - 1] : nullptr;
}

inline bool NeedsDcTables(CodecContext* context) {
    return !(IsProgressive(Frame(context)) && Markers(context).spectralStart > 0);
}

inline bool NeedsAcTables(CodecContext* context) {
    const FrameFields& frame = Frame(context);
    return !(IsLossless(frame) || (IsProgressive(frame) && Markers(context).spectralEnd == 0));
}

}  // namespace vorn
