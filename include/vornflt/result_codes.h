/* Result codes. Entry points return 1 (or 2 from fltLoad) for success and a
 * negative code for failure; internal steps return 0 for success. */
#ifndef VORNFLT_RESULT_CODES_H
#define VORNFLT_RESULT_CODES_H

#ifdef __cplusplus
extern "C" {
#endif

/* Callers compiled against this header hold these numbers, so an existing entry must keep its
   value; each is written out, and adding or removing a name shifts no other. Failure is told by
   the sign: result < 0 catches every failure listed here, while a test for nonzero would also
   catch the two success codes. */
enum VornResult {
    kResultLastRowsDelivered = 2,
    kResultSuccess = 1,
    /* Zero is the success of internal steps alone. HandleComment, for example, passes on whatever
       differs from kResultOk as a failure, so a step it calls must not return kResultSuccess, and
       an entry point has to turn 0 into 1 before it returns. */
    kResultOk = 0,
    kResultNoMemory = -1,
    kResultColourRefused = -3,
    kResultSeekFailed = -4,
    kResultWriteFailed = -5,
    kResultReadFailed = -7,
    kResultNoFileName = -8,
    kResultBadStream = -9,
    kResultCannotOpen = -10,
    kResultTooSmallOrBadBatch = -11,
    kResultMissingArgument = -13,
    kResultCannotCreate = -14,
    kResultCannotTransform = -16,
    kResultBadQuality = -21,
    kResultBadBitsPerPixel = -27,
    kResultEncoderNotStarted = -30,
    kResultAlreadyCoding = -31,
    kResultBadTableKind = -32,
    kResultShortInput = -34,
    kResultRegionBeyondStrips = -35,
    kResultBadQualityNumber = -36,
    kResultCorruptData = -37,
    kResultBadLayout = -38,
    kResultBadColourModel = -40,
    kResultBadPrecision = -41,
    kResultBadSize = -44,
    kResultBadStripSize = -45,
    kResultRowBufferTooSmall = -46,
    kResultBadSampling = -48,
    kResultNoQuantTable = -49,
    kResultNoDcTable = -50,
    kResultNoAcTable = -51,
    kResultNoMoreInput = -52,
    kResultNotAttached = -53,
    kResultTooManyDcTables = -54,
    kResultTooManyAcTables = -55,
    kResultBadRegion = -56,
    kResultRowsMissing = -57,
    kResultBadMode = -59,
    kResultDamagedSegment = -62,
    kResultNoStamp = -65,
    kResultBadTagType = -140,
    kResultExifTooLong = -141,
    kResultStampLayout = -142,
    kResultNoSuchPage = -310,
    kResultOnlyPage = -311,
    kResultTagNotFound = -404,
    kResultBadFpxr = -801,
    kResultReadOnlyTransform = -805,
    kResultDamagedInterval = -806,
    kResultSegmentOverflow = -808,
    kResultNothingUpdated = -809,
    kResultNoContentsList = -810,
    kResultNoColourLibrary = -900,
    /* This build of the filter does not carry the operation yet. */
    kResultNotAvailable = -999
};

#ifdef __cplusplus
}
#endif

#endif
