// The lossless transform against jpegtran: fltTransform in the process, and
// the whole vornimg transform command against the whole jpegtran process on
// the same files, with the peak memory of each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vornbench {

struct TransformBenchImage {
    std::string label;
    std::string path;
    int32_t width = 0;
    int32_t height = 0;
};

struct TransformBenchSettings {
    int32_t repetitions = 7;
    std::string folder;  // where the turned files go
};

// Prints a row per image for a 90-degree turn; false when a run failed or
// jpegtran and vornimg disagree on the coefficients' picture.
bool MeasureTransforms(const std::vector<TransformBenchImage>& images, const TransformBenchSettings& settings);

}  // namespace vornbench
