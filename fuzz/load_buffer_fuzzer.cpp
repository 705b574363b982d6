// Decodes arbitrary bytes through fltLoadBuffer in its modes. The first 8
// bytes choose the call: the format code, the pixel buffer's width, height
// (its top bit asks for bottom-up rows), bits per pixel and load flags; for
// the buffer form the next 20 bytes are the description record. The rest is
// the data, held in a block of exactly its size, as the pixel buffer is, so
// that the sanitizers see any byte read or written outside them; the data
// must come back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vornflt/vornflt.h"

namespace {

constexpr size_t kChoiceBytes = 8;
constexpr size_t kDescriptionBytes = 20;
constexpr uint64_t kLargestBuffer = 16u << 20;
constexpr int32_t kFormats[] = {0, 5, 20, 165, -5, -20, 10, 21};
constexpr int32_t kBits[] = {8, 16, 24, 32};
// Load flags: rows completed from one field, odd field, both fields, the
// kernel option, the first field only.
constexpr uint32_t kFlagBits[] = {0x1, 0x4, 0x8, 0x10000000, 0x80000000};

uint32_t Le16(const uint8_t* bytes) { return static_cast<uint32_t>(bytes[0] | bytes[1] << 8); }

uint32_t ChosenFlags(uint8_t choice) {
    uint32_t flags = 0;
    for (size_t bit = 0; bit < sizeof kFlagBits / sizeof kFlagBits[0]; ++bit) {
        if ((choice & (1u << bit)) != 0) {
            flags |= kFlagBits[bit];
        }
    }
    return flags;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kChoiceBytes) {
        return 0;
    }
    const int32_t format = kFormats[data[0] % (sizeof kFormats / sizeof kFormats[0])];
    const int32_t width = static_cast<int32_t>(Le16(data + 1) % 2048);
    const uint32_t heightField = Le16(data + 3);
    const int32_t rows = static_cast<int32_t>(heightField & 0x7FF);
    const int32_t height = (heightField & 0x8000) != 0 ? -rows : rows;
    const int32_t bits = kBits[data[5] % 4];
    const uint32_t flags = ChosenFlags(data[6]);
    const uint64_t line = (static_cast<uint64_t>(width) * static_cast<uint32_t>(bits) + 31) / 32 * 4;
    if (line * static_cast<uint64_t>(rows) > kLargestBuffer) {
        return 0;
    }
    size_t at = kChoiceBytes;
    BufferStreamHeader description{};
    const bool bufferForm = format < 0;
    if (bufferForm) {
        if (size < at + kDescriptionBytes) {
            return 0;
        }
        std::memcpy(&description, data + at, kDescriptionBytes);
        at += kDescriptionBytes;
    }
    const size_t dataSize = size - at;
    const std::vector<uint8_t> original(data + at, data + size);
    // Blocks of exactly their size (one byte at least, so that they exist).
    auto* input = static_cast<uint8_t*>(std::malloc(dataSize > 0 ? dataSize : 1));
    const uint64_t pixelBytes = line * static_cast<uint64_t>(rows);
    auto* pixels = static_cast<uint8_t*>(std::malloc(pixelBytes > 0 ? pixelBytes : 1));
    if (input == nullptr || pixels == nullptr) {
        std::free(input);
        std::free(pixels);
        return 0;
    }
    if (dataSize > 0) {
        std::memcpy(input, data + at, dataSize);
    }
    fltLoadBuffer(input, static_cast<uint32_t>(dataSize), pixels, format, width, height, bits,
                  bufferForm ? &description : nullptr, flags);
    if (dataSize > 0 && std::memcmp(input, original.data(), dataSize) != 0) {
        std::abort();
    }
    std::free(input);
    std::free(pixels);
    return 0;
}
