// vornimg markers and vornimg extension: the application and comment
// segments the filter hands out for a file, and the FlashPix extension
// streams it assembles, listed and optionally written out one file each.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "arguments.h"
#include "commands.h"
#include "json_writer.h"
#include "result_names.h"
#include "standard_streams.h"
#include "vornflt/kernel.h"
#include "vornflt/vornflt.h"

namespace vornimg {

namespace {

const char kMarkersUsage[] =
    "usage: vornimg markers [--json] FILE [-o DIR]\n"
    "  lists the application (APP0 to APP15) and comment segments of FILE in file order: marker,\n"
    "  payload bytes and the identifier the payload starts with; a TIFF file gives the Exif\n"
    "  segment the filter builds from its first page; - reads standard input\n"
    "  --json  one JSON array with an object per segment (marker 224..239 APPn, 254 COM)\n"
    "  -o DIR  also writes each payload to DIR as NNN-MARKER.bin\n";

const char kExtensionUsage[] =
    "usage: vornimg extension [--json] FILE [-o DIR]\n"
    "  lists the FlashPix extension entries of FILE (the FPXR segments of an Exif JPEG):\n"
    "  name, kind and size of every storage and stream; - reads standard input\n"
    "  --json  one JSON array with an object per entry\n"
    "  -o DIR  also writes each stream's bytes to DIR as NNN-NAME.bin\n";

// These are the second byte of a JPEG marker, so the distance from kApp0 is the APP number: 0xE1 -
// 0xE0 gives the 1 of APP1.
constexpr int32_t kApp0 = 0xE0;
constexpr int32_t kApp15 = 0xEF;
constexpr int32_t kComment = 0xFE;
// TakeSegment's answers to the filter; it gives kStop when a payload could not be written.
constexpr int32_t kGoOn = 1;
constexpr int32_t kStop = 0;
// Identifiers are short texts ("Exif", "http://ns.adobe.com/xap/1.0/"); a
// comment's start stands in for one and is cut there.
constexpr size_t kLongestIdentifier = 64;
// Stands in the size field of a storage in place of a byte count, so an entry must be known to be
// a stream before its size is used as a length.
constexpr uint32_t kStorageSize = 0xFFFFFFFF;

// What both commands take from their arguments. An empty outputDirectory means that nothing is
// written besides the listing.
struct CommandLine {
    bool json = false;
    std::string file;
    std::string outputDirectory;
};

int UsageError(const char* command, const std::string& message, const char* usage) {
    std::fprintf(stderr, "vornimg %s: %s\n%s", command, message.c_str(), usage);
    return kExitUsage;
}

// kExitOk, -1 after --help, or the usage status.
int ParseCommandLine(const char* command, const char* usage, int argc, char** argv, CommandLine& line) {
    std::vector<std::string> files;
    for (int i = 0; i < argc; ++i) {
        const std::string argument = argv[i];
        // Arguments are taken in order, so --help ends the parsing unless an earlier argument was
        // already refused. The -1 keeps it apart from kExitOk, which tells the caller to carry on;
        // the callers turn it into a successful exit.
        if (argument == "--help") {
            std::printf("%s", usage);
            return -1;
        }
        if (argument == "--json") {
            line.json = true;
        } else if (argument == "-o") {
            // The next argument is the directory whatever it looks like: "-o --json" names a
            // directory "--json" and does not switch to JSON.
            if (i + 1 >= argc) {
                return UsageError(command, "-o needs a directory", usage);
            }
            line.outputDirectory = argv[++i];
        } else if (argument.size() > 1 && argument[0] == '-') {
            return UsageError(command, "unknown option '" + argument + "'", usage);
        } else {
            // A lone "-" also lands here, because the option test above needs more than one
            // character; OpenInput later takes it as standard input.
            files.push_back(argument);
        }
    }
    if (files.size() != 1) {
        return UsageError(command, files.empty() ? "needs a file" : "takes one file", usage);
    }
    // Checked before the input is opened, so a mistyped directory ends as a usage error with
    // nothing listed or written.
    if (!line.outputDirectory.empty() && !IsDirectory(line.outputDirectory)) {
        return UsageError(command, "-o needs an existing directory, not '" + line.outputDirectory + "'", usage);
    }
    line.file = files.front();
    return kExitOk;
}

// The index counts from 0 and the file names from 1: directory "out", index 0 and name "APP1" give
// "out/001-APP1.bin". Three digits are the least width, not a limit, so index 999 gives "1000-".
// The directory must not be empty, since its last character is read; the callers test that first.
std::string OutputPath(const std::string& directory, size_t index, const std::string& name) {
    char number[16];
    std::snprintf(number, sizeof number, "%03zu-", index + 1);
    const std::string separator = directory.back() == '/' ? "" : "/";
    return directory + separator + number + name + ".bin";
}

// An empty string, or why the file could not be written.
std::string WriteBytes(const std::string& path, const uint8_t* data, size_t size) {
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
        return path + ": " + std::strerror(errno);
    }
    // A size of 0 leaves an empty file and never touches data, which may then be null.
    const bool written = size == 0 || std::fwrite(data, 1, size, out) == size;
    // Kept here because fclose below can change errno before the message is built.
    const int error = errno;
    // fclose writes out what stdio still buffers, so a full disk may first show here. It stands
    // first in the condition so that the file is closed even when fwrite has failed.
    if (std::fclose(out) != 0 || !written) {
        return path + ": " + std::strerror(written ? errno : error);
    }
    return {};
}

// Standard input registered as the kernel's memory file while the object lives.
std::string OpenInput(const std::string& file, StandardInputFile& standardInput) {
    return IsStandardStream(file) ? standardInput.Open() : std::string();
}

// Markers -------------------------------------------------------------------

struct Segment {
    // One listed segment. The identifier is a copy, because the payload is gone once the callback
    // returns; length counts the whole payload, not the identifier.
    int32_t marker;
    uint32_t length;
    std::string identifier;
};

// What the TakeSegment calls of one listing share, reached through the request's userData. A
// writeFailure that is not empty means the listing was stopped early.
struct MarkerListing {
    std::vector<Segment> segments;
    std::string outputDirectory;
    std::string writeFailure;
};

// Serves both the text listing and the output file names: 0xE1 gives "APP1", 0xFE gives "COM", and
// a value outside both gives its decimal number, such as "marker 219".
std::string MarkerName(int32_t marker) {
    if (marker >= kApp0 && marker <= kApp15) {
        return "APP" + std::to_string(marker - kApp0);
    }
    return marker == kComment ? "COM" : "marker " + std::to_string(marker);
}

// The printable text the payload starts with, up to its first other byte.
std::string LeadingText(const uint8_t* data, uint32_t length) {
    // The zero byte that ends an identifier also ends the text, so a payload starting "Exif", 0, 0
    // gives "Exif". A payload that is empty or starts with an unprintable byte gives an empty
    // string.
    std::string text;
    for (uint32_t i = 0; i < length && text.size() < kLongestIdentifier; ++i) {
        if (data[i] < 0x20 || data[i] > 0x7E) {
            break;
        }
        text.push_back(static_cast<char>(data[i]));
    }
    return text;
}

// The payload is the filter's only during the call, so it is written now.
int32_t VORN_CALL TakeSegment(int32_t marker, uint32_t length, const uint8_t* data, uintptr_t userData) {
    auto* listing = reinterpret_cast<MarkerListing*>(userData);
    // Taken before the push, so the first segment has index 0 and its file number 001.
    const size_t index = listing->segments.size();
    // Recorded before the write, so a segment whose file fails is still in the listing that
    // RunMarkers prints.
    listing->segments.push_back({marker, length, LeadingText(data, length)});
    if (!listing->outputDirectory.empty()) {
        listing->writeFailure = WriteBytes(OutputPath(listing->outputDirectory, index, MarkerName(marker)), data, length);
        if (!listing->writeFailure.empty()) {
            return kStop;
        }
    }
    return kGoOn;
}

void PrintSegmentsText(const std::string& file, const std::vector<Segment>& segments) {
    std::printf("%s: %zu segment%s\n", DisplayName(file).c_str(), segments.size(), segments.size() == 1 ? "" : "s");
    for (const Segment& segment : segments) {
        std::printf("  %-6s %6" PRIu32 " bytes  %s\n", MarkerName(segment.marker).c_str(), segment.length,
                    segment.identifier.c_str());
    }
}

void PrintSegmentsJson(const std::vector<Segment>& segments) {
    std::printf("[\n");
    for (size_t i = 0; i < segments.size(); ++i) {
        const Segment& segment = segments[i];
        // JSON allows no comma after the last element, so the last object goes without one. With
        // no segments the two brackets alone still make a valid empty array.
        std::printf("  {\"marker\": %d, \"length\": %" PRIu32 ", \"identifier\": %s}%s\n", segment.marker,
                    segment.length, JsonString(segment.identifier).c_str(), i + 1 < segments.size() ? "," : "");
    }
    std::printf("]\n");
}

// Extension -----------------------------------------------------------------

struct ExtensionEntry {
    // The name and class id are copies, but data points into a block of the kernel's and is valid
    // only until FreeContentsList runs. For a storage, size holds kStorageSize and is not a
    // length.
    std::string name;
    bool storage;
    uint32_t size;
    unsigned defaultValue;
    std::string classId;
    const uint8_t* data;
};

// The entries lie directly behind the list header in the same block. The header is stepped over in
// bytes, then the index counts whole entries; the caller keeps it below list->count.
const FpxrEntry* EntryAt(const FpxrContentsList* list, uint32_t index) {
    return reinterpret_cast<const FpxrEntry*>(reinterpret_cast<const uint8_t*>(list) + sizeof *list) + index;
}

// Three bytes are enough because the values come from 16-bit units, at most 0xFFFF. For example
// 0xE9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
void AppendUtf8(std::string& out, uint32_t value) {
    if (value < 0x80) {
        out.push_back(static_cast<char>(value));
    } else if (value < 0x800) {
        out.push_back(static_cast<char>(0xC0 | value >> 6));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | value >> 12));
        out.push_back(static_cast<char>(0x80 | (value >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    }
}

// Entity names are 16-bit characters, low byte first, ending with a zero;
// a character outside the basic plane's non-surrogate range shows as U+FFFD.
std::string EntityName(const uint16_t* name) {
    std::string text;
    if (name == nullptr) {
        return text;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(name);
    for (size_t at = 0;; at += 2) {
        // Put together from single bytes, so the result depends neither on the host's byte order
        // nor on the alignment of name: 41 00 gives 0x41.
        const uint32_t unit = bytes[at] | bytes[at + 1] << 8;
        if (unit == 0) {
            return text;
        }
        // Units are converted one at a time, so a surrogate pair shows as two U+FFFD.
        AppendUtf8(text, unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : unit);
    }
}

// Gives 32 hex digits in stored byte order, without the hyphens and regrouping of the usual GUID
// notation. A null id gives an empty string.
std::string ClassIdText(const uint8_t* id) {
    if (id == nullptr) {
        return {};
    }
    std::string text;
    char hex[4];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", id[i]);
        text += hex;
    }
    return text;
}

// Control characters (FlashPix names start with one) show as \xNN in text.
std::string PrintableName(const std::string& name) {
    std::string text;
    char escaped[8];
    for (const char c : name) {
        // The cast keeps bytes of 0x80 and up, parts of UTF-8 sequences, from counting as negative
        // and being escaped where char is signed.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
            text += escaped;
        } else {
            text.push_back(c);
        }
    }
    return text;
}

// Letters, digits, '.', '-' and '_' of the name, the rest as '_', without
// the leading ones that stand for the path and the property-set mark.
std::string FileNamePart(const std::string& name) {
    std::string part;
    // Works on bytes, so a two-byte character becomes two underscores. Slashes are replaced as
    // well, so a name cannot lead into another directory: "/a/b c" turns into "_a_b_c" and ends as
    // "a_b_c".
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '-' || c == '_';
        part.push_back(plain ? c : '_');
    }
    // A name with nothing but underscores left becomes "stream". Different names may end up equal
    // here; the number OutputPath puts in front keeps their files apart.
    const size_t first = part.find_first_not_of('_');
    return first == std::string::npos ? "stream" : part.substr(first);
}

std::vector<ExtensionEntry> ReadEntries(const FpxrContentsList* list) {
    std::vector<ExtensionEntry> entries;
    for (uint32_t i = 0; i < list->count; ++i) {
        const FpxrEntry* entry = EntryAt(list, i);
        entries.push_back({EntityName(entry->name), entry->size == kStorageSize, entry->size, entry->defaultValue,
                           ClassIdText(entry->classId), entry->data});
    }
    return entries;
}

// The host's part: every block of the list goes back to the kernel.
void FreeContentsList(FpxrContentsList* list) {
    for (uint32_t i = 0; i < list->count; ++i) {
        const FpxrEntry* entry = EntryAt(list, i);
        for (void* block : {static_cast<void*>(entry->name), static_cast<void*>(entry->data),
                            static_cast<void*>(entry->classId)}) {
            if (block != nullptr) {
                KernelBlockFree(block);
            }
        }
    }
    // Comes last, because the entries read in the loop lie inside this block.
    KernelBlockFree(list);
}

void PrintEntriesText(const std::string& file, const std::vector<ExtensionEntry>& entries) {
    std::printf("%s: %zu entr%s\n", DisplayName(file).c_str(), entries.size(), entries.size() == 1 ? "y" : "ies");
    for (size_t i = 0; i < entries.size(); ++i) {
        const ExtensionEntry& entry = entries[i];
        if (entry.storage) {
            std::printf("  %3zu storage %s  class %s\n", i, PrintableName(entry.name).c_str(), entry.classId.c_str());
        } else {
            std::printf("  %3zu stream  %s  %" PRIu32 " bytes\n", i, PrintableName(entry.name).c_str(), entry.size);
        }
    }
}

void PrintEntriesJson(const std::vector<ExtensionEntry>& entries) {
    std::printf("[\n");
    for (size_t i = 0; i < entries.size(); ++i) {
        const ExtensionEntry& entry = entries[i];
        std::string object = "  {\"index\": " + std::to_string(i) + ", \"name\": " + JsonString(entry.name) +
                             ", \"kind\": " + (entry.storage ? "\"storage\"" : "\"stream\"");
        // A storage has no byte count of its own, so its object carries the class id where a
        // stream's carries the size and default value.
        if (entry.storage) {
            object += ", \"classId\": " + JsonString(entry.classId);
        } else {
            object += ", \"size\": " + std::to_string(entry.size) +
                      ", \"defaultValue\": " + std::to_string(entry.defaultValue);
        }
        std::printf("%s}%s\n", object.c_str(), i + 1 < entries.size() ? "," : "");
    }
    std::printf("]\n");
}

// An empty string, or the first write that failed.
std::string WriteStreams(const std::string& directory, const std::vector<ExtensionEntry>& entries) {
    for (size_t i = 0; i < entries.size(); ++i) {
        const ExtensionEntry& entry = entries[i];
        // A skipped storage still uses up its index: with a storage at 0 and a stream at 1, the
        // first file written is numbered 002.
        if (entry.storage) {
            continue;
        }
        // A stream without data gives an empty file, even where its entry states a size.
        const size_t size = entry.data != nullptr ? entry.size : 0;
        const std::string failure = WriteBytes(OutputPath(directory, i, FileNamePart(entry.name)), entry.data, size);
        if (!failure.empty()) {
            return failure;
        }
    }
    return {};
}

}  // namespace

int RunMarkers(int argc, char** argv) {
    CommandLine line;
    if (const int status = ParseCommandLine("markers", kMarkersUsage, argc, argv, line); status != kExitOk) {
        return status < 0 ? kExitOk : status;
    }
    StandardInputFile standardInput;
    if (const std::string failure = OpenInput(line.file, standardInput); !failure.empty()) {
        std::fprintf(stderr, "vornimg markers: %s\n", failure.c_str());
        return kExitFileFailed;
    }
    MarkerListing listing;
    listing.outputDirectory = line.outputDirectory;
    MarkerListRequest request{};
    request.fileName = FilterFileName(line.file);
    request.callback = TakeSegment;
    request.userData = reinterpret_cast<uintptr_t>(&listing);
    // TakeSegment runs inside this call and reaches listing through userData, so listing must
    // outlive it and is complete once it returns.
    const int32_t result = fltGetMarkers(&request);
    // A listing that failed part-way still shows the segments before the damage.
    const bool shown = result == kResultSuccess || !listing.segments.empty();
    if (shown && line.json) {
        PrintSegmentsJson(listing.segments);
    } else if (shown) {
        PrintSegmentsText(line.file, listing.segments);
    }
    // Looked at before the result, so that a listing stopped by a failed write is reported with
    // that write's reason, whatever result the stopped call gave.
    if (!listing.writeFailure.empty()) {
        std::fprintf(stderr, "vornimg markers: cannot write %s\n", listing.writeFailure.c_str());
        return kExitFileFailed;
    }
    if (result != kResultSuccess) {
        // The filter reports opening its input as -14.
        const int32_t reported = result == kResultCannotCreate ? kResultCannotOpen : result;
        std::fprintf(stderr, "vornimg markers: %s\n", FileFailure(line.file, reported).c_str());
        return kExitFileFailed;
    }
    return kExitOk;
}

int RunExtension(int argc, char** argv) {
    CommandLine line;
    if (const int status = ParseCommandLine("extension", kExtensionUsage, argc, argv, line); status != kExitOk) {
        return status < 0 ? kExitOk : status;
    }
    StandardInputFile standardInput;
    if (const std::string failure = OpenInput(line.file, standardInput); !failure.empty()) {
        std::fprintf(stderr, "vornimg extension: %s\n", failure.c_str());
        return kExitFileFailed;
    }
    ExtensionRequest request{};
    request.fileName = FilterFileName(line.file);
    const int32_t result = fltGetExtension(&request);
    std::vector<ExtensionEntry> entries;
    // The list is read, and freed below, whenever the filter has set it, whatever the result.
    if (request.contentsList != nullptr) {
        entries = ReadEntries(request.contentsList);
    }
    if (result == kResultSuccess) {
        if (line.json) {
            PrintEntriesJson(entries);
        } else {
            PrintEntriesText(line.file, entries);
        }
    }
    // Has to run before the list is freed, because the entries still point at the kernel's stream
    // data.
    const std::string writeFailure =
        result == kResultSuccess && !line.outputDirectory.empty() ? WriteStreams(line.outputDirectory, entries) : "";
    if (request.contentsList != nullptr) {
        FreeContentsList(request.contentsList);
    }
    // Unlike the markers command, a failure here has listed nothing, since the entries are printed
    // only on success.
    if (result != kResultSuccess) {
        std::fprintf(stderr, "vornimg extension: %s\n", FileFailure(line.file, result).c_str());
        return kExitFileFailed;
    }
    if (!writeFailure.empty()) {
        std::fprintf(stderr, "vornimg extension: cannot write %s\n", writeFailure.c_str());
        return kExitFileFailed;
    }
    return kExitOk;
}

}  // namespace vornimg
