// fltTransform: rotates or mirrors a file without decoding it to pixels. A
// JPEG stream is turned in the coefficient domain; a proprietary file or a
// TIFF page keeps its pixel data and gets a new stored orientation.
//
// No failure may lose a file. The result is written as a new file beside
// the one it replaces (the source in place, or the target) and renamed over
// it only when complete, so that whichever write fails, the file under that
// name is the old one or the whole new one. Kernel memory files, which no
// rename can reach, are written directly.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "decoder/decode_pipeline.h"
#include "frame/context.h"
#include "metadata/tags.h"
#include "metadata/tiff_cursor.h"
#include "streams/byte_reader.h"
#include "transform/transform.h"
#include "vornflt/vornflt.h"

namespace vorn {

namespace {

// Both RunTransform and TransformJpegBytes store this in the context before they call
// AttachInputFile.
constexpr uint32_t kInputBufferSize = 32768;
// Size of the stack buffer in CopyWholeFile: a file of 5000 bytes goes over as 2048, 2048 and 904
// when every read comes back full.
constexpr uint32_t kCopyPiece = 2048;
// Added to the name of the file being replaced for the new one beside it.
constexpr char kTransformSuffix[] = ".vorntfm";

// RewriteHeaderOrientation reads and writes back the header as one block of this size. Within it
// the orientation takes two bytes, low byte first, and the flags one byte.
constexpr uint32_t kHeaderSize = 24;
constexpr uint32_t kHeaderOrientation = 12;
constexpr uint32_t kHeaderFlags = 21;
constexpr uint8_t kTopRowFirst = 0x20;
constexpr int32_t kTopDown = 1;
constexpr int32_t kBottomUp = 4;
constexpr int32_t kLastOrientation = 8;

constexpr uint16_t kTagOrientation = 274;
// The four types ReadTiffOrientation accepts; what RewriteTiffOrientation writes back is a
// kTypeShort whichever of them was there before.
constexpr uint16_t kTypeShort = 3;
constexpr uint16_t kTypeLong = 4;
constexpr uint16_t kTypeSignedShort = 8;
constexpr uint16_t kTypeSignedLong = 9;

constexpr int32_t kQuarterTurn = 90;

// The kernel opens its memory files by these names.
bool NamesMemoryFile(const char* name) { return std::strcmp(name, "DUMMY") == 0 || std::strcmp(name, "Dummy") == 0; }

// A null or empty target selects the in-place path, and so does a target spelled byte for byte
// like the source.
bool TransformsInPlace(const TransformRequest& request) {
    return request.targetName == nullptr || request.targetName[0] == '\0' ||
           std::strcmp(request.targetName, request.sourceName) == 0;
}

// ---------------------------------------------------------------------------
// The file that receives the result

struct Destination {
    const char* name = nullptr;
    // The new file beside `name`; null when the result goes straight into
    // a memory file.
    char* temporary = nullptr;
    // kKernelBadHandle stands for "nothing to close"; CloseDestination puts it back, so a second
    // call does nothing.
    KernelFile handle = kKernelBadHandle;
    // False when the result is written into the source's own handle.
    bool ownsHandle = true;
};

// Returns a kernel block that the caller frees, or null both for a name too long and for a failed
// allocation. The size of the suffix array counts its terminating zero: "a.jpg" needs 5 + 9 = 14
// bytes.
char* TemporaryName(const char* name) {
    const size_t length = std::strlen(name);
    // KernelAlloc takes a 32-bit size, so the sum is checked before it is narrowed.
    if (length + sizeof kTransformSuffix > UINT32_MAX) {
        return nullptr;
    }
    auto* temporary = static_cast<char*>(KernelAlloc(static_cast<uint32_t>(length + sizeof kTransformSuffix)));
    if (temporary != nullptr) {
        std::memcpy(temporary, name, length);
        // Copies the suffix together with its zero, which ends the new string.
        std::memcpy(temporary + length, kTransformSuffix, sizeof kTransformSuffix);
    }
    return temporary;
}

// Keeps the pointer `name` without copying the string, so the request must outlive the
// destination. On failure the fields stay as far as they were set, and AbandonDestination cleans
// them up.
int32_t OpenDestination(const char* name, Destination* destination) {
    destination->name = name;
    if (!NamesMemoryFile(name)) {
        destination->temporary = TemporaryName(name);
        if (destination->temporary == nullptr) {
            return kResultNoMemory;
        }
    }
    const char* opened = destination->temporary != nullptr ? destination->temporary : name;
    destination->handle = KernelFileOpen(opened, kKernelOpenCreate, kKernelPermitWrite);
    return destination->handle != kKernelBadHandle ? kResultOk : kResultCannotCreate;
}

// A memory file transformed in place is rewritten through its own handle.
int32_t RewindSource(KernelFile source, Destination* destination) {
    destination->handle = source;
    // The handle is only borrowed: CloseDestination leaves it open, and FinishTransform closes it
    // as the job's source.
    destination->ownsHandle = false;
    const uint8_t none = 0;
    if (KernelFileSeek(source, 0, kKernelSeekSet) != 0) {
        return kResultSeekFailed;
    }
    // The write of zero bytes is what empties the file. It acts at the current position, so the
    // seek to 0 has to come first.
    return KernelFileWrite(source, &none, 0) == 0 ? kResultOk : kResultWriteFailed;
}

// Gives the new file the permissions of the one it replaces and moves it
// over that one in one step (replacing it on every platform).
bool ReplaceWithNewFile(const char* temporary, const char* name) {
    // Building the path can throw even though the calls report through `error`. A throw becomes
    // false here, so that CommitDestination still removes and frees the temporary file.
    try {
        std::error_code error;
        const std::filesystem::path target(name);
        const std::filesystem::file_status status = std::filesystem::status(target, error);
        // A target that does not exist yet has no permissions to pass on. Whatever the permissions
        // call leaves in `error` is overwritten by the rename, which alone decides the result.
        if (!error && std::filesystem::exists(status)) {
            std::filesystem::permissions(temporary, status.permissions(), error);
        }
        std::filesystem::rename(temporary, target, error);
        return !error;
    } catch (...) {
        return false;
    }
}

void CloseDestination(Destination& destination) {
    if (destination.ownsHandle && destination.handle != kKernelBadHandle) {
        KernelFileClose(destination.handle);
    }
    destination.handle = kKernelBadHandle;
}

// The handle is closed first, so that the new file is complete and no longer held when it is
// renamed. When the rename fails, the new file is deleted and the old one stays under its name. A
// memory file has no temporary and only goes through the close.
int32_t CommitDestination(Destination& destination) {
    CloseDestination(destination);
    int32_t result = kResultOk;
    if (destination.temporary != nullptr) {
        if (!ReplaceWithNewFile(destination.temporary, destination.name)) {
            std::remove(destination.temporary);
            result = kResultCannotCreate;
        }
        FreeBlock(destination.temporary);
    }
    return result;
}

// The counterpart of CommitDestination for a failed call: the unfinished new file is deleted and
// the file under `name` is not touched.
void AbandonDestination(Destination& destination) {
    CloseDestination(destination);
    if (destination.temporary != nullptr) {
        std::remove(destination.temporary);
        FreeBlock(destination.temporary);
    }
}

// ---------------------------------------------------------------------------
// One call

struct TransformJob {
    const TransformRequest* request = nullptr;
    CodecContext* context = nullptr;
    KernelFile source = kKernelBadHandle;
    bool inPlace = false;
    Destination destination;
    // Tells FinishTransform that there is a destination to commit or abandon. It is set before the
    // open is tried, so a destination that opened only halfway is cleaned up too.
    bool destinationOpen = false;
};

int32_t OpenSource(TransformJob& job) {
    const char* name = job.request->sourceName;
    if (!job.inPlace) {
        job.source = KernelFileOpen(name, kKernelOpenRead, kKernelPermitRead);
        return job.source != kKernelBadHandle ? kResultOk : kResultCannotOpen;
    }
    // In place the source is opened for writing from the start, so a file that cannot be written
    // is refused before any decoding.
    job.source = KernelFileOpen(name, kKernelOpenReadWrite, kKernelPermitWrite);
    if (job.source != kKernelBadHandle) {
        return kResultOk;
    }
    // The second open only tells two failures apart: a file that can be read but not written gives
    // kResultReadOnlyTransform, any other kResultCannotOpen. The probing handle is closed at once
    // and job.source stays bad.
    const KernelFile readable = KernelFileOpen(name, kKernelOpenRead, kKernelPermitRead);
    if (readable == kKernelBadHandle) {
        return kResultCannotOpen;
    }
    KernelFileClose(readable);
    return kResultReadOnlyTransform;
}

// The result goes to the target, or beside the source in place. A memory
// file changed in place is written through its own handle, emptied first
// when `rewrite` asks for a whole new stream.
int32_t PrepareDestination(TransformJob& job, bool rewrite) {
    job.destinationOpen = true;
    if (job.inPlace && NamesMemoryFile(job.request->sourceName)) {
        // Only a few bytes will change, so the file is edited where it is. Clearing ownsHandle
        // also makes TransformByOrientation skip the copy, which would otherwise copy the file
        // onto itself.
        if (!rewrite) {
            job.destination.handle = job.source;
            job.destination.ownsHandle = false;
            return kResultOk;
        }
        return RewindSource(job.source, &job.destination);
    }
    // An ordinary file changed in place also gets a new file beside it; the source's own handle is
    // then used for reading only.
    return OpenDestination(job.inPlace ? job.request->sourceName : job.request->targetName, &job.destination);
}

// ---------------------------------------------------------------------------
// JPEG streams

uint64_t StoreMcus(CodecContext* context) {
    const FrameFields& frame = Frame(context);
    const BandGeometry& bands = Bands(context);
    // Rounds up, so partly filled MCUs at the right and bottom edges count. For 100 by 50 pixels
    // and MCUs of 16 by 16 this is 115 / 16 = 7 across and 65 / 16 = 4 down, 28 in all. The 64-bit
    // cast comes before the addition so the sum cannot wrap.
    const uint64_t across = (static_cast<uint64_t>(frame.imageWidth) + bands.mcuPixelWidth - 1) / bands.mcuPixelWidth;
    const uint64_t down = (static_cast<uint64_t>(frame.imageHeight) + bands.mcuPixelHeight - 1) / bands.mcuPixelHeight;
    return across * down;
}

// Runs the decoder with no pixel buffer until it returns a rectangle without width, its sign that
// no band is left. The coefficients that ReadAndTurn asked to keep are the only output.
int32_t DecodeEveryBlock(CodecContext* context) {
    for (;;) {
        PixelRect rect{};
        if (const int32_t result = DecodeBand(context, nullptr, &rect, 0); result != kResultOk) {
            return result;
        }
        if (rect.left >= rect.right) {
            return kResultOk;
        }
    }
}

// The stream stands just behind its end-of-image marker.
bool EndedWithEoi(CodecContext* context) {
    const uint32_t position = CurrentOffset(context);
    uint8_t marker[2] = {0, 0};
    // 0xFF 0xD9 is JPEG's end-of-image marker. The test for at least 2 bytes keeps `position - 2`
    // from wrapping below zero.
    return position >= 2 && SeekFileTo(context->fileHandle, position - 2) == position - 2 &&
           KernelFileRead(context->fileHandle, marker, 2) == 2 && marker[0] == 0xFF && marker[1] == 0xD9;
}

// A damaged or truncated stream is refused rather than turned with blocks
// missing: every MCU must have been decoded from data that was there.
int32_t CheckEveryBlockRead(CodecContext* context) {
    const BitReader& bits = Bits(context);
    // A negative bit count after the segment ended means that codes were read beyond the data that
    // was there.
    if (bits.bitsValid < 0 && bits.entropyMode == kFetchSegmentEnded) {
        return kResultCorruptData;
    }
    // Progressive data spreads each block over several scans, so a count of stored MCUs would not
    // show that a later scan is missing. The closing marker is the test instead.
    if ((Frame(context).flags & kFlagProgressive) != 0) {
        return EndedWithEoi(context) ? kResultOk : kResultCorruptData;
    }
    return Pipeline(context).storedMcus == StoreMcus(context) ? kResultOk : kResultCorruptData;
}

int32_t TransformCoefficients(CodecContext* context) {
    // ArrangeBlocks leaves its order of blocks in context->transform and keeps whole MCUs only:
    // with imageWidth at 100 and MCUs 16 wide, 6 of the 7 stored columns remain.
    return ArrangeBlocks(context, context->transform.code, Kernels(context).blocksPerMcu);
}

// Headers, every block into the store, the blocks turned and ordered.
int32_t ReadAndTurn(CodecContext* context) {
    // Has to be set before the decoder starts, because the decoded blocks are needed as
    // coefficients and no pixels are ever asked for.
    Pipeline(context).keepCoefficients = 1;
    if (const int32_t result = StartDecoder(context); result != kResultOk) {
        return result;
    }
    // Lossless JPEG codes predicted samples rather than DCT blocks, so there are no coefficients
    // to turn.
    if ((Frame(context).flags & kFlagLossless) != 0) {
        return kResultCannotTransform;
    }
    if (const int32_t result = SettleTrimmedFrame(context); result != kResultOk) {
        return result;
    }
    if (const int32_t result = DecodeEveryBlock(context); result != kResultOk) {
        return result;
    }
    // Comes before the blocks are arranged, so a damaged stream fails while no destination has
    // been opened.
    if (const int32_t result = CheckEveryBlockRead(context); result != kResultOk) {
        return result;
    }
    return TransformCoefficients(context);
}

int32_t TransformJpeg(TransformJob& job) {
    CodecContext* context = job.context;
    Frame(context).markerHook = TransformHook;
    const int32_t result = ReadAndTurn(context);
    // Looked at before `result`, so the caller gets the callback's own answer and not the error
    // with which the decoder stopped.
    if (context->transform.callbackStopped != 0) {
        return context->transform.callbackResult;
    }
    if (result != kResultOk) {
        return result;
    }
    // Opened only now that every coefficient is in the store: for a memory file changed in place,
    // this call empties the very data that was just read.
    if (const int32_t prepared = PrepareDestination(job, true); prepared != kResultOk) {
        return prepared;
    }
    return WriteTransformedStream(context, job.destination.handle);
}

// ---------------------------------------------------------------------------
// Stored orientations

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Copies from the start of `source` to the current position of `target`. An empty source succeeds
// with nothing written, and a write shorter than the piece counts as a failure.
int32_t CopyWholeFile(KernelFile source, KernelFile target) {
    if (KernelFileSeek(source, 0, kKernelSeekSet) != 0) {
        return kResultSeekFailed;
    }
    uint8_t piece[kCopyPiece];
    for (;;) {
        const int32_t got = KernelFileRead(source, piece, sizeof piece);
        if (got < 0) {
            return kResultReadFailed;
        }
        if (got == 0) {
            return kResultOk;
        }
        if (KernelFileWrite(target, piece, static_cast<uint32_t>(got)) != got) {
            return kResultWriteFailed;
        }
    }
}

int32_t RewriteHeaderOrientation(KernelFile file, uint32_t operation) {
    uint8_t header[kHeaderSize];
    if (KernelFileSeek(file, 0, kKernelSeekSet) != 0) {
        return kResultSeekFailed;
    }
    if (KernelFileRead(file, header, sizeof header) != static_cast<int32_t>(sizeof header)) {
        return kResultReadFailed;
    }
    // The read moved the position 24 bytes on; the changed header has to land on the old one.
    if (KernelFileSeek(file, 0, kKernelSeekSet) != 0) {
        return kResultSeekFailed;
    }
    if (std::memcmp(header, "VORN", 4) != 0 && std::memcmp(header, "Vorn", 4) != 0) {
        return kResultBadStream;
    }
    // The flag bit is only the fallback. A stored word of 6 gives 6 whatever the bit says, while a
    // stored 0 gives 1 with the bit set and 4 with it clear.
    int32_t orientation = (header[kHeaderFlags] & kTopRowFirst) != 0 ? kTopDown : kBottomUp;
    const uint16_t stored = Le16(header + kHeaderOrientation);
    if (stored >= kTopDown && stored <= kLastOrientation) {
        orientation = stored;
    }
    int32_t composed = 0;
    if (const int32_t result = ComposeOrientation(orientation, operation, &composed, 0); result != kKernelOk) {
        return result;
    }
    // Set for every result: from now on the stored word carries the orientation, and the bit
    // counts only when that word is outside 1 to 8.
    header[kHeaderFlags] |= kTopRowFirst;
    // Low byte first, as Le16 reads it.
    header[kHeaderOrientation] = static_cast<uint8_t>(composed);
    header[kHeaderOrientation + 1] = static_cast<uint8_t>(composed >> 8);
    if (KernelFileWrite(file, header, sizeof header) != static_cast<int32_t>(sizeof header)) {
        return kResultWriteFailed;
    }
    return kResultOk;
}

// The page's Orientation tag as the tag reader gives it; 1 when absent or
// outside 2 to 8.
int32_t ReadTiffOrientation(KernelFile file, const LoadOptions& options, int32_t* orientation) {
    *orientation = kTopDown;
    TagRequest request{};
    uint16_t type = 0;
    uint32_t count = 0;
    request.tagId = kTagOrientation;
    request.typeOut = &type;
    request.countOut = &count;
    request.loadOptions = options;
    // The first call passes no buffer and only learns type and count; the second fetches the value
    // once it is known to fit.
    int32_t result = GetTagFromTiff(file, &request);
    if (result == kResultTagNotFound) {
        return kResultOk;
    }
    if (result != kResultSuccess) {
        return result;
    }
    // One value of at most four bytes is all that `value` can hold, so anything else is refused
    // before its address is handed over as the buffer.
    if (count != 1 || (type != kTypeShort && type != kTypeLong && type != kTypeSignedShort && type != kTypeSignedLong)) {
        return kResultBadStream;
    }
    int32_t value = 0;
    request.buffer = &value;
    result = GetTagFromTiff(file, &request);
    if (result != kResultSuccess) {
        return result;
    }
    if (type == kTypeShort || type == kTypeSignedShort) {
        // Reduces a 16-bit value to its own bits with their sign: 0xFFFF becomes -1, which the
        // range test below then ignores.
        value = static_cast<int16_t>(value & 0xFFFF);
    }
    if (value >= 2 && value <= kLastOrientation) {
        *orientation = value;
    }
    return kResultOk;
}

int32_t RewriteTiffOrientation(KernelFile file, const TransformRequest& request) {
    int32_t orientation = kTopDown;
    if (const int32_t result = ReadTiffOrientation(file, request.loadOptions, &orientation); result != kResultOk) {
        return result;
    }
    int32_t composed = 0;
    if (const int32_t result = ComposeOrientation(orientation, request.operation, &composed, 0); result != kKernelOk) {
        return result;
    }
    SaveOptions options{};
    // The update must address the page the orientation was read from, so page number, or directory
    // offset with its flag, are carried over from the load options.
    options.pageNumber = static_cast<uint32_t>(request.loadOptions.pageNumber);
    if ((request.loadOptions.flags & kLoadUseIfdOffset) != 0) {
        options.flags |= kSaveUseIfdOffset;
        options.ifdOffset = request.loadOptions.ifdOffset;
    }
    // The tag node points at this variable, so it has to live until UpdateTiffPage returns.
    const auto value = static_cast<uint16_t>(composed);
    TagNode node{kTagOrientation, kTypeShort, 1, &value, nullptr};
    TiffCursor cursor{};
    ResetCursor(&cursor, file);
    const int32_t result = UpdateTiffPage(&cursor, &options, nullptr, &node, nullptr);
    // Success is turned into kResultOk, the one result on which FinishTransform commits the new
    // file.
    return result == kResultSuccess ? kResultOk : result;
}

int32_t TransformByOrientation(TransformJob& job) {
    if (const int32_t result = PrepareDestination(job, false); result != kResultOk) {
        return result;
    }
    const KernelFile file = job.destination.handle;
    // An owned handle is a new, empty file that needs the whole source before its header or tag
    // can be edited. A borrowed one is the source itself.
    if (job.destination.ownsHandle) {
        if (const int32_t result = CopyWholeFile(job.source, file); result != kResultOk) {
            return result;
        }
    }
    if (Frame(job.context).containerKind == kContainerProprietary) {
        return RewriteHeaderOrientation(file, job.request->operation);
    }
    return RewriteTiffOrientation(file, *job.request);
}

int32_t TransformContainer(TransformJob& job) {
    switch (Frame(job.context).containerKind) {
        case kContainerJpeg:
            return TransformJpeg(job);
        case kContainerProprietary:
        case kContainerTiff:
            return TransformByOrientation(job);
        default:
            // Refused before PrepareDestination, so nothing has been created that would need
            // removing.
            return kResultCannotTransform;
    }
}

// Returns at the first failure without releasing anything; FinishTransform does that for every
// outcome.
int32_t RunTransform(TransformJob& job) {
    if (const int32_t result = OpenSource(job); result != kResultOk) {
        return result;
    }
    CodecContext* context = job.context;
    context->inputBufferSize = kInputBufferSize;
    // No marker hook is passed yet: TransformJpeg installs it once the container is known to be
    // JPEG.
    if (const int32_t result = AttachInputFile(job.source, context, nullptr); result != kResultOk) {
        return result;
    }
    context->transform.transformRequest = job.request;
    // Rotation and mirroring fold into one set of step bits: a 90-degree turn with kTransformFlip
    // gives transpose, vertical flip and horizontal mirror together.
    context->transform.code = TransformCode(job.request->operation);
    return TransformContainer(job);
}

// Everything the call holds goes, and the result is kept or dropped.
int32_t FinishTransform(TransformJob& job, int32_t result) {
    CodecContext* context = job.context;
    ShutdownCodec(context);
    ReleaseTransformState(context);
    ReleaseInputBuffers(context);
    // ownsHandle is also true when no destination was prepared, so only a source that serves as
    // its own destination stays open past this point.
    if (job.destination.ownsHandle && job.source != kKernelBadHandle) {
        // Closed before the new file is renamed over it.
        KernelFileClose(job.source);
        job.source = kKernelBadHandle;
    }
    if (job.destinationOpen) {
        if (result == kResultOk) {
            // A failed rename replaces the good result, so the caller learns that the file was not
            // changed.
            result = CommitDestination(job.destination);
        } else {
            AbandonDestination(job.destination);
        }
    }
    // Reached with an open handle only for a memory file changed in place, which the destination
    // borrowed and did not close.
    if (job.source != kKernelBadHandle) {
        KernelFileClose(job.source);
    }
    DestroyCodecContext(context);
    return result;
}

}  // namespace

// Lets the kernel do the arithmetic: a 1 by 1 bitmap is given the old orientation, flipped,
// reversed and then rotated, and its orientation field is read back. `newOrientation` is written
// only on success. `inverse` turns the rotation round but leaves flip and reverse as they are.
int32_t ComposeOrientation(int32_t orientation, uint32_t operation, int32_t* newOrientation, int32_t inverse) {
    HostBitmap bitmap{};
    if (const int32_t result = KernelInitBitmap(&bitmap, kHostBitmapRecordSize, 1, 1, 24); result != kKernelOk) {
        return result;
    }
    bitmap.orientation = orientation;
    if ((operation & kTransformFlip) != 0) {
        if (const int32_t result = KernelFlipBitmap(&bitmap); result != kKernelOk) {
            return result;
        }
    }
    if ((operation & kTransformReverse) != 0) {
        if (const int32_t result = KernelReverseBitmap(&bitmap); result != kKernelOk) {
            return result;
        }
    }
    // The shift makes the rotation bits a number of quarter turns: 3 becomes 270 degrees, or -270
    // with `inverse`.
    const int32_t turns = static_cast<int32_t>((operation & kTransformRotationMask) >> 2);
    if (turns != 0) {
        const int32_t degrees = turns * kQuarterTurn;
        if (const int32_t result = KernelRotateBitmap(&bitmap, inverse != 0 ? -degrees : degrees);
            result != kKernelOk) {
            return result;
        }
    }
    *newOrientation = bitmap.orientation;
    return kKernelOk;
}

// The same turning as for a file, from memory to memory. On success the caller owns the block in
// `output`; on failure `output` is null and the length 0.
int32_t TransformJpegBytes(const uint8_t* data, uint32_t length, uint32_t operation, uint8_t** output,
                           uint32_t* outputLength) {
    *output = nullptr;
    *outputLength = 0;
    CodecContext* context = CreateCodecContext();
    if (context == nullptr) {
        return kResultNoMemory;
    }
    TransformRequest request{};
    request.operation = operation;
    request.loadOptions.pageNumber = 1;
    KernelMemFile sourceMemory = 0;
    KernelMemFile targetMemory = 0;
    KernelFile source = kKernelBadHandle;
    KernelFile target = kKernelBadHandle;
    // Stands as the result when either memory file cannot be opened.
    int32_t result = kResultNoMemory;
    if (KernelMemFileOpen(&sourceMemory, &source, kKernelMemFileRead, const_cast<uint8_t*>(data), length) == kKernelOk &&
        KernelMemFileOpen(&targetMemory, &target, kKernelMemFileGrow, nullptr, 0) == kKernelOk) {
        context->inputBufferSize = kInputBufferSize;
        result = AttachInputFile(source, context, TransformHook);
    }
    if (result == kResultOk) {
        // Points at a local variable, which is enough because the context is destroyed before this
        // function returns.
        context->transform.transformRequest = &request;
        context->transform.code = TransformCode(operation);
        context->transform.nested = 1;
        result = Frame(context).containerKind == kContainerJpeg ? ReadAndTurn(context) : kResultCannotTransform;
    }
    if (result == kResultOk) {
        result = WriteTransformedStream(context, target);
    }
    // The context goes first, since it still refers to the memory files that are closed below.
    ShutdownCodec(context);
    ReleaseTransformState(context);
    ReleaseInputBuffers(context);
    DestroyCodecContext(context);
    if (sourceMemory != 0) {
        KernelMemFileClose(sourceMemory, nullptr, nullptr);
    }
    if (targetMemory != 0) {
        void* block = nullptr;
        uint32_t size = 0;
        // Closing with these two pointers hands the grown block over instead of releasing it, so
        // on failure it has to be freed here.
        KernelMemFileClose(targetMemory, &block, &size);
        if (result == kResultOk) {
            *output = static_cast<uint8_t*>(block);
            *outputLength = size;
        } else if (block != nullptr) {
            KernelBlockFree(block);
        }
    }
    return result;
}

}  // namespace vorn

using namespace vorn;

extern "C" {

VORNFLT_API int32_t VORN_CALL fltTransform(TransformRequest* request) {
    if (request == nullptr || request->sourceName == nullptr) {
        return kResultMissingArgument;
    }
    TransformJob job;
    job.request = request;
    job.context = CreateCodecContext();
    if (job.context == nullptr) {
        return kResultNoMemory;
    }
    job.inPlace = TransformsInPlace(*request);
    // RunTransform finishes before FinishTransform is entered, so the cleanup and the commit see
    // its final result.
    const int32_t result = FinishTransform(job, RunTransform(job));
    // Inside, success is kResultOk; callers of the exported function get kResultSuccess.
    return result == kResultOk ? kResultSuccess : result;
}

}  // extern "C"
