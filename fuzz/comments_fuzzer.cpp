// Reads comments out of arbitrary bytes through fltComment, taken as a JPEG
// file and as a TIFF file, for identifiers of every kind (main-directory
// text, Exif and GPS tags, the comment segment, IPTC datasets): first the
// size, then the value into a buffer of exactly that size and into a small
// one, so that the sanitizers see any write past a buffer. Then a comment
// record is written into a copy through fltSetComment and read back. A
// kernel block or handle left behind, or a size that changes between two
// reads of the same file, aborts the run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz_files.h"
#include "kernel_test_control.h"
#include "vornflt/kernel.h"
#include "vornflt/vornflt.h"

namespace {

constexpr int32_t kJpegFormat = 10;
constexpr int32_t kTiffFormat = 11;
constexpr uint32_t kIdentifiers[] = {0, 3, 9, 22, 30, 35, 43, 48, 167, 169, 181, 192, 213, 224, 227, 244};
constexpr int32_t kLargestValue = 1 << 20;
constexpr uint32_t kSmallBuffer = 3;

volatile uint32_t gChecksum = 0;

const std::string& InputPath() {
    static const std::string path = vorn::fuzz::FuzzFilePath("comments", ".in");
    return path;
}

const std::string& CopyPath() {
    static const std::string path = vorn::fuzz::FuzzFilePath("comments", ".copy");
    return path;
}

int32_t Read(const std::string& path, int32_t format, uint32_t id, uint8_t* buffer, uint32_t size) {
    auto request = std::make_unique<CommentRequest>();
    request->fileName = path.c_str();
    request->commentId = id;
    request->buffer = buffer;
    request->bufferSize = size;
    request->fileInfo.format = format;
    request->loadOptions.pageNumber = 1;
    return fltComment(request.get());
}

void Touch(const uint8_t* bytes, size_t size) {
    uint32_t sum = 0;
    for (size_t i = 0; i < size; ++i) {
        sum += bytes[i];
    }
    gChecksum = gChecksum + sum;
}

void ReadOne(const std::string& path, int32_t format, uint32_t id) {
    const int32_t size = Read(path, format, id, nullptr, 0);
    if (size <= 0 || size > kLargestValue) {
        return;
    }
    const auto exact = std::make_unique<uint8_t[]>(static_cast<size_t>(size));
    const int32_t again = Read(path, format, id, exact.get(), static_cast<uint32_t>(size));
    if (again != size) {
        std::abort();
    }
    Touch(exact.get(), static_cast<size_t>(size));
    const auto small = std::make_unique<uint8_t[]>(kSmallBuffer);
    if (Read(path, format, id, small.get(), kSmallBuffer) > 0) {
        Touch(small.get(), kSmallBuffer);
    }
}

void ReadAll(const std::string& path) {
    for (const int32_t format : {kJpegFormat, kTiffFormat}) {
        for (const uint32_t id : kIdentifiers) {
            ReadOne(path, format, id);
        }
    }
}

// A record with a field of every kind, some at the limits of their rules.
void WriteRecord(const uint8_t* data, size_t size, int32_t format) {
    if (!vorn::fuzz::WriteFuzzFile(CopyPath(), data, size)) {
        return;
    }
    static const char kKeywords[] = "one\x01two\x01three";
    static const char kDate[] = "2024:01:02 03:04:05";
    static const uint32_t kLatitude[6] = {52, 1, 30, 1, 0, 1};
    static const uint32_t kFocal[2] = {3000, 1};
    static const char kArtist[] = "artist";
    static const std::string kCaption(2000, 'c');
    auto record = std::make_unique<CommentRecord>();
    record->pairs[0] = {kArtist, sizeof kArtist};
    record->pairs[22] = {kDate, sizeof kDate - 1};
    record->pairs[43] = {kLatitude, sizeof kLatitude};
    record->pairs[167] = {kFocal, sizeof kFocal};
    record->pairs[192] = {kKeywords, sizeof kKeywords - 1};
    record->pairs[224] = {kCaption.data(), static_cast<uint32_t>(kCaption.size())};
    auto request = std::make_unique<SetCommentRequest>();
    request->fileName = CopyPath().c_str();
    request->fileInfo.format = format;
    request->fileInfo.width = 16;
    request->fileInfo.height = 16;
    request->commentRecord = record.get();
    if (fltSetComment(request.get()) == 1) {
        ReadOne(CopyPath(), format, 192);
        ReadOne(CopyPath(), format, 43);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!vorn::fuzz::WriteFuzzFile(InputPath(), data, size)) {
        return 0;
    }
    const uint32_t first = KernelTestLiveBlocks(kKernelPoolFirst);
    const uint32_t second = KernelTestLiveBlocks(kKernelPoolSecond);
    const uint32_t handles = KernelTestOpenHandles();
    ReadAll(InputPath());
    WriteRecord(data, size, kJpegFormat);
    WriteRecord(data, size, kTiffFormat);
    if (KernelTestLiveBlocks(kKernelPoolFirst) != first || KernelTestLiveBlocks(kKernelPoolSecond) != second ||
        KernelTestOpenHandles() != handles) {
        std::abort();
    }
    return 0;
}
