// vornimg tag get and vornimg tag set: one tag of a page's main directory
// (a TIFF page, or the first directory of an Exif JPEG's Exif block), read
// or changed in place.
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "commands.h"
#include "file_info.h"
#include "json_writer.h"
#include "result_names.h"
#include "standard_streams.h"
#include "vornflt/vornflt.h"

namespace vornimg {

namespace {

const char kUsage[] =
    "usage: vornimg tag get [--json] [--page N] FILE TAG\n"
    "       vornimg tag set [--page N] FILE TAG TYPE VALUE...\n"
    "  get prints the type, count and values of tag number TAG (decimal or 0x hex) in the\n"
    "  main directory of page N (1 = the first) of FILE; - reads standard input.\n"
    "  set adds or replaces it in place. TYPE is byte, ascii, short, long, rational, sbyte,\n"
    "  undefined, sshort, slong, srational, float, double or the type's number 1 to 12;\n"
    "  an ascii value is one argument, rationals are written N/D, undefined bytes as numbers\n"
    "  --json  get prints one JSON object\n"
    "  --page N  the page of a multi-page file (default 1)\n";

// size is the length of one value in bytes; a rational counts as one value of 8.
struct TypeName {
    const char* name;
    uint16_t type;
    uint32_t size;
};

// Ordered by type number, so type n stands at index n - 1. EncodeRational picks long and slong by
// index, and ParseTypeName expects a row for each number from 1 to 12, so neither the order nor a
// row can change alone.
const TypeName kTypes[] = {{"byte", 1, 1},     {"ascii", 2, 1},      {"short", 3, 2},     {"long", 4, 4},
                           {"rational", 5, 8}, {"sbyte", 6, 1},      {"undefined", 7, 1}, {"sshort", 8, 2},
                           {"slong", 9, 4},    {"srational", 10, 8}, {"float", 11, 4},    {"double", 12, 8}};

// The pointer is into the static table and stays valid. Null means a type number the table lacks,
// which a file being read may well contain.
const TypeName* FindType(uint16_t type) {
    for (const TypeName& entry : kTypes) {
        if (entry.type == type) {
            return &entry;
        }
    }
    return nullptr;
}

// The argument in quotes, for a message.
std::string Quoted(const char* text) {
    std::string quoted(1, '\'');
    quoted.append(text);
    quoted.push_back('\'');
    return quoted;
}

int UsageError(const std::string& message) {
    std::fprintf(stderr, "vornimg tag: %s\n%s", message.c_str(), kUsage);
    return kExitUsage;
}

// Base 0 lets the prefix choose: 274 and 0x112 are the same number, and 010 is octal 8. A leading
// minus is refused by hand because strtoull would wrap it to a huge value, and an empty text
// because it would pass as 0.
bool ParseUnsigned(const char* text, uint64_t limit, uint64_t* value) {
    char* end = nullptr;
    errno = 0;
    if (text[0] == '-' || text[0] == '\0') {
        return false;
    }
    const unsigned long long parsed = std::strtoull(text, &end, 0);
    // The whole text has to be a number, so "12x" fails on the rest. errno catches what exceeds 64
    // bits, limit what exceeds the caller's range.
    if (*end != '\0' || errno != 0 || parsed > limit) {
        return false;
    }
    *value = parsed;
    return true;
}

bool ParseSigned(const char* text, int64_t low, int64_t high, int64_t* value) {
    char* end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(text, &end, 0);
    // end == text catches an empty argument, in which strtoll finds no digits but which also ends
    // at once.
    if (end == text || *end != '\0' || errno != 0 || parsed < low || parsed > high) {
        return false;
    }
    *value = parsed;
    return true;
}

// Names are tried first, then numbers, so "short" and "3" find the same row. Names must match
// exactly, in lower case.
bool ParseTypeName(const char* text, const TypeName** type) {
    for (const TypeName& entry : kTypes) {
        if (std::strcmp(text, entry.name) == 0) {
            *type = &entry;
            return true;
        }
    }
    uint64_t number = 0;
    // ParseUnsigned has no lower limit, so 0 is refused here; the lookup below then cannot return
    // null.
    if (!ParseUnsigned(text, 12, &number) || number == 0) {
        return false;
    }
    *type = FindType(static_cast<uint16_t>(number));
    return true;
}

void Append(std::vector<uint8_t>& bytes, const void* value, size_t size) {
    const auto* start = static_cast<const uint8_t*>(value);
    bytes.insert(bytes.end(), start, start + size);
}

// One value of an integer type, in host order.
bool EncodeInteger(const TypeName& type, const char* text, std::vector<uint8_t>& bytes) {
    // sbyte, sshort and slong. The other types that reach this function, byte, short, long and
    // undefined, are unsigned.
    const bool isSigned = type.type == 6 || type.type == 8 || type.type == 9;
    const int64_t bits = int64_t{8} * type.size;
    int64_t value = 0;
    if (isSigned) {
        // For 8 bits high is 127 and the lower limit -high - 1 is -128.
        const int64_t high = (int64_t{1} << (bits - 1)) - 1;
        if (!ParseSigned(text, -high - 1, high, &value)) {
            return false;
        }
    } else {
        uint64_t parsed = 0;
        // Computed in 64 bits, where a shift by 32 is still defined: a long may go up to
        // 4294967295.
        if (!ParseUnsigned(text, (uint64_t{1} << bits) - 1, &parsed)) {
            return false;
        }
        value = static_cast<int64_t>(parsed);
    }
    // Narrowed to each width before copying, so the right bytes are taken on hosts of either byte
    // order; the first bytes of the 64-bit value would be the wrong ones on a big-endian host. An
    // sshort of -1 becomes 0xFFFF.
    const uint32_t word = static_cast<uint32_t>(value);
    const uint16_t half = static_cast<uint16_t>(value);
    const uint8_t byte = static_cast<uint8_t>(value);
    Append(
        bytes,
        type.size == 4 ? static_cast<const void*>(&word) : (type.size == 2 ? static_cast<const void*>(&half) : &byte),
        type.size);
    return true;
}

// "1/3" becomes two 4-byte integers, numerator first. The split is at the first slash, so "1/2/3"
// fails because "2/3" is no integer. When the denominator is bad the numerator has already been
// appended, so bytes is of no use after false.
bool EncodeRational(const TypeName& type, const char* text, std::vector<uint8_t>& bytes) {
    const char* slash = std::strchr(text, '/');
    if (slash == nullptr) {
        return false;
    }
    const std::string numerator(text, slash);
    const TypeName& part = type.type == 5 ? kTypes[3] : kTypes[8];
    return EncodeInteger(part, numerator.c_str(), bytes) && EncodeInteger(part, slash + 1, bytes);
}

bool EncodeReal(const TypeName& type, const char* text, std::vector<uint8_t>& bytes) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text, &end);
    // A number too large for a double, such as 1e999, sets errno and is refused, not stored as
    // infinity.
    if (end == text || *end != '\0' || errno != 0) {
        return false;
    }
    if (type.type == 11) {
        const float single = static_cast<float>(value);
        Append(bytes, &single, sizeof single);
    } else {
        Append(bytes, &value, sizeof value);
    }
    return true;
}

// Ascii does not come this way: EncodeValues deals with it before it encodes value by value.
bool EncodeValue(const TypeName& type, const char* text, std::vector<uint8_t>& bytes) {
    switch (type.type) {
        case 5:
        case 10:
            return EncodeRational(type, text, bytes);
        case 11:
        case 12:
            return EncodeReal(type, text, bytes);
        default:
            return EncodeInteger(type, text, bytes);
    }
}

// The values as the tag node carries them, and their count.
std::string EncodeValues(const TypeName& type, char** values, int count, std::vector<uint8_t>& bytes,
                         uint32_t* valueCount) {
    if (type.type == 2) {
        if (count != 1) {
            return "an ascii value is one argument";
        }
        // The closing NUL is part of the value and of its count: "abc" is stored as 4 bytes with
        // count 4. The count is taken from the whole buffer, so bytes has to be empty on entry.
        Append(bytes, values[0], std::strlen(values[0]) + 1);
        *valueCount = static_cast<uint32_t>(bytes.size());
        return "";
    }
    // Stops at the first bad value and names it, leaving the count unset and the earlier values in
    // bytes.
    for (int i = 0; i < count; ++i) {
        if (!EncodeValue(type, values[i], bytes)) {
            std::string message = Quoted(values[i]);
            message.append(" is not a ").append(type.name).append(" value");
            return message;
        }
    }
    *valueCount = static_cast<uint32_t>(count);
    return "";
}

// One value of a read tag as text.
std::string ValueText(const TypeName& type, const uint8_t* value) {
    // Roomy enough for each form below; the longest, a double with 17 digits, sign and exponent,
    // takes 24 characters.
    char text[64];
    int32_t i32 = 0;
    uint32_t u32 = 0;
    int16_t i16 = 0;
    uint16_t u16 = 0;
    float f32 = 0;
    double f64 = 0;
    switch (type.type) {
        case 3:
            // Copied, not read through a cast pointer, because value points into a byte buffer
            // that need not be aligned for the type.
            std::memcpy(&u16, value, 2);
            std::snprintf(text, sizeof text, "%u", u16);
            break;
        case 8:
            std::memcpy(&i16, value, 2);
            std::snprintf(text, sizeof text, "%d", i16);
            break;
        case 4:
            std::memcpy(&u32, value, 4);
            std::snprintf(text, sizeof text, "%" PRIu32, u32);
            break;
        case 9:
            std::memcpy(&i32, value, 4);
            std::snprintf(text, sizeof text, "%" PRId32, i32);
            break;
        case 5: {
            uint32_t parts[2];
            std::memcpy(parts, value, 8);
            std::snprintf(text, sizeof text, "%" PRIu32 "/%" PRIu32, parts[0], parts[1]);
            break;
        }
        case 10: {
            int32_t parts[2];
            std::memcpy(parts, value, 8);
            std::snprintf(text, sizeof text, "%" PRId32 "/%" PRId32, parts[0], parts[1]);
            break;
        }
        case 11:
            std::memcpy(&f32, value, 4);
            // Nine significant digits are enough to get the same float back, and 17 below do so
            // for a double. The price is that 0.1 as a float shows as 0.100000001.
            std::snprintf(text, sizeof text, "%.9g", f32);
            break;
        case 12:
            std::memcpy(&f64, value, 8);
            std::snprintf(text, sizeof text, "%.17g", f64);
            break;
        case 6:
            // The cast brings the sign back: byte 0xFF shows as -1, where the default branch would
            // show 255.
            std::snprintf(text, sizeof text, "%d", static_cast<int8_t>(value[0]));
            break;
        default:
            std::snprintf(text, sizeof text, "%u", value[0]);
            break;
    }
    return text;
}

// ASCII text up to its last NUL; an embedded NUL shows as \0.
std::string AsciiText(const std::vector<uint8_t>& value) {
    size_t end = value.size();
    // Drops all closing NULs, not just one, so padding does not show. The bytes "ab", NUL, "cd",
    // NUL, NUL come out as ab\0cd.
    while (end > 0 && value[end - 1] == 0) {
        --end;
    }
    std::string text;
    for (size_t i = 0; i < end; ++i) {
        if (value[i] == 0) {
            text += "\\0";
        } else {
            text += static_cast<char>(value[i]);
        }
    }
    return text;
}

// After a successful GetTag, value holds count times the type's size in bytes, or nothing when the
// type is not in the table. ValueTexts steps through it on that condition.
struct ReadTag {
    uint16_t type = 0;
    uint32_t count = 0;
    std::vector<uint8_t> value;
};

// Reads the tag twice, as a host does: type and count first, then the value
// into a buffer of that size. A value larger than the file cannot be in it.
int32_t GetTag(const std::string& file, int32_t format, int32_t page, uint16_t tag, ReadTag* out) {
    auto request = std::make_unique<TagRequest>();
    // Zeroed so that the first call goes out with a null buffer and asks for type and count only.
    std::memset(request.get(), 0, sizeof *request);
    request->fileName = FilterFileName(file);
    request->tagId = tag;
    request->typeOut = &out->type;
    request->countOut = &out->count;
    request->fileInfo.format = format;
    request->loadOptions.pageNumber = page;
    int32_t result = fltGetTag(request.get());
    const TypeName* type = FindType(out->type);
    // An unknown type still returns the filter's success, with value empty: its size per value is
    // not known, so only type and count can be shown.
    if (result != kResultSuccess || type == nullptr) {
        return result;
    }
    // In 64 bits the largest count, 4294967295, times 8 does not wrap, so the comparison with the
    // file size holds.
    const uint64_t size = uint64_t{out->count} * type->size;
    std::error_code error;
    // Standard input has no path to ask for a size, so the largest 32-bit size stands in as the
    // limit.
    const uint64_t fileSize = IsStandardStream(file) ? UINT32_MAX : std::filesystem::file_size(file, error);
    // Comes before the resize, so a damaged count cannot ask for gigabytes of memory on behalf of
    // a small file.
    if (error || size > fileSize) {
        return kResultReadFailed;
    }
    // One byte more than the value, so that even a count of 0 gives a real buffer address; the
    // spare byte is cut off again after the read.
    out->value.resize(static_cast<size_t>(size) + 1);
    request->buffer = out->value.data();
    result = fltGetTag(request.get());
    out->value.resize(static_cast<size_t>(size));
    return result;
}

// Gives an empty list for a type the table does not hold.
std::vector<std::string> ValueTexts(const ReadTag& read) {
    std::vector<std::string> texts;
    const TypeName* type = FindType(read.type);
    for (uint32_t i = 0; type != nullptr && i < read.count; ++i) {
        texts.push_back(ValueText(*type, read.value.data() + size_t{i} * type->size));
    }
    return texts;
}

// A line reads like "tag 274: short (type 3), count 1: 1". For an unknown type it ends after the
// count.
void PrintText(uint16_t tag, const ReadTag& read) {
    const TypeName* type = FindType(read.type);
    std::printf("tag %u: %s (type %u), count %" PRIu32, tag, type != nullptr ? type->name : "unknown", read.type,
                read.count);
    if (type == nullptr) {
        std::printf("\n");
    } else if (read.type == 2) {
        std::printf(": %s\n", AsciiText(read.value).c_str());
    } else {
        std::printf(":");
        for (const std::string& text : ValueTexts(read)) {
            std::printf(" %s", text.c_str());
        }
        std::printf("\n");
    }
}

// Ascii gives a "value" string and other known types a "values" array, even for a single value. An
// unknown type has neither key, so a reader of the output has to expect both to be absent.
void PrintJson(const std::string& file, uint16_t tag, const ReadTag& read) {
    const TypeName* type = FindType(read.type);
    std::printf("{\"file\": %s, \"tag\": %u, \"type\": %u, \"typeName\": %s, \"count\": %" PRIu32,
                JsonString(file).c_str(), tag, read.type, JsonString(type != nullptr ? type->name : "unknown").c_str(),
                read.count);
    if (read.type == 2) {
        std::printf(", \"value\": %s", JsonString(AsciiText(read.value)).c_str());
    } else if (type != nullptr) {
        // 1/3 is not a JSON number, so rationals go out as strings.
        const bool quoted = read.type == 5 || read.type == 10;
        std::printf(", \"values\": [");
        const std::vector<std::string> texts = ValueTexts(read);
        for (size_t i = 0; i < texts.size(); ++i) {
            std::printf("%s%s", i == 0 ? "" : ", ", quoted ? JsonString(texts[i]).c_str() : texts[i].c_str());
        }
        std::printf("]");
    }
    std::printf("}\n");
}

struct TagArguments {
    bool json = false;
    int32_t page = 1;
    // The pointers are argv's own and are not copied, so they stay good as long as argv does.
    std::vector<char*> positional;
};

// Options come before the positional arguments; anything after the file
// is positional, so that negative values need no escape.
std::string ParseArguments(int argc, char** argv, TagArguments* arguments) {
    int i = 0;
    // Ends once the first positional argument is stored. For "--page 2 a.tif 700 -5" it stops
    // after a.tif, and the loop below takes 700 and -5 as they are. An option placed after the
    // file is likewise counted as positional, so "get a.tif 700 --json" fails for having three.
    for (; i < argc && arguments->positional.empty(); ++i) {
        if (std::strcmp(argv[i], "--json") == 0) {
            arguments->json = true;
        } else if (std::strcmp(argv[i], "--page") == 0) {
            uint64_t page = 0;
            // The limit keeps the cast to int32_t exact. A missing number, 0 and a negative number
            // all give the same message.
            if (i + 1 >= argc || !ParseUnsigned(argv[i + 1], INT32_MAX, &page) || page == 0) {
                return "--page takes a page number counted from 1";
            }
            arguments->page = static_cast<int32_t>(page);
            ++i;
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            // A lone "-" is not caught here: it has no second character and so falls through to be
            // the file argument.
            return "unknown option " + Quoted(argv[i]);
        } else {
            arguments->positional.push_back(argv[i]);
        }
    }
    for (; i < argc; ++i) {
        arguments->positional.push_back(argv[i]);
    }
    return "";
}

// The limit is the largest 16-bit tag number, so the cast loses nothing.
bool ParseTag(const char* text, uint16_t* tag) {
    uint64_t value = 0;
    if (!ParseUnsigned(text, 0xFFFF, &value)) {
        return false;
    }
    *tag = static_cast<uint16_t>(value);
    return true;
}

int RunGet(const TagArguments& arguments) {
    if (arguments.positional.size() != 2) {
        return UsageError("get needs a file and a tag number");
    }
    const std::string file = arguments.positional[0];
    uint16_t tag = 0;
    if (!ParseTag(arguments.positional[1], &tag)) {
        return UsageError(Quoted(arguments.positional[1]).append(" is not a tag number (0 to 65535)"));
    }
    // Lives to the end of the function because the memory file is opened by name several times: by
    // ReadFileInfo and by both reads in GetTag.
    StandardInputFile standardInput;
    if (IsStandardStream(file)) {
        const std::string failure = standardInput.Open();
        if (!failure.empty()) {
            std::fprintf(stderr, "vornimg tag: %s\n", failure.c_str());
            return kExitFileFailed;
        }
    }
    // Finds the page's format, which GetTag has to put into its request.
    const InfoReport info = ReadFileInfo(file, arguments.page);
    ReadTag read;
    // When the file information already failed, its code is passed on, so one message below serves
    // both cases.
    const int32_t result =
        info.result == kResultSuccess ? GetTag(file, info.info.format, arguments.page, tag, &read) : info.result;
    if (result != kResultSuccess) {
        std::fprintf(stderr, "vornimg tag: %s: cannot read tag %u: %s\n", DisplayName(file).c_str(), tag,
                     FileReason(file, result).c_str());
        return kExitFileFailed;
    }
    if (arguments.json) {
        PrintJson(DisplayName(file), tag, read);
    } else {
        PrintText(tag, read);
    }
    return kExitOk;
}

int RunSet(const TagArguments& arguments) {
    // ParseArguments accepts --json for either subcommand, so set has to turn it down itself.
    if (arguments.json) {
        return UsageError("--json belongs to get");
    }
    if (arguments.positional.size() < 4) {
        return UsageError("set needs a file, a tag number, a type and at least one value");
    }
    const std::string file = arguments.positional[0];
    if (IsStandardStream(file)) {
        return UsageError("set changes FILE in place, which standard input (-) cannot be");
    }
    uint16_t tag = 0;
    if (!ParseTag(arguments.positional[1], &tag)) {
        return UsageError(Quoted(arguments.positional[1]).append(" is not a tag number (0 to 65535)"));
    }
    const TypeName* type = nullptr;
    if (!ParseTypeName(arguments.positional[2], &type)) {
        return UsageError(Quoted(arguments.positional[2]).append(" is not a tag type"));
    }
    std::vector<uint8_t> bytes;
    // The node starts without data. Encoding makes the vector grow, and its address is final only
    // afterwards.
    TagNode node{tag, type->type, 0, nullptr, nullptr};
    // Skips file, tag and type: with six positional arguments, three values are encoded. The count
    // goes straight into the node.
    const std::string failure = EncodeValues(*type, const_cast<char**>(arguments.positional.data()) + 3,
                                             static_cast<int>(arguments.positional.size()) - 3, bytes, &node.count);
    // A value that does not fit its type ends here as a usage error, before the file is opened.
    if (!failure.empty()) {
        return UsageError(failure);
    }
    // The node only borrows the bytes, so the vector has to stay alive and unchanged until
    // fltSetTag returns.
    node.data = bytes.data();
    const InfoReport info = ReadFileInfo(file, arguments.page);
    int32_t result = info.result;
    if (result == kResultSuccess) {
        // The request carries a whole save-options block and file record.
        auto request = std::make_unique<SetTagRequest>();
        std::memset(request.get(), 0, sizeof *request);
        request->fileName = file.c_str();
        request->saveOptions.pageNumber = static_cast<uint32_t>(arguments.page);
        // Passes on the file record just read, which already holds the format and the rest of what
        // ReadFileInfo found for this page.
        request->fileInfo = info.info;
        request->tagList = &node;
        result = fltSetTag(request.get());
    }
    if (result != kResultSuccess) {
        std::fprintf(stderr, "vornimg tag: %s: cannot set tag %u: %s\n", file.c_str(), tag,
                     FileReason(file, result).c_str());
        return kExitFileFailed;
    }
    return kExitOk;
}

}  // namespace

// --help wins wherever it stands, even among the values of set, because this search runs before
// anything is parsed.
int RunTag(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::printf("%s", kUsage);
            return kExitOk;
        }
    }
    if (argc < 1) {
        return UsageError("needs get or set");
    }
    TagArguments arguments;
    // Options are parsed before the subcommand is looked at, so with both wrong it is the option
    // that gets reported.
    const std::string failure = ParseArguments(argc - 1, argv + 1, &arguments);
    if (!failure.empty()) {
        return UsageError(failure);
    }
    if (std::strcmp(argv[0], "get") == 0) {
        return RunGet(arguments);
    }
    if (std::strcmp(argv[0], "set") == 0) {
        return RunSet(arguments);
    }
    return UsageError(Quoted(argv[0]).append(" is neither get nor set"));
}

}  // namespace vornimg
