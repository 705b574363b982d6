// Entry points whose work this build does not carry yet. Each checks its
// request and runs the common frame of its kind, so that hosts get the same
// answers for missing records and unreadable files as from a complete filter,
// then reports kResultNotAvailable.
#include <cstring>

#include "frame/context.h"
#include "vornflt/vornflt.h"

namespace vorn {

namespace {

// Each of these records begins with the name of the file it works on.
const char* RecordFileName(const void* request) {
    const char* name = nullptr;
    std::memcpy(&name, request, sizeof name);
    return name;
}

// The common frame of an entry point that reads a named file: open, attach,
// one header pass, tear-down.
int32_t RunHeaderPass(const char* fileName, int32_t openFlags, int32_t permission, uint32_t inputBufferSize) {
    CodecContext* context = CreateCodecContext();
    if (context == nullptr) {
        return kResultNoMemory;
    }
    const KernelFile file = fileName != nullptr ? KernelFileOpen(fileName, openFlags, permission) : kKernelBadHandle;
    if (file == kKernelBadHandle) {
        DestroyCodecContext(context);
        return kResultCannotOpen;
    }
    context->inputBufferSize = inputBufferSize;
    context->hookVerdict = 0;
    int32_t result = AttachInputFile(file, context, nullptr);
    if (result == kResultOk) {
        result = ReadHeaders(context);
    }
    ShutdownCodec(context);
    ReleaseInputBuffers(context);
    KernelFileClose(file);
    DestroyCodecContext(context);
    return result == kResultOk ? kResultNotAvailable : result;
}

int32_t ReadingEntry(const void* request, uint32_t inputBufferSize = 1024) {
    if (request == nullptr) {
        return kResultMissingArgument;
    }
    return RunHeaderPass(RecordFileName(request), kKernelOpenRead, kKernelPermitRead, inputBufferSize);
}

int32_t PatchingEntry(const void* request) {
    if (request == nullptr) {
        return kResultMissingArgument;
    }
    return RunHeaderPass(RecordFileName(request), kKernelOpenReadWrite, kKernelPermitWrite, 1024);
}

int32_t RecordOnlyEntry(const void* request) {
    return request == nullptr ? kResultMissingArgument : kResultNotAvailable;
}

}  // namespace

}  // namespace vorn

using namespace vorn;

extern "C" {

VORNFLT_API int32_t VORN_CALL fltGetStamp(StampRequest* request) { return ReadingEntry(request, 32768); }
VORNFLT_API int32_t VORN_CALL fltComment(CommentRequest* request) { return ReadingEntry(request); }
VORNFLT_API int32_t VORN_CALL fltGetTag(TagRequest* request) { return ReadingEntry(request); }
VORNFLT_API int32_t VORN_CALL fltGetMarkers(MarkerListRequest* request) { return ReadingEntry(request); }
VORNFLT_API int32_t VORN_CALL fltGetExtension(ExtensionRequest* request) { return ReadingEntry(request); }
VORNFLT_API int32_t VORN_CALL fltTransform(TransformRequest* request) { return ReadingEntry(request, 32768); }
VORNFLT_API int32_t VORN_CALL fltSetTag(SetTagRequest* request) { return PatchingEntry(request); }
VORNFLT_API int32_t VORN_CALL fltSetComment(SetCommentRequest* request) { return PatchingEntry(request); }
VORNFLT_API int32_t VORN_CALL fltSetStamp(SetStampRequest* request) { return PatchingEntry(request); }

VORNFLT_API int32_t VORN_CALL fltStartCompressBuffer(CompressBufferRequest* request) {
    return RecordOnlyEntry(request);
}
VORNFLT_API int32_t VORN_CALL fltCompressBuffer(CompressRowsRecord* request) { return RecordOnlyEntry(request); }
VORNFLT_API int32_t VORN_CALL fltEndCompressBuffer(CompressHandleRecord* request) {
    return RecordOnlyEntry(request);
}

VORNFLT_API int32_t VORN_CALL fltLoadBuffer(const void* data, uint32_t, void* pixels, int32_t, int32_t, int32_t,
                                            int32_t, const BufferStreamHeader*, uint32_t) {
    return data == nullptr || pixels == nullptr ? kResultMissingArgument : kResultNotAvailable;
}

VORNFLT_API int32_t VORN_CALL fltSaveBuffer(const void* pixels, const VornBitmapInfoHeader* bitmapInfo, void* output,
                                            uint32_t* outputSize, int32_t, uint32_t, int32_t, const void*, int32_t) {
    if (pixels == nullptr || bitmapInfo == nullptr || output == nullptr || outputSize == nullptr) {
        return kResultMissingArgument;
    }
    return kResultNotAvailable;
}

}  // extern "C"
