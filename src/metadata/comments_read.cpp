// fltComment: one comment of a page, from a TIFF file's directories or from
// a JPEG file's segments (the Exif block, the comment segments and the
// Photoshop segment's IPTC datasets).
#include <algorithm>
#include <cstring>

#include "frame/context.h"
#include "metadata/comments.h"
#include "metadata/comments_fields.h"
#include "metadata/iptc.h"
#include "vornflt/vornflt.h"

namespace vorn {

namespace {

// The second byte of the JPEG marker, in the form the header hook receives it.
constexpr int32_t kMarkerApp1 = 0xE1;
constexpr int32_t kMarkerApp13 = 0xED;
constexpr int32_t kMarkerComment = 0xFE;
// "Exif" and two more bytes stand before the TIFF header in the segment.
constexpr uint32_t kExifIdentifierSize = 6;
// A TIFF entry holds a value of up to 4 bytes in itself; a larger one lies at the offset stored in
// its place.
constexpr uint32_t kInlineLimit = 4;
constexpr uint32_t kRationalSize = 8;
// A FocalPlaneResolutionUnit of 3 gives the resolution per centimetre.
constexpr uint16_t kUnitCentimetres = 3;
// Terms below this can be multiplied by 254 in 32 bits: (2^24 - 1) * 254 is 4261412610, just under
// 2^32.
constexpr uint32_t kLargestScaledTerm = 1u << 24;

// These formats are searched through their directories; fltComment reads all others as JPEG.
bool TiffContainerFormat(int32_t format) { return format == 11 || format == 22 || format == 24 || format == 138; }

// Page 0 is the first page and 0xFFFFFFFF the last; any other page the
// walk does not reach does not exist.
int32_t WalkToPage(TiffCursor* cursor, uint32_t requested) {
    uint32_t reached = requested;
    const int32_t result = GotoPage(cursor, &reached, nullptr);
    if (result != kResultSuccess) {
        return result;
    }
    // Only a numbered page can be missed: asking for page 5 of a file where the walk stops at 3 is
    // an error. The last-page value lies above any number reached, so it has to be exempt.
    const bool named = requested != kFirstPage && requested != kLastPage;
    return named && reached < requested ? kResultNoSuchPage : kResultSuccess;
}

// A directory's entries as stored, freed with the object.
struct RawEntries {
    // Filled by ReadRawEntries. Copying is ruled out because two objects would free the same
    // block.
    DirectoryEntry* entries = nullptr;
    int32_t count = 0;

    RawEntries() = default;
    RawEntries(const RawEntries&) = delete;
    RawEntries& operator=(const RawEntries&) = delete;
    ~RawEntries() { FreeBlock(entries); }

    // The pointer returned leads into the entries and must not outlive this object.
    const DirectoryEntry* Find(uint16_t tag) const {
        const int32_t index = FindRawEntry(entries, count, tag);
        return index >= 0 ? &entries[index] : nullptr;
    }
};

// Computed in 64 bits, since a damaged count can overflow 32: 0x20000000 rationals of 8 bytes
// would wrap to 0 and look like a value held in the entry.
uint64_t ValueSize(const DirectoryEntry& entry) { return uint64_t{entry.count} * ElementSize(entry.type); }

// Comparing against the room left behind the offset avoids a sum that could overflow. With the
// file end at 100 and the offset at 96, a value of 8 bytes is refused because only 4 remain.
bool ValueInFile(const TiffCursor* cursor, const DirectoryEntry& entry) {
    const uint64_t size = ValueSize(entry);
    return size <= kInlineLimit || (EntryWord(entry) <= cursor->fileEnd && size <= cursor->fileEnd - EntryWord(entry));
}

// Capped so that a huge size does not turn negative and read as an error code.
int32_t SizeResult(uint64_t size) { return static_cast<int32_t>(std::min<uint64_t>(size, INT32_MAX)); }

uint16_t Swap16(uint16_t value) { return static_cast<uint16_t>(value >> 8 | value << 8); }

uint32_t Swap32(uint32_t value) { return value >> 24 | (value >> 8 & 0xFF00) | (value << 8 & 0xFF0000) | value << 24; }

// Whole elements of a value read from a file of the other byte order.
void ToHostOrder(uint16_t type, uint8_t* bytes, uint32_t size) {
    // The copies through memcpy allow for a caller's buffer at any alignment.
    if (type == kTypeShort || type == kTypeSShort) {
        for (uint32_t at = 0; at + 2 <= size; at += 2) {
            uint16_t unit = 0;
            std::memcpy(&unit, bytes + at, 2);
            unit = Swap16(unit);
            std::memcpy(bytes + at, &unit, 2);
        }
    } else if (ElementSize(type) >= 4) {
        // A rational is two 4-byte terms, so it is swapped in units of 4 and not as a whole.
        // One-byte types reach neither branch.
        for (uint32_t at = 0; at + 4 <= size; at += 4) {
            uint32_t unit = 0;
            std::memcpy(&unit, bytes + at, 4);
            unit = Swap32(unit);
            std::memcpy(bytes + at, &unit, 4);
        }
    }
}

int32_t ReadConverted(TiffCursor* cursor, uint16_t type, uint8_t* out, uint32_t size) {
    // A count of 0 from ReadBytes means failure, so an empty request has to skip the read in order
    // to succeed.
    if (size > 0 && ReadBytes(cursor, out, size) == 0) {
        return kResultReadFailed;
    }
    if (FileOrderSwapped(cursor)) {
        ToHostOrder(type, out, size);
    }
    return kResultSuccess;
}

// The first `want` bytes of an entry's value in host order (at most its
// size, or 4 for a value held in the entry).
int32_t CopyValuePrefix(TiffCursor* cursor, const DirectoryEntry& entry, uint8_t* out, uint32_t want) {
    // The entry's own size decides where the value lies, not the number of bytes wanted.
    if (ValueSize(entry) <= kInlineLimit) {
        const uint32_t word = EntryWord(entry);
        std::memcpy(out, &word, std::min(want, kInlineLimit));
        return kResultSuccess;
    }
    if (!ValueInFile(cursor, entry)) {
        return kResultReadFailed;
    }
    if (SeekTo(cursor, EntryWord(entry)) != kResultSuccess) {
        return kResultSeekFailed;
    }
    const uint32_t element = ElementSize(entry.type);
    // With a 20-byte buffer and three rationals, 16 bytes are read as whole elements and 4 are
    // left over. The division is sound because an element size of 0 makes the value size 0, which
    // the branch above handles.
    const uint32_t whole = want / element * element;
    if (const int32_t result = ReadConverted(cursor, entry.type, out, whole); result != kResultSuccess) {
        return result;
    }
    if (whole == want) {
        return kResultSuccess;
    }
    // The buffer ends inside an element: convert it whole, deliver its start.
    uint8_t last[8] = {};
    // No seek is needed: the read before left the cursor at the start of this element.
    const int32_t result = ReadConverted(cursor, entry.type, last, element);
    std::memcpy(out + whole, last, want - whole);
    return result;
}

// Delivers a value of `size` bytes: into the buffer as far as it holds it.
int32_t DeliverValue(TiffCursor* cursor, const DirectoryEntry& entry, const CommentRequest* request, uint64_t size) {
    // Tested without a buffer as well, so a size query fails where the read would fail on a value
    // reaching past the file's end.
    if (!ValueInFile(cursor, entry)) {
        return kResultReadFailed;
    }
    if (request->buffer != nullptr) {
        // Limits only the copy. A 24-byte value with a 10-byte buffer delivers 10 bytes and still
        // returns 24, which tells the caller that it was cut.
        const auto want = static_cast<uint32_t>(std::min<uint64_t>(size, request->bufferSize));
        if (const int32_t result = CopyValuePrefix(cursor, entry, static_cast<uint8_t*>(request->buffer), want);
            result != kResultSuccess) {
            return result;
        }
    }
    return SizeResult(size);
}

// Types of one byte per value, accepted in place of each other because their bytes need no
// conversion.
bool ByteRow(uint16_t type) { return type == kTypeAscii || type == kTypeByte || type == kTypeUndefined; }

bool RationalType(uint16_t type) { return type == kTypeRational || type == kTypeSRational; }

// A resolution per centimetre becomes one per inch: 2.54 times as large.
void ScaleToInches(uint8_t* rational) {
    // Copied out and back because the caller's buffer may not be aligned for 32-bit access.
    uint32_t terms[2];
    std::memcpy(terms, rational, sizeof terms);
    // Both terms are shifted together to keep their ratio, at the cost of the low eight bits of
    // each.
    if (terms[0] >= kLargestScaledTerm || terms[1] >= kLargestScaledTerm) {
        terms[0] >>= 8;
        terms[1] >>= 8;
    }
    // 254/100 stands for 2.54 without leaving integers: 300/1 per centimetre becomes 76200/100,
    // which is 762 per inch.
    terms[0] *= 254;
    terms[1] *= 100;
    std::memcpy(rational, terms, sizeof terms);
}

bool FocalPlaneTag(uint16_t tag) { return tag == kTagFocalPlaneXResolution || tag == kTagFocalPlaneYResolution; }

// The unit beside FocalPlaneXResolution and FocalPlaneYResolution: 1, -140
// when it is malformed; *centimetres when it is 3.
int32_t FocalPlaneUnit(const RawEntries& dir, const DirectoryEntry& entry, bool* centimetres) {
    *centimetres = false;
    const DirectoryEntry* unit = dir.Find(kTagFocalPlaneResolutionUnit);
    // Without a unit entry the resolution is delivered unscaled.
    if (unit == nullptr) {
        return kResultSuccess;
    }
    // The resolution itself must also be a single value, since the scaling covers just one
    // rational.
    if (unit->type != kTypeShort || unit->count != 1 || entry.count != 1) {
        return kResultBadTagType;
    }
    *centimetres = (EntryWord(*unit) & 0xFFFF) == kUnitCentimetres;
    return kResultSuccess;
}

// The unit is checked for a size query too, so that the size a query gives
// is what the read of the value gives.
int32_t ReadRational(TiffCursor* cursor, const RawEntries& dir, const DirectoryEntry& entry,
                     const CommentRequest* request, uint16_t tag) {
    if (!RationalType(entry.type)) {
        return kResultBadTagType;
    }
    bool centimetres = false;
    if (FocalPlaneTag(tag)) {
        if (const int32_t result = FocalPlaneUnit(dir, entry, &centimetres); result != kResultSuccess) {
            return result;
        }
    }
    const int32_t size = DeliverValue(cursor, entry, request, ValueSize(entry));
    // Scaling works in place on the delivered bytes and needs both terms there, so a buffer under
    // 8 bytes keeps its partial value unscaled. Errors and absent values are excluded by size > 0.
    if (size > 0 && centimetres && request->buffer != nullptr && request->bufferSize >= kRationalSize) {
        ScaleToInches(static_cast<uint8_t*>(request->buffer));
    }
    return size;
}

int32_t ReadShorts(TiffCursor* cursor, const DirectoryEntry& entry, const CommentRequest* request,
                   const CommentField& field) {
    if (entry.type != kTypeShort) {
        return kResultBadTagType;
    }
    // A single-valued field gives its first value whatever the count.
    const uint64_t size = field.count == 1 ? 2 : ValueSize(entry);
    // A single-valued field stored with count 3 still has its 6 bytes outside the entry;
    // DeliverValue finds them by the entry's size and copies the first 2.
    return DeliverValue(cursor, entry, request, size);
}

// The stream's bytes as stored: the datasets are bytes whatever the type.
int32_t ReadIptcEntry(TiffCursor* cursor, const DirectoryEntry& entry, const CommentRequest* request) {
    const uint64_t size = ValueSize(entry);
    if (!KnownType(entry.type) || size < kInlineLimit) {
        return kResultBadTagType;
    }
    // Exactly 4 bytes fit in the entry, so the word itself is the stream and nothing is read from
    // the file.
    if (size == kInlineLimit) {
        const uint32_t word = EntryWord(entry);
        return ReadIptcComment(request->commentId, request->buffer, request->bufferSize,
                               reinterpret_cast<const uint8_t*>(&word), kInlineLimit);
    }
    if (!ValueInFile(cursor, entry)) {
        return kResultReadFailed;
    }
    // The check above limits this allocation to what the file can hold, whatever count the entry
    // claims.
    auto* stream = static_cast<uint8_t*>(KernelAlloc(static_cast<uint32_t>(size)));
    if (stream == nullptr) {
        return kResultNoMemory;
    }
    int32_t result = SeekTo(cursor, EntryWord(entry));
    if (result == kResultSuccess && ReadBytes(cursor, stream, static_cast<uint32_t>(size)) == 0) {
        result = kResultReadFailed;
    }
    if (result == kResultSuccess) {
        result = ReadIptcComment(request->commentId, request->buffer, request->bufferSize, stream,
                                 static_cast<uint32_t>(size));
    }
    // Reached after failed reads too, so the stream is released on every path once it is
    // allocated.
    KernelFree(stream);
    return result;
}

int32_t ReadField(TiffCursor* cursor, const RawEntries& dir, const CommentLocation& location,
                  const CommentRequest* request) {
    const DirectoryEntry* entry = dir.Find(location.field.tag);
    // A missing tag is not an error: 0 tells the caller that the page has no such comment.
    if (entry == nullptr) {
        return 0;
    }
    // Has to come before the type tests: the IPTC location is listed as LONG and would otherwise
    // end in ReadRational and be refused.
    if (location.place == CommentPlace::Iptc) {
        return ReadIptcEntry(cursor, *entry, request);
    }
    const uint16_t type = location.field.type;
    if (ByteRow(type)) {
        // With one byte per value the count is already the size.
        return ByteRow(entry->type) ? DeliverValue(cursor, *entry, request, entry->count) : kResultBadTagType;
    }
    if (type == kTypeShort) {
        return ReadShorts(cursor, *entry, request, location.field);
    }
    // What remains in the field tables is RATIONAL and SRATIONAL.
    return ReadRational(cursor, dir, *entry, request, location.field.tag);
}

// The Exif or GPS sub-directory of the page: 0 when the page has none.
int32_t EnterSubDirectory(TiffCursor* cursor, const RawEntries& page, uint16_t pointerTag, RawEntries* child) {
    const DirectoryEntry* pointer = page.Find(pointerTag);
    // The 0 is not kResultSuccess, so the caller returns it at once as "no such comment".
    if (pointer == nullptr || pointer->type != kTypeLong) {
        return 0;
    }
    // An offset inside the file header cannot be a directory. It also stops a pointer of 0, the
    // argument with which ReadCommentFromTiff asks for the page's own entries.
    if (EntryWord(*pointer) < kTiffHeaderSize) {
        return kResultBadStream;
    }
    return ReadRawEntries(cursor, EntryWord(*pointer), 0, &child->entries, &child->count, nullptr);
}

// ---------------------------------------------------------------- JPEG

// Ends the header pass: the hook has what the call needs.
int32_t EndPass(CodecContext* context) {
    // ReadCommentFromJpeg looks at this verdict as well, to tell a pass ended on purpose from one
    // that broke off.
    context->hookVerdict = 1;
    return kResultSuccess;
}

// Compares "Exif" and its NUL; the sixth byte is not looked at. The length test asks for at least
// one byte behind the identifier.
bool ExifIdentifier(const uint8_t* payload, uint32_t length) {
    return length > kExifIdentifierSize && std::memcmp(payload, "Exif", 5) == 0;
}

bool TiffByteOrder(const uint8_t* payload, uint32_t length) {
    // The byte-order mark takes two bytes behind the identifier, so 8 is the least length that can
    // be tested.
    if (length < kExifIdentifierSize + 2) {
        return false;
    }
    const uint8_t* order = payload + kExifIdentifierSize;
    return (order[0] == 'I' && order[1] == 'I') || (order[0] == 'M' && order[1] == 'M');
}

int32_t ReadExifSegment(CodecContext* context, uint32_t length, uint8_t* payload) {
    CommentState& comments = context->state.comments;
    if (!TiffByteOrder(payload, length)) {
        return EndPass(context);
    }
    KernelMemFile memory = 0;
    KernelFile block = kKernelBadHandle;
    // The memory file starts behind the identifier because offsets in an Exif block count from its
    // TIFF header.
    if (KernelMemFileOpen(&memory, &block, kKernelMemFileRead, payload + kExifIdentifierSize,
                          length - kExifIdentifierSize) != kKernelOk) {
        comments.commentResult = kResultNoMemory;
        return EndPass(context);
    }
    // The block is read like a TIFF file with the same request, so the page options and the
    // caller's buffer apply to it too.
    comments.commentResult = ReadCommentFromTiff(block, static_cast<const CommentRequest*>(comments.commentRequest));
    KernelMemFileClose(memory, nullptr, nullptr);
    // Only a found comment ends the pass. After 0 or an error it goes on, so identifier 3 missing
    // from the Exif block can still come from a comment segment.
    return comments.commentResult > 0 ? EndPass(context) : kResultOk;
}

// A later comment segment replaces what an earlier one delivered.
void ReadCommentSegment(CommentState& comments, uint32_t length, const uint8_t* payload) {
    const auto* request = static_cast<const CommentRequest*>(comments.commentRequest);
    if (comments.commentBuffer != nullptr) {
        std::memcpy(comments.commentBuffer, payload, std::min(length, request->bufferSize));
    }
    // The full payload length, even when the buffer was null or took only part of it.
    comments.commentResult = static_cast<int32_t>(length);
}

void ReadPhotoshopSegment(CommentState& comments, uint32_t length, const uint8_t* payload) {
    const auto* request = static_cast<const CommentRequest*>(comments.commentRequest);
    const uint8_t* stream = nullptr;
    uint32_t size = 0;
    comments.commentResult =
        FindImageResource(payload, length, kIptcResource, &stream, &size)
            ? ReadIptcComment(comments.commentId, comments.commentBuffer, request->bufferSize, stream, size)
            : 0;
}

// Called for the segments met while the headers are read. It returns kResultOk throughout;
// findings travel in the comment state and the wish to stop in hookVerdict.
int32_t CommentHook(CodecContext* context, int32_t marker, uint32_t length, uint8_t* payload) {
    CommentState& comments = context->state.comments;
    switch (marker) {
        case kMarkerApp1:
            return ExifIdentifier(payload, length) ? ReadExifSegment(context, length, payload) : kResultOk;
        case kMarkerComment:
            if (comments.commentId == kCommentSegmentIdentifier) {
                ReadCommentSegment(comments, length, payload);
            }
            return kResultOk;
        case kMarkerApp13:
            if (!IsIptcComment(comments.commentId)) {
                return kResultOk;
            }
            ReadPhotoshopSegment(comments, length, payload);
            // The first such segment settles an IPTC request, whether or not it held the dataset.
            return EndPass(context);
        default:
            return kResultOk;
    }
}

void ApplyLoadOptions(CodecContext* context, const LoadOptions& options) {
    FrameFields& frame = Frame(context);
    frame.pageNumber = options.pageNumber;
    frame.ifdOffset = (options.flags & kLoadUseIfdOffset) != 0 ? options.ifdOffset : 0;
}

int32_t ReadCommentFromJpeg(KernelFile file, const CommentRequest* request) {
    CodecContext* context = CreateCodecContext();
    if (context == nullptr) {
        return kResultNoMemory;
    }
    context->inputBufferSize = 1024;
    context->hookVerdict = 0;
    int32_t result = AttachInputFile(file, context, CommentHook);
    if (result == kResultOk) {
        CommentState& comments = context->state.comments;
        // The hook takes its whole request from these fields, so they have to be set before
        // ReadHeaders runs.
        comments.commentRequest = request;
        comments.commentId = request->commentId;
        comments.commentBuffer = request->buffer;
        comments.commentResult = 0;
        ApplyLoadOptions(context, request->loadOptions);
        // The hooks leave the result: a pass that ends on damage before a
        // segment with the comment finds none, one whose file cannot be read
        // says so.
        const int32_t pass = ReadHeaders(context);
        const bool unreadable = pass == kResultReadFailed || pass == kResultSeekFailed || pass == kResultNoMemory;
        // A pass error is reported only when no result was left and the hook did not stop the
        // pass. If a comment of 12 bytes was delivered and the file then fails, the result is 12.
        result = comments.commentResult == 0 && context->hookVerdict != 1 && unreadable ? pass : comments.commentResult;
    }
    // Runs when attaching failed as well, so the context is released on each path after its
    // creation.
    ShutdownCodec(context);
    ReleaseInputBuffers(context);
    DestroyCodecContext(context);
    return result;
}

}  // namespace

int32_t ReadCommentFromTiff(KernelFile handle, const CommentRequest* request) {
    const CommentLocation location = LocateComment(request->commentId);
    // Settled before the file is touched, so an unknown identifier gives the same answer for any
    // file.
    if (location.place == CommentPlace::Invalid) {
        return kResultMissingArgument;
    }
    TiffCursor cursor;
    ResetCursor(&cursor, handle);
    const LoadOptions& options = request->loadOptions;
    int32_t result = OpenTiff(&cursor, (options.flags & kLoadUseIfdOffset) != 0 ? options.ifdOffset : 0);
    if (result == kResultSuccess) {
        result = WalkToPage(&cursor, static_cast<uint32_t>(options.pageNumber));
    }
    // Declared ahead of the error return so that its destructor frees the entries however the
    // function is left.
    RawEntries page;
    if (result == kResultSuccess) {
        result = ReadRawEntries(&cursor, 0, 0, &page.entries, &page.count, nullptr);
    }
    if (result != kResultSuccess) {
        return result;
    }
    // Main-directory text and the IPTC entry both stand in the page's own directory.
    if (location.place != CommentPlace::Exif && location.place != CommentPlace::Gps) {
        return ReadField(&cursor, page, location, request);
    }
    RawEntries child;
    const uint16_t pointer = location.place == CommentPlace::Exif ? kTagExifDirectory : kTagGpsDirectory;
    result = EnterSubDirectory(&cursor, page, pointer, &child);
    return result == kResultSuccess ? ReadField(&cursor, child, location, request) : result;
}

}  // namespace vorn

using namespace vorn;

extern "C" VORNFLT_API int32_t VORN_CALL fltComment(CommentRequest* request) {
    if (request == nullptr) {
        return kResultMissingArgument;
    }
    const KernelFile file = OpenFileForReading(request->fileName);
    // The file is opened before the identifier is checked, so a bad name is reported first when
    // both are wrong.
    if (file == kKernelBadHandle) {
        return kResultCannotOpen;
    }
    int32_t result = kResultMissingArgument;
    // An invalid identifier keeps the preset error and still passes through the close below.
    if (LocateComment(request->commentId).place != CommentPlace::Invalid) {
        result = TiffContainerFormat(request->fileInfo.format) ? ReadCommentFromTiff(file, request)
                                                               : ReadCommentFromJpeg(file, request);
    }
    KernelFileClose(file);
    return result;
}
