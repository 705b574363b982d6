// Builds small TIFF files by hand, in either byte order: data blocks, then
// directories whose entries hold their values inline or point at blocks.
// Entries may lie about their counts and places, for the hostile cases.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace vorn::test {

enum TiffFieldType : uint16_t {
    kTiffByte = 1,
    kTiffAscii = 2,
    kTiffShort = 3,
    kTiffLong = 4,
    kTiffRational = 5,
    kTiffUndefined = 7,
};

// One directory entry. `data` holds the values in the file's byte order
// (made by TiffFile's helpers); `forcedValue`, when set, is written as the
// value field whatever the data (a count or a place that lies).
struct TiffField {
    uint16_t tag = 0;
    uint16_t type = kTiffShort;
    uint32_t count = 0;
    std::vector<uint8_t> data;
    bool forced = false;
    uint32_t forcedValue = 0;
};

class TiffFile {
public:
    explicit TiffFile(bool bigEndian = false) : bigEndian_(bigEndian) {
        bytes_ = {static_cast<uint8_t>(bigEndian ? 'M' : 'I'), static_cast<uint8_t>(bigEndian ? 'M' : 'I')};
        PutShort(bytes_, 42);
        PutLong(bytes_, 0);
    }

    // Appends a block of bytes on an even offset; returns the offset.
    uint32_t AddData(const std::vector<uint8_t>& data) {
        if (bytes_.size() % 2 != 0) {
            bytes_.push_back(0);
        }
        const auto offset = static_cast<uint32_t>(bytes_.size());
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        return offset;
    }

    // Writes the out-of-line values and then the directory; returns its offset.
    uint32_t AddDirectory(const std::vector<TiffField>& fields, uint32_t next = 0) {
        std::vector<uint32_t> values;
        for (const TiffField& field : fields) {
            if (field.forced) {
                values.push_back(field.forcedValue);
            } else if (field.data.size() > 4) {
                values.push_back(AddData(field.data));
            } else {
                std::vector<uint8_t> inline4 = field.data;
                inline4.resize(4, 0);
                values.push_back(static_cast<uint32_t>(inline4[0]) | (static_cast<uint32_t>(inline4[1]) << 8) |
                                 (static_cast<uint32_t>(inline4[2]) << 16) | (static_cast<uint32_t>(inline4[3]) << 24));
            }
        }
        std::vector<uint8_t> directory;
        PutShort(directory, static_cast<uint16_t>(fields.size()));
        for (size_t i = 0; i < fields.size(); ++i) {
            const TiffField& field = fields[i];
            PutShort(directory, field.tag);
            PutShort(directory, field.type);
            PutLong(directory, field.count);
            const bool raw = !field.forced && field.data.size() <= 4;
            if (raw) {
                // Inline data is already in the file's order: copy its bytes.
                for (int b = 0; b < 4; ++b) {
                    directory.push_back(static_cast<uint8_t>(values[i] >> (8 * b)));
                }
            } else {
                PutLong(directory, values[i]);
            }
        }
        PutLong(directory, next);
        return AddData(directory);
    }

    void SetFirstDirectory(uint32_t offset) { Patch(4, offset); }
    // The next-directory field of the directory at `directory` with `entries` entries.
    void Link(uint32_t directory, uint32_t entries, uint32_t next) { Patch(directory + 2 + 12 * entries, next); }

    const std::vector<uint8_t>& Bytes() const { return bytes_; }
    std::vector<uint8_t>& MutableBytes() { return bytes_; }

    TiffField Short(uint16_t tag, std::initializer_list<uint32_t> values) const { return Shorts(tag, values); }
    TiffField Shorts(uint16_t tag, const std::vector<uint32_t>& values) const {
        TiffField field{tag, kTiffShort, static_cast<uint32_t>(values.size()), {}};
        for (const uint32_t v : values) {
            PutShort(field.data, static_cast<uint16_t>(v));
        }
        return field;
    }
    TiffField Long(uint16_t tag, std::initializer_list<uint32_t> values) const { return Longs(tag, values); }
    TiffField Longs(uint16_t tag, const std::vector<uint32_t>& values) const {
        TiffField field{tag, kTiffLong, static_cast<uint32_t>(values.size()), {}};
        for (const uint32_t v : values) {
            PutLong(field.data, v);
        }
        return field;
    }
    TiffField Rational(uint16_t tag, uint32_t numerator, uint32_t denominator) const {
        TiffField field{tag, kTiffRational, 1, {}};
        PutLong(field.data, numerator);
        PutLong(field.data, denominator);
        return field;
    }
    TiffField Rationals(uint16_t tag, const std::vector<uint32_t>& pairs) const {
        TiffField field{tag, kTiffRational, static_cast<uint32_t>(pairs.size() / 2), {}};
        for (const uint32_t v : pairs) {
            PutLong(field.data, v);
        }
        return field;
    }
    static TiffField Undefined(uint16_t tag, const std::vector<uint8_t>& data) {
        return TiffField{tag, kTiffUndefined, static_cast<uint32_t>(data.size()), data};
    }
    // An entry whose count and value field are given as they are.
    static TiffField Forced(uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
        TiffField field{tag, type, count, {}};
        field.forced = true;
        field.forcedValue = value;
        return field;
    }

private:
    void PutShort(std::vector<uint8_t>& out, uint16_t value) const {
        if (bigEndian_) {
            out.push_back(static_cast<uint8_t>(value >> 8));
            out.push_back(static_cast<uint8_t>(value));
        } else {
            out.push_back(static_cast<uint8_t>(value));
            out.push_back(static_cast<uint8_t>(value >> 8));
        }
    }
    void PutLong(std::vector<uint8_t>& out, uint32_t value) const {
        if (bigEndian_) {
            PutShort(out, static_cast<uint16_t>(value >> 16));
            PutShort(out, static_cast<uint16_t>(value));
        } else {
            PutShort(out, static_cast<uint16_t>(value));
            PutShort(out, static_cast<uint16_t>(value >> 16));
        }
    }
    void Patch(uint32_t at, uint32_t value) {
        std::vector<uint8_t> field;
        PutLong(field, value);
        for (size_t i = 0; i < field.size(); ++i) {
            bytes_[at + i] = field[i];
        }
    }

    bool bigEndian_;
    std::vector<uint8_t> bytes_;
};

// Tags the tests use.
enum TiffTestTag : uint16_t {
    kTiffTagImageWidth = 256,
    kTiffTagImageLength = 257,
    kTiffTagBitsPerSample = 258,
    kTiffTagCompression = 259,
    kTiffTagPhotometric = 262,
    kTiffTagStripOffsets = 273,
    kTiffTagOrientation = 274,
    kTiffTagSamplesPerPixel = 277,
    kTiffTagRowsPerStrip = 278,
    kTiffTagStripByteCounts = 279,
    kTiffTagXResolution = 282,
    kTiffTagYResolution = 283,
    kTiffTagResolutionUnit = 296,
    kTiffTagTileWidth = 322,
    kTiffTagTileLength = 323,
    kTiffTagTileOffsets = 324,
    kTiffTagTileByteCounts = 325,
    kTiffTagJpegTables = 347,
    kTiffTagJpegProc = 512,
    kTiffTagJpegInterchange = 513,
    kTiffTagJpegInterchangeLength = 514,
    kTiffTagJpegRestartInterval = 515,
    kTiffTagJpegQuantTables = 519,
    kTiffTagJpegDcTables = 520,
    kTiffTagJpegAcTables = 521,
    kTiffTagIndirectValues = 528,
    kTiffTagYCbCrSubSampling = 530,
    kTiffTagYCbCrPositioning = 531,
    kTiffTagReferenceBlackWhite = 532,
};

}  // namespace vorn::test
