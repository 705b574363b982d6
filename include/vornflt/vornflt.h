/* The filter's entry points. Each takes one request record (fltLoadBuffer
 * and fltSaveBuffer take nine plain arguments) and returns 1 or a negative
 * result code from result_codes.h. VORNFLT_VERSION (version.h, written by
 * the build) is the version of the filter these headers describe. */
#ifndef VORNFLT_VORNFLT_H
#define VORNFLT_VORNFLT_H

#include "vornflt/platform.h"
#include "vornflt/records.h"
#include "vornflt/result_codes.h"
#include "vornflt/version.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VORNFLT_BUILDING)
/* The filter's own sources must have VORNFLT_BUILDING defined before they include this header;
   otherwise a Windows build would declare as imported the very functions it defines. */
#define VORNFLT_API VORN_EXPORT
#elif defined(_WIN32)
/* On Windows the import attribute lets a caller reach the function through the import table
   directly. Elsewhere the macro is empty because a plain declaration links as it is. */
#define VORNFLT_API __declspec(dllimport)
#else
#define VORNFLT_API
#endif

VORNFLT_API int32_t VORN_CALL fltInfo(InfoRequest* request);
/* A caller has to accept 2 (kResultLastRowsDelivered) as well as 1 here, so test for a negative
   result rather than for anything other than 1. */
VORNFLT_API int32_t VORN_CALL fltLoad(LoadRequest* request);
VORNFLT_API int32_t VORN_CALL fltSave(SaveRequest* request);
VORNFLT_API int32_t VORN_CALL fltGetStamp(StampRequest* request);
VORNFLT_API int32_t VORN_CALL fltStartCompressBuffer(CompressBufferRequest* request);
VORNFLT_API int32_t VORN_CALL fltCompressBuffer(CompressRowsRecord* request);
VORNFLT_API int32_t VORN_CALL fltEndCompressBuffer(CompressHandleRecord* request);
VORNFLT_API int32_t VORN_CALL fltComment(CommentRequest* request);
VORNFLT_API int32_t VORN_CALL fltGetTag(TagRequest* request);
VORNFLT_API int32_t VORN_CALL fltDeletePage(DeletePageRequest* request);
/* No size is passed for pixels, so the call cannot check the buffer against the image; the caller
   must make it large enough for the layout it describes. The 32-bit dataSize limits the input to
   just under 4 GiB. */
VORNFLT_API int32_t VORN_CALL fltLoadBuffer(const void* data, uint32_t dataSize, void* pixels, int32_t format,
                                            int32_t width, int32_t height, int32_t bitsPerPixel,
                                            const BufferStreamHeader* description, uint32_t loadFlags);
/* The size goes by pointer here, unlike dataSize above, so that the call can write a value back
   through it. */
VORNFLT_API int32_t VORN_CALL fltSaveBuffer(const void* pixels, const VornBitmapInfoHeader* bitmapInfo, void* output,
                                            uint32_t* outputSize, int32_t quality, uint32_t saveFlags,
                                            int32_t format, const void* topRows, int32_t topRowCount);
VORNFLT_API int32_t VORN_CALL fltSetTag(SetTagRequest* request);
VORNFLT_API int32_t VORN_CALL fltSetComment(SetCommentRequest* request);
VORNFLT_API int32_t VORN_CALL fltTransform(TransformRequest* request);
VORNFLT_API int32_t VORN_CALL fltGetExtension(ExtensionRequest* request);
VORNFLT_API int32_t VORN_CALL fltSetStamp(SetStampRequest* request);
VORNFLT_API int32_t VORN_CALL fltGetMarkers(MarkerListRequest* request);

#ifdef __cplusplus
}
#endif

#endif
