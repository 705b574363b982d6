/*
 * Moves whole pictures between an Image in memory and the row readers and writers. Writing creates
 * the output file, starts a writer for the format, hands it the rows in one call, lets it finish
 * and only then commits the file. Reading takes the shape from the reader and grows the sample
 * store one row at a time. Both directions ask Image::Deep which store holds the samples, and the
 * first failure message ends the work.
 */
#include "image_io.h"

#include <memory>

#include "output_file.h"
#include "picture_reader.h"
#include "picture_writer.h"

namespace vornimg {

// Width, height, channels and bitsPerSample must be set before the call. Both stores are emptied,
// so a change of depth leaves no samples in the other one; 4 by 3 pixels in colour give 4 * 3 * 3
// = 36 samples.
void Image::Allocate() {
    const size_t count = SamplesPerRow() * static_cast<size_t>(height);
    bytes.clear();
    words.clear();
    if (Deep()) {
        words.assign(count, 0);
    } else {
        bytes.assign(count, 0);
    }
}

std::string WritePictureAs(const std::string& path, PictureKind kind, const Image& image) {
    if (kind == PictureKind::kUnknown) {
        return "cannot tell the picture format of " + path + " (use .png, .ppm, .pgm, .pnm or .bmp)";
    }
    OutputFile file;
    if (std::string failure = file.Create(path); !failure.empty()) {
        return failure;
    }
    const PictureShape shape{image.width, image.height, image.channels, image.bitsPerSample};
    // Declared after the file, so that it is destroyed first, while the file it was started on
    // still exists.
    std::unique_ptr<PictureWriter> writer;
    std::string failure = StartPicture(kind, shape, file, writer);
    if (failure.empty()) {
        failure = image.Deep() ? writer->PutDeepRows(0, image.height, image.words.data(), image.SamplesPerRow())
                               : writer->PutRows(0, image.height, image.bytes.data(), image.SamplesPerRow(),
                                                 SampleOrder::kRgb);
    }
    if (failure.empty()) {
        failure = writer->Finish();
    }
    return failure.empty() ? file.Commit() : failure;
}

std::string WritePicture(const std::string& path, const Image& image) {
    return WritePictureAs(path, PictureKindForPath(path), image);
}

std::string ReadPicture(const std::string& path, Image& image) {
    std::unique_ptr<PictureReader> reader;
    if (std::string failure = OpenPictureReader(path, false, reader); !failure.empty()) {
        return failure;
    }
    return ReadPictureRows(*reader, image);
}

std::string ReadPictureRows(PictureReader& reader, Image& image) {
    const PictureShape& shape = reader.shape();
    image.width = shape.width;
    // Counts the rows read so far: a failure at row 5 leaves a height of 5.
    image.height = 0;
    image.channels = shape.channels;
    image.bitsPerSample = shape.bitsPerSample;
    const size_t samples = shape.SamplesPerRow();
    for (int32_t y = 0; y < shape.height; ++y) {
        std::string failure;
        if (image.Deep()) {
            // The row's address is taken after the resize, which may move the store.
            image.words.resize(image.words.size() + samples);
            failure = reader.ReadDeepRow(y, image.words.data() + static_cast<size_t>(y) * samples);
        } else {
            image.bytes.resize(image.bytes.size() + samples);
            failure = reader.ReadRow(y, image.bytes.data() + static_cast<size_t>(y) * samples, SampleOrder::kRgb);
        }
        if (!failure.empty()) {
            return failure;
        }
        image.height = y + 1;
    }
    return {};
}

}  // namespace vornimg
