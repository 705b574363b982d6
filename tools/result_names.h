// Names and words for the filter's result codes, for messages: the words
// tell a user what went wrong, the name tells a host developer which code.
#pragma once

#include <cstdint>
#include <string>

namespace vornimg {

// The code's name in result_codes.h, or "unknown result" for any other value.
const char* ResultName(int32_t code);

// What the code means, in words a user understands ("the data ends inside
// the image"), or "an unknown result" for any other value.
const char* ResultWords(int32_t code);

// "WORDS (NAME)": the reason and the code's name, for a message.
std::string ResultText(int32_t code);

// The name to show for a file argument: "standard input" for "-".
std::string DisplayName(const std::string& file);

// "REASON (NAME)" for a file the filter could not work on. When the file
// cannot be opened or read, the reason is the system's ("No such file or
// directory", "Permission denied"), found by trying the file again.
std::string FileReason(const std::string& file, int32_t code);

// "FILE: REASON (NAME)".
std::string FileFailure(const std::string& file, int32_t code);

}  // namespace vornimg
