// vornimg encode: saves a PNG, PGM/PPM or BMP picture through fltSave,
// handing its rows over with conversion callbacks as a host does; each row
// is read from the file when the filter asks for it.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>


#include "arguments.h"
#include "batch.h"
#include "commands.h"
#include "comment_names.h"
#include "image_io.h"
#include "output_file.h"
#include "picture_reader.h"
#include "result_names.h"
#include "standard_streams.h"
#include "stream_encode.h"
#include "vornflt/kernel.h"
#include "vornflt/vornflt.h"

namespace vornimg {

namespace {

const char kUsage[] =
    "usage: vornimg encode [--format CODE] [--quality Q] [--comment TEXT] [--comment-set NAME=TEXT]...\n"
    "                      [--thumbnail FILE] [--level 0|1|2] [--passes P] [--lossless]\n"
    "                      [--append | --insert-at N] IN OUT\n"
    "       vornimg encode [OPTIONS] [--jobs N] -o DIR IN...\n"
    "       vornimg encode --stream [--format CODE] [--quality Q] [--passes P] IN OUT\n"
    "  IN is a PNG, binary PGM/PPM or BMP picture; 12-bit grey (PGM maximum 4095, PNG sBIT 12)\n"
    "  is saved with 12 bits, 16-bit grey only losslessly (--quality 0); IN - reads standard\n"
    "  input, OUT - writes standard output\n"
    "  --format     a format code, or jpeg-444 (10), jpeg-420 (21, the default), jpeg-422 (23),\n"
    "               vorn (5), vorn-seq (165), fax-444 (171), fax-420 (172), fax-422 (173),\n"
    "               tiff-444 (11), tiff-420 (22), tiff-422 (24), tiff-vorn (138),\n"
    "               exif-422 (98), exif-420 (101): JPEG with an Exif block, 24-bit colour only\n"
    "  --quality    the format's quality value: for JPEG 2 to 255 (larger is coarser; default 25),\n"
    "               0 lossless\n"
    "  --comment    text for the file's comment segment (in an Exif block its ImageDescription)\n"
    "  --comment-set NAME=TEXT\n"
    "               one comment, named as vornimg comment names them (Artist, Exif.DateTimeOriginal,\n"
    "               GPS.GPSLatitude, IPTC.Keywords, ...); give it once per comment\n"
    "  --thumbnail  a picture of at most 255 x 255 pixels (8-bit) kept as the file's thumbnail;\n"
    "               an Exif format keeps it as a JPEG thumbnail and needs a colour picture\n"
    "  --level      kernel family: 0 plain, 1 at most 16-bit lanes, 2 the best this processor runs\n"
    "  --passes     a progressive stream of P scans (1 to 10; 0, the default, is sequential)\n"
    "  --lossless   a lossless stream (the same as --quality 0)\n"
    "  --append     TIFF formats: add the picture as a new last page of OUT (made when missing)\n"
    "  --insert-at  TIFF formats: insert the picture as page N of OUT (1 = the first); the pages\n"
    "               behind it move up by one\n"
    "  -o           save every IN into DIR, named after its input with the format's extension:\n"
    "               .jpg for JPEG streams, .tif for TIFF files, .vorn for the proprietary format\n"
    "  --jobs       how many files to save at once (default: one per processor)\n"
    "  --stream     code IN (PNG, binary PGM/PPM or BMP, brought to 8 bits) batch of rows by batch\n"
    "               of rows through the row compression, for formats 5, 10, 21 and 23: memory\n"
    "               follows the rows, not the picture\n";

constexpr uint32_t kCommentIdentifier = kDescription;
constexpr int32_t kLargestThumbnailSide = 255;
constexpr int32_t kTopDown = 1;
constexpr int32_t kNaturalOrder = 1;
constexpr int32_t kAlternativeOrder = 5;
constexpr int32_t kDotsPerInch = 96;
constexpr uint32_t kLastPageNumber = 0xFFFFFFFF;

struct FormatName {
    const char* name;
    int32_t code;
};

const FormatName kFormatNames[] = {
    {"jpeg-444", 10},  {"jpeg-420", 21}, {"jpeg-422", 23}, {"vorn", 5},
    {"vorn-seq", 165}, {"fax-444", 171}, {"fax-420", 172}, {"fax-422", 173},
    {"tiff-444", 11},  {"tiff-420", 22}, {"tiff-422", 24},  {"tiff-vorn", 138},
    {"exif-422", 98},  {"exif-420", 101},
};

// Where a TIFF save puts its page.
enum class PagePlacement { kNewFile, kAppend, kInsert };

struct EncodeOptions {
    std::string input;
    std::string output;
    int32_t format = 21;
    int32_t quality = 25;
    bool hasComment = false;
    std::string comment;
    // --comment-set operands, and the comment record's values they give.
    std::vector<std::string> commentSets;
    std::vector<Assignment> assignments;
    std::string thumbnail;
    int32_t level = 2;
    int32_t passes = 0;
    PagePlacement placement = PagePlacement::kNewFile;
    int32_t insertAt = 0;
    // The batch form: every input saved into the directory.
    std::vector<std::string> inputs;
    std::string outputDirectory;
    bool jobsGiven = false;
    unsigned jobs = DefaultJobCount();
    // Rows read and coded batch by batch through the row compression.
    bool stream = false;
};

int UsageError(const std::string& message) {
    std::fprintf(stderr, "vornimg encode: %s\n%s", message.c_str(), kUsage);
    return kExitUsage;
}

bool ParseFormat(const char* text, int32_t* code) {
    for (const FormatName& format : kFormatNames) {
        if (std::strcmp(text, format.name) == 0) {
            *code = format.code;
            return true;
        }
    }
    return ParseInteger(text, 0, INT32_MAX, code);
}

// Stores one option's value; returns an empty string, or what was wrong.
std::string TakeOption(const std::string& option, const char* value, EncodeOptions& options) {
    if (option == "--format") {
        return ParseFormat(value, &options.format)
                   ? ""
                   : "--format takes a code or a name, not '" + std::string(value) + "'";
    }
    if (option == "--quality") {
        return ParseInteger(value, INT32_MIN, INT32_MAX, &options.quality)
                   ? ""
                   : "--quality takes a number, not '" + std::string(value) + "'";
    }
    if (option == "--level") {
        return ParseInteger(value, 0, 2, &options.level) ? ""
                                                         : "--level takes 0, 1 or 2, not '" + std::string(value) + "'";
    }
    if (option == "--passes") {
        return ParseInteger(value, 0, 10, &options.passes)
                   ? ""
                   : "--passes takes 0 to 10, not '" + std::string(value) + "'";
    }
    if (option == "--insert-at") {
        options.placement = PagePlacement::kInsert;
        return ParseInteger(value, 1, INT32_MAX, &options.insertAt)
                   ? ""
                   : "--insert-at takes a page number from 1, not '" + std::string(value) + "'";
    }
    if (option == "--comment") {
        options.hasComment = true;
        options.comment = value;
        return {};
    }
    if (option == "--comment-set") {
        options.commentSets.push_back(value);
        return {};
    }
    if (option == "-o") {
        options.outputDirectory = value;
        return options.outputDirectory.empty() ? "-o needs a directory" : "";
    }
    if (option == "--jobs") {
        options.jobsGiven = true;
        return ParseJobCount(value, &options.jobs) ? ""
                                                   : "--jobs takes a count from 1, not '" + std::string(value) + "'";
    }
    options.thumbnail = value;
    return {};
}

bool TakesValue(const std::string& argument) {
    return argument == "--format" || argument == "--quality" || argument == "--level" || argument == "--comment" ||
           argument == "--comment-set" || argument == "--thumbnail" || argument == "--passes" || argument == "-o" ||
           argument == "--jobs" || argument == "--insert-at";
}

bool IsTiffFormat(int32_t format) { return format == 11 || format == 22 || format == 24 || format == 138; }
bool IsExifFormat(int32_t format) { return format == 98 || format == 101; }

// Standard input is read once; standard output takes a new file, never a
// page added to one, and not on a terminal.
int CheckStandardStreams(const EncodeOptions& options) {
    if (IsStandardStream(options.input) && IsStandardStream(options.thumbnail)) {
        return UsageError("standard input (-) can be read once: IN and --thumbnail cannot both be -");
    }
    if (!IsStandardStream(options.output)) {
        return kExitOk;
    }
    if (options.placement != PagePlacement::kNewFile) {
        return UsageError("--append and --insert-at change OUT in place, which standard output (-) cannot be");
    }
    if (StandardOutputIsTerminal()) {
        return UsageError("will not write an image file to a terminal: redirect standard output");
    }
    return kExitOk;
}

// The --comment-set values, each for the identifier its name gives; the
// comment segment once, from --comment or from its name.
int CheckCommentSets(EncodeOptions& options) {
    const std::string failure = ParseAssignments(options.commentSets, options.assignments);
    if (!failure.empty()) {
        return UsageError("--comment-set: " + failure);
    }
    for (const Assignment& assignment : options.assignments) {
        if (options.hasComment && IdentifierOf(*assignment.field) == kCommentIdentifier) {
            return UsageError(std::string("--comment and --comment-set ") + assignment.field->name +
                              " both give the comment");
        }
    }
    return kExitOk;
}

// With -o every file named is an input; without it, one input and its output.
int CheckPositionals(const std::vector<std::string>& positional, EncodeOptions& options) {
    if (options.placement != PagePlacement::kNewFile) {
        if (!IsTiffFormat(options.format)) {
            return UsageError("--append and --insert-at need a TIFF format (11, 22, 24 or 138)");
        }
        if (!options.outputDirectory.empty()) {
            return UsageError("--append and --insert-at go with one output file, not -o DIR");
        }
    }
    if (options.outputDirectory.empty()) {
        if (options.jobsGiven) {
            return UsageError("--jobs goes with -o DIR");
        }
        if (positional.size() != 2) {
            return UsageError("needs an input and an output file");
        }
        options.input = positional[0];
        options.output = positional[1];
        return CheckStandardStreams(options);
    }
    if (positional.empty()) {
        return UsageError("-o needs at least one input file");
    }
    if (std::count(positional.begin(), positional.end(), "-") > 0 || IsStandardStream(options.thumbnail)) {
        return UsageError("standard input (-) goes with the single-file form, not -o DIR");
    }
    if (!IsDirectory(options.outputDirectory)) {
        return UsageError("-o needs an existing directory, not '" + options.outputDirectory + "'");
    }
    options.inputs = positional;
    return kExitOk;
}

// Parses the arguments; returns kExitOk, -1 after --help, or the status to exit with.
int ParseArguments(int argc, char** argv, EncodeOptions& options) {
    std::vector<std::string> positional;
    for (int i = 0; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--help") {
            std::printf("%s", kUsage);
            return -1;
        }
        if (argument == "--lossless") {
            options.quality = 0;
            continue;
        }
        if (argument == "--stream") {
            options.stream = true;
            continue;
        }
        if (argument == "--append") {
            options.placement = PagePlacement::kAppend;
            continue;
        }
        if (TakesValue(argument)) {
            if (i + 1 >= argc) {
                return UsageError(argument + " needs a value");
            }
            const std::string failure = TakeOption(argument, argv[++i], options);
            if (!failure.empty()) {
                return UsageError(failure);
            }
            continue;
        }
        if (argument.size() > 1 && argument[0] == '-') {
            return UsageError("unknown option '" + argument + "'");
        }
        positional.push_back(argument);
    }
    if (const int status = CheckCommentSets(options); status != kExitOk) {
        return status;
    }
    return CheckPositionals(positional, options);
}

// The extension of the container the format code writes.
std::string ExtensionOfFormat(int32_t format) {
    switch (format) {
        case 5:
        case 20:
        case 165:
            return ".vorn";
        case 11:
        case 22:
        case 24:
        case 138:
            return ".tif";
        default:
            return ".jpg";
    }
}

uint32_t LevelFlags(int32_t level) {
    switch (level) {
        case 0:
            return kSavePlainKernels;
        case 1:
            return kSaveNoLevel2;
        default:
            return 0;
    }
}

int32_t FileBits(const PictureShape& shape) { return shape.Deep() ? shape.bitsPerSample : 8 * shape.channels; }

// The thumbnail as a kernel bitmap owned for the length of a save: 8-bit
// grey with its grey palette or 24-bit blue, green, red.
class KernelBitmap {
public:
    KernelBitmap() = default;
    KernelBitmap(const KernelBitmap&) = delete;
    KernelBitmap& operator=(const KernelBitmap&) = delete;
    ~KernelBitmap() {
        if (owned_) {
            KernelBitmapFree(&bitmap_, 1);
        }
    }

    int32_t Fill(const Image& image) {
        const PictureShape shape{image.width, image.height, image.channels, image.bitsPerSample};
        const int32_t created = KernelBitmapCreate(&bitmap_, kHostBitmapRecordSize, 1, image.width, image.height,
                                                   FileBits(shape), kNaturalOrder, 0, 1, 0, 0);
        if (created != kKernelOk) {
            return created;
        }
        owned_ = true;
        bitmap_.orientation = kTopDown;
        bitmap_.xResolution = kDotsPerInch;
        bitmap_.yResolution = kDotsPerInch;
        if (image.channels == 1) {
            SetGreyPalette();
        }
        return PutRows(image);
    }

    HostBitmap* get() { return &bitmap_; }

private:
    void SetGreyPalette() {
        uint8_t palette[1024] = {};
        for (int32_t v = 0; v < 256; ++v) {
            palette[4 * v] = palette[4 * v + 1] = palette[4 * v + 2] = static_cast<uint8_t>(v);
        }
        KernelBitmapSetPalette(&bitmap_, 0, 256, palette);
        bitmap_.colourCount = 256;
    }

    // The kernel keeps colour as blue, green, red.
    int32_t PutRows(const Image& image) {
        std::vector<uint8_t> row(static_cast<size_t>(bitmap_.bytesPerLine));
        for (int32_t y = 0; y < image.height; ++y) {
            const uint8_t* source = image.bytes.data() + static_cast<size_t>(y) * image.SamplesPerRow();
            if (image.channels == 3) {
                SwapRedAndBlue(source, row.data(), static_cast<size_t>(image.width));
            } else {
                std::memcpy(row.data(), source, image.SamplesPerRow());
            }
            if (KernelBitmapPutRows(&bitmap_, row.data(), y, bitmap_.bytesPerLine) < 1) {
                return kKernelFail;
            }
        }
        return kKernelOk;
    }

    HostBitmap bitmap_{};
    bool owned_ = false;
};

// The picture's bitmap is a description only: its rows come from the file
// as the conversion callbacks ask for them.
int32_t DescribePicture(const PictureShape& shape, HostBitmap* bitmap) {
    const int32_t made = KernelInitBitmap(bitmap, kHostBitmapRecordSize, shape.width, shape.height, FileBits(shape));
    bitmap->orientation = kTopDown;
    bitmap->xResolution = kDotsPerInch;
    bitmap->yResolution = kDotsPerInch;
    return made;
}

// ---------------------------------------------------------------- conversion

// What the conversion callbacks read from: the picture file for the
// picture's rows, the kernel bitmap for the thumbnail's (an Exif file's
// stamp is saved through these callbacks too).
struct RowSource {
    PictureReader* reader = nullptr;
    const HostBitmap* picture = nullptr;
    std::vector<uint16_t> deepRow;
    // Why the picture file failed, when it did.
    std::string failure;
};

uintptr_t ConversionHandle(RowSource* source) { return reinterpret_cast<uintptr_t>(source); }

bool DeepPicture(const RowSource& source, const HostBitmap* bitmap) {
    return bitmap == source.picture && source.reader->shape().Deep();
}

// Deep grey rows go over packed: 12 bits as two pixels in three bytes, 16
// bits as little-endian words, each row padded to whole 32-bit words.
int32_t VORN_CALL StartConversion(HostBitmap* bitmap, HostBitmap* layout, int32_t bits, uint32_t*, int32_t, int32_t,
                                  uintptr_t word1, uintptr_t, uintptr_t* handle) {
    auto* source = reinterpret_cast<RowSource*>(word1);
    *layout = *bitmap;
    if (DeepPicture(*source, bitmap)) {
        layout->bytesPerLine = (bitmap->width * bits + 31) / 32 * 4;
    }
    *handle = ConversionHandle(source);
    return 1;
}

void PackTwelveBitRow(const uint16_t* samples, int32_t width, uint8_t* destination) {
    for (int32_t x = 0; x < width; x += 2) {
        const uint32_t second = x + 1 < width ? samples[x + 1] : 0u;
        const uint32_t group = (samples[x] & 0xFFFu) | (second & 0xFFFu) << 12;
        destination[3 * (x / 2)] = static_cast<uint8_t>(group);
        destination[3 * (x / 2) + 1] = static_cast<uint8_t>(group >> 8);
        destination[3 * (x / 2) + 2] = static_cast<uint8_t>(group >> 16);
    }
}

void PackSixteenBitRow(const uint16_t* samples, int32_t width, uint8_t* destination) {
    for (int32_t x = 0; x < width; ++x) {
        destination[2 * x] = static_cast<uint8_t>(samples[x]);
        destination[2 * x + 1] = static_cast<uint8_t>(samples[x] >> 8);
    }
}

// The thumbnail's rows, blue first unless the filter asks for red first.
int32_t ReadKernelRow(HostBitmap* bitmap, HostBitmap* layout, uint8_t* destination, int32_t row, uint32_t flags) {
    if (KernelBitmapGetRows(bitmap, destination, row, layout->bytesPerLine) < 1) {
        return kResultReadFailed;
    }
    if ((flags & kRequestAlternativeOrder) != 0) {
        KernelConvertRow(destination, bitmap->width, 24, 24, kNaturalOrder, kAlternativeOrder, 0, 0);
    }
    return 1;
}

std::string ReadPictureRow(RowSource& source, uint8_t* destination, int32_t row, uint32_t flags) {
    PictureReader& reader = *source.reader;
    const PictureShape& shape = reader.shape();
    if (!shape.Deep()) {
        const bool redFirst = (flags & kRequestAlternativeOrder) != 0;
        return reader.ReadRow(row, destination, redFirst ? SampleOrder::kRgb : SampleOrder::kBgr);
    }
    source.deepRow.resize(static_cast<size_t>(shape.width));
    std::string failure = reader.ReadDeepRow(row, source.deepRow.data());
    if (failure.empty() && shape.bitsPerSample == 12) {
        PackTwelveBitRow(source.deepRow.data(), shape.width, destination);
    } else if (failure.empty()) {
        PackSixteenBitRow(source.deepRow.data(), shape.width, destination);
    }
    return failure;
}

// Rows are counted in the bitmap asked for.
int32_t VORN_CALL ReadRow(HostBitmap* bitmap, HostBitmap* layout, uint8_t* destination, int32_t row, int32_t,
                          uint32_t flags, uintptr_t word1, uintptr_t, uintptr_t handle) {
    auto* source = reinterpret_cast<RowSource*>(word1);
    if (handle != ConversionHandle(source) || row < 0 || row >= bitmap->height) {
        return kResultReadFailed;
    }
    if (bitmap != source->picture) {
        return ReadKernelRow(bitmap, layout, destination, row, flags);
    }
    source->failure = ReadPictureRow(*source, destination, row, flags);
    return source->failure.empty() ? 1 : kResultReadFailed;
}

int32_t VORN_CALL EndConversion(HostBitmap*, HostBitmap*, uint32_t*, int32_t, uintptr_t*) { return 1; }

// ---------------------------------------------------------------- the save

// The thumbnail must fit the byte-sized fields of the thumbnail block; the
// filter would silently leave a larger one out.
std::string CheckThumbnail(const std::string& path, const PictureShape& thumbnail) {
    if (thumbnail.Deep()) {
        return path + ": a thumbnail must have 8-bit samples";
    }
    if (thumbnail.width > kLargestThumbnailSide || thumbnail.height > kLargestThumbnailSide) {
        return path + ": a thumbnail is at most 255 x 255 pixels, not " + std::to_string(thumbnail.width) + " x " +
               std::to_string(thumbnail.height);
    }
    return {};
}

// The request record is large, so it and the comment record live on the heap.
struct SaveCall {
    SaveRequest request{};
    CommentRecord comments{};
    RowSource source;
};

// A new file starts at page 1; the last page number appends; an insertion
// renumbers the pages it moves.
void PlacePage(const EncodeOptions& options, SaveOptions& saveOptions) {
    switch (options.placement) {
        case PagePlacement::kNewFile:
            saveOptions.pageNumber = 1;
            break;
        case PagePlacement::kAppend:
            saveOptions.pageNumber = kLastPageNumber;
            break;
        case PagePlacement::kInsert:
            saveOptions.pageNumber = static_cast<uint32_t>(options.insertAt);
            saveOptions.flags |= kSaveInsertRenumber;
            break;
    }
}

void AttachComments(const EncodeOptions& options, SaveCall& call) {
    SaveRequest& request = call.request;
    if (options.hasComment && !options.comment.empty()) {
        call.comments.pairs[kCommentIdentifier].data = options.comment.data();
        call.comments.pairs[kCommentIdentifier].length = static_cast<uint32_t>(options.comment.size());
        request.commentRecord = &call.comments;
    }
    for (const Assignment& assignment : options.assignments) {
        CommentPair& pair = call.comments.pairs[IdentifierOf(*assignment.field)];
        pair.data = assignment.bytes.data();
        pair.length = static_cast<uint32_t>(assignment.bytes.size());
        request.commentRecord = &call.comments;
    }
}

std::string FilterFailure(const EncodeOptions& options, int32_t result) {
    const std::string output = IsStandardStream(options.output) ? "standard output" : options.output;
    return output + ": cannot save: " + ResultText(result);
}

// A failure of the picture file is told as the file's; the filter's result
// otherwise.
std::string Save(const EncodeOptions& options, const char* fileName, PictureReader& reader, HostBitmap* picture,
                 HostBitmap* stamp) {
    auto call = std::make_unique<SaveCall>();
    call->source.reader = &reader;
    call->source.picture = picture;
    SaveRequest& request = call->request;
    request.fileName = fileName;
    request.bitmap = picture;
    request.bitsPerPixel = FileBits(reader.shape());
    request.format = options.format;
    request.quality = options.quality;
    request.conversionWord1 = reinterpret_cast<uintptr_t>(&call->source);
    request.startConversion = StartConversion;
    request.readRow = ReadRow;
    request.endConversion = EndConversion;
    request.saveOptions.flags = LevelFlags(options.level);
    request.saveOptions.passes = options.passes;
    PlacePage(options, request.saveOptions);
    request.stampBitmap = stamp;
    if (IsExifFormat(options.format)) {
        // The Exif-conformant thumbnail of a JPEG file is itself a JPEG stream.
        request.saveOptions.flags |= kSaveExifThumbnail;
    }
    AttachComments(options, *call);
    const int32_t result = fltSave(&request);
    if (result == kResultSuccess) {
        return {};
    }
    return call->source.failure.empty() ? FilterFailure(options, result) : call->source.failure;
}

std::string KernelFailure(const std::string& what) { return "the imaging kernel cannot hold " + what; }

// The thumbnail's shape is checked before its rows are read.
std::string ReadThumbnail(const EncodeOptions& options, Image& thumbnail) {
    std::unique_ptr<PictureReader> reader;
    std::string bad = OpenPictureReader(options.thumbnail, false, reader);
    if (bad.empty()) {
        bad = CheckThumbnail(options.thumbnail, reader->shape());
    }
    if (bad.empty() && IsExifFormat(options.format) && reader->shape().channels != 3) {
        bad = options.thumbnail + ": an Exif thumbnail must be a colour picture";
    }
    return bad.empty() ? ReadPictureRows(*reader, thumbnail) : bad;
}

// Saves options.input as options.output, its rows read from the file as the
// filter asks for them; returns an empty string, or why it failed. Every
// call has its own records, so files save side by side.
std::string EncodeOne(const EncodeOptions& options) {
    std::unique_ptr<PictureReader> reader;
    if (std::string failure = OpenPictureReader(options.input, false, reader); !failure.empty()) {
        return failure;
    }
    Image thumbnail;
    if (!options.thumbnail.empty()) {
        if (std::string bad = ReadThumbnail(options, thumbnail); !bad.empty()) {
            return bad;
        }
    }
    HostBitmap picture{};
    if (DescribePicture(reader->shape(), &picture) != kKernelOk) {
        return KernelFailure(DisplayName(options.input));
    }
    KernelBitmap stamp;
    if (!options.thumbnail.empty() && stamp.Fill(thumbnail) != kKernelOk) {
        return KernelFailure(options.thumbnail);
    }
    // The rows are read while the file is written, so a picture that turns
    // out damaged fails the save part-way: a new file is written under a
    // temporary name and takes OUT's name once complete, leaving an existing
    // OUT as it was until then. Pages added to a TIFF file go in place, where
    // the filter undoes a failed page itself.
    StagedName staged;
    const bool inPlace = IsStandardStream(options.output) || options.placement != PagePlacement::kNewFile;
    const char* fileName = inPlace ? FilterFileName(options.output) : staged.Stage(options.output).c_str();
    std::string failure =
        Save(options, fileName, *reader, &picture, options.thumbnail.empty() ? nullptr : stamp.get());
    return failure.empty() && !inPlace ? staged.Commit() : failure;
}

int EncodeBatch(const EncodeOptions& options) {
    const std::vector<BatchFile> files =
        PlanBatch(options.outputDirectory, options.inputs, ExtensionOfFormat(options.format));
    EncodeOptions shared = options;
    shared.inputs.clear();
    return RunBatch("encode", files, options.jobs, [&shared](const BatchFile& file) {
        EncodeOptions one = shared;
        one.input = file.input;
        one.output = file.output;
        return EncodeOne(one);
    });
}

}  // namespace

int RunEncode(int argc, char** argv) {
    EncodeOptions options;
    const int parsed = ParseArguments(argc, argv, options);
    if (parsed != kExitOk) {
        return parsed < 0 ? kExitOk : parsed;
    }
    if (options.stream) {
        return options.outputDirectory.empty()
                   ? RunStreamEncode({options.input, options.output, options.format, options.quality, options.passes})
                   : UsageError("--stream goes with one input and one output file, not -o DIR");
    }
    if (!options.outputDirectory.empty()) {
        return EncodeBatch(options);
    }
    StandardOutputFile standardOutput;
    std::string failure = IsStandardStream(options.output) ? standardOutput.Open() : std::string();
    if (failure.empty()) {
        failure = EncodeOne(options);
    }
    if (failure.empty() && IsStandardStream(options.output)) {
        failure = standardOutput.Deliver();
    }
    if (failure.empty()) {
        return kExitOk;
    }
    std::fprintf(stderr, "vornimg encode: %s\n", failure.c_str());
    return kExitFileFailed;
}

}  // namespace vornimg
