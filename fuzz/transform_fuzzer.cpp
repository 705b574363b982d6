// Turns arbitrary bytes through fltTransform: with each of the seven
// operations from a kernel memory file into a memory file that grows, once
// in place in a memory file, then from a file of the process's own into a
// second file and in place on a copy. The last byte picks the operation of
// the file runs and what the host's marker callback does (let every segment
// through, drop some, add one, or stop the pass). A success must leave a
// stream the header pass reads whenever the input's header pass read; a
// failure must leave the source as it was and no file behind, neither the
// target nor the new file beside the one being replaced. A kernel block,
// handle or bitmap left behind aborts the run, after the broken promise is
// printed. Pictures over four megapixels are left out to keep runs quick.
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

constexpr uint32_t kOperations[] = {
    kTransformRotate90, kTransformRotate180, kTransformRotate270, kTransformReverse, kTransformFlip,
    kTransformRotate90 | kTransformReverse, kTransformRotate90 | kTransformFlip,
};
constexpr int64_t kLargestPixels = 4 << 20;
// The transform writes its result beside the file it replaces under this suffix.
constexpr char kNewFileSuffix[] = ".vorntfm";

enum class Callback : uint8_t { kNone, kPassAll, kDropApplicationSegments, kAddComment, kStop };

struct Choice {
    uint32_t operation = 0;
    Callback callback = Callback::kNone;
};

// Says which promise the call broke, for the report of the run.
[[noreturn]] void Broken(const char* promise) {
    std::fprintf(stderr, "fltTransform broke its promise: %s\n", promise);
    std::abort();
}

// The low nibble is the operation word as it is (any mix of flips and
// turns), the next three bits the callback.
Choice ChoiceOf(const uint8_t* data, size_t size) {
    Choice choice;
    if (size == 0) {
        choice.operation = kTransformRotate90;
        return choice;
    }
    const uint8_t last = data[size - 1];
    choice.operation = last & 0x0F;
    choice.callback = static_cast<Callback>((last >> 4) % 5);
    return choice;
}

int32_t VORN_CALL OnSegment(int32_t marker, uint32_t, const uint8_t*, uintptr_t userData, uint32_t,
                            VornAddSegmentFunction addSegment, void* context) {
    static const uint8_t kComment[] = "turned by the fuzzer";
    switch (static_cast<Callback>(userData)) {
        case Callback::kDropApplicationSegments:
            return marker >= 0xE0 && marker <= 0xEF ? kMarkerCallbackDrop : 1;
        case Callback::kAddComment:
            if (marker == 0xDB && addSegment(0xFE, sizeof kComment, kComment, context) != 1) {
                return kResultNoMemory;
            }
            return 1;
        case Callback::kStop:
            return marker == 0xDB ? kResultBadStream : 1;
        default:
            return 1;
    }
}

int32_t Transform(const char* source, const char* target, const Choice& choice) {
    TransformRequest request{};
    request.sourceName = source;
    request.targetName = target;
    request.operation = choice.operation;
    if (choice.callback != Callback::kNone) {
        request.markerCallback = OnSegment;
        request.markerUserData = static_cast<uintptr_t>(choice.callback);
    }
    request.loadOptions.pageNumber = 1;
    return fltTransform(&request);
}

// The header pass of the stream behind a file handle.
bool HeadersRead(KernelFile file, FileInfoRecord* info) {
    InfoRequest request{};
    request.fileHandle = file;
    request.fileInfo = info;
    request.loadOptions.pageNumber = 1;
    return fltInfo(&request) == 1;
}

bool BytesReadAsImage(std::vector<uint8_t> bytes, FileInfoRecord* info) {
    KernelMemFile memory = 0;
    KernelFile file = kKernelBadHandle;
    if (KernelMemFileOpen(&memory, &file, kKernelMemFileRead, bytes.data(), static_cast<uint32_t>(bytes.size())) !=
        kKernelOk) {
        return false;
    }
    const bool read = HeadersRead(file, info);
    KernelMemFileClose(memory, nullptr, nullptr);
    return read;
}

bool BytesReadAsImage(const std::vector<uint8_t>& bytes) {
    FileInfoRecord info{};
    return BytesReadAsImage(bytes, &info);
}

// The source is the newest registered memory file and goes by "DUMMY"; the
// target, registered before it, by the kernel's other name.
void TransformInMemory(const std::vector<uint8_t>& input, bool inputReads, const Choice& choice) {
    std::vector<uint8_t> source = input;
    KernelMemFile targetMemory = 0;
    KernelMemFile sourceMemory = 0;
    if (KernelMemFileOpen(&targetMemory, nullptr, kKernelMemFileGrow, nullptr, 0) != kKernelOk) {
        return;
    }
    if (KernelMemFileOpen(&sourceMemory, nullptr, kKernelMemFileRead, source.data(),
                          static_cast<uint32_t>(source.size())) != kKernelOk) {
        KernelMemFileClose(targetMemory, nullptr, nullptr);
        return;
    }
    const int32_t result = Transform("DUMMY", "Dummy", choice);
    KernelMemFileClose(sourceMemory, nullptr, nullptr);
    void* block = nullptr;
    uint32_t length = 0;
    KernelMemFileClose(targetMemory, &block, &length);
    std::vector<uint8_t> output;
    if (block != nullptr) {
        output.assign(static_cast<uint8_t*>(block), static_cast<uint8_t*>(block) + length);
        KernelBlockFree(block);
    }
    if (source != input) {
        Broken("the source memory file changed");
    }
    if (result == 1 && inputReads && !BytesReadAsImage(output)) {
        Broken("the memory file it wrote is not read by the header pass");
    }
}

// A memory file changed in place keeps the old bytes after a failure only
// where nothing was written yet; it must never crash or leak.
void TransformMemoryInPlace(const std::vector<uint8_t>& input, const Choice& choice) {
    KernelMemFile memory = 0;
    std::vector<uint8_t> copy = input;
    if (KernelMemFileOpen(&memory, nullptr, kKernelMemFileGrow, copy.data(), static_cast<uint32_t>(copy.size())) !=
        kKernelOk) {
        return;
    }
    Transform("DUMMY", nullptr, choice);
    void* block = nullptr;
    uint32_t length = 0;
    KernelMemFileClose(memory, &block, &length);
    if (block != nullptr) {
        KernelBlockFree(block);
    }
}

bool FileReadsAsImage(const std::string& path) {
    const KernelFile file = KernelFileOpen(path.c_str(), kKernelOpenRead, kKernelPermitRead);
    if (file == kKernelBadHandle) {
        return false;
    }
    FileInfoRecord info{};
    const bool read = HeadersRead(file, &info);
    KernelFileClose(file);
    return read;
}

void TransformFiles(const std::vector<uint8_t>& input, bool inputReads, const Choice& choice) {
    const std::string source = vorn::fuzz::FuzzFilePath("transform", ".in");
    const std::string target = vorn::fuzz::FuzzFilePath("transform", ".out");
    const std::string copy = vorn::fuzz::FuzzFilePath("transform", ".copy");
    std::remove(target.c_str());
    if (!vorn::fuzz::WriteFuzzFile(source, input) || !vorn::fuzz::WriteFuzzFile(copy, input)) {
        return;
    }
    const int32_t toTarget = Transform(source.c_str(), target.c_str(), choice);
    const bool targetLeft = vorn::fuzz::FuzzFileExists(target);
    if (vorn::fuzz::ReadFuzzFile(source) != input) {
        Broken("the source file changed");
    }
    if (vorn::fuzz::FuzzFileExists(target + kNewFileSuffix)) {
        Broken("a new file is left beside the target");
    }
    if (toTarget != 1 && targetLeft) {
        Broken("a failed call left a target");
    }
    if (toTarget == 1 && !targetLeft) {
        Broken("a successful call left no target");
    }
    if (toTarget == 1 && inputReads && !FileReadsAsImage(target)) {
        Broken("the target it wrote is not read by the header pass");
    }
    const int32_t inPlace = Transform(copy.c_str(), nullptr, choice);
    if (vorn::fuzz::FuzzFileExists(copy + kNewFileSuffix)) {
        Broken("a new file is left beside the file changed in place");
    }
    if (inPlace != 1 && vorn::fuzz::ReadFuzzFile(copy) != input) {
        Broken("a failed call changed the file in place");
    }
    if (inPlace == 1 && inputReads && !FileReadsAsImage(copy)) {
        Broken("the file it changed in place is not read by the header pass");
    }
    std::remove(source.c_str());
    std::remove(target.c_str());
    std::remove(copy.c_str());
}

uint32_t LiveBlocks() { return KernelTestLiveBlocks(kKernelPoolFirst) + KernelTestLiveBlocks(kKernelPoolSecond); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> input(data, data + size);
    const uint32_t blocks = LiveBlocks();
    const uint32_t handles = KernelTestOpenHandles();
    const uint32_t bitmaps = KernelTestLiveBitmaps();
    FileInfoRecord info{};
    const bool inputReads = BytesReadAsImage(input, &info);
    if (inputReads && static_cast<int64_t>(info.width) * info.height > kLargestPixels) {
        return 0;
    }
    const Choice chosen = ChoiceOf(data, size);
    for (const uint32_t operation : kOperations) {
        TransformInMemory(input, inputReads, Choice{operation, chosen.callback});
    }
    TransformMemoryInPlace(input, chosen);
    TransformFiles(input, inputReads, chosen);
    if (LiveBlocks() != blocks || KernelTestOpenHandles() != handles || KernelTestLiveBitmaps() != bitmaps) {
        Broken("a kernel block, handle or bitmap was left behind");
    }
    return 0;
}
