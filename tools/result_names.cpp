#include "result_names.h"

#include "vornflt/result_codes.h"

namespace vornimg {

const char* ResultName(int32_t code) {
    // No default: a code added to the enumeration without a name here fails the build.
    switch (static_cast<VornResult>(code)) {
        case kResultLastRowsDelivered:
            return "kResultLastRowsDelivered";
        case kResultSuccess:
            return "kResultSuccess";
        case kResultOk:
            return "kResultOk";
        case kResultNoMemory:
            return "kResultNoMemory";
        case kResultColourRefused:
            return "kResultColourRefused";
        case kResultSeekFailed:
            return "kResultSeekFailed";
        case kResultWriteFailed:
            return "kResultWriteFailed";
        case kResultReadFailed:
            return "kResultReadFailed";
        case kResultNoFileName:
            return "kResultNoFileName";
        case kResultBadStream:
            return "kResultBadStream";
        case kResultCannotOpen:
            return "kResultCannotOpen";
        case kResultTooSmallOrBadBatch:
            return "kResultTooSmallOrBadBatch";
        case kResultMissingArgument:
            return "kResultMissingArgument";
        case kResultCannotCreate:
            return "kResultCannotCreate";
        case kResultCannotTransform:
            return "kResultCannotTransform";
        case kResultBadQuality:
            return "kResultBadQuality";
        case kResultBadBitsPerPixel:
            return "kResultBadBitsPerPixel";
        case kResultEncoderNotStarted:
            return "kResultEncoderNotStarted";
        case kResultAlreadyCoding:
            return "kResultAlreadyCoding";
        case kResultBadTableKind:
            return "kResultBadTableKind";
        case kResultShortInput:
            return "kResultShortInput";
        case kResultRegionBeyondStrips:
            return "kResultRegionBeyondStrips";
        case kResultBadQualityNumber:
            return "kResultBadQualityNumber";
        case kResultCorruptData:
            return "kResultCorruptData";
        case kResultBadLayout:
            return "kResultBadLayout";
        case kResultBadColourModel:
            return "kResultBadColourModel";
        case kResultBadPrecision:
            return "kResultBadPrecision";
        case kResultBadSize:
            return "kResultBadSize";
        case kResultBadStripSize:
            return "kResultBadStripSize";
        case kResultRowBufferTooSmall:
            return "kResultRowBufferTooSmall";
        case kResultBadSampling:
            return "kResultBadSampling";
        case kResultNoQuantTable:
            return "kResultNoQuantTable";
        case kResultNoDcTable:
            return "kResultNoDcTable";
        case kResultNoAcTable:
            return "kResultNoAcTable";
        case kResultNoMoreInput:
            return "kResultNoMoreInput";
        case kResultNotAttached:
            return "kResultNotAttached";
        case kResultTooManyDcTables:
            return "kResultTooManyDcTables";
        case kResultTooManyAcTables:
            return "kResultTooManyAcTables";
        case kResultBadRegion:
            return "kResultBadRegion";
        case kResultRowsMissing:
            return "kResultRowsMissing";
        case kResultBadMode:
            return "kResultBadMode";
        case kResultDamagedSegment:
            return "kResultDamagedSegment";
        case kResultNoStamp:
            return "kResultNoStamp";
        case kResultBadTagType:
            return "kResultBadTagType";
        case kResultExifTooLong:
            return "kResultExifTooLong";
        case kResultStampLayout:
            return "kResultStampLayout";
        case kResultNoSuchPage:
            return "kResultNoSuchPage";
        case kResultOnlyPage:
            return "kResultOnlyPage";
        case kResultTagNotFound:
            return "kResultTagNotFound";
        case kResultBadFpxr:
            return "kResultBadFpxr";
        case kResultReadOnlyTransform:
            return "kResultReadOnlyTransform";
        case kResultDamagedInterval:
            return "kResultDamagedInterval";
        case kResultSegmentOverflow:
            return "kResultSegmentOverflow";
        case kResultNothingUpdated:
            return "kResultNothingUpdated";
        case kResultNoContentsList:
            return "kResultNoContentsList";
        case kResultNoColourLibrary:
            return "kResultNoColourLibrary";
        case kResultNotAvailable:
            return "kResultNotAvailable";
    }
    return "unknown result";
}

}  // namespace vornimg
