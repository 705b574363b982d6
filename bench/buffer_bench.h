// In-memory coding: fltLoadBuffer and fltSaveBuffer against libjpeg-turbo
// reading and writing memory (jpeg_mem_src, jpeg_mem_dest).
#pragma once

#include <cstdint>

#include "support/load_support.h"

namespace vornbench {

struct BufferBenchSettings {
    int32_t repetitions = 7;
    int32_t quality = 90;  // on libjpeg-turbo's scale, turned into the filter's quality value
};

// Prints the table of in-memory decode and encode rates in 4:2:0 and 4:4:4
// of the picture; false when a run failed.
bool MeasureBufferCoding(const vorn::test::Picture& picture, const BufferBenchSettings& settings);

}  // namespace vornbench
