// Bitmaps: the record holds the geometry the filter reads; the pixels and
// the palette live in a store that the record names by a 32-bit id, so the
// record stays 164 bytes of 32-bit words on every platform.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <new>

#include "kernel_bitmap.h"
#include "kernel_lock.h"
#include "kernel_state.h"
#include "orientation.h"
#include "vornflt/kernel.h"

namespace vornkrn {
namespace {

// The palette size in entries of four bytes. Both palette calls check their range against it, and
// PixelStore sizes its array by it.
constexpr int32_t kPaletteEntries = 256;
constexpr int32_t kDefaultBits = 8;
// The largest value of a signed 32-bit count, so that a picture's byte total still fits the
// int32_t sizes that the row calls take.
constexpr uint64_t kLargestPixelBytes = 0x7FFFFFFFU;

// The size and layout of a block of pixels. MakeGeometry fills it after checking, so code that
// holds a filled one can index rows without checking again.
struct Geometry {
    int32_t width = 0;
    int32_t height = 0;
    int32_t bits = 0;
    int32_t bytesPerLine = 0;

    // Widens before multiplying. MakeGeometry has already held the product to kLargestPixelBytes.
    uint64_t Bytes() const { return static_cast<uint64_t>(bytesPerLine) * static_cast<uint64_t>(height); }
};

// What a record's storage id stands for. The pixels may be null while the palette is in use,
// because setting a palette creates a store before any pixels are allocated.
struct PixelStore {
    Geometry geometry;
    std::unique_ptr<unsigned char[]> pixels;
    unsigned char palette[kPaletteEntries * 4] = {};
};

// Owns every store, keyed by the id kept in HostBitmap::storage. Callers hold the lock for as long
// as they use a store pointer, since KernelBitmapFree on another thread could otherwise destroy
// the store under them.
struct BitmapTable {
    KernelMutex lock;
    uint32_t nextId = 1;
    std::map<uint32_t, std::unique_ptr<PixelStore>> stores;
};

// Built on first use, so it does not depend on the order in which static objects of different
// source files are set up.
BitmapTable& Table() {
    static BitmapTable table;
    return table;
}

// Depths a store can hold. Twelve is absent on purpose: StoredBits has to turn it into 16 first.
bool ValidBits(int32_t bits) {
    switch (bits) {
        case 1:
        case 4:
        case 8:
        case 16:
        case 24:
        case 32:
            return true;
        default:
            return false;
    }
}

// Twelve-bit grey is kept in 16-bit samples with the high bit noted.
int32_t StoredBits(int32_t bits) {
    // Zero asks for the default depth, so a record made with 0 bits comes out with 8.
    if (bits == 0) {
        return kDefaultBits;
    }
    return bits == 12 ? 16 : bits;
}

// Checks a size and works out its row length; geometry is written only on success. Rows are padded
// to whole 32-bit words: 10 pixels of 24 bits are 240 bits, (240 + 31) / 32 = 8 words, so 32
// bytes.
bool MakeGeometry(int32_t width, int32_t height, int32_t bits, Geometry& geometry) {
    if (width < 1 || height < 1 || !ValidBits(bits)) {
        return false;
    }
    const uint64_t line = (static_cast<uint64_t>(width) * static_cast<uint64_t>(bits) + 31) / 32 * 4;
    // The product cannot wrap: a row is at most 4 * (2^31 - 1) bytes and the height at most 2^31 -
    // 1, which stays below 2^64.
    if (line * static_cast<uint64_t>(height) > kLargestPixelBytes) {
        return false;
    }
    geometry = {width, height, bits, static_cast<int32_t>(line)};
    return true;
}

// Gives null for storage 0 as well, because FindOrAddStore never hands out that id.
PixelStore* FindStore(BitmapTable& table, const HostBitmap& bitmap) {
    const auto found = table.stores.find(bitmap.storage);
    return found == table.stores.end() ? nullptr : found->second.get();
}

// Tells a store that has pixels from one that so far holds only a palette. Turning and row
// transfers need the former.
PixelStore* StoreWithPixels(BitmapTable& table, const HostBitmap& bitmap) {
    PixelStore* store = FindStore(table, bitmap);
    return store != nullptr && store->pixels != nullptr ? store : nullptr;
}

// Returns the record's store or makes an empty one and writes its id into the record. The caller
// must hold the table lock.
PixelStore* FindOrAddStore(BitmapTable& table, HostBitmap& bitmap) {
    if (PixelStore* store = FindStore(table, bitmap)) {
        return store;
    }
    auto store = std::unique_ptr<PixelStore>(new (std::nothrow) PixelStore);
    if (store == nullptr) {
        return nullptr;
    }
    // After the counter wraps it passes 0, which means "no store" in a record, and ids that are
    // still in use.
    while (table.nextId == 0 || table.stores.count(table.nextId) != 0) {
        ++table.nextId;
    }
    bitmap.storage = table.nextId++;
    PixelStore* raw = store.get();
    table.stores.emplace(bitmap.storage, std::move(store));
    return raw;
}

// A refusal by AdmitAllocation and a failed allocation both give null, so callers handle them
// alike. The trailing parentheses zero the block, so rows that are never written read as zeros.
std::unique_ptr<unsigned char[]> AllocatePixels(const Geometry& geometry) {
    if (!AdmitAllocation()) {
        return nullptr;
    }
    return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[geometry.Bytes()]());
}

// Copies the geometry into the record. The store keeps its own copy, and that one governs pixel
// access, so a host that edits the record cannot move a row transfer outside the block.
void WriteGeometry(HostBitmap& bitmap, const Geometry& geometry) {
    bitmap.width = geometry.width;
    bitmap.height = geometry.height;
    bitmap.bitsPerPixel = geometry.bits;
    bitmap.bytesPerLine = geometry.bytesPerLine;
}

// Fills a fresh record without allocating pixels. A record that still names a store has to be
// freed first, because clearing it loses the id.
bool InitRecord(HostBitmap& bitmap, uint32_t recordSize, int32_t width, int32_t height, int32_t bits) {
    Geometry geometry;
    // A larger record is accepted but only the known part is cleared, so whatever follows it is
    // left to the caller.
    if (recordSize < sizeof(HostBitmap) || !MakeGeometry(width, height, StoredBits(bits), geometry)) {
        return false;
    }
    std::memset(&bitmap, 0, sizeof(HostBitmap));
    bitmap.recordSize = recordSize;
    WriteGeometry(bitmap, geometry);
    bitmap.orientation = 1;
    bitmap.order = 1;
    // The highest used bit of a sample: 11 for twelve-bit grey in 16-bit samples, 15 for full
    // 16-bit samples, and 0 where the depth alone says enough.
    bitmap.highBit = bits == 12 ? 11 : (geometry.bits == 16 ? 15 : 0);
    return true;
}

// Gives the record zeroed pixels, replacing earlier ones. The caller must hold the table lock.
bool AllocateRecordPixels(BitmapTable& table, HostBitmap& bitmap) {
    Geometry geometry;
    // Works from the record's present fields and does not pass the depth through StoredBits, so a
    // depth of 0 or 12 written in by hand fails here.
    if (!MakeGeometry(bitmap.width, bitmap.height, bitmap.bitsPerPixel, geometry)) {
        return false;
    }
    // The pixels are allocated before the store is looked up, so a refusal leaves old pixels in
    // place and adds no empty store.
    std::unique_ptr<unsigned char[]> pixels = AllocatePixels(geometry);
    if (pixels == nullptr) {
        return false;
    }
    // An existing store is reused, which keeps a palette that was set before the pixels were
    // allocated.
    PixelStore* store = FindOrAddStore(table, bitmap);
    if (store == nullptr) {
        return false;
    }
    store->geometry = geometry;
    store->pixels = std::move(pixels);
    bitmap.bytesPerLine = geometry.bytesPerLine;
    bitmap.flags |= kHostBitmapHasData;
    return true;
}

// Whole-byte pixels are carried as raw bytes. The number itself depends on the byte order of the
// machine, but WritePixel copies the same bytes back, so a pixel moved at one depth is unchanged.
uint32_t ReadPixel(const unsigned char* row, int32_t x, int32_t bits) {
    if (bits >= 8) {
        uint32_t value = 0;
        std::memcpy(&value, row + static_cast<size_t>(x) * static_cast<size_t>(bits / 8), static_cast<size_t>(bits / 8));
        return value;
    }
    const uint32_t bit = static_cast<uint32_t>(x) * static_cast<uint32_t>(bits);
    // Pixel 0 sits in the top bits. With 4 bits, pixel 0 has shift 4 and pixel 1 shift 0; with 1
    // bit, pixel 5 has shift 8 - 1 - 5 = 2.
    const uint32_t shift = 8 - static_cast<uint32_t>(bits) - bit % 8;
    return (row[bit / 8] >> shift) & ((1U << bits) - 1);
}

// Sub-byte pixels are packed from the most significant bit down.
void WritePixel(unsigned char* row, int32_t x, int32_t bits, uint32_t value) {
    if (bits >= 8) {
        std::memcpy(row + static_cast<size_t>(x) * static_cast<size_t>(bits / 8), &value, static_cast<size_t>(bits / 8));
        return;
    }
    const uint32_t bit = static_cast<uint32_t>(x) * static_cast<uint32_t>(bits);
    const uint32_t shift = 8 - static_cast<uint32_t>(bits) - bit % 8;
    // The mask limits the change to this pixel's bits, so neighbours in the same byte survive.
    const uint32_t mask = ((1U << bits) - 1) << shift;
    row[bit / 8] = static_cast<unsigned char>((row[bit / 8] & ~mask) | ((value << shift) & mask));
}

// Moves the stored pixels through `turn`: the pixel at centred position p
// lands at turn(p). Rows and columns exchange for quarter turns.
bool TurnPixels(PixelStore& store, HostBitmap& bitmap, const Turn& turn) {
    // A reference into the store, so store.geometry must not be replaced until the copying loop is
    // done.
    const Geometry& from = store.geometry;
    Geometry to;
    const bool exchange = turn.ExchangesAxes();
    if (!MakeGeometry(exchange ? from.height : from.width, exchange ? from.width : from.height, from.bits, to)) {
        return false;
    }
    // Turns into a second block, since source and target rows may differ in length and number.
    // Until the swap at the end nothing in the store or the record changes, so a failure leaves
    // both usable.
    std::unique_ptr<unsigned char[]> turned = AllocatePixels(to);
    if (turned == nullptr) {
        return false;
    }
    // The loop walks the target and asks where each pixel came from, so every target pixel is
    // written once and no gaps can remain.
    const Turn back = turn.Inverse();
    for (int32_t y = 0; y < to.height; ++y) {
        unsigned char* target = turned.get() + static_cast<size_t>(y) * static_cast<size_t>(to.bytesPerLine);
        // Positions are doubled and measured from the centre, which keeps them whole for even
        // sizes: 4 rows give -3, -1, 1, 3 and 3 rows give -2, 0, 2.
        const int32_t cy = 2 * y - (to.height - 1);
        for (int32_t x = 0; x < to.width; ++x) {
            const int32_t cx = 2 * x - (to.width - 1);
            // Undoes the doubling and centring on the source side. For a left-right mirror (xx =
            // -1, xy = 0) of a row of 3, x = 0 has cx = -2, so sx = (2 + 0 + 2) / 2 = 2, the last
            // pixel.
            const int32_t sx = (back.xx * cx + back.xy * cy + from.width - 1) / 2;
            const int32_t sy = (back.yx * cx + back.yy * cy + from.height - 1) / 2;
            const unsigned char* source =
                store.pixels.get() + static_cast<size_t>(sy) * static_cast<size_t>(from.bytesPerLine);
            WritePixel(target, x, to.bits, ReadPixel(source, sx, from.bits));
        }
    }
    // Pixels, stored geometry and record change together; a quarter turn alters the row length,
    // and a stale one would make later transfers read the wrong rows.
    store.pixels = std::move(turned);
    store.geometry = to;
    WriteGeometry(bitmap, to);
    return true;
}

// Applies `operation` to the stored pixels when there are any and composes
// it into the orientation code on the side of the stored rows, so that
// flip, reverse and rotate called in that order describe "rotate, then
// reverse, then flip" of the stored image.
int32_t TurnBitmap(HostBitmap* bitmap, const Turn& operation) {
    // The orientation code is checked first, so a record with an unknown code is refused before
    // any pixel moves.
    Turn current;
    if (bitmap == nullptr || !TurnOfOrientation(bitmap->orientation, current)) {
        return kKernelFail;
    }
    BitmapTable& table = Table();
    LockGuard guard(table.lock);
    // Without pixels only the orientation code changes; the record's width and height stay as they
    // are.
    if (PixelStore* store = StoreWithPixels(table, *bitmap)) {
        if (!TurnPixels(*store, *bitmap, operation)) {
            return kKernelFail;
        }
    }
    bitmap->orientation = OrientationOfTurn(Compose(operation, current));
    return kKernelOk;
}

// Rows in the caller's buffer lie bytesPerLine apart; a count of bytes that
// ends inside a row moves that row's first bytes only.
template <typename Copy>
int32_t TransferRows(HostBitmap* bitmap, int32_t firstRow, int32_t bytes, Copy copy) {
    // Bad arguments answer 0 rows, the same as a missing store, because the result is a row count
    // and not a status.
    if (bitmap == nullptr || bytes < 1 || firstRow < 0) {
        return 0;
    }
    BitmapTable& table = Table();
    LockGuard guard(table.lock);
    PixelStore* store = StoreWithPixels(table, *bitmap);
    if (store == nullptr || firstRow >= store->geometry.height) {
        return 0;
    }
    const int32_t line = store->geometry.bytesPerLine;
    const int32_t available = store->geometry.height - firstRow;
    // Rounds up so that a partly covered row counts. With rows of 12 bytes, 30 bytes make (30 +
    // 11) / 12 = 3 rows. The sum is taken in 64 bits because bytes may be close to the int32_t
    // limit.
    const int32_t rows = std::min(available, static_cast<int32_t>((static_cast<int64_t>(bytes) + line - 1) / line));
    // Stops at the last row: if only 2 rows of 12 bytes are left, a request for 30 bytes copies
    // 24. If 3 or more are left, all 30 are copied.
    const int64_t count = std::min<int64_t>(bytes, static_cast<int64_t>(rows) * line);
    // The copy runs under the table lock, so the block cannot be freed or replaced while it is in
    // use.
    copy(store->pixels.get() + static_cast<size_t>(firstRow) * static_cast<size_t>(line), static_cast<size_t>(count));
    return rows;
}

}  // namespace

// Takes the lock itself, so it must not be called by code here that already holds it.
uint32_t LiveBitmapStores() {
    BitmapTable& table = Table();
    LockGuard guard(table.lock);
    return static_cast<uint32_t>(table.stores.size());
}

}  // namespace vornkrn

using namespace vornkrn;

// Sets up the record only. Row transfers answer 0 until KernelBitmapAllocate has added pixels.
VORN_EXTERN_C VORNKRN_API int32_t VORN_CALL KernelInitBitmap(HostBitmap* bitmap, uint32_t recordSize, int32_t width,
                                                             int32_t height, int32_t bitsPerPixel) {
    if (bitmap == nullptr) {
        return kKernelFail;
    }
    return InitRecord(*bitmap, recordSize, width, height, bitsPerPixel) ? kKernelOk : kKernelFail;
}

VORN_EXTERN_C VORNKRN_API int32_t VORN_CALL KernelBitmapCreate(HostBitmap* bitmap, uint32_t recordSize, int32_t,
                                                               int32_t width, int32_t height, int32_t bitsPerPixel,
                                                               int32_t order, int32_t, int32_t, int32_t, int32_t) {
    if (bitmap == nullptr || !InitRecord(*bitmap, recordSize, width, height, bitsPerPixel)) {
        return kKernelFail;
    }
    // Set after InitRecord, which clears the record and puts order 1 in it.
    bitmap->order = order;
    BitmapTable& table = Table();
    LockGuard guard(table.lock);
    return AllocateRecordPixels(table, *bitmap) ? kKernelOk : kKernelFail;
}

VORN_EXTERN_C VORNKRN_API int32_t VORN_CALL KernelBitmapAllocate(HostBitmap* bitmap) {
    if (bitmap == nullptr) {
        return kKernelFail;
    }
    BitmapTable& table = Table();
    LockGuard guard(table.lock);
    return AllocateRecordPixels(table, *bitmap) ? kKernelOk : kKernelFail;
}

// Drops pixels and palette together. The geometry stays in the record, so it can be allocated
// again, and freeing twice succeeds because storage is 0 the second time.
VORN_EXTERN_C VORNKRN_API int32_t VORN_CALL KernelBitmapFree(HostBitmap* bitmap, int32_t) {
    if (bitmap == nullptr) {
        return kKernelFail;
    }
    BitmapTable& table = Table();
    LockGuard guard(table.lock);
    if (bitmap->storage != 0) {
        table.stores.erase(bitmap->storage);
        bitmap->storage = 0;
    }
    bitmap->flags &= ~static_cast<uint32_t>(kHostBitmapHasData);
    return kKernelOk;
}

// Access and release only check for null and keep no lock. Each call that touches the store takes
// the lock for itself, so the pairing protects nothing between calls.
VORN_EXTERN_C VORNKRN_API int32_t VORN_CALL KernelBitmapAccess(HostBitmap* bitmap) {
    return bitmap != nullptr ? kKernelOk : kKernelFail;
}

VORN_EXTERN_C VORNKRN_API int32_t VORN_CALL KernelBitmapRelease(HostBitmap* bitmap) {
    return bitmap != nullptr ? kKernelOk : kKernelFail;
}

// The buffer must have room for the requested bytes, up to the end of the bitmap's last row.
VORN_EXTERN_C VORNKRN_API int32_t VORN_CALL KernelBitmapGetRows(HostBitmap* bitmap, void* buffer, int32_t firstRow,
                                                                int32_t bytes) {
    if (buffer == nullptr) {
        return 0;
    }
    return TransferRows(bitmap, firstRow, bytes,
                        [buffer](const unsigned char* rows, size_t count) { std::memcpy(buffer, rows, count); });
}

// Writes through to the store. It leaves the palette alone, so grey rows need
// KernelPrepareByteBitmap to get one.
VORN_EXTERN_C VORNKRN_API int32_t VORN_CALL KernelBitmapPutRows(HostBitmap* bitmap, const void* buffer,
                                                                int32_t firstRow, int32_t bytes) {
    if (buffer == nullptr) {
        return 0;
    }
    return TransferRows(bitmap, firstRow, bytes,
                        [buffer](unsigned char* rows, size_t count) { std::memcpy(rows, buffer, count); });
}

VORN_EXTERN_C VORNKRN_API int32_t VORN_CALL KernelBitmapGetPalette(HostBitmap* bitmap, int32_t first, int32_t count,
                                                                   uint8_t* palette) {
    // Compares with a difference because first + count could overflow. With first = 250, a count
    // of 6 passes and 7 is refused; a first above 256 makes the limit negative, so even a count of
    // 0 fails.
    if (bitmap == nullptr || palette == nullptr || first < 0 || count < 0 || count > kPaletteEntries - first) {
        return kKernelFail;
    }
    BitmapTable& table = Table();
    LockGuard guard(table.lock);
    const PixelStore* store = FindStore(table, *bitmap);
    const size_t bytes = static_cast<size_t>(count) * 4;
    // A bitmap without a store reads as a black palette and the call still succeeds.
    if (store == nullptr) {
        std::memset(palette, 0, bytes);
    } else {
        std::memcpy(palette, store->palette + static_cast<size_t>(first) * 4, bytes);
    }
    return kKernelOk;
}

VORN_EXTERN_C VORNKRN_API int32_t VORN_CALL KernelBitmapSetPalette(HostBitmap* bitmap, int32_t first, int32_t count,
                                                                   const uint8_t* palette) {
    if (bitmap == nullptr || palette == nullptr || first < 0 || count < 0 || count > kPaletteEntries - first) {
        return kKernelFail;
    }
    BitmapTable& table = Table();
    LockGuard guard(table.lock);
    // Adds a store without pixels if needed, so the palette may be set before
    // KernelBitmapAllocate.
    PixelStore* store = FindOrAddStore(table, *bitmap);
    if (store == nullptr) {
        return kKernelFail;
    }
    std::memcpy(store->palette + static_cast<size_t>(first) * 4, palette, static_cast<size_t>(count) * 4);
    // Keeps the highest end reached: entries 16 to 31 make it 32, and a later change of entries 0
    // to 7 leaves it at 32.
    bitmap->colourCount = std::max(bitmap->colourCount, first + count);
    return kKernelOk;
}

// Carries out the turn that the orientation code describes and then resets the code to 1, so the
// pixels no longer need turning for display. With no pixels stored, only the code is reset.
VORN_EXTERN_C VORNKRN_API int32_t VORN_CALL KernelBitmapChangeView(int32_t, HostBitmap* bitmap, uint32_t, int32_t) {
    Turn view;
    if (bitmap == nullptr || !TurnOfOrientation(bitmap->orientation, view)) {
        return kKernelFail;
    }
    BitmapTable& table = Table();
    LockGuard guard(table.lock);
    if (PixelStore* store = StoreWithPixels(table, *bitmap)) {
        if (!TurnPixels(*store, *bitmap, view)) {
            return kKernelFail;
        }
    }
    bitmap->orientation = 1;
    return kKernelOk;
}

// Rows written into a palette bitmap that has no palette yet are grey levels.
VORN_EXTERN_C VORNKRN_API int32_t VORN_CALL KernelPrepareByteBitmap(HostBitmap* bitmap) {
    if (bitmap == nullptr) {
        return kKernelFail;
    }
    // A colour count other than 0 means a palette was set, and it must not be overwritten by
    // greys.
    if (bitmap->bitsPerPixel > 8 || bitmap->colourCount != 0) {
        return kKernelOk;
    }
    const int32_t entries = 1 << bitmap->bitsPerPixel;
    uint8_t palette[kPaletteEntries * 4] = {};
    for (int32_t index = 0; index < entries; ++index) {
        // Spreads the levels evenly from 0 to 255: 1 bit gives 0 and 255, 4 bits give steps of 17
        // (entry 5 is 85), and 8 bits give the index itself. The fourth byte of each entry stays
        // 0.
        const auto level = static_cast<uint8_t>(index * 255 / (entries - 1));
        palette[index * 4] = level;
        palette[index * 4 + 1] = level;
        palette[index * 4 + 2] = level;
    }
    // KernelBitmapSetPalette takes the table lock, so none is held here.
    return KernelBitmapSetPalette(bitmap, 0, entries, palette);
}

// Order 1 is blue, green, red as the decoder writes; orders 0 and 5 are
// red, green, blue. Rows without colour triples have nothing to convert.
VORN_EXTERN_C VORNKRN_API int32_t VORN_CALL KernelConvertRow(void* row, int32_t width, int32_t bitsIn,
                                                             int32_t bitsOut, int32_t, int32_t order, int32_t,
                                                             int32_t) {
    // Changes the colour order only, never the depth, so differing depths are an error.
    if (row == nullptr || width < 0 || bitsIn != bitsOut) {
        return kKernelFail;
    }
    // Checked before the depth, so an unknown order fails even for grey rows that would need no
    // change.
    if (order != 0 && order != 1 && order != 5) {
        return kKernelFail;
    }
    if (order == 1 || (bitsIn != 24 && bitsIn != 32)) {
        return kKernelOk;
    }
    auto* pixel = static_cast<uint8_t*>(row);
    const size_t step = static_cast<size_t>(bitsIn / 8);
    for (int32_t x = 0; x < width; ++x, pixel += step) {
        // Exchanges the first and third byte in place: 10, 20, 30 becomes 30, 20, 10. A fourth
        // byte is left alone. Converting the same row twice restores it.
        std::swap(pixel[0], pixel[2]);
    }
    return kKernelOk;
}

VORN_EXTERN_C VORNKRN_API int32_t VORN_CALL KernelFlipBitmap(HostBitmap* bitmap) {
    return TurnBitmap(bitmap, FlipTurn());
}

VORN_EXTERN_C VORNKRN_API int32_t VORN_CALL KernelReverseBitmap(HostBitmap* bitmap) {
    return TurnBitmap(bitmap, ReverseTurn());
}

VORN_EXTERN_C VORNKRN_API int32_t VORN_CALL KernelRotateBitmap(HostBitmap* bitmap, int32_t degrees) {
    Turn rotation;
    // An angle that RotationTurn refuses fails before the bitmap is looked at.
    if (!RotationTurn(degrees, rotation)) {
        return kKernelFail;
    }
    return TurnBitmap(bitmap, rotation);
}
