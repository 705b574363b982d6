/*
 * Turns a result code into a name and a phrase for the user, both from one switch, and builds
 * longer messages out of them. FileFailure puts the shown file name before the text of FileReason,
 * which falls back on ResultText. For a named file that could not be opened or read, FileReason
 * first tries the file again and prefers what the system says. No state is kept between calls, so
 * the system's reason is the one found when the message is built.
 */
#include "result_names.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vornflt/result_codes.h"

namespace vornimg {

namespace {

// Both pointers are to string literals, so a description can be copied and returned by value, and
// its pointers stay good after it is gone.
struct ResultDescription {
    const char* name;
    const char* words;
};

// No default: a code added to the enumeration without a name and words here
// fails the build.
ResultDescription Describe(int32_t code) {
    // The cast gives the switch the enumeration's type, which is what lets the compiler notice a
    // code without a case.
    switch (static_cast<VornResult>(code)) {
        case kResultLastRowsDelivered:
            return {"kResultLastRowsDelivered", "done, the last rows delivered"};
        case kResultSuccess:
            return {"kResultSuccess", "done"};
        // Shares its words with kResultSuccess: to a user both are simply done, and only the name
        // tells them apart.
        case kResultOk:
            return {"kResultOk", "done"};
        case kResultNoMemory:
            return {"kResultNoMemory", "not enough memory"};
        case kResultColourRefused:
            return {"kResultColourRefused", "the colour library refused the conversion"};
        case kResultSeekFailed:
            return {"kResultSeekFailed", "a seek in the file failed"};
        case kResultWriteFailed:
            return {"kResultWriteFailed", "the file could not be written (is the disk full?)"};
        // A file that merely ends too early gives no system error, so these words still reach the
        // user from FileReason.
        case kResultReadFailed:
            return {"kResultReadFailed", "the file ends too early or cannot be read"};
        case kResultNoFileName:
            return {"kResultNoFileName", "no file name was given"};
        case kResultBadStream:
            return {"kResultBadStream", "not a JPEG, TIFF or VORN file"};
        case kResultCannotOpen:
            return {"kResultCannotOpen", "the file cannot be opened"};
        case kResultTooSmallOrBadBatch:
            return {"kResultTooSmallOrBadBatch", "the image is too small for this, or the rows given do not fit"};
        case kResultMissingArgument:
            return {"kResultMissingArgument", "a required record or argument is missing"};
        case kResultCannotCreate:
            return {"kResultCannotCreate", "the file cannot be created"};
        case kResultCannotTransform:
            return {"kResultCannotTransform", "this file cannot be transformed"};
        case kResultBadQuality:
            return {"kResultBadQuality", "the format does not allow this quality"};
        case kResultBadBitsPerPixel:
            return {"kResultBadBitsPerPixel", "the bits per pixel do not suit the operation"};
        case kResultEncoderNotStarted:
            return {"kResultEncoderNotStarted", "rows were given before the encoder was started"};
        case kResultAlreadyCoding:
            return {"kResultAlreadyCoding", "the codec is already decoding or encoding"};
        case kResultBadTableKind:
            return {"kResultBadTableKind", "an unknown kind of coding table"};
        case kResultShortInput:
            return {"kResultShortInput", "the data ends inside the image"};
        case kResultRegionBeyondStrips:
            return {"kResultRegionBeyondStrips", "the region needs strips or tiles the file does not have"};
        case kResultBadQualityNumber:
            return {"kResultBadQualityNumber", "the quality number must be 1 to 255"};
        case kResultCorruptData:
            return {"kResultCorruptData", "the compressed data is corrupt"};
        case kResultBadLayout:
            return {"kResultBadLayout", "the sampling layout or the format code is not supported"};
        case kResultBadColourModel:
            return {"kResultBadColourModel", "the colour model is not supported"};
        case kResultBadPrecision:
            return {"kResultBadPrecision", "the sample precision is not supported"};
        case kResultBadSize:
            return {"kResultBadSize", "the image has no pixels, or does not fit its destination"};
        case kResultBadStripSize:
            return {"kResultBadStripSize", "the strip or tile size does not suit the image"};
        case kResultRowBufferTooSmall:
            return {"kResultRowBufferTooSmall", "the row buffer cannot hold a row of blocks"};
        case kResultBadSampling:
            return {"kResultBadSampling", "the sampling factors are not supported"};
        case kResultNoQuantTable:
            return {"kResultNoQuantTable", "a component has no quantisation table"};
        case kResultNoDcTable:
            return {"kResultNoDcTable", "a component has no usable DC Huffman table"};
        case kResultNoAcTable:
            return {"kResultNoAcTable", "a component has no usable AC Huffman table"};
        case kResultNoMoreInput:
            return {"kResultNoMoreInput", "the data ends too early"};
        case kResultNotAttached:
            return {"kResultNotAttached", "no input or output is attached"};
        case kResultTooManyDcTables:
            return {"kResultTooManyDcTables", "more than four DC Huffman tables"};
        case kResultTooManyAcTables:
            return {"kResultTooManyAcTables", "more than four AC Huffman tables"};
        case kResultBadRegion:
            return {"kResultBadRegion", "the region lies outside the image or does not start on a byte"};
        case kResultRowsMissing:
            return {"kResultRowsMissing", "not every row was supplied"};
        case kResultBadMode:
            return {"kResultBadMode", "an operation was asked for in a mode it does not have"};
        case kResultDamagedSegment:
            return {"kResultDamagedSegment", "a segment of the file is damaged"};
        case kResultNoStamp:
            return {"kResultNoStamp", "the file holds no thumbnail"};
        case kResultBadTagType:
            return {"kResultBadTagType", "a tag has an unexpected type"};
        case kResultExifTooLong:
            return {"kResultExifTooLong", "the Exif block or thumbnail is too large"};
        case kResultStampLayout:
            return {"kResultStampLayout", "the thumbnail is stored in a layout that is not read"};
        case kResultNoSuchPage:
            return {"kResultNoSuchPage", "the file has no such page"};
        case kResultOnlyPage:
            return {"kResultOnlyPage", "it is the file's only page"};
        case kResultTagNotFound:
            return {"kResultTagNotFound", "the file does not hold that tag"};
        case kResultBadFpxr:
            return {"kResultBadFpxr", "a FlashPix extension segment is damaged"};
        case kResultReadOnlyTransform:
            return {"kResultReadOnlyTransform", "the file can be read but not changed in place"};
        case kResultDamagedInterval:
            return {"kResultDamagedInterval", "the data is damaged inside a restart interval"};
        case kResultSegmentOverflow:
            return {"kResultSegmentOverflow", "the data does not fit in one segment"};
        case kResultNothingUpdated:
            return {"kResultNothingUpdated", "nothing in the file could be updated"};
        case kResultNoContentsList:
            return {"kResultNoContentsList", "the file holds no FlashPix contents list"};
        case kResultNoColourLibrary:
            return {"kResultNoColourLibrary", "the colour library cannot be loaded"};
        case kResultNotAvailable:
            return {"kResultNotAvailable", "this build of the filter cannot do that yet"};
    }
    // Reached by a value that matches no case. The strings are never null, so ResultText can build
    // on them without a check.
    return {"unknown result", "an unknown result"};
}

// Why the system cannot open or read the file, or nothing when it can.
std::string SystemReason(const std::string& file) {
    // Opened for reading only, so the trial leaves the contents alone. A failed open is answered
    // from errno at once, before another call can change it.
    FILE* stream = std::fopen(file.c_str(), "rb");
    if (stream == nullptr) {
        return std::strerror(errno);
    }
    // Opening is not proof enough: on Linux a directory opens for reading and fails only when the
    // first byte is asked for.
    char byte = 0;
    // Library calls need not clear errno when they succeed, so an old value could otherwise pass
    // for this read's error.
    errno = 0;
    // An empty file also reads zero bytes, but sets the end-of-file mark and not the error mark;
    // ferror keeps it from counting as a failure.
    const bool failed = std::fread(&byte, 1, 1, stream) == 0 && std::ferror(stream) != 0;
    // Saved before fclose, which may change errno.
    const int error = errno;
    std::fclose(stream);
    return failed && error != 0 ? std::strerror(error) : std::string();
}

// Only the exact argument "-" counts; "./-" is an ordinary file of that name.
bool IsStandardInput(const std::string& file) { return file == "-"; }

}  // namespace

// The description is a temporary, but the literal it points to lasts for the whole run: the caller
// may keep the pointer and must not free it.
const char* ResultName(int32_t code) { return Describe(code).name; }

const char* ResultWords(int32_t code) { return Describe(code).words; }

// For kResultShortInput this gives "the data ends inside the image (kResultShortInput)".
std::string ResultText(int32_t code) {
    const ResultDescription description = Describe(code);
    return std::string(description.words) + " (" + description.name + ")";
}

std::string DisplayName(const std::string& file) { return IsStandardInput(file) ? "standard input" : file; }

// The system is asked only about the two codes where opening or reading failed; for others, such
// as kResultCorruptData, the file itself may read perfectly well. Standard input is left out
// because fopen would look for a file called "-" and give a reason that has nothing to do with the
// failure.
std::string FileReason(const std::string& file, int32_t code) {
    if (!IsStandardInput(file) && (code == kResultCannotOpen || code == kResultReadFailed)) {
        const std::string reason = SystemReason(file);
        // Empty when the file opens and reads on this second try, as with a file cut short; the
        // table's words then serve. Otherwise a missing file gives "No such file or directory
        // (kResultCannotOpen)".
        if (!reason.empty()) {
            return reason + " (" + ResultName(code) + ")";
        }
    }
    return ResultText(code);
}

// For "-" and kResultNoMemory: "standard input: not enough memory (kResultNoMemory)".
std::string FileFailure(const std::string& file, int32_t code) {
    return DisplayName(file) + ": " + FileReason(file, code);
}

}  // namespace vornimg
