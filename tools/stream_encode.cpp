/*
 * Codes a picture into a stream a batch of rows at a time. Compress pulls rows from a
 * PictureReader into one reused buffer and hands it to the filter, which gives coded bytes back
 * through WriteChunk to the output file. Failures travel as strings, empty meaning success, and
 * each step of RunStreamEncode runs only while that string is empty. The file is committed last,
 * after the filter has ended the stream.
 */
#include "stream_encode.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "output_file.h"
#include "picture_reader.h"
#include "result_names.h"
#include "vornflt/vornflt.h"

namespace vornimg {

namespace {

// The filter takes rows in batches of whole MCU rows: 32 rows suit every
// sampling and the interlaced proprietary streams.
constexpr uint32_t kRowsPerBatch = 32;
// Used both for the buffer's allocation and for the size told to the filter, which have to agree.
constexpr uint32_t kOutputChunk = 65536;

// ---------------------------------------------------------------- the stream

struct Sink {
    // Borrowed: RunStreamEncode owns the file and keeps it alive while Compress runs.
    OutputFile* file;
    bool failed;
};

// The user value carries the Sink's address through the filter's C interface. Returning 0 reports
// the failed write, and the flag lets CodingFailure give the file's own reason in place of the
// filter's code.
int32_t VORN_CALL WriteChunk(HostBitmap*, const uint8_t* buffer, uint32_t count, uintptr_t user) {
    auto* sink = reinterpret_cast<Sink*>(user);
    if (!sink->file->Write(buffer, count)) {
        sink->failed = true;
        return 0;
    }
    return 1;
}

// Leaves *selector untouched for a format it does not know; the caller stops on false.
bool SelectorOf(int32_t format, uint32_t* selector) {
    switch (format) {
        case 5:
            *selector = 0;
            return true;
        case 10:
            *selector = 1;
            return true;
        case 21:
            *selector = 3;
            return true;
        case 23:
            *selector = 5;
            return true;
        default:
            return false;
    }
}

// Ends the filter's session when Compress leaves early, for instance because a row could not be
// read.
struct Session {
    CompressBufferRequest request{};
    bool started = false;
    ~Session() {
        if (started) {
            CompressHandleRecord record{request.handle};
            fltEndCompressBuffer(&record);
        }
    }
};

std::string OutputName(const StreamEncodeOptions& options) {
    return options.output == "-" ? "standard output" : options.output;
}

// What went wrong while coding: the sink's write, or the filter's code.
std::string CodingFailure(const StreamEncodeOptions& options, const Sink& sink, int32_t result) {
    return sink.failed ? sink.file->Failure() : OutputName(options) + ": cannot code: " + ResultText(result);
}

// The filter's rows are blue, green, red.
std::string Compress(PictureReader& reader, const StreamEncodeOptions& options, uint32_t selector, Sink& sink) {
    const PictureShape& shape = reader.shape();
    HostBitmap bitmap{};
    bitmap.recordSize = kHostBitmapRecordSize;
    bitmap.width = shape.width;
    bitmap.height = shape.height;
    bitmap.bitsPerPixel = shape.channels * 8;
    bitmap.orientation = 1;
    bitmap.order = 1;
    const size_t rowBytes = shape.SamplesPerRow();
    std::vector<uint8_t> batch(rowBytes * kRowsPerBatch, 0);
    std::vector<uint8_t> output(kOutputChunk);
    // Declared after bitmap, batch and output, so it is destroyed first and the filter ends while
    // the buffers it was given still exist.
    auto session = std::make_unique<Session>();
    CompressBufferRequest& request = session->request;
    request.bitmap = &bitmap;
    request.outputCallback = WriteChunk;
    request.rowBytesPerCall = static_cast<uint32_t>(batch.size());
    request.outputBufferSize = kOutputChunk;
    request.outputBuffer = output.data();
    request.formatSelector = selector;
    request.quality = options.quality;
    request.userValue = reinterpret_cast<uintptr_t>(&sink);
    request.passes = options.passes;
    if (const int32_t result = fltStartCompressBuffer(&request); result != kResultSuccess) {
        return CodingFailure(options, sink, result);
    }
    session->started = true;
    // With 100 rows the batches start at 0, 32, 64 and 96. The last one reads only rows 96 to 99,
    // and the rest of the buffer keeps what the batch before left there.
    for (int32_t top = 0; top < shape.height; top += static_cast<int32_t>(kRowsPerBatch)) {
        for (int32_t y = top; y < top + static_cast<int32_t>(kRowsPerBatch) && y < shape.height; ++y) {
            uint8_t* row = batch.data() + static_cast<size_t>(y - top) * rowBytes;
            if (const std::string failure = reader.ReadRow(y, row, SampleOrder::kBgr); !failure.empty()) {
                return failure;
            }
        }
        CompressRowsRecord rows{batch.data(), request.handle};
        if (const int32_t result = fltCompressBuffer(&rows); result != kResultSuccess) {
            return CodingFailure(options, sink, result);
        }
    }
    // Cleared before the call, so that a failing end is not repeated by the destructor.
    session->started = false;
    CompressHandleRecord end{request.handle};
    if (const int32_t result = fltEndCompressBuffer(&end); result != kResultSuccess) {
        return CodingFailure(options, sink, result);
    }
    return {};
}

}  // namespace

int RunStreamEncode(const StreamEncodeOptions& options) {
    uint32_t selector = 0;
    // Refused before the input is opened or the output created, so a wrong format leaves no trace.
    if (!SelectorOf(options.format, &selector)) {
        std::fprintf(stderr, "vornimg encode: --stream writes formats 5, 10, 21 and 23 only\n");
        return kExitUsage;
    }
    std::unique_ptr<PictureReader> reader;
    std::string failure = OpenPictureReader(options.input, true, reader);
    // The file takes its name only once the stream is complete.
    OutputFile output;
    if (failure.empty()) {
        failure = output.Create(options.output);
    }
    Sink sink{&output, false};
    if (failure.empty()) {
        failure = Compress(*reader, options, selector, sink);
    }
    if (failure.empty()) {
        failure = output.Commit();
    }
    if (!failure.empty()) {
        std::fprintf(stderr, "vornimg encode: %s\n", failure.c_str());
        return kExitFileFailed;
    }
    return kExitOk;
}

}  // namespace vornimg
