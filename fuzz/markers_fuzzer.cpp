// Lists the segments of arbitrary bytes through fltGetMarkers and reads their
// FlashPix extension through fltGetExtension, from a file of the process's
// own in the temporary folder (both open files by name). Every byte handed
// out is read, so that the sanitizers see a block shorter than its stated
// size; the extension's blocks are released as a host releases them, and a
// kernel block or handle left behind aborts the run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_files.h"
#include "kernel_test_control.h"
#include "vornflt/kernel.h"
#include "vornflt/vornflt.h"

namespace {

// Keeps the reads of the handed-out bytes from being optimised away.
volatile uint32_t gChecksum = 0;

const std::string& InputPath() {
    static const std::string path = vorn::fuzz::FuzzFilePath("markers", ".jpg");
    return path;
}

void Touch(const uint8_t* bytes, size_t size) {
    uint32_t sum = 0;
    for (size_t i = 0; i < size; ++i) {
        sum += bytes[i];
    }
    gChecksum = gChecksum + sum;
}

int32_t VORN_CALL TouchSegment(int32_t marker, uint32_t length, const uint8_t* data, uintptr_t userData) {
    if (marker < 0xE0 || marker > 0xFE || (length > 0 && data == nullptr)) {
        std::abort();
    }
    Touch(data, length);
    // Every eighth call stops the listing, to run the early end as well.
    return ++*reinterpret_cast<uint32_t*>(userData) % 8 == 0 ? 0 : 1;
}

void ListMarkers() {
    uint32_t calls = 0;
    MarkerListRequest request{};
    request.fileName = InputPath().c_str();
    request.callback = TouchSegment;
    request.userData = reinterpret_cast<uintptr_t>(&calls);
    fltGetMarkers(&request);
}

const FpxrEntry* EntryAt(const FpxrContentsList* list, uint32_t index) {
    return reinterpret_cast<const FpxrEntry*>(reinterpret_cast<const uint8_t*>(list) + sizeof *list) + index;
}

void FreeIfPresent(void* block) {
    if (block != nullptr) {
        KernelBlockFree(block);
    }
}

// Reads every block the list holds, then gives each back.
void TouchAndRelease(FpxrContentsList* list) {
    for (uint32_t i = 0; i < list->count; ++i) {
        const FpxrEntry* entry = EntryAt(list, i);
        if (entry->name != nullptr) {
            const auto* name = reinterpret_cast<const uint8_t*>(entry->name);
            size_t at = 0;
            while (name[at] != 0 || name[at + 1] != 0) {
                at += 2;
            }
            Touch(name, at + 2);
        }
        if (entry->data != nullptr) {
            Touch(entry->data, entry->size);
        }
        if (entry->classId != nullptr) {
            Touch(entry->classId, 16);
        }
        FreeIfPresent(entry->name);
        FreeIfPresent(entry->data);
        FreeIfPresent(entry->classId);
    }
    KernelBlockFree(list);
}

void ReadExtension() {
    ExtensionRequest request{};
    request.fileName = InputPath().c_str();
    const int32_t result = fltGetExtension(&request);
    if (result == 1 && request.contentsList == nullptr) {
        std::abort();
    }
    if (request.contentsList != nullptr) {
        TouchAndRelease(request.contentsList);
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
    ListMarkers();
    ReadExtension();
    if (KernelTestLiveBlocks(kKernelPoolFirst) != first || KernelTestLiveBlocks(kKernelPoolSecond) != second ||
        KernelTestOpenHandles() != handles) {
        std::abort();
    }
    return 0;
}
