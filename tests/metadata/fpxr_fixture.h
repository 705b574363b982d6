// FlashPix extension segments for the extension tests: a contents list and
// stream data split over several APP2 segments, put into a small JPEG; and
// the host's side of fltGetExtension (reading and releasing the list).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decoder/marker_builder.h"
#include "vornflt/kernel.h"
#include "vornflt/records.h"

namespace vorn::test {

inline constexpr uint32_t kFpxrStorage = 0xFFFFFFFF;

struct FixtureEntry {
    std::u16string name;
    uint32_t size;
    uint8_t defaultValue = 0;
    Bytes classId = {};
};

// A name as it is stored: 16-bit characters, low byte first, and the terminator.
inline Bytes FpxrName(const std::u16string& name) {
    Bytes bytes;
    for (const char16_t c : name) {
        bytes.push_back(static_cast<uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

inline Bytes FpxrHeader(uint8_t type, uint8_t version = 0) { return {'F', 'P', 'X', 'R', 0, version, type}; }

// A count below 0 stands for the number of entries given; others are written as told.
inline Bytes ContentsListPayload(const std::vector<FixtureEntry>& entries, int count = -1) {
    Bytes payload = FpxrHeader(1);
    AppendBe16(payload, count < 0 ? static_cast<uint32_t>(entries.size()) : static_cast<uint32_t>(count));
    for (const FixtureEntry& entry : entries) {
        AppendBe32(payload, entry.size);
        payload.push_back(entry.defaultValue);
        const Bytes name = FpxrName(entry.name);
        payload.insert(payload.end(), name.begin(), name.end());
        payload.insert(payload.end(), entry.classId.begin(), entry.classId.end());
    }
    return payload;
}

inline Bytes StreamPayload(uint16_t index, uint32_t offset, const Bytes& chunk) {
    Bytes payload = FpxrHeader(2);
    AppendBe16(payload, index);
    AppendBe32(payload, offset);
    payload.insert(payload.end(), chunk.begin(), chunk.end());
    return payload;
}

// The stream's bytes in chunks of at most chunkSize, each at its offset.
inline std::vector<Bytes> SplitStream(uint16_t index, const Bytes& data, size_t chunkSize) {
    std::vector<Bytes> payloads;
    for (size_t at = 0; at < data.size(); at += chunkSize) {
        const size_t end = at + chunkSize < data.size() ? at + chunkSize : data.size();
        payloads.push_back(StreamPayload(index, static_cast<uint32_t>(at), Bytes(data.begin() + at, data.begin() + end)));
    }
    return payloads;
}

inline Bytes PatternBytes(size_t size, uint32_t seed) {
    Bytes bytes(size);
    uint32_t state = seed;
    for (uint8_t& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(state >> 16);
    }
    return bytes;
}

// A decodable JPEG with an Exif segment and the given APP2 payloads.
inline Bytes FlashPixJpeg(const std::vector<Bytes>& app2Payloads) {
    StreamBuilder builder;
    builder.Soi();
    Bytes exif = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    builder.Segment(0xE1, exif);
    for (const Bytes& payload : app2Payloads) {
        builder.Segment(0xE2, payload);
    }
    builder.Tables().Baseline(16, 16).ScanAll().Data();
    return builder.bytes();
}

inline FpxrEntry* ListEntry(FpxrContentsList* list, uint32_t index) {
    return reinterpret_cast<FpxrEntry*>(reinterpret_cast<uint8_t*>(list) + sizeof *list) + index;
}

// What the host does with the list once read: every block back to the kernel.
inline void ReleaseContentsList(FpxrContentsList* list) {
    if (list == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < list->count; ++i) {
        FpxrEntry* entry = ListEntry(list, i);
        for (void* block : {static_cast<void*>(entry->name), static_cast<void*>(entry->data),
                            static_cast<void*>(entry->classId)}) {
            if (block != nullptr) {
                KernelBlockFree(block);
            }
        }
    }
    KernelBlockFree(list);
}

// An entry's fields as plain aligned values: the list packs its records,
// and a check binds references to the values it compares.
struct EntryFields {
    const uint16_t* name;
    uint32_t size;
    const uint8_t* data;
    const uint8_t* classId;
    uint8_t defaultValue;
};

inline EntryFields Fields(FpxrContentsList* list, uint32_t index) {
    const FpxrEntry* entry = ListEntry(list, index);
    return {entry->name, entry->size, entry->data, entry->classId, entry->defaultValue};
}

// The stored name's bytes with the terminator; empty for none.
inline Bytes StoredName(const EntryFields& entry) {
    Bytes bytes;
    const auto* at = reinterpret_cast<const uint8_t*>(entry.name);
    if (at == nullptr) {
        return bytes;
    }
    for (size_t i = 0;; i += 2) {
        bytes.insert(bytes.end(), {at[i], at[i + 1]});
        if (at[i] == 0 && at[i + 1] == 0) {
            return bytes;
        }
    }
}

}  // namespace vorn::test
