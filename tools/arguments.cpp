/*
 * Checks command arguments before use: numbers by a strict parse and a range test, paths by asking
 * the file system.
 */
#include "arguments.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace vornimg {

bool ParseInteger(const char* text, int64_t minimum, int64_t maximum, int32_t* value) {
    char* end = nullptr;
    // strtoll reports overflow through errno, so a stale value must go first.
    errno = 0;
    const long long parsed = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || parsed < minimum || parsed > maximum) {
        return false;
    }
    *value = static_cast<int32_t>(parsed);
    return true;
}

bool IsDirectory(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace vornimg
