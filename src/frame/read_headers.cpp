// One header pass for the entry points that need only headers or metadata.
#include "decoder/marker_parser.h"
#include "decoder/proprietary_header.h"
#include "decoder/tiff_reader.h"
#include "frame/context.h"
#include "streams/byte_reader.h"

namespace vorn {

int32_t ReadHeaders(CodecContext* context) {
    FrameFields& frame = Frame(context);
    if (frame.decoderState != 0) {
        return kResultAlreadyCoding;
    }
    if (frame.fillInput == nullptr) {
        return kResultNotAttached;
    }
    ResetInputWindow(context);
    PointTablesAtAreas(context);
    switch (frame.containerKind) {
        case kContainerProprietary:
            return ReadFileHeader(context);
        case kContainerJpeg:
            return ReadJpegHeaders(context);
        case kContainerTiff:
        case kContainerTiffProprietary: {
            // A header pass has no use for the strip lists.
            const int32_t result = ReadTiffPage(context);
            ReleaseStripLists(context);
            return result;
        }
        default:
            return kResultBadStream;
    }
}

}  // namespace vorn
