// What the transform tests that run peers share: libjpeg-turbo's reading
// of a stream's coefficients, their comparison, and jpegtran's transform of
// a file first cut to whole MCUs.
#pragma once

#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace vorn::test {

// The shell itself looks the tool up, so a bare name on the PATH and a full path such as
// /usr/bin/convert both work. The name goes into the command unquoted.
inline bool ToolPresent(const char* tool) {
    const std::string command = std::string("command -v ") + tool + " > /dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Only exit status 0 counts as success. Just stderr is discarded here, so a command may bring its
// own redirection of stdout, as ExifTag does.
inline bool RunTool(const std::string& command) { return std::system((command + " 2> /dev/null").c_str()) == 0; }

// Single quotes keep spaces and shell characters literal; the path must not contain a single quote
// itself.
inline std::string Quoted(const std::string& path) { return "'" + path + "'"; }

// The manager has to stay the first member: libjpeg hands back a pointer to it, which
// PeerErrorExit casts to the whole struct to reach the jump buffer.
struct PeerError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return. Its default ends the process; this one jumps
// back to the setjmp in ReadCoefficients, so a bad stream only fails the comparison.
inline void PeerErrorExit(j_common_ptr info) { std::longjmp(reinterpret_cast<PeerError*>(info->err)->jump, 1); }
inline void PeerQuiet(j_common_ptr, int) {}

// Every component's blocks in raster order, with the frame's shape.
struct Coefficients {
    // Turns true only once the whole stream has been read.
    bool ok = false;
    int width = 0;
    int height = 0;
    // One number per component, the horizontal factor in the high four bits and the vertical in
    // the low: 2 x 2 is 0x22.
    std::vector<int> sampling;
    std::vector<std::vector<int>> quant;
    std::vector<std::vector<JCOEF>> blocks;
};

inline Coefficients ReadCoefficients(const std::vector<uint8_t>& bytes) {
    Coefficients out;
    jpeg_decompress_struct info{};
    PeerError error;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = PeerErrorExit;
    error.manager.emit_message = PeerQuiet;
    // Errors from the calls below land here. The partly filled result is dropped and an empty one
    // returned, with ok false.
    if (setjmp(error.jump) != 0) {
        jpeg_destroy_decompress(&info);
        return Coefficients{};
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    // These are the quantised coefficients as stored, without dequantisation or inverse DCT, so
    // two streams can be compared exactly. The arrays belong to info and must be copied before it
    // is destroyed.
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&info);
    out.width = static_cast<int>(info.image_width);
    out.height = static_cast<int>(info.image_height);
    for (int c = 0; c < info.num_components; ++c) {
        const jpeg_component_info& component = info.comp_info[c];
        // A single component is coded block by block whatever factors it declares, so grey is
        // noted as 0x11 and WholeMcus counts it in 8 x 8 units.
        out.sampling.push_back(info.num_components == 1 ? 0x11 : component.h_samp_factor * 16 + component.v_samp_factor);
        out.quant.emplace_back(component.quant_table->quantval, component.quant_table->quantval + DCTSIZE2);
        std::vector<JCOEF> blocks;
        // These counts cover the blocks the picture needs, not the dummy blocks that pad the last
        // MCU.
        for (JDIMENSION row = 0; row < component.height_in_blocks; ++row) {
            JBLOCKARRAY line =
                (*info.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&info), arrays[c], row, 1, FALSE);
            for (JDIMENSION column = 0; column < component.width_in_blocks; ++column) {
                blocks.insert(blocks.end(), line[0][column], line[0][column] + DCTSIZE2);
            }
        }
        out.blocks.push_back(std::move(blocks));
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    out.ok = true;
    return out;
}

// Empty when both streams hold the same frame and the same coefficients.
inline std::string CoefficientDifference(const Coefficients& ours, const Coefficients& theirs) {
    // An empty stream, which is what JpegtranReference returns on failure, also ends up here.
    if (!ours.ok || !theirs.ok) {
        return ours.ok ? "jpegtran's output is unreadable" : "our output is unreadable";
    }
    std::ostringstream out;
    if (ours.width != theirs.width || ours.height != theirs.height) {
        out << "size " << ours.width << "x" << ours.height << " against " << theirs.width << "x" << theirs.height;
    } else if (ours.sampling != theirs.sampling) {
        out << "the sampling factors differ";
    } else if (ours.quant != theirs.quant) {
        out << "the quantisation tables differ";
    }
    // Runs only while no difference was found, so the sampling lists are equal and both sides have
    // the same number of components.
    for (size_t c = 0; out.str().empty() && c < ours.blocks.size(); ++c) {
        if (ours.blocks[c] != theirs.blocks[c]) {
            out << "component " << c << " has other coefficients";
        }
    }
    return out.str();
}

// Whole MCUs of the frame: the part of the picture every transform keeps.
inline void WholeMcus(const Coefficients& frame, int* width, int* height) {
    // The largest factors give the MCU size. With 0x22, 0x11, 0x11 it is 16 x 16, so 101 x 75
    // becomes 96 x 64.
    int h = 1;
    int v = 1;
    for (const int sampling : frame.sampling) {
        h = std::max(h, sampling >> 4);
        v = std::max(v, sampling & 15);
    }
    *width = frame.width - frame.width % (8 * h);
    *height = frame.height - frame.height % (8 * v);
}

// jpegtran's operation on the file cut to whole MCUs.
inline std::vector<uint8_t> JpegtranReference(const std::string& source, const char* operation) {
    const Coefficients frame = ReadCoefficients(ReadFileBytes(source));
    int width = 0;
    int height = 0;
    WholeMcus(frame, &width, &height);
    const std::string cut = source + ".cut.jpg";
    const std::string turned = source + ".jpegtran.jpg";
    const std::string crop = std::to_string(width) + "x" + std::to_string(height) + "+0+0";
    // Cropping first makes both sides whole for every operation; -trim alone drops only the
    // partial edges that the given operation cannot turn. Both intermediate files are written
    // beside the source.
    if (!RunTool("jpegtran -crop " + crop + " -outfile " + Quoted(cut) + " " + Quoted(source)) ||
        !RunTool("jpegtran " + std::string(operation) + " -trim -outfile " + Quoted(turned) + " " + Quoted(cut))) {
        return {};
    }
    return ReadFileBytes(turned);
}

}  // namespace vorn::test
