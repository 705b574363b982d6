// vornimg video: motion-JPEG AVI files. "decode" hands every frame's data
// to fltLoadBuffer and writes each frame as a picture; "encode" codes each
// picture with fltSaveBuffer (a JPEG stream with an AVI1 segment, one or
// two fields) and stores the frames in an AVI file. The container is read
// and written by libavformat; a frame at a time is in memory. This file is
// the video module (video_module.h), which vornimg opens when the command
// runs.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>


extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include "arguments.h"
#include "commands.h"
#include "image_io.h"
#include "result_names.h"
#include "video_module.h"
#include "vornflt/vornflt.h"

namespace vornimg {

namespace {

// Converts between an AVI file and single pictures in two separate paths that share the usage
// text, the error helpers, the packet deleter and the progress counter. RunVideoCommand picks the
// path by the first argument, lets ParseDecode or ParseEncode fill an options struct, and runs
// DecodeVideo or EncodeVideo on it. Helpers that can fail return a message, empty on success, and
// the two main loops print it, count it and go on with the next frame. One bad frame therefore
// does not stop the run, but it does make the exit status kExitFileFailed. Failing to open either
// file, or to read the first picture, ends the run at once.
const char kUsage[] =
    "usage: vornimg video decode [--to png|ppm|bmp] IN -o DIR\n"
    "       vornimg video encode [--quality Q] [--fields 1|2] [--fps N] -o OUT.avi PICTURE...\n"
    "  decode  writes every frame of the motion-JPEG AVI file IN into DIR as\n"
    "          frame-000001.png, frame-000002.png, ... (--to picks the picture format)\n"
    "  encode  codes each PICTURE (PNG, binary PGM/PPM or BMP, all of one size) as a\n"
    "          frame of OUT.avi\n"
    "  --quality  the JPEG quality value, 2 to 255 (larger is coarser; default 25)\n"
    "  --fields   2 codes each frame as two fields, every second row in each (default 1)\n"
    "  --fps      frames per second (default 25)\n";

constexpr int32_t kFormatJpeg422 = 23;
constexpr int32_t kFormatJpegGrey = 10;
// The kSave values are separate bits, so EncodeFrame can combine them into one flags word.
constexpr uint32_t kSaveTwoFields = 0x00010000;
constexpr uint32_t kSaveAvi1 = 0x00020000;
// With two JPEG fields: the odd rows first, as motion-JPEG readers expect.
constexpr uint32_t kSaveOddFieldFirst = 0x00080000;

int UsageError(const std::string& message) {
    std::fprintf(stderr, "vornimg video: %s\n%s", message.c_str(), kUsage);
    return kExitUsage;
}

// av_strerror fills the local buffer with a text even for a code it does not know; the return
// copies it into a string before the buffer goes away.
std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// The count of frames done on a terminal, as the batch mode shows files.
class FrameProgress {
public:
    explicit FrameProgress(int64_t total) : total_(total), show_(isatty(fileno(stderr)) != 0) {}
    // Finished leaves the cursor on the line it keeps redrawing, so that line is ended here, but
    // only if one was drawn.
    ~FrameProgress() {
        if (show_ && done_ > 0) {
            std::fprintf(stderr, "\n");
        }
    }
    // A copy would end the progress line a second time and keep counts of its own.
    FrameProgress(const FrameProgress&) = delete;
    FrameProgress& operator=(const FrameProgress&) = delete;

    // Call this once for each frame tried, good or bad: done_ includes the failures, and
    // DecodeVideo numbers its frames from it. The counts are kept even when stderr is no terminal,
    // because the summary and the exit status use them.
    void Finished(bool failed) {
        ++done_;
        failed_ += failed ? 1 : 0;
        if (!show_) {
            return;
        }
        // The total is 0 when the container does not state its number of frames; the line then
        // shows the running count alone.
        if (total_ > 0) {
            std::fprintf(stderr, "\r%lld/%lld frames, %lld failed", static_cast<long long>(done_),
                         static_cast<long long>(total_), static_cast<long long>(failed_));
        } else {
            std::fprintf(stderr, "\r%lld frames, %lld failed", static_cast<long long>(done_),
                         static_cast<long long>(failed_));
        }
        std::fflush(stderr);
    }
    int64_t done() const { return done_; }
    int64_t failed() const { return failed_; }

private:
    const int64_t total_;
    const bool show_;
    int64_t done_ = 0;
    int64_t failed_ = 0;
};

// ---------------------------------------------------------------- decode

struct InputDeleter {
    // avformat_close_input also closes the file and sets the pointer it is given to null; here
    // that is only the parameter's copy, which is enough because the unique_ptr is done with it.
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

struct DecodeOptions {
    std::string input;
    std::string directory;
    std::string extension = ".png";
};

// Returns kExitOk to go on, -1 when --help was answered, or the usage status after an error.
// RunVideoCommand turns the -1 into a successful exit. Arguments are taken in order, so an error
// before --help is reported instead of the help.
int ParseDecode(int argc, char** argv, DecodeOptions& options) {
    for (int i = 0; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--help") {
            std::printf("%s", kUsage);
            return -1;
        }
        if (argument == "--to" || argument == "-o") {
            if (i + 1 >= argc) {
                return UsageError(argument + " needs a value");
            }
            // The next argument is taken as the value whatever it looks like, even with a leading
            // dash. A repeated option replaces the earlier value.
            const std::string value = argv[++i];
            if (argument == "-o") {
                options.directory = value;
            } else if (value == "png" || value == "ppm" || value == "bmp") {
                options.extension = "." + value;
            } else {
                return UsageError("--to takes png, ppm or bmp, not '" + value + "'");
            }
        } else if (argument.size() > 1 && argument[0] == '-') {
            return UsageError("unknown option '" + argument + "'");
        } else if (options.input.empty()) {
            options.input = argument;
        } else {
            return UsageError("decode takes one input file");
        }
    }
    if (options.input.empty() || options.directory.empty()) {
        return UsageError("decode needs an input file and -o DIR");
    }
    // Checked before the video is opened, so a wrong directory gives one message instead of a
    // failure for every frame.
    if (!IsDirectory(options.directory)) {
        return UsageError("-o needs an existing directory, not '" + options.directory + "'");
    }
    return kExitOk;
}

// The number is padded to six digits but never cut: 7 gives frame-000007 and 1234567 gives
// frame-1234567. The buffer has room for the 6 characters of the prefix, 19 digits and the final
// zero. The directory must not be empty because of back(); ParseDecode makes sure of that.
std::string FramePath(const DecodeOptions& options, int64_t number) {
    char name[32];
    std::snprintf(name, sizeof name, "frame-%06lld", static_cast<long long>(number));
    const std::string& directory = options.directory;
    return directory + (directory.back() == '/' ? "" : "/") + name + options.extension;
}

// The frame's rows decoded by the filter straight into the picture's
// memory, then turned from blue, green, red into red, green, blue.
std::string DecodeFrame(const AVPacket& packet, int32_t width, int32_t height, bool grey, Image& image) {
    image.width = width;
    image.height = height;
    image.channels = grey ? 1 : 3;
    image.bitsPerSample = 8;
    // Bitmap rows are padded to whole 32-bit words. A colour row 5 pixels wide has 120 bits; (120
    // + 31) / 32 is 4 words, so 16 bytes for 15 bytes of samples. The 64-bit product keeps a large
    // width from overflowing.
    const uint32_t line = static_cast<uint32_t>((static_cast<int64_t>(width) * image.channels * 8 + 31) / 32 * 4);
    std::vector<uint8_t> rows(static_cast<size_t>(line) * static_cast<size_t>(height));
    const int32_t result = fltLoadBuffer(packet.data, static_cast<uint32_t>(packet.size), rows.data(), 0, width, height,
                                         image.channels * 8, nullptr, 0);
    if (result != kResultSuccess) {
        return "cannot decode: " + ResultText(result);
    }
    // The filter has filled the padded scratch rows; the loop below copies them without the
    // padding, so source and target advance by different row lengths.
    image.Allocate();
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* from = rows.data() + static_cast<size_t>(y) * line;
        uint8_t* to = image.bytes.data() + static_cast<size_t>(y) * image.SamplesPerRow();
        for (size_t x = 0; x < image.SamplesPerRow(); x += static_cast<size_t>(image.channels)) {
            for (int32_t c = 0; c < image.channels; ++c) {
                // The channel order is mirrored within each pixel: with three channels, 0 takes
                // from 2, 1 stays and 2 takes from 0. With one channel the index is 0 on both
                // sides, so grey samples are copied as they are.
                to[x + static_cast<size_t>(c)] = from[x + static_cast<size_t>(image.channels - 1 - c)];
            }
        }
    }
    return {};
}

int DecodeVideo(const DecodeOptions& options) {
    AVFormatContext* opened = nullptr;
    if (const int code = avformat_open_input(&opened, options.input.c_str(), nullptr, nullptr); code < 0) {
        std::fprintf(stderr, "vornimg video: %s: %s\n", options.input.c_str(), AvError(code).c_str());
        return kExitFileFailed;
    }
    // Ownership starts only here: when avformat_open_input fails it leaves nothing to close, and
    // from here on every return closes the input.
    std::unique_ptr<AVFormatContext, InputDeleter> input(opened);
    // An AVI header may not tell everything about a stream. This call reads some frames ahead to
    // fill in the codec parameters, among them the pixel format that decides grey or colour below.
    if (const int code = avformat_find_stream_info(input.get(), nullptr); code < 0) {
        std::fprintf(stderr, "vornimg video: %s: %s\n", options.input.c_str(), AvError(code).c_str());
        return kExitFileFailed;
    }
    const int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0 || input->streams[index]->codecpar->codec_id != AV_CODEC_ID_MJPEG) {
        std::fprintf(stderr, "vornimg video: %s: holds no motion-JPEG video\n", options.input.c_str());
        return kExitFileFailed;
    }
    const AVStream* stream = input->streams[index];
    // Size and colour are taken once from the stream and used for every frame. A pixel format
    // other than GRAY8 is decoded as three channels.
    const int32_t width = stream->codecpar->width;
    const int32_t height = stream->codecpar->height;
    const bool grey = stream->codecpar->format == AV_PIX_FMT_GRAY8;
    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    if (packet == nullptr) {
        std::fprintf(stderr, "vornimg video: out of memory\n");
        return kExitFileFailed;
    }
    FrameProgress progress(stream->nb_frames);
    while (av_read_frame(input.get(), packet.get()) >= 0) {
        // The file may also hold sound or further streams; their packets are skipped and not
        // counted as frames.
        if (packet->stream_index == index) {
            Image image;
            // Failed frames use up a number too, so a picture's name keeps its place in the video:
            // if frame 2 fails, the directory gets frame-000001 and frame-000003.
            const int64_t number = progress.done() + 1;
            const std::string path = FramePath(options, number);
            std::string failure = DecodeFrame(*packet, width, height, grey, image);
            if (failure.empty()) {
                failure = WritePicture(path, image);
            }
            if (!failure.empty()) {
                // The leading line break keeps the message off the progress line, which has no
                // line end of its own.
                std::fprintf(stderr, "\nvornimg video: %s: frame %lld: %s\n", options.input.c_str(),
                             static_cast<long long>(number), failure.c_str());
            }
            progress.Finished(!failure.empty());
        }
        // Each av_read_frame hands over a new reference to the data. It must be dropped for
        // skipped packets as well, or memory would grow with the length of the file.
        av_packet_unref(packet.get());
    }
    std::printf("%s: %lld frames, %lld failed\n", options.input.c_str(), static_cast<long long>(progress.done()),
                static_cast<long long>(progress.failed()));
    return progress.failed() == 0 ? kExitOk : kExitFileFailed;
}

// ---------------------------------------------------------------- encode

struct EncodeOptions {
    std::vector<std::string> pictures;
    std::string output;
    int32_t quality = 25;
    int32_t fields = 1;
    int32_t fps = 25;
};

// Stores one option's value and returns a message if it does not fit. ParseEncode passes only four
// names, so after the three tests the last return can only be for --fps.
std::string TakeEncodeOption(const std::string& option, const char* value, EncodeOptions& options) {
    if (option == "-o") {
        options.output = value;
        return options.output.empty() ? "-o needs a file" : "";
    }
    if (option == "--quality") {
        return ParseInteger(value, 2, 255, &options.quality) ? "" : "--quality takes 2 to 255";
    }
    if (option == "--fields") {
        return ParseInteger(value, 1, 2, &options.fields) ? "" : "--fields takes 1 or 2";
    }
    return ParseInteger(value, 1, 1000, &options.fps) ? "" : "--fps takes 1 to 1000";
}

// Uses the same return values as ParseDecode. Arguments that are no options are collected in
// order, and that order becomes the order of the frames.
int ParseEncode(int argc, char** argv, EncodeOptions& options) {
    for (int i = 0; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--help") {
            std::printf("%s", kUsage);
            return -1;
        }
        if (argument == "-o" || argument == "--quality" || argument == "--fields" || argument == "--fps") {
            if (i + 1 >= argc) {
                return UsageError(argument + " needs a value");
            }
            const std::string failure = TakeEncodeOption(argument, argv[++i], options);
            if (!failure.empty()) {
                return UsageError(failure);
            }
        } else if (argument.size() > 1 && argument[0] == '-') {
            return UsageError("unknown option '" + argument + "'");
        } else {
            options.pictures.push_back(argument);
        }
    }
    if (options.output.empty() || options.pictures.empty()) {
        return UsageError("encode needs -o OUT.avi and at least one picture");
    }
    return kExitOk;
}

// The picture as the rows of a top-down bitmap: blue, green, red, each row
// padded to whole 32-bit words.
std::vector<uint8_t> BitmapRows(const Image& image) {
    // The same row length as in DecodeFrame: a colour row 3 pixels wide has 72 bits, so 3 words or
    // 12 bytes, of which the last 3 stay at the zero the vector was filled with.
    const size_t line = static_cast<size_t>((static_cast<int64_t>(image.width) * image.channels * 8 + 31) / 32 * 4);
    std::vector<uint8_t> rows(line * static_cast<size_t>(image.height), 0);
    for (int32_t y = 0; y < image.height; ++y) {
        const uint8_t* from = image.bytes.data() + static_cast<size_t>(y) * image.SamplesPerRow();
        uint8_t* to = rows.data() + static_cast<size_t>(y) * line;
        for (size_t x = 0; x < image.SamplesPerRow(); x += static_cast<size_t>(image.channels)) {
            for (int32_t c = 0; c < image.channels; ++c) {
                to[x + static_cast<size_t>(c)] = from[x + static_cast<size_t>(image.channels - 1 - c)];
            }
        }
    }
    return rows;
}

// One frame: a JPEG stream (or two, one per field) with AVI1 segments.
std::string EncodeFrame(const Image& image, const EncodeOptions& options, std::vector<uint8_t>& frame) {
    const std::vector<uint8_t> rows = BitmapRows(image);
    VornBitmapInfoHeader info{};
    info.biSize = sizeof info;
    info.biWidth = image.width;
    // A negative height marks a bitmap whose first row is the top one, which is how BitmapRows
    // lays the rows out. A positive height would mean bottom-up rows and turn the picture upside
    // down.
    info.biHeight = -image.height;
    info.biPlanes = 1;
    info.biBitCount = static_cast<uint16_t>(image.channels * 8);
    // The coded size is not known beforehand, so the buffer gets four times the bitmap and 65536
    // bytes more. A colour picture of 640 by 480 has 921600 bytes of rows and gets 3751936. The
    // caller's vector is used again for every frame, so it has to grow back here after the cut at
    // the end.
    frame.resize(rows.size() * 4 + 65536);
    // Goes in as the room in the buffer and comes back as the length of the stream, to which the
    // frame is then cut.
    uint32_t size = static_cast<uint32_t>(frame.size());
    const uint32_t flags = kSaveAvi1 | (options.fields == 2 ? kSaveTwoFields | kSaveOddFieldFirst : 0);
    // The coded format has to agree with the pixel format OpenOutput declares for the stream, and
    // both are chosen by whether there is one channel.
    const int32_t format = image.channels == 1 ? kFormatJpegGrey : kFormatJpeg422;
    const int32_t result =
        fltSaveBuffer(rows.data(), &info, frame.data(), &size, options.quality, flags, format, nullptr, 0);
    if (result != kResultSuccess) {
        return "cannot code: " + ResultText(result);
    }
    frame.resize(size);
    return {};
}

struct OutputDeleter {
    void operator()(AVFormatContext* context) const {
        // avformat_free_context does not close the file, so that comes first, while the context
        // still holds the handle. The handle is null if OpenOutput failed before or in avio_open.
        if (context->pb != nullptr) {
            avio_closep(&context->pb);
        }
        avformat_free_context(context);
    }
};

using Output = std::unique_ptr<AVFormatContext, OutputDeleter>;

std::string OpenOutput(const EncodeOptions& options, const Image& first, Output& output) {
    AVFormatContext* made = nullptr;
    // The container is named outright, so the output is an AVI file whatever its name ends in.
    if (const int code = avformat_alloc_output_context2(&made, nullptr, "avi", options.output.c_str()); code < 0) {
        return AvError(code);
    }
    // Handed over at once, so that every later return in this function frees the context.
    output.reset(made);
    AVStream* stream = avformat_new_stream(output.get(), nullptr);
    if (stream == nullptr) {
        return "cannot add a video stream";
    }
    // One tick lasts one frame: at 25 frames per second, 1/25 of a second. This is a request that
    // the muxer may change when the header is written, which is why WriteFrame converts its times.
    stream->time_base = AVRational{1, options.fps};
    stream->avg_frame_rate = AVRational{options.fps, 1};
    AVCodecParameters* parameters = stream->codecpar;
    parameters->codec_type = AVMEDIA_TYPE_VIDEO;
    parameters->codec_id = AV_CODEC_ID_MJPEG;
    parameters->width = first.width;
    parameters->height = first.height;
    parameters->format = first.channels == 1 ? AV_PIX_FMT_GRAY8 : AV_PIX_FMT_YUVJ422P;
    // The bottom field (the odd rows) is coded first.
    parameters->field_order = options.fields == 2 ? AV_FIELD_BB : AV_FIELD_PROGRESSIVE;
    // The header goes through this handle, so the file must be open, and all stream parameters
    // set, before avformat_write_header.
    if (const int code = avio_open(&output->pb, options.output.c_str(), AVIO_FLAG_WRITE); code < 0) {
        return AvError(code);
    }
    if (const int code = avformat_write_header(output.get(), nullptr); code < 0) {
        return AvError(code);
    }
    return {};
}

// The frame's time in frames, in the stream's own time base.
std::string WriteFrame(AVFormatContext* output, const std::vector<uint8_t>& frame, int64_t number, int32_t fps) {
    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    // av_new_packet allocates a buffer of its own with the padding libavcodec expects after the
    // data. The copy also leaves the caller free to reuse the frame vector.
    if (packet == nullptr || av_new_packet(packet.get(), static_cast<int>(frame.size())) < 0) {
        return "out of memory";
    }
    std::memcpy(packet->data, frame.data(), frame.size());
    packet->stream_index = 0;
    packet->pts = number;
    packet->dts = number;
    packet->duration = 1;
    // Every motion-JPEG frame is coded without reference to others, so each is a key frame a
    // player can start from.
    packet->flags |= AV_PKT_FLAG_KEY;
    // Must come after the three times are set, since it converts them from frames to the time base
    // the stream has now.
    av_packet_rescale_ts(packet.get(), AVRational{1, fps}, output->streams[0]->time_base);
    // This call takes over the packet's data even when it fails; the deleter then frees only the
    // emptied packet itself.
    const int code = av_interleaved_write_frame(output, packet.get());
    return code < 0 ? AvError(code) : std::string();
}

// first is null for the first picture, which has nothing to be compared with and sets the size and
// channels for the others. The stream header states these once, so a picture that differs cannot
// join the same stream.
std::string ReadFrame(const std::string& path, const Image* first, Image& image) {
    std::string failure = ReadPicture(path, image);
    if (!failure.empty()) {
        return failure;
    }
    if (image.Deep()) {
        return path + ": a motion-JPEG frame has 8-bit samples";
    }
    if (first != nullptr &&
        (image.width != first->width || image.height != first->height || image.channels != first->channels)) {
        return path + ": every frame must have the first one's size and colour";
    }
    return {};
}

int EncodeVideo(const EncodeOptions& options) {
    Image first;
    // Read before the output is opened: the header needs its size and channels, and an unreadable
    // first picture leaves an existing output file untouched.
    if (const std::string failure = ReadFrame(options.pictures[0], nullptr, first); !failure.empty()) {
        std::fprintf(stderr, "vornimg video: %s\n", failure.c_str());
        return kExitFileFailed;
    }
    Output output;
    if (const std::string failure = OpenOutput(options, first, output); !failure.empty()) {
        std::fprintf(stderr, "vornimg video: %s: %s\n", options.output.c_str(), failure.c_str());
        return kExitFileFailed;
    }
    FrameProgress progress(static_cast<int64_t>(options.pictures.size()));
    std::vector<uint8_t> frame;
    // Counts the frames stored, not the pictures tried, and serves as the next frame's time. If
    // the second of three pictures fails, the others get the times 0 and 1 and the video has no
    // gap.
    int64_t written = 0;
    for (size_t i = 0; i < options.pictures.size(); ++i) {
        Image image;
        // The first picture is still in memory and is not read again; first also stays alive to
        // the end as the measure for the others.
        std::string failure = i == 0 ? std::string() : ReadFrame(options.pictures[i], &first, image);
        if (failure.empty()) {
            failure = EncodeFrame(i == 0 ? first : image, options, frame);
            if (!failure.empty()) {
                failure = options.pictures[i] + ": " + failure;
            }
        }
        if (failure.empty()) {
            failure = WriteFrame(output.get(), frame, written, options.fps);
            written += failure.empty() ? 1 : 0;
        }
        if (!failure.empty()) {
            std::fprintf(stderr, "\nvornimg video: %s\n", failure.c_str());
        }
        progress.Finished(!failure.empty());
    }
    // Completes the AVI file with its index and final sizes. It may only follow a header that was
    // written, which the early return after OpenOutput ensures.
    if (const int code = av_write_trailer(output.get()); code < 0) {
        std::fprintf(stderr, "vornimg video: %s: %s\n", options.output.c_str(), AvError(code).c_str());
        return kExitFileFailed;
    }
    std::printf("%s: %lld frames, %lld failed\n", options.output.c_str(), static_cast<long long>(progress.done()),
                static_cast<long long>(progress.failed()));
    return progress.failed() == 0 ? kExitOk : kExitFileFailed;
}

int RunVideoCommand(int argc, char** argv) {
    // Keeps libav's warnings and notices off stderr, where they would break up the progress line.
    // The level holds for the whole process.
    av_log_set_level(AV_LOG_ERROR);
    if (argc < 1) {
        return UsageError("needs decode or encode");
    }
    // argv starts at the action, not at a program name, so both parsers get the arguments after
    // it.
    const std::string action = argv[0];
    if (action == "--help") {
        std::printf("%s", kUsage);
        return kExitOk;
    }
    if (action == "decode") {
        DecodeOptions options;
        const int parsed = ParseDecode(argc - 1, argv + 1, options);
        return parsed != kExitOk ? (parsed < 0 ? kExitOk : parsed) : DecodeVideo(options);
    }
    if (action == "encode") {
        EncodeOptions options;
        const int parsed = ParseEncode(argc - 1, argv + 1, options);
        return parsed != kExitOk ? (parsed < 0 ? kExitOk : parsed) : EncodeVideo(options);
    }
    return UsageError("unknown action '" + action + "'");
}

}  // namespace

}  // namespace vornimg

// C linkage keeps the name unmangled, so that it can be found by its plain text once the module is
// loaded, and default visibility exports it even in a build that hides symbols.
extern "C" __attribute__((visibility("default"))) int VornimgVideoMain(int argc, char** argv) {
    return vornimg::RunVideoCommand(argc, argv);
}
