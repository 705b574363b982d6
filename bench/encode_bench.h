// Encode throughput of the filter (fltSave, rows handed over by conversion
// callbacks as a host does) against libjpeg-turbo's compressor given the
// same quantisation tables and sampling.
#pragma once

#include <cstdint>
#include <string>

#include "support/load_support.h"

namespace vornbench {

struct EncodeBenchSettings {
    int32_t repetitions = 7;
    int32_t quality = 90;  // on libjpeg-turbo's scale, turned into the filter's quality value
    std::string folder;    // where the encoded files go
};

// Prints the table of encode rates for 4:2:0 and 4:4:4 of the picture;
// false when an encode failed.
bool MeasureEncoding(const vorn::test::Picture& picture, const EncodeBenchSettings& settings);

}  // namespace vornbench
