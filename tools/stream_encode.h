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

// Reads PPM/PGM or PNG rows from options.input and writes the stream to
// options.output ("-" for standard output). Returns the exit status.
int RunStreamEncode(const StreamEncodeOptions& options);

}  // namespace vornimg
