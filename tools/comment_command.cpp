// vornimg comment get and vornimg comment set: the descriptive fields of a
// file by name (the textual tags of its main directory, the JPEG comment,
// the Exif and GPS tags and the IPTC datasets), read one comment identifier
// at a time and written as one comment record.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "comment_names.h"
#include "file_info.h"
#include "json_writer.h"
#include "result_names.h"
#include "standard_streams.h"
#include "vornflt/vornflt.h"

namespace vornimg {

namespace {

const char kCommentUsage[] =
    "usage: vornimg comment get [--json] [--page N] FILE [NAME...]\n"
    "       vornimg comment set [--page N] FILE NAME=TEXT...\n"
    "  get prints the comments of FILE (page N, 1 = the first), all of them without a NAME;\n"
    "  - reads standard input. set writes them into FILE in place, in one update; a NAME given\n"
    "  more than once gives an IPTC dataset that repeats (Keywords).\n"
    "  A NAME is a comment identifier's number or its tag name, in any letter case, with where it\n"
    "  lives in front: Artist, Copyright, DateTime, ImageDescription, HostComputer, Make, Model,\n"
    "  DocumentName, PageName, Software bare; Comment for a JPEG file's comment segment;\n"
    "  Exif.NAME (Exif.DateTimeOriginal), GPS.NAME (GPS.GPSLatitude), IPTC.NAME (IPTC.Keywords,\n"
    "  IPTC.Caption-Abstract, IPTC.City). Rationals are decimals or N/D, GPS.GPSLatitude and the\n"
    "  other positions also degrees alone, GPS.GPSTimeStamp also H:M:S; several numbers are\n"
    "  separated by spaces.\n"
    "  --json     one JSON object: name to text, numbers as numbers, a repeated dataset as an array\n"
    "  --page N   the page of a TIFF file (default 1)\n";

// Compared with a field's identifier inside the IPTC case of Format, where it picks out the
// dataset that is stored as a two-byte number.
constexpr uint32_t kRecordVersion = 181;

// ------------------------------------------------------------- values out

// A computed number to 15 significant digits, a stored ratio to 10, as
// metadata readers print them.
std::string Decimal(double value, int digits = 15) {
    // Forty bytes hold the longest result: sign, 15 digits, point and a three-digit exponent. At
    // 15 digits the rounding noise of binary sums disappears, so 0.1 + 0.2 prints as 0.3.
    char text[40];
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    return text;
}

constexpr int kRatioDigits = 10;

// Copied with memcpy because the offset need not be aligned. The value is taken in the processor's
// own byte order, and the caller must make sure that four bytes remain at the offset.
uint32_t Load32(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

uint16_t Load16(const std::string& bytes, size_t at) {
    uint16_t value = 0;
    std::memcpy(&value, bytes.data() + at, 2);
    return value;
}

// Numbers as a reader of the file prints them unconverted: "undef" for 0/0
// and "inf" for a value over 0.
std::string RationalText(const std::string& bytes, size_t at, bool isSigned) {
    // The numerator comes first, the denominator four bytes later. Both are loaded unsigned and
    // reinterpreted when the field is signed: 0xFFFFFFFF over 3 is then -1/3 and prints as
    // -0.3333333333.
    const uint32_t numerator = Load32(bytes, at);
    const uint32_t denominator = Load32(bytes, at + 4);
    const double top = isSigned ? static_cast<int32_t>(numerator) : static_cast<double>(numerator);
    const double bottom = isSigned ? static_cast<int32_t>(denominator) : static_cast<double>(denominator);
    if (bottom == 0) {
        return top == 0 ? "undef" : (top > 0 ? "inf" : "-inf");
    }
    return Decimal(top / bottom, kRatioDigits);
}

// For the sums of degrees and times: a part with a zero denominator counts as 0, so that an unset
// seconds part does not spoil the whole value. RationalText, in contrast, shows such a part as it
// is.
double RationalValue(const std::string& bytes, size_t at) {
    const uint32_t denominator = Load32(bytes, at + 4);
    return denominator == 0 ? 0 : static_cast<double>(Load32(bytes, at)) / denominator;
}

std::string Joined(const std::vector<std::string>& parts, const char* separator) {
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) {
        text += (i > 0 ? separator : "") + parts[i];
    }
    return text;
}

// Strips the terminator and any padding after the text. NULs inside the text stay, and a text of
// nothing but NULs becomes empty.
std::string WithoutTrailingNuls(std::string text) {
    while (!text.empty() && text.back() == '\0') {
        text.pop_back();
    }
    return text;
}

bool Printable(const std::string& text) {
    for (const char c : text) {
        // Without the cast, bytes from 0x80 on would be negative where char is signed and would
        // count as control characters; UTF-8 text has to pass.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') {
            return false;
        }
    }
    return true;
}

std::string BinaryText(const std::string& bytes) {
    const std::string text = WithoutTrailingNuls(bytes);
    // The size shown counts the trailing NULs, although the test ignores them. Four zero bytes
    // therefore print as an empty text, not as binary.
    return Printable(text) ? text : "(binary, " + std::to_string(bytes.size()) + " bytes)";
}

// Hours and minutes in two digits, the seconds with their fraction.
std::string TimeText(double seconds) {
    // Splits from the largest unit down: 45296.5 seconds give 12 hours, then 34 minutes from the
    // 2096.5 left, then 56.5, printed as 12:34:56.5.
    const double hours = std::floor(seconds / 3600);
    const double minutes = std::floor((seconds - hours * 3600) / 60);
    const double rest = seconds - hours * 3600 - minutes * 60;
    char text[32];
    std::snprintf(text, sizeof text, "%02.0f:%02.0f:", hours, minutes);
    // Decimal does not pad, so a zero is put before seconds below 10: 5.25 becomes 05.25.
    return text + std::string(rest < 10 ? "0" : "") + Decimal(rest);
}

// One printed value; number when it is one number.
struct Value {
    // Format leaves at least one text here, which PrintJson relies on when it takes the first.
    // More than one comes from an IPTC dataset that repeats.
    std::vector<std::string> texts;
    // PrintJson writes the text without quotes when this is set, so it must then be a valid JSON
    // number.
    bool number = false;
};

// Turns a field's stored bytes into printable text by the field's kind. Text, time and IPTC kinds
// return from their case; the numeric kinds collect parts, which are joined with spaces after the
// switch.
Value Format(const Field& field, const std::string& bytes) {
    Value value;
    std::vector<std::string> parts;
    switch (field.kind) {
        case Kind::Ascii:
            value.texts = {WithoutTrailingNuls(bytes)};
            return value;
        case Kind::Undefined:
            // A single byte is shown as its number; longer data is shown as text if it is
            // printable, else as a byte count.
            value.texts = {field.count == 1 ? std::to_string(static_cast<unsigned char>(bytes[0])) : BinaryText(bytes)};
            value.number = field.count == 1;
            return value;
        case Kind::CodedText:
            // The first eight bytes name the character code. With the ASCII code or eight NULs
            // they are dropped and the rest is the text; with another code the whole value goes to
            // BinaryText. The explicit lengths keep NULs within the code part of the comparison.
            value.texts = {bytes.size() >= 8 && (bytes.compare(0, 8, std::string(kAsciiCode, 8)) == 0 ||
                                                 bytes.compare(0, 8, std::string(8, '\0')) == 0)
                               ? WithoutTrailingNuls(bytes.substr(8))
                               : BinaryText(bytes)};
            return value;
        case Kind::Bytes:
            for (const char c : bytes) {
                parts.push_back(std::to_string(static_cast<unsigned char>(c)));
            }
            break;
        case Kind::Short:
            // Stops before an odd last byte, which Load16 would otherwise read past.
            for (size_t at = 0; at + 2 <= bytes.size(); at += 2) {
                parts.push_back(std::to_string(Load16(bytes, at)));
            }
            break;
        case Kind::Rational:
        case Kind::SignedRational:
            // Eight bytes make one ratio; an incomplete one at the end is ignored.
            for (size_t at = 0; at + 8 <= bytes.size(); at += 8) {
                parts.push_back(RationalText(bytes, at, field.kind == Kind::SignedRational));
            }
            break;
        case Kind::Degrees:
            // Three ratios are needed. With fewer bytes no part is added, and the value ends as an
            // empty text that is not a number.
            if (bytes.size() >= 24) {
                // Degrees, minutes and seconds become degrees alone: 48/1, 30/1 and 36/1 give 48 +
                // 0.5 + 0.01 = 48.51.
                parts.push_back(
                    Decimal(RationalValue(bytes, 0) + RationalValue(bytes, 8) / 60 + RationalValue(bytes, 16) / 3600));
            }
            break;
        case Kind::Time:
            value.texts = {bytes.size() >= 24 ? TimeText(RationalValue(bytes, 0) * 3600 + RationalValue(bytes, 8) * 60 +
                                                         RationalValue(bytes, 16))
                                              : BinaryText(bytes)};
            return value;
        case Kind::Iptc: {
            // The record version is a binary number, every other dataset text.
            if (field.id == kRecordVersion && bytes.size() == 2) {
                // High byte first, whatever the processor's order: the bytes 0 and 4 give 4.
                value.texts = {
                    std::to_string(static_cast<unsigned char>(bytes[0]) << 8 | static_cast<unsigned char>(bytes[1]))};
                value.number = true;
                return value;
            }
            size_t start = 0;
            // Runs one step past the last byte so that the piece after the last separator is also
            // stored. Empty bytes thus give one empty text, and two values with one separator
            // between them give two texts.
            for (size_t at = 0; at <= bytes.size(); ++at) {
                if (at == bytes.size() || bytes[at] == kValueSeparator) {
                    value.texts.push_back(bytes.substr(start, at - start));
                    start = at + 1;
                }
            }
            return value;
        }
    }
    // Several numbers joined by spaces are not one number, and JSON has no literal for undef or
    // inf, so these go out as quoted strings.
    value.number = parts.size() == 1 && parts[0] != "undef" && parts[0] != "inf" && parts[0] != "-inf";
    value.texts = {Joined(parts, " ")};
    return value;
}

// ------------------------------------------------------------- reading

struct FileFormat {
    // Filled by ReadFormat. Reading a comment passes on just the format; RunSet also passes the
    // width and height.
    int32_t format = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// A comment's bytes; *result the filter's answer (its size, 0 or a code).
std::string ReadComment(const std::string& file, const FileFormat& format, int32_t page, uint32_t id, int32_t* result) {
    // Asks twice: the first call sets no buffer and its positive answer is taken as the size, the
    // second fills a buffer of that size.
    auto request = std::make_unique<CommentRequest>();
    request->fileName = FilterFileName(file);
    request->commentId = id;
    request->fileInfo.format = format.format;
    request->loadOptions.pageNumber = page;
    *result = fltComment(request.get());
    // Zero and error codes both give empty bytes, so the caller must look at *result to tell them
    // apart.
    if (*result <= 0) {
        return {};
    }
    std::string bytes(static_cast<size_t>(*result), '\0');
    request->buffer = bytes.data();
    request->bufferSize = static_cast<uint32_t>(bytes.size());
    *result = fltComment(request.get());
    if (*result <= 0) {
        return {};
    }
    // The second answer may shorten the bytes but must not lengthen them beyond the buffer that
    // was filled.
    bytes.resize(std::min(bytes.size(), static_cast<size_t>(*result)));
    return bytes;
}

struct Found {
    // Points into the field table, not to a copy, so the table must outlive the list of results.
    const Field* field;
    Value value;
};

void PrintText(const std::vector<Found>& found) {
    for (const Found& item : found) {
        // A repeated dataset takes one line per value, each with the same name in front.
        for (const std::string& text : item.value.texts) {
            std::printf("%s: %s\n", item.field->name, text.c_str());
        }
    }
}

void PrintJson(const std::vector<Found>& found) {
    std::printf("{");
    for (size_t i = 0; i < found.size(); ++i) {
        const Value& value = found[i].value;
        std::string shown;
        // The array form depends on the number of values in this file: a single keyword is a plain
        // string, two are an array.
        if (value.texts.size() > 1) {
            std::vector<std::string> quoted;
            for (const std::string& text : value.texts) {
                quoted.push_back(JsonString(text));
            }
            shown.append("[").append(Joined(quoted, ", ")).append("]");
        } else {
            shown = value.number ? value.texts[0] : JsonString(value.texts[0]);
        }
        // The comma goes in front of each entry but the first, so none is left after the last.
        std::printf("%s\n  %s: %s", i > 0 ? "," : "", JsonString(found[i].field->name).c_str(), shown.c_str());
    }
    // With nothing found the output is {} on one line, still a valid object.
    std::printf("%s}\n", found.empty() ? "" : "\n");
}

struct CommandLine {
    bool json = false;
    int32_t page = 1;
    std::string file;
    // The operands after the file: names for get, NAME=TEXT assignments for set.
    std::vector<std::string> names;
};

// Returns the usage status so that a caller can report and leave in one statement.
int UsageError(const std::string& message) {
    std::fprintf(stderr, "vornimg comment: %s\n%s", message.c_str(), kCommentUsage);
    return kExitUsage;
}

bool ParsePage(const char* text, int32_t* page) {
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(text, &end, 10);
    // Refuses empty text, trailing characters as in 3x, and numbers that would not survive the
    // narrowing to 32 bits; long may be wider than that.
    if (end == text || *end != '\0' || errno != 0 || parsed < 1 || parsed > INT32_MAX) {
        return false;
    }
    *page = static_cast<int32_t>(parsed);
    return true;
}

// kExitOk, -1 after --help, or the usage status.
int ParseCommandLine(int argc, char** argv, bool allowJson, CommandLine& line) {
    std::vector<std::string> operands;
    for (int i = 0; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--help") {
            std::printf("%s", kCommentUsage);
            // Differs from kExitOk, which tells the caller to go on; the callers turn it into a
            // successful exit.
            return -1;
        }
        // For set the option is not recognised here: before the file it ends as an unknown option,
        // after it as an operand.
        if (argument == "--json" && allowJson) {
            line.json = true;
        } else if (argument == "--page") {
            if (i + 1 >= argc || !ParsePage(argv[i + 1], &line.page)) {
                return UsageError("--page needs a page number from 1 on");
            }
            ++i;
        } else if (argument.size() > 1 && argument[0] == '-' && operands.empty()) {
            // Applies until the file is seen, so a later operand may begin with a dash. A lone
            // dash passes as an operand because it stands for standard input.
            return UsageError("unknown option '" + argument + "'");
        } else {
            operands.push_back(argument);
        }
    }
    if (operands.empty()) {
        return UsageError("needs a file");
    }
    line.file = operands.front();
    line.names.assign(operands.begin() + 1, operands.end());
    return kExitOk;
}

int FailFile(const std::string& file, int32_t result) {
    std::fprintf(stderr, "vornimg comment: %s\n", FileFailure(file, result).c_str());
    return kExitFileFailed;
}

// The format and size the filter needs to be told for the file's page.
bool ReadFormat(const std::string& file, int32_t page, FileFormat* format) {
    // Reports a failure itself, so a caller that gets false just returns its status without
    // another message.
    const InfoReport report = ReadFileInfo(file, page);
    if (report.result != kResultSuccess) {
        FailFile(file, report.result);
        return false;
    }
    *format = FileFormat{report.info.format, report.info.width, report.info.height};
    return true;
}

int RunGet(int argc, char** argv) {
    CommandLine line;
    if (const int status = ParseCommandLine(argc, argv, true, line); status != kExitOk) {
        return status < 0 ? kExitOk : status;
    }
    // Names are looked up before the file is opened: a misspelt name is a usage error even when
    // the file cannot be read.
    std::vector<const Field*> wanted;
    for (const std::string& name : line.names) {
        const Field* field = FindField(name);
        if (field == nullptr) {
            return UsageError("no comment is called '" + name + "'");
        }
        wanted.push_back(field);
    }
    // Taken before the list is filled below; afterwards an empty list could no longer show that no
    // name was given.
    const bool all = wanted.empty();
    if (all) {
        for (const Field& field : AllFields()) {
            // The comment segment is read when asked for by name, not in a full listing.
            if (field.id != kCommentSegment) {
                wanted.push_back(&field);
            }
        }
    }
    // Declared outside the branch so that it lasts through the reads below, which still need the
    // input it opened.
    StandardInputFile standardInput;
    if (IsStandardStream(line.file)) {
        if (const std::string failure = standardInput.Open(); !failure.empty()) {
            std::fprintf(stderr, "vornimg comment: %s\n", failure.c_str());
            return kExitFileFailed;
        }
    }
    FileFormat format;
    if (!ReadFormat(line.file, line.page, &format)) {
        return kExitFileFailed;
    }
    std::vector<Found> found;
    // Listing everything, a field the file stores in a form it cannot have
    // is left out, and the others are printed before a failure is told.
    int32_t failure = kResultSuccess;
    for (const Field* field : wanted) {
        int32_t result = 0;
        const std::string bytes = ReadComment(line.file, format, line.page, IdentifierOf(*field), &result);
        // Keeps the first failure. A result of 0 is neither a failure nor a value: a named comment
        // that the file lacks prints nothing and the command still succeeds.
        if (result < 0 && !(all && result == kResultBadTagType) && failure == kResultSuccess) {
            failure = result;
        }
        if (result > 0) {
            found.push_back({field, Format(*field, bytes)});
        }
        // With names given, the first failure ends the command before anything is printed, so its
        // output is complete or absent.
        if (failure != kResultSuccess && !all) {
            return FailFile(line.file, failure);
        }
    }
    if (line.json) {
        PrintJson(found);
    } else {
        PrintText(found);
    }
    return failure == kResultSuccess ? kExitOk : FailFile(line.file, failure);
}

// ------------------------------------------------------------- writing

// The comment segments to insert, as a marker list block.
std::string CommentSegments(const std::vector<Assignment>& assignments) {
    std::string segments;
    for (const Assignment& assignment : assignments) {
        if (assignment.field->id != kCommentSegment) {
            continue;
        }
        // The segment's 16-bit length counts its own two bytes, which leaves 65535 - 2 = 65533 for
        // the text; longer text is cut there.
        const std::string text = WithoutTrailingNuls(assignment.bytes).substr(0, 65533);
        const size_t length = text.size() + 2;
        // Marker, then length with the high byte first: the text Hi has length 4 and gives FF FE
        // 00 04 48 69. Built from single characters because a string literal would end at a zero
        // length byte.
        segments += std::string{'\xFF', '\xFE', static_cast<char>(length >> 8), static_cast<char>(length & 0xFF)};
        segments += text;
    }
    return segments;
}

// Tells RunSet whether a comment segment has to wait for a second update.
bool HasIptc(const std::vector<Assignment>& assignments) {
    for (const Assignment& assignment : assignments) {
        if (assignment.field->kind == Kind::Iptc) {
            return true;
        }
    }
    return false;
}

// Decides whether a comment goes into the record or into a marker segment, and whether CheckStored
// holds it to an exact match.
bool TiffFormat(int32_t format) { return format == 11 || format == 22 || format == 24 || format == 138; }

// What was stored, compared with what was asked for; the fields that did
// not arrive are named.
int CheckStored(const CommandLine& line, const FileFormat& format, const std::vector<Assignment>& assignments) {
    // A mismatch sets the status but does not end the loop, so the fields after it are checked and
    // named too.
    int status = kExitOk;
    for (const Assignment& assignment : assignments) {
        const Field& field = *assignment.field;
        const bool segment = field.id == kCommentSegment && !TiffFormat(format.format);
        int32_t result = 0;
        const std::string stored = ReadComment(line.file, format, line.page, IdentifierOf(field), &result);
        // Text may come back with or without its terminator, so trailing NULs are dropped on both
        // sides; other kinds must match byte for byte.
        const bool ascii = field.kind == Kind::Ascii || field.kind == Kind::Iptc;
        const std::string wanted = ascii ? WithoutTrailingNuls(assignment.bytes) : assignment.bytes;
        const std::string got = ascii ? WithoutTrailingNuls(stored) : stored;
        // A comment segment shows only where no Exif description hides it.
        if (got != wanted && !segment) {
            // The temporary string behind c_str() lives until fprintf returns, so the pointer
            // stays valid for the call.
            std::fprintf(stderr, "vornimg comment: %s: %s was not stored as given%s\n", DisplayName(line.file).c_str(),
                         field.name, result < 0 ? (" (" + ResultText(result) + ")").c_str() : "");
            status = kExitFileFailed;
        }
    }
    return status;
}

int RunSet(int argc, char** argv) {
    CommandLine line;
    if (const int status = ParseCommandLine(argc, argv, false, line); status != kExitOk) {
        return status < 0 ? kExitOk : status;
    }
    if (IsStandardStream(line.file)) {
        return UsageError("set changes a file in place, not standard input");
    }
    if (line.names.empty()) {
        return UsageError("set needs at least one NAME=TEXT");
    }
    // Must stay unchanged until the last fltSetComment call: the record points into the bytes held
    // here.
    std::vector<Assignment> assignments;
    if (const std::string failure = ParseAssignments(line.names, assignments); !failure.empty()) {
        return UsageError(failure);
    }
    FileFormat format;
    if (!ReadFormat(line.file, line.page, &format)) {
        return kExitFileFailed;
    }
    auto record = std::make_unique<CommentRecord>();
    for (const Assignment& assignment : assignments) {
        // A TIFF page has no comment segment: its description stands for it.
        if (assignment.field->id == kCommentSegment && !TiffFormat(format.format)) {
            continue;
        }
        // The record is indexed by comment identifier; entries not assigned here stay as the new
        // record had them.
        CommentPair& pair = record->pairs[IdentifierOf(*assignment.field)];
        pair.data = assignment.bytes.data();
        pair.length = static_cast<uint32_t>(assignment.bytes.size());
    }
    const std::string segments = TiffFormat(format.format) ? std::string() : CommentSegments(assignments);
    // Borrows the bytes of segments, which must therefore outlive the calls that use the list.
    MarkerList list{kMarkerListMagic, static_cast<uint32_t>(segments.size()),
                    reinterpret_cast<const uint8_t*>(segments.data())};
    auto request = std::make_unique<SetCommentRequest>();
    request->fileName = line.file.c_str();
    request->saveOptions.pageNumber = static_cast<uint32_t>(line.page);
    request->fileInfo.format = format.format;
    request->fileInfo.width = format.width;
    request->fileInfo.height = format.height;
    request->commentRecord = record.get();
    // A file without a Photoshop segment gets one only from an update that
    // changes nothing else, so the comment segments follow in a second one.
    const bool apart = !segments.empty() && HasIptc(assignments);
    // With both IPTC fields and comment segments the first call gets no marker list. With segments
    // alone, one call carries them.
    request->markerList = segments.empty() || apart ? nullptr : &list;
    int32_t result = fltSetComment(request.get());
    if (result == kResultSuccess && apart) {
        // A fresh record, so that the second update brings the segments and does not repeat the
        // fields already written.
        auto segmentsOnly = std::make_unique<CommentRecord>();
        request->commentRecord = segmentsOnly.get();
        request->markerList = &list;
        result = fltSetComment(request.get());
    }
    // Covers both calls. When the second one fails, the first update has already been made.
    if (result != kResultSuccess) {
        return FailFile(line.file, result);
    }
    // A successful call is not taken as proof: the fields are read back from the file, and their
    // comparison decides the exit status.
    return CheckStored(line, format, assignments);
}

}  // namespace

// Expects argv to start after the word comment, and passes on what follows get or set.
int RunComment(int argc, char** argv) {
    if (argc >= 1 && std::strcmp(argv[0], "get") == 0) {
        return RunGet(argc - 1, argv + 1);
    }
    if (argc >= 1 && std::strcmp(argv[0], "set") == 0) {
        return RunSet(argc - 1, argv + 1);
    }
    if (argc >= 1 && std::strcmp(argv[0], "--help") == 0) {
        std::printf("%s", kCommentUsage);
        return kExitOk;
    }
    // argv[0] is read in the second branch alone, so a call without arguments does not touch it.
    return UsageError(argc == 0 ? "needs get or set" : "unknown subcommand '" + std::string(argv[0]) + "'");
}

}  // namespace vornimg
