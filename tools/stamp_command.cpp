// vornimg stamp get and vornimg stamp set: the stamp (the thumbnail) of a
// file, written out as a picture, or made from a picture and put into the
// file in place.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "file_info.h"
#include "image_io.h"
#include "result_names.h"
#include "standard_streams.h"
#include "vornflt/kernel.h"
#include "vornflt/vornflt.h"

namespace vornimg {

namespace {

// Printed to standard error after a usage mistake and to standard output for --help.
const char kUsage[] =
    "usage: vornimg stamp get FILE OUT\n"
    "       vornimg stamp set FILE PICTURE\n"
    "  get writes the first stamp (thumbnail) of FILE as a picture: PNG, PPM/PGM or BMP by OUT's\n"
    "  extension; FILE - reads standard input, OUT - writes a PNG to standard output. A file\n"
    "  without a stamp is a failure (exit status 1).\n"
    "  set makes a stamp of PICTURE (PNG, binary PGM/PPM or BMP, 8-bit) and puts it into FILE in\n"
    "  place, leaving its compressed image as it is: a JFIF file gets it as a JFXX segment (at\n"
    "  most 255 x 255 pixels, and at most 21800 of them), an Exif file as the JPEG thumbnail of\n"
    "  its Exif block.\n";

// One value serves both directions: FillBitmap creates its bitmap with it, and PictureOfStamp
// compares a stamp's order field against it to tell blue-first rows from red-first ones.
constexpr int32_t kColourOrderBlueFirst = 1;
constexpr int32_t kStampDotsPerInch = 72;

// Hands back the exit status, so a caller can report the mistake and leave in one return
// statement.
int UsageError(const std::string& message) {
    std::fprintf(stderr, "vornimg stamp: %s\n%s", message.c_str(), kUsage);
    return kExitUsage;
}

// A kernel bitmap freed with the object.
class Bitmap {
public:
    Bitmap() = default;
    // A copy would hold the same kernel memory, and both destructors would then free it.
    Bitmap(const Bitmap&) = delete;
    Bitmap& operator=(const Bitmap&) = delete;
    // Runs on each way out of RunGet and RunSet, so their early returns need no clean-up of their
    // own.
    ~Bitmap() { KernelBitmapFree(&bitmap_, 1); }

    HostBitmap* get() { return &bitmap_; }

private:
    // Zeroed from the start, so the destructor meets a blank record, not stray pointers, when a
    // command leaves before the kernel has filled it.
    HostBitmap bitmap_{};
};

// Looks at all 256 entries of four bytes, whether or not a pixel uses them, and ignores the fourth
// byte. One entry such as 10, 10, 12 is enough to make the stamp a colour picture.
bool GreyPalette(const uint8_t* palette) {
    for (int32_t v = 0; v < 256; ++v) {
        const uint8_t* entry = palette + 4 * v;
        if (entry[0] != entry[1] || entry[1] != entry[2]) {
            return false;
        }
    }
    return true;
}

// The stamp as a picture: 24-bit rows by their colour order, 8-bit rows
// through the palette (grey when the palette is), deeper grey as words.
Image PictureOfStamp(HostBitmap* bitmap) {
    Image image;
    image.width = bitmap->width;
    image.height = bitmap->height;
    uint8_t palette[1024] = {};
    const bool paletted = bitmap->bitsPerPixel == 8;
    if (paletted) {
        KernelBitmapGetPalette(bitmap, 0, 256, palette);
    }
    const bool deep = bitmap->bitsPerPixel == 16;
    // Three channels for 24-bit rows and for a palette with any colour in it, one for the rest.
    // The sample loop below relies on this choice, as does the size of the image's buffers, so it
    // has to stand before Allocate.
    image.channels = bitmap->bitsPerPixel == 24 || (paletted && !GreyPalette(palette)) ? 3 : 1;
    // highBit counts from 0: a 16-bit stamp whose highest used bit is 11 becomes a picture of 12
    // bits per sample.
    image.bitsPerSample = deep ? bitmap->highBit + 1 : 8;
    image.Allocate();
    // Sized by the kernel's line length, not by width times pixel size, because
    // KernelBitmapGetRows is told to deliver lines of that length.
    std::vector<uint8_t> row(static_cast<size_t>(bitmap->bytesPerLine));
    const bool blueFirst = bitmap->order == kColourOrderBlueFirst;
    for (int32_t y = 0; y < image.height; ++y) {
        KernelBitmapGetRows(bitmap, row.data(), y, bitmap->bytesPerLine);
        for (int32_t x = 0; x < image.width; ++x) {
            // Index of the pixel's first sample in rows without padding: with width 100 and 3
            // channels, x = 5 in row 2 gives (200 + 5) * 3 = 615. The casts come first so that the
            // product is not formed in 32 bits.
            const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(image.width) + static_cast<size_t>(x)) *
                              static_cast<size_t>(image.channels);
            if (deep) {
                // Low byte first, whatever the host's byte order: bytes 0x34 and 0x0F give 0x0F34.
                image.words[at] = static_cast<uint16_t>(row[2 * static_cast<size_t>(x)] |
                                                        row[2 * static_cast<size_t>(x) + 1] << 8);
            } else if (paletted) {
                // Palette entries are blue, green, red, so entry[2 - c] turns them into red,
                // green, blue. With a grey palette only c = 0 runs, and any of the three equal
                // bytes would do.
                const uint8_t* entry = palette + 4 * static_cast<size_t>(row[static_cast<size_t>(x)]);
                for (int32_t c = 0; c < image.channels; ++c) {
                    image.bytes[at + static_cast<size_t>(c)] = entry[2 - c];
                }
            } else {
                const uint8_t* pixel = row.data() + 3 * static_cast<size_t>(x);
                for (int32_t c = 0; c < 3; ++c) {
                    // The picture wants red first: for a blue-first row c = 0 takes pixel[2],
                    // otherwise pixel[0].
                    image.bytes[at + static_cast<size_t>(c)] = pixel[blueFirst ? 2 - c : c];
                }
            }
        }
    }
    return image;
}

int RunGet(int argc, char** argv) {
    if (argc != 2) {
        return UsageError("stamp get needs FILE and OUT");
    }
    const std::string file = argv[0];
    const std::string out = argv[1];
    // Checked before any input is read, so a mistyped extension costs no decoding and does not use
    // up standard input.
    if (!IsStandardStream(out) && PictureKindForPath(out) == PictureKind::kUnknown) {
        return UsageError("'" + out + "' does not end in .png, .ppm, .pgm, .pnm or .bmp");
    }
    // Declared at function level because the memory file is registered only while this object
    // lives, and fltGetStamp opens it by name further down.
    StandardInputFile standardInput;
    if (IsStandardStream(file)) {
        const std::string failure = standardInput.Open();
        if (!failure.empty()) {
            std::fprintf(stderr, "vornimg stamp: %s\n", failure.c_str());
            return kExitFileFailed;
        }
    }
    auto request = std::make_unique<StampRequest>();
    Bitmap stamp;
    // For a named file this points into the local string file, which therefore has to outlive the
    // request.
    request->fileName = FilterFileName(file);
    request->bitmap = stamp.get();
    request->loadOptions.pageNumber = 1;
    const int32_t result = fltGetStamp(request.get());
    if (result != kResultSuccess) {
        std::fprintf(stderr, "vornimg stamp: %s\n", FileFailure(file, result).c_str());
        return kExitFileFailed;
    }
    const Image image = PictureOfStamp(stamp.get());
    // A "-" has no extension to choose a format by, so PNG is named outright.
    const std::string failure =
        IsStandardStream(out) ? WritePictureAs(out, PictureKind::kPng, image) : WritePicture(out, image);
    if (!failure.empty()) {
        std::fprintf(stderr, "vornimg stamp: %s\n", failure.c_str());
        return kExitFileFailed;
    }
    return kExitOk;
}

// The picture as a 24-bit kernel bitmap, blue first as the kernel keeps colour.
bool FillBitmap(const Image& image, HostBitmap* bitmap) {
    if (KernelBitmapCreate(bitmap, kHostBitmapRecordSize, 1, image.width, image.height, 24, kColourOrderBlueFirst, 0, 1,
                           0, 0) != kKernelOk) {
        return false;
    }
    bitmap->xResolution = kStampDotsPerInch;
    bitmap->yResolution = kStampDotsPerInch;
    // Reused for every row. Any bytes past the last pixel of a line stay zero, since the loop
    // below writes only 3 * width of them.
    std::vector<uint8_t> row(static_cast<size_t>(bitmap->bytesPerLine));
    for (int32_t y = 0; y < image.height; ++y) {
        const uint8_t* source = image.bytes.data() + static_cast<size_t>(y) * image.SamplesPerRow();
        for (int32_t x = 0; x < image.width; ++x) {
            for (int32_t c = 0; c < 3; ++c) {
                // A grey picture repeats its one sample in all three bytes. For a colour picture c
                // = 0 takes channel 2, so red, green, blue is stored as blue, green, red.
                const int32_t channel = image.channels == 1 ? 0 : 2 - c;
                row[3 * static_cast<size_t>(x) + static_cast<size_t>(c)] =
                    source[static_cast<size_t>(x) * static_cast<size_t>(image.channels) + static_cast<size_t>(channel)];
            }
        }
        // Returning early leaves the bitmap allocated; the caller's Bitmap object frees it.
        if (KernelBitmapPutRows(bitmap, row.data(), y, bitmap->bytesPerLine) < 1) {
            return false;
        }
    }
    return true;
}

int RunSet(int argc, char** argv) {
    if (argc != 2) {
        return UsageError("stamp set needs FILE and PICTURE");
    }
    const std::string file = argv[0];
    const std::string picture = argv[1];
    if (IsStandardStream(file)) {
        return UsageError("stamp set changes FILE in place: it cannot be standard input");
    }
    Image image;
    std::string failure = ReadPicture(picture, image);
    // FillBitmap reads image.bytes only, so a picture with deep samples has to be turned away
    // before it gets there.
    if (failure.empty() && image.Deep()) {
        failure = DisplayName(picture) + ": a stamp must have 8-bit samples";
    }
    if (!failure.empty()) {
        std::fprintf(stderr, "vornimg stamp: %s\n", failure.c_str());
        return kExitFileFailed;
    }
    // Supplies the format the set request needs, and stops at an unreadable file before anything
    // tries to change it.
    const InfoReport info = ReadFileInfo(file, 1);
    if (info.result != kResultSuccess) {
        std::fprintf(stderr, "vornimg stamp: %s\n", FileFailure(file, info.result).c_str());
        return kExitFileFailed;
    }
    Bitmap stamp;
    if (!FillBitmap(image, stamp.get())) {
        std::fprintf(stderr, "vornimg stamp: %s: no memory for a stamp of %d x %d pixels\n",
                     DisplayName(picture).c_str(), image.width, image.height);
        return kExitFileFailed;
    }
    auto request = std::make_unique<SetStampRequest>();
    request->fileName = file.c_str();
    request->bitmap = stamp.get();
    request->format = info.info.format;
    request->saveParameters.flags = kSaveExifThumbnail;
    const int32_t result = fltSetStamp(request.get());
    if (result != kResultSuccess) {
        std::fprintf(stderr, "vornimg stamp: %s\n", FileFailure(file, result).c_str());
        return kExitFileFailed;
    }
    return kExitOk;
}

}  // namespace

// argv[0] is the subcommand, and the handlers get the arguments after it. --help is recognised in
// that first place only: "stamp get --help" reaches RunGet with one argument and ends as a usage
// error.
int RunStamp(int argc, char** argv) {
    if (argc >= 1 && std::strcmp(argv[0], "get") == 0) {
        return RunGet(argc - 1, argv + 1);
    }
    if (argc >= 1 && std::strcmp(argv[0], "set") == 0) {
        return RunSet(argc - 1, argv + 1);
    }
    if (argc >= 1 && std::strcmp(argv[0], "--help") == 0) {
        std::printf("%s", kUsage);
        return kExitOk;
    }
    // argv[0] is read only when argc is not 0, as the conditional evaluates just the branch it
    // picks.
    return UsageError(argc == 0 ? "needs get or set" : "unknown subcommand '" + std::string(argv[0]) + "'");
}

}  // namespace vornimg
