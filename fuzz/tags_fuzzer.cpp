// Reads a few tags of arbitrary bytes through fltGetTag, as an Exif JPEG
// file or (when the bytes start like one) a TIFF file, on the page the
// last byte picks; then sets a tag on a copy through fltSetTag. Every value
// handed out is read in full, and a kernel block or handle left behind
// aborts the run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_files.h"
#include "kernel_test_control.h"
#include "vornflt/kernel.h"
#include "vornflt/vornflt.h"

namespace {

constexpr int32_t kFormatTiff = 11;
constexpr int32_t kFormatExif = 98;
constexpr uint16_t kTags[] = {271, 274, 282, 305, 513, 34665, 50000};

volatile uint32_t gChecksum = 0;

uint32_t ElementSize(uint16_t type) {
    static const uint8_t kSizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
    return type < sizeof kSizes ? kSizes[type] : 0;
}

// Asks for type and count, then for the value in a buffer of that size when
// it could be in a file of this size at all.
void ReadTag(const std::string& path, int32_t format, int32_t page, uint16_t tag, size_t fileSize) {
    TagRequest request{};
    uint16_t type = 0;
    uint32_t count = 0;
    request.fileName = path.c_str();
    request.tagId = tag;
    request.typeOut = &type;
    request.countOut = &count;
    request.fileInfo.format = format;
    request.loadOptions.pageNumber = page;
    if (fltGetTag(&request) != 1) {
        return;
    }
    const uint64_t size = uint64_t{count} * ElementSize(type);
    if (size > fileSize) {
        return;
    }
    std::vector<uint8_t> value(static_cast<size_t>(size) + 1);
    request.buffer = value.data();
    if (fltGetTag(&request) == 1) {
        uint32_t sum = 0;
        for (size_t i = 0; i < size; ++i) {
            sum += value[i];
        }
        gChecksum = gChecksum + sum;
    }
}

void SetTag(const std::string& path, int32_t format, int32_t page, int32_t width) {
    static const char kValue[] = "fuzzed value";
    TagNode node{305, 2, sizeof kValue, kValue, nullptr};
    auto* request = new SetTagRequest{};
    request->fileName = path.c_str();
    request->saveOptions.pageNumber = static_cast<uint32_t>(page);
    request->fileInfo.format = format;
    request->fileInfo.width = width;
    request->fileInfo.height = width;
    request->tagList = &node;
    fltSetTag(request);
    delete request;
}

uint32_t LiveBlocks() { return KernelTestLiveBlocks(kKernelPoolFirst) + KernelTestLiveBlocks(kKernelPoolSecond); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input = vorn::fuzz::FuzzFilePath("tags", ".bin");
    const std::string copy = vorn::fuzz::FuzzFilePath("tags", "_copy.bin");
    if (!vorn::fuzz::WriteFuzzFile(input, data, size) || !vorn::fuzz::WriteFuzzFile(copy, data, size)) {
        return 0;
    }
    const bool tiff = size >= 2 && ((data[0] == 'I' && data[1] == 'I') || (data[0] == 'M' && data[1] == 'M'));
    const int32_t format = tiff ? kFormatTiff : kFormatExif;
    const int32_t page = size == 0 ? 0 : static_cast<int32_t>(data[size - 1] % 4) - 1;
    const uint32_t blocks = LiveBlocks();
    const uint32_t handles = KernelTestOpenHandles();
    for (const uint16_t tag : kTags) {
        ReadTag(input, format, page, tag, size);
    }
    SetTag(copy, format, page, size > 0 ? data[0] : 0);
    // An edit adds at most a segment's worth of bytes.
    ReadTag(copy, format, page, 305, size + 65536);
    const bool leftover = vorn::fuzz::FuzzFileExists(copy + ".vorntmp");
    if (LiveBlocks() != blocks || KernelTestOpenHandles() != handles || leftover) {
        std::abort();
    }
    std::remove(input.c_str());
    std::remove(copy.c_str());
    return 0;
}
