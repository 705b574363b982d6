// Readers of the proprietary header in its file, page and buffer forms.
#pragma once

#include <cstdint>

#include "frame/codec_context.h"

namespace vorn {

int32_t ReadFileHeader(CodecContext* context);
int32_t ReadPageHeader(CodecContext* context);
int32_t ReadBufferHeader(CodecContext* context);
int32_t SelectLayoutTables(uint32_t layout, const uint8_t* const** quantList, const uint8_t* const** dcList,
                           const uint8_t* const** acList);
int32_t ScaleQuantTable(const uint8_t* base, uint32_t quality, int32_t* table);
// consumedCount may be null.
int32_t ReadStampBlock(CodecContext* context, uint32_t* consumedCount);

}  // namespace vorn
