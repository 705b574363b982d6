// The libtiff tools as peers: multi-page files made by them, and their
// listings of what a file holds.
#pragma once

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace vorn::test {

inline bool LibtiffToolsPresent() {
    return std::system("command -v tiffcp >/dev/null 2>&1 && command -v tiffinfo >/dev/null 2>&1 && "
                       "command -v tiffdump >/dev/null 2>&1 && command -v tiffset >/dev/null 2>&1 && "
                       "command -v ppm2tiff >/dev/null 2>&1") == 0;
}

inline int RunQuietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// What a command prints on its standard output.
inline std::string RunOutput(const std::string& command) {
    std::string output;
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    std::array<char, 4096> buffer{};
    size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        output.append(buffer.data(), got);
    }
    pclose(pipe);
    return output;
}

// Lines of text that contain key, in order.
inline std::vector<std::string> LinesWith(const std::string& text, const std::string& key) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(start, end - start);
        if (line.find(key) != std::string::npos) {
            lines.push_back(line);
        }
        start = end + 1;
    }
    return lines;
}

// The widths of the pages a multi-page file made by MakeJpegTiff has.
inline const std::vector<int>& PeerPageWidths() {
    static const std::vector<int> widths = {16, 8, 24, 32};
    return widths;
}

// A JPEG-compressed multi-page TIFF made by libtiff from small grey pictures
// of PeerPageWidths() (8 rows each); with PageNumber tags index, pages when
// asked. The path, or empty when a tool failed.
inline std::string MakeJpegTiff(const std::string& name, int pages, bool bigEndian, bool pageNumbers) {
    std::string inputs;
    for (int i = 0; i < pages; ++i) {
        const int width = PeerPageWidths()[i];
        std::vector<uint8_t> pgm;
        const std::string head = "P5 " + std::to_string(width) + " 8 255\n";
        pgm.assign(head.begin(), head.end());
        for (int p = 0; p < width * 8; ++p) {
            pgm.push_back(static_cast<uint8_t>(p * 7 + i * 40));
        }
        const std::string picture = TempPath(name + std::to_string(i) + ".pgm");
        const std::string single = TempPath(name + std::to_string(i) + ".tif");
        WriteFileBytes(picture, pgm);
        if (RunQuietly("ppm2tiff " + picture + " " + single) != 0) {
            return {};
        }
        inputs += " " + single;
    }
    const std::string path = TempPath(name);
    if (RunQuietly(std::string("tiffcp -c jpeg ") + (bigEndian ? "-B" : "-L") + inputs + " " + path) != 0) {
        return {};
    }
    for (int i = 0; pageNumbers && i < pages; ++i) {
        if (RunQuietly("tiffset -d " + std::to_string(i) + " -s 297 " + std::to_string(i) + " " +
                       std::to_string(pages) + " " + path) != 0) {
            return {};
        }
    }
    return path;
}

// tiffinfo's "Image Width" and "Page Number" values, page by page.
inline std::vector<std::string> PeerWidths(const std::string& path) {
    std::vector<std::string> widths;
    for (const std::string& line : LinesWith(RunOutput("tiffinfo " + path), "Image Width:")) {
        const size_t at = line.find("Image Width:") + 13;
        widths.push_back(line.substr(at, line.find(' ', at) - at));
    }
    return widths;
}

inline std::vector<std::string> PeerPageNumbers(const std::string& path) {
    std::vector<std::string> numbers;
    for (const std::string& line : LinesWith(RunOutput("tiffinfo " + path), "Page Number:")) {
        numbers.push_back(line.substr(line.find(':') + 2));
    }
    return numbers;
}

// libtiff reads every page, strips included, when it copies the file.
inline bool PeerCopiesEveryPage(const std::string& path) {
    return RunQuietly("tiffcp -c none " + path + " " + path + ".copy.tif") == 0;
}

}  // namespace vorn::test
