// vornimg encode --stream: a picture coded through the filter's row
// compression while its rows are read, so that memory follows the batch of
// rows in hand, not the picture.
#pragma once

#include <cstdint>
#include <string>

namespace vornimg {

struct StreamEncodeOptions {
    std::string input;
    std::string output;
    int32_t format = 21;
    int32_t quality = 25;
    int32_t passes = 0;
};

// Reads the rows of a PNG, PGM/PPM or BMP picture (deep grey brought to 8
// bits) from options.input and writes the stream to
// options.output ("-" for standard output). Returns the exit status.
int RunStreamEncode(const StreamEncodeOptions& options);

}  // namespace vornimg
