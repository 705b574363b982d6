// What the buffer peer tests share: our pixels as the peers' pictures, and
// FFmpeg run as a command that makes and takes apart motion-JPEG AVI files.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "encoder/buffer_fixture.h"
#include "support/load_support.h"
#include "support/test_support.h"

namespace vorn::test {

// Blue, green, red in memory to the peers' red, green, blue.
inline Picture PictureOf(const Pixels& pixels) {
    Picture picture;
    picture.width = pixels.width;
    picture.height = pixels.height;
    picture.channels = pixels.channels;
    picture.samples.resize(pixels.samples.size());
    for (size_t i = 0; i < pixels.samples.size(); i += static_cast<size_t>(pixels.channels)) {
        for (int32_t c = 0; c < pixels.channels; ++c) {
            picture.samples[i + static_cast<size_t>(c)] =
                pixels.samples[i + static_cast<size_t>(pixels.channels - 1 - c)];
        }
    }
    return picture;
}

// The first `rows` rows of a picture.
inline Picture TopRows(const Picture& picture, int32_t rows) { return Crop(picture, 0, 0, picture.width, rows); }

inline bool RunQuietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

inline bool HaveFfmpeg() { return RunQuietly("command -v ffmpeg") && RunQuietly("command -v ffprobe"); }

// Files DIR/PREFIX000001.EXTENSION, ... in order, as long as they exist.
inline std::vector<std::string> NumberedFiles(const std::string& directory, const std::string& prefix,
                                              const std::string& extension) {
    std::vector<std::string> files;
    for (int32_t n = 1;; ++n) {
        char name[64];
        std::snprintf(name, sizeof name, "%s%06d.%s", prefix.c_str(), n, extension.c_str());
        const std::string path = directory + "/" + name;
        if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
            std::fclose(file);
            files.push_back(path);
        } else {
            return files;
        }
    }
}

}  // namespace vorn::test
