// Streams over the caller's own memory: the memory input source, the memory
// output sink, the callback sink that hands each full buffer to the host, and
// the row table that maps image rows onto a caller's pixel buffer.
#pragma once

#include <cstdint>

#include "vornflt/records.h"

namespace vorn {

struct CodecContext;

// A proprietary stream is stored scrambled; the source restores it into a
// window of the filter's own, so the caller's bytes are only ever read.
inline constexpr uint32_t kMemoryWindowSize = 65536;
// The window the memory sink offers where less than this is left of the
// caller's buffer: the entropy coder always finds room for its next codes,
// a stream that ends exactly at the buffer's end succeeds and one byte more
// fails with -5.
inline constexpr uint32_t kMemorySpillSize = 256;

struct MemorySourceState {
    // The caller's data and how many of its bytes the source may serve;
    // inputBufferSize of the context narrows that further (a buffer-form
    // header names the length of its own data).
    const uint8_t* data;
    uint32_t size;
    // Null: the source hands out the caller's bytes in place.
    uint8_t* window;
};

struct MemorySinkState {
    uint8_t* output;
    uint32_t capacity;
    uint32_t offset;
    // The largest offset written: the byte count of the stream.
    uint32_t highWater;
    uint8_t spill[kMemorySpillSize];
};

// The callback sink fills the host's buffer completely before it hands it
// over, so every chunk but the last of a stream is the buffer's size.
struct CallbackSinkState {
    VornCompressOutputCallback callback;
    HostBitmap* bitmap;
    uintptr_t userValue;
    uint8_t* buffer;
    uint32_t size;
    // Bytes of the buffer waiting for the callback, and the stream offset
    // of the byte after them.
    uint32_t filled;
    uint32_t streamOffset;
    // The callback's answer when it was not 1; the flush fails with -5 and
    // the entry point returns the answer.
    bool refused;
    int32_t answer;
    uint8_t spill[kMemorySpillSize];
};

// Set by the buffer entry points before the defaults are loaded, so kept
// apart from the state that ResetCodecDefaults replaces.
struct MemoryStreams {
    MemorySourceState source;
    MemorySinkState sink;
    CallbackSinkState callback;
};

// Installs the memory source over `size` bytes at `data`; `unscramble`
// gives it a window of its own (-1 when that cannot be allocated).
int32_t AttachMemoryInput(CodecContext* context, const uint8_t* data, uint32_t size, bool unscramble);
// Frees the source's window; safe from any state.
void DetachMemoryInput(CodecContext* context);
// The fillInput source over the caller's memory: never fails, 0 bytes at the end.
int32_t FillFromMemory(CodecContext* context, const uint8_t** window, uint32_t position, uint32_t* count,
                       int32_t* errorFlag);

// Installs the memory sink over the caller's buffer as flushOutput.
void AttachMemoryOutput(CodecContext* context, uint8_t* output, uint32_t capacity);
// The flushOutput sink over the caller's buffer; -5 for a stream that does not fit.
int32_t MemorySink(CodecContext* context, uint8_t** window, uint32_t position, uint32_t* count, int32_t mode);

// Installs the callback sink over the host's buffer as flushOutput.
void AttachCallbackOutput(CodecContext* context, VornCompressOutputCallback callback, HostBitmap* bitmap,
                          uintptr_t userValue, uint8_t* buffer, uint32_t size);
// The flushOutput sink that hands the host's buffer to its callback each
// time it is full; a callback answer other than 1 is kept and fails the flush.
int32_t CallbackSink(CodecContext* context, uint8_t** window, uint32_t position, uint32_t* count, int32_t mode);
// Hands the bytes still waiting in the host's buffer to the callback: the
// end of the stream, or of the run before the writer moves elsewhere.
int32_t DeliverCallbackOutput(CodecContext* context);

// Bits of the mode word that lays a row table over a pixel buffer.
enum RowTableMode : uint32_t { kRowsOneField = 0x1, kRowsBottomUp = 0x2, kRowsOddField = 0x4, kRowsBothFields = 0x8 };

// The number of entries BuildRowTable writes for `rows` buffer rows.
uint32_t RowTableEntries(uint32_t rows, uint32_t mode);
// Allocates the table and fills it with the buffer rows that image rows go
// to: every row, or one field's rows (every second row from row 0, or from
// row 1 with kRowsOddField), or one field's rows followed by the other's;
// counted from the last row in memory when bottom-up. -1 without memory.
int32_t BuildRowTable(uint8_t* pixels, uint8_t*** table, uint32_t rows, uint32_t lineBytes, uint32_t mode);

}  // namespace vorn
