// The rewrite of a JPEG file whose segments change during a header pass.
// The original is only read: the edited file grows beside it as the edits
// arrive and replaces it by one rename once complete, so that whichever
// write fails, the file under its name is the old one or the whole new one.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "frame/context.h"
#include "metadata/tags.h"
#include "streams/byte_reader.h"

namespace vorn {

namespace {

constexpr uint32_t kCopyChunk = 65536;
constexpr uint32_t kSegmentHeadSize = 4;  // marker and length field
constexpr uint32_t kLargestPayload = 65533;
constexpr uint32_t kToFileEnd = 0xFFFFFFFF;

JpegRewrite& RewriteOf(CodecContext* context) { return context->state.tags.rewrite; }

// The output's name: the original's with the suffix added.
char* MakeOutputName(const char* fileName) {
    const size_t nameLength = std::strlen(fileName);
    const size_t size = nameLength + sizeof kRewriteSuffix;
    if (size > 0xFFFFFFFFu) {
        return nullptr;
    }
    auto* name = static_cast<char*>(KernelAlloc(static_cast<uint32_t>(size)));
    if (name != nullptr) {
        std::memcpy(name, fileName, nameLength);
        std::memcpy(name + nameLength, kRewriteSuffix, sizeof kRewriteSuffix);
    }
    return name;
}

// Opens the output at the first edit.
int32_t EnsureOutput(JpegRewrite& rewrite) {
    if (rewrite.output != kKernelBadHandle) {
        return kResultSuccess;
    }
    if (rewrite.outputName == nullptr) {
        rewrite.outputName = MakeOutputName(rewrite.fileName);
        if (rewrite.outputName == nullptr) {
            return kResultNoMemory;
        }
    }
    rewrite.output = KernelFileOpen(rewrite.outputName, kKernelOpenCreate, kKernelPermitWrite);
    return rewrite.output != kKernelBadHandle ? kResultSuccess : kResultCannotCreate;
}

int32_t WriteOutput(JpegRewrite& rewrite, const void* bytes, uint32_t count) {
    if (count == 0) {
        return kResultSuccess;
    }
    return KernelFileWrite(rewrite.output, bytes, count) == static_cast<int32_t>(count) ? kResultSuccess
                                                                                        : kResultWriteFailed;
}

// Copies the original's bytes from copiedUpTo to end (kToFileEnd: to the
// end of the file) into the output.
int32_t CopyOriginal(JpegRewrite& rewrite, uint32_t end) {
    if (end != kToFileEnd && end < rewrite.copiedUpTo) {
        return kResultMissingArgument;
    }
    if (end == rewrite.copiedUpTo) {
        return kResultSuccess;
    }
    if (SeekFileTo(rewrite.original, rewrite.copiedUpTo) != rewrite.copiedUpTo) {
        return kResultSeekFailed;
    }
    auto* buffer = static_cast<uint8_t*>(KernelAlloc(kCopyChunk));
    if (buffer == nullptr) {
        return kResultNoMemory;
    }
    int32_t result = kResultSuccess;
    while (result == kResultSuccess && rewrite.copiedUpTo != end) {
        const uint32_t wanted = end == kToFileEnd ? kCopyChunk : std::min(kCopyChunk, end - rewrite.copiedUpTo);
        const int32_t got = KernelFileRead(rewrite.original, buffer, wanted);
        if (got < 0 || (got == 0 && end != kToFileEnd)) {
            result = kResultReadFailed;
        } else if (got == 0) {
            break;
        } else {
            result = WriteOutput(rewrite, buffer, static_cast<uint32_t>(got));
            rewrite.copiedUpTo += static_cast<uint32_t>(got);
        }
    }
    KernelFree(buffer);
    return result;
}

// Brings the output up to position of the original and writes bytes there;
// the original's read position is put back for the header pass.
int32_t WriteEditAt(CodecContext* context, uint32_t position, const uint8_t* head, uint32_t headLength,
                    const uint8_t* bytes, uint32_t length) {
    JpegRewrite& rewrite = RewriteOf(context);
    if (!rewrite.active) {
        return kResultNotAttached;
    }
    if (position < rewrite.copiedUpTo) {
        return kResultMissingArgument;
    }
    const int32_t readPosition = KernelFileSeek(rewrite.original, 0, kKernelSeekCurrent);
    if (readPosition == kKernelBadHandle) {
        return kResultSeekFailed;
    }
    int32_t result = EnsureOutput(rewrite);
    if (result == kResultSuccess) {
        result = CopyOriginal(rewrite, position);
    }
    if (result == kResultSuccess) {
        result = WriteOutput(rewrite, head, headLength);
    }
    if (result == kResultSuccess) {
        result = WriteOutput(rewrite, bytes, length);
    }
    const auto back = static_cast<uint32_t>(readPosition);
    if (SeekFileTo(rewrite.original, back) != back && result == kResultSuccess) {
        result = kResultSeekFailed;
    }
    return result;
}

void CloseHandle(KernelFile& file) {
    if (file != kKernelBadHandle) {
        KernelFileClose(file);
        file = kKernelBadHandle;
    }
}

// Gives the new file the original's permissions and moves it over the
// original in one step (replacing it on every platform).
bool ReplaceOriginal(const char* outputName, const char* fileName) {
    std::error_code error;
    const std::filesystem::path target(fileName);
    const std::filesystem::file_status status = std::filesystem::status(target, error);
    if (!error) {
        std::filesystem::permissions(outputName, status.permissions(), error);
    }
    std::filesystem::rename(outputName, target, error);
    return !error;
}

}  // namespace

int32_t BeginJpegUpdate(CodecContext* context, const char* fileName, KernelFile file, MarkerHookFn hook) {
    const int32_t result = AttachInputFile(file, context, hook);
    if (result != kResultOk) {
        KernelFileClose(file);
        context->fileHandle = kKernelBadHandle;
        return result;
    }
    JpegRewrite& rewrite = RewriteOf(context);
    rewrite = JpegRewrite{fileName, file, kKernelBadHandle, nullptr, 0, true};
    return kResultOk;
}

int32_t ReplaceSegmentInPlace(CodecContext* context, uint32_t oldPayloadLength, const uint8_t* newPayload,
                              uint32_t newPayloadLength) {
    if (newPayloadLength > kLargestPayload) {
        return kResultSegmentOverflow;
    }
    const uint32_t end = CurrentOffset(context);
    if (end < oldPayloadLength + kSegmentHeadSize) {
        return kResultMissingArgument;
    }
    // The length field counts itself; the marker in front of it stays.
    const uint32_t lengthField = end - oldPayloadLength - 2;
    const uint32_t declared = newPayloadLength + 2;
    const uint8_t head[2] = {static_cast<uint8_t>(declared >> 8), static_cast<uint8_t>(declared)};
    const int32_t result = WriteEditAt(context, lengthField, head, sizeof head, newPayload, newPayloadLength);
    if (result == kResultSuccess) {
        RewriteOf(context).copiedUpTo = end;
    }
    return result;
}

int32_t InsertIntoJpeg(CodecContext* context, uint32_t position, const uint8_t* bytes, uint32_t length) {
    return WriteEditAt(context, position, nullptr, 0, bytes, length);
}

int32_t FinishJpegUpdate(CodecContext* context, bool keep) {
    JpegRewrite& rewrite = RewriteOf(context);
    if (!rewrite.active) {
        return kResultSuccess;
    }
    int32_t result = kResultSuccess;
    const bool edited = rewrite.output != kKernelBadHandle;
    if (keep && edited) {
        result = CopyOriginal(rewrite, kToFileEnd);
    }
    CloseHandle(rewrite.output);
    CloseHandle(rewrite.original);
    context->fileHandle = kKernelBadHandle;
    if (edited) {
        const bool replaced = keep && result == kResultSuccess && ReplaceOriginal(rewrite.outputName, rewrite.fileName);
        if (!replaced) {
            std::remove(rewrite.outputName);
        }
        if (keep && result == kResultSuccess && !replaced) {
            result = kResultCannotCreate;
        }
    }
    FreeBlock(rewrite.outputName);
    rewrite.active = false;
    return result;
}

}  // namespace vorn
