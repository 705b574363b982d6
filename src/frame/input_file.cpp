// Attaching a kernel file as the context's input, and the file source that
// the byte reader calls.
#include <algorithm>

#include "frame/context.h"
#include "frame/scramble.h"
#include "streams/byte_reader.h"

namespace vorn {

namespace {

constexpr uint32_t kDefaultInputBufferSize = 1024;
constexpr uint32_t kLargestSeek = 0x7FFFFFFF;

// The first byte goes in the low half whatever the host's byte order, so 'V' then 'O' gives 0x4F56
// and matches the case labels. Anything unrecognised is taken as JPEG without a check, leaving bad
// data for the header parser to reject. The flags change only for the VC signature.
uint32_t SniffContainer(const uint8_t signature[2], uint32_t& flags) {
    const uint16_t pair = static_cast<uint16_t>(signature[0] | (signature[1] << 8));
    switch (pair) {
        case 'I' | ('I' << 8):
        case 'M' | ('M' << 8):
            return kContainerTiff;
        case 'V' | ('O' << 8):
        case 'V' | ('o' << 8):
            return kContainerProprietary;
        case 'V' | ('C' << 8):
            flags |= kFlagVcSignature;
            return kContainerProprietary;
        default:
            return kContainerJpeg;
    }
}

int32_t AllocateInputBuffers(CodecContext* context) {
    context->inputBuffer = static_cast<uint8_t*>(KernelAlloc(context->inputBufferSize));
    context->segmentBuffer = static_cast<uint8_t*>(KernelAlloc(kSegmentBufferSize));
    // Both buffers or neither: the release skips whichever one is null.
    if (context->inputBuffer == nullptr || context->segmentBuffer == nullptr) {
        ReleaseInputBuffers(context);
        return kResultNoMemory;
    }
    return kResultOk;
}

}  // namespace

KernelFile OpenFileForReading(const char* name) {
    return name != nullptr ? KernelFileOpen(name, kKernelOpenRead, kKernelPermitRead) : kKernelBadHandle;
}

uint32_t SeekFileTo(KernelFile file, uint32_t position) {
    if (position <= kLargestSeek) {
        return static_cast<uint32_t>(KernelFileSeek(file, static_cast<int32_t>(position), kKernelSeekSet));
    }
    const auto first = static_cast<uint32_t>(KernelFileSeek(file, static_cast<int32_t>(kLargestSeek), kKernelSeekSet));
    // A failed first step returns at once, as the relative step below would start from the wrong
    // place.
    if (first != kLargestSeek) {
        return first;
    }
    // The kernel's offset is signed, so 0x90000000 is reached as 0x7FFFFFFF plus a relative
    // 0x10000001.
    return static_cast<uint32_t>(
        KernelFileSeek(file, static_cast<int32_t>(position - kLargestSeek), kKernelSeekCurrent));
}

// On failure the buffers are released, but the file stays open and remains the caller's to close.
int32_t AttachInputFile(KernelFile handle, CodecContext* context, MarkerHookFn hook) {
    if (context->inputBufferSize == 0) {
        context->inputBufferSize = kDefaultInputBufferSize;
    }
    context->fileHandle = handle;
    if (const int32_t result = AllocateInputBuffers(context); result != kResultOk) {
        return result;
    }
    // Has to precede the frame fields and the container flags set below, which it would otherwise
    // wipe. The buffers just allocated are outside the state and stay.
    ResetCodecDefaults(context, 0);

    FrameFields& frame = Frame(context);
    frame.fillInput = FillFromFile;
    frame.markerHook = hook;
    frame.scrambleStart = kNoScrambledRegion;
    frame.densityUnit = kDensityNone;
    frame.xDensity = 0;
    frame.yDensity = 0;

    uint8_t signature[2] = {0, 0};
    // A file of fewer than two bytes fails here as a read error.
    if (KernelFileSeek(handle, 0, kKernelSeekSet) != 0 || KernelFileRead(handle, signature, 2) != 2) {
        ReleaseInputBuffers(context);
        return kResultReadFailed;
    }
    // Rewinds so that the first fill delivers the signature bytes again. A failed seek of -1
    // becomes 0xFFFFFFFF and is caught by the test for 0.
    frame.streamPosition = static_cast<uint32_t>(KernelFileSeek(handle, 0, kKernelSeekSet));
    if (frame.streamPosition != 0) {
        ReleaseInputBuffers(context);
        return kResultReadFailed;
    }
    frame.containerKind = SniffContainer(signature, frame.flags);
    return kResultOk;
}

// Delivers the next bytes in the context's own buffer, which the following fill overwrites. The
// count goes in as the number wanted and comes back as the number read; at the end of the file
// that is 0 with kResultOk. On failure window, count and error flag are left untouched.
int32_t FillFromFile(CodecContext* context, const uint8_t** window, uint32_t position, uint32_t* count,
                     int32_t* errorFlag) {
    FrameFields& frame = Frame(context);
    if (position != kCurrentPosition) {
        frame.streamPosition = SeekFileTo(context->fileHandle, position);
        if (frame.streamPosition != position) {
            return kResultReadFailed;
        }
    }
    // One call gives at most a buffer's worth: asking for 5000 with a 1024-byte buffer yields
    // 1024, and the caller has to ask again.
    uint32_t delivered = std::min(*count, context->inputBufferSize);
    if (delivered > 0) {
        const int32_t read = KernelFileRead(context->fileHandle, context->inputBuffer, delivered);
        if (read < 0) {
            return kResultReadFailed;
        }
        delivered = static_cast<uint32_t>(read);
        // streamPosition must still be the offset of the buffer's first byte here, because the
        // region is located by it.
        if (frame.scrambleStart != kNoScrambledRegion) {
            ScrambleRegion(context->inputBuffer, delivered, frame.streamPosition, frame.scrambleStart,
                           frame.scrambleLength);
        }
    }
    *window = context->inputBuffer;
    *count = delivered;
    *errorFlag = 0;
    // Moves on only after unscrambling, to match the file's own position: 1024 bytes read at 4096
    // leave 5120 for a following kCurrentPosition call.
    frame.streamPosition += delivered;
    return kResultOk;
}

}  // namespace vorn
