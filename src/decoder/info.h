// Filling the host's file-information record from a context.
#pragma once

#include "frame/codec_context.h"
#include "vornflt/records.h"

namespace vorn {

// request may be null: the TIFF page count is then never taken.
int32_t FillFileInfo(const InfoRequest* request, FileInfoRecord* info, CodecContext* context);

}  // namespace vorn
