/*
 * Finds a colour library in the module's own directory, loads it on demand and runs each context's
 * colour conversion through its three entries. The library handle and entries sit in the module
 * state shared by the whole process, so loading and unloading happen under a spin lock. The
 * conversion handle and its buffer belong to one context. The open functions load the library
 * themselves. One of them must succeed before ConvertColourRow is called, and CloseConversion ends
 * the conversion.
 */
#include "frame/colour_bridge.h"

#include <cstring>

#include "frame/context.h"
#include "frame/module.h"

namespace vorn {

namespace {

#if defined(_WIN32)
constexpr const char* kColourLibraryName = "VORNCNV.DLL";
constexpr uint32_t kPathCapacity = 260;
#else
constexpr const char* kColourLibraryName = "libvorncnv.so";
constexpr uint32_t kPathCapacity = 4096;
#endif

constexpr uint32_t kCmykRecordSettings[2] = {175, 1};
constexpr uint32_t kCmykKind = 2;
constexpr uint32_t kLabKind = 1;
constexpr int32_t kLabFixedWords[2] = {32, 63};
// The same six values that ResetCodecDefaults puts in a context's labGamut, so an unchanged
// default decodes with the gamut used for encoding.
constexpr int32_t kEncodingGamut[6] = {0, 100, 128, 170, 96, 200};
constexpr int32_t kEncodingTemperature = 50;

// Init results other than these two are handed to the caller unchanged.
constexpr int32_t kLibraryReady = 1;
constexpr int32_t kLibraryRefused = 0;

const char* libraryFileName = nullptr;
// Counts every load that yields a handle, even one dropped again because an entry is missing.
uint32_t libraryLoads = 0;

// The holder is the thread whose increment gives 1. A waiter that raises a held lock from 1 to 2
// takes its own increment back and yields before retrying. The lock is not recursive: a second
// acquire by the holder would spin for ever, so the helpers that need it expect it to be held
// already.
void AcquireLibraryLock() {
    std::atomic<int32_t>& lock = Module().libraryLock;
    while (lock.fetch_add(1) + 1 != 1) {
        lock.fetch_sub(1);
        YieldTimeSlice();
    }
}

// Subtracts instead of storing 0, because a waiter's passing increment may be in the counter.
// Overwriting it would let that waiter's own subtraction take the count to -1.
void ReleaseLibraryLock() { Module().libraryLock.fetch_sub(1); }

bool LibraryLoaded() { return Module().libraryHandle > kHighestFailedLibrary; }

// Unloads and forgets the library; the caller holds the lock.
void ForgetLibrary() {
    ModuleState& module = Module();
    UnloadLibraryFile(module.libraryHandle);
    module.libraryHandle = 0;
    // The entries point into the unloaded library, and FreeConversionHandle relies on null to know
    // that it cannot call one.
    module.initEntry = nullptr;
    module.freeEntry = nullptr;
    module.convertEntry = nullptr;
}

// Loads the library and looks up its entries; the caller holds the lock.
bool LoadLibraryBeside() {
    char modulePath[kPathCapacity];
    char libraryPath[kPathCapacity];
    const char* fileName = libraryFileName != nullptr ? libraryFileName : kColourLibraryName;
    if (GetOwnModulePath(modulePath, kPathCapacity) == 0 ||
        BuildColourLibraryPath(modulePath, fileName, libraryPath, kPathCapacity) == 0) {
        return false;
    }
    ModuleState& module = Module();
    module.libraryHandle = LoadLibraryFile(libraryPath);
    if (!LibraryLoaded()) {
        // A failure value from 1 to 32 is turned into plain 0, the same state as before any load.
        module.libraryHandle = 0;
        return false;
    }
    ++libraryLoads;
    module.initEntry = reinterpret_cast<ClrInitEntry>(FindLibraryEntry(module.libraryHandle, "X_ClrInit"));
    module.freeEntry = reinterpret_cast<ClrFreeEntry>(FindLibraryEntry(module.libraryHandle, "X_ClrFree"));
    module.convertEntry = reinterpret_cast<ClrConvertEntry>(FindLibraryEntry(module.libraryHandle, "X_ClrConvert"));
    // All three or none: the init and convert entries are later called without a null check.
    if (module.initEntry == nullptr || module.freeEntry == nullptr || module.convertEntry == nullptr) {
        ForgetLibrary();
        return false;
    }
    return true;
}

// The illuminant temperature of a colour-fax stream's illuminant code: D65
// and the code the host's own CIELab path sets give 65, D75 gives 75, and
// D50, the other named sources and unknown names fall back to 50.
int32_t IlluminantTemperature(uint32_t illuminant) {
    switch (illuminant) {
        case 1:
        case 8:
            return 65;
        case 2:
            return 75;
        default:
            return 50;
    }
}

// The block keeps a pointer to the record, so both must stay alive until the init entry returns.
void FillCmykBlock(ColourCmykParameters& block, ColourCmykRecord& record) {
    record = {sizeof(ColourCmykRecord), {kCmykRecordSettings[0], kCmykRecordSettings[1]}};
    std::memset(&block, 0, sizeof block);
    block.blockSize = sizeof block;
    block.kind = kCmykKind;
    block.record = &record;
    block.variant = kCmykKind;
}

void FillLabBlock(ColourLabParameters& block, ColourLabRecord& record, const int32_t gamut[6], int32_t temperature) {
    record.fixedWords[0] = kLabFixedWords[0];
    record.fixedWords[1] = kLabFixedWords[1];
    std::memcpy(record.gamut, gamut, sizeof record.gamut);
    record.illuminantTemperature = temperature;
    std::memset(&block, 0, sizeof block);
    block.blockSize = sizeof block;
    block.kind = kLabKind;
    // Points at the temperature inside the record, which the block also refers to as a whole, so
    // the record has to be filled and kept alive with it.
    block.illuminant = &record.illuminantTemperature;
    block.record = &record;
    block.variant = kLabKind;
}

// The transform value counts only when the Adobe flag is set. With the flag and a transform of 2
// the source is kColourYcck; without the flag, or with transform 0, it is kColourCmyk.
int32_t CmykSourceType(CodecContext* context) {
    const bool adobe = (Frame(context).flags & kFlagAdobe) != 0;
    return adobe && Markers(context).adobeTransform != 0 ? kColourYcck : kColourCmyk;
}

// The handle is a reference into the context, so setting it to 0 makes a second call do nothing.
// The library must still be loaded, since without its free entry the handle is left as it is.
void FreeConversionHandle(CodecContext* context) {
    ColourConversion& handle = context->colour.conversionHandle;
    if (handle != 0 && Module().freeEntry != nullptr) {
        Module().freeEntry(handle);
        handle = 0;
    }
}

// A refusal is not a success: the kernels would run without a conversion.
int32_t OpenLab(CodecContext* context, int32_t sourceType, int32_t destinationType, const int32_t gamut[6],
                int32_t temperature) {
    // Must come first, as it fills in the init entry called below.
    if (EnsureColourLibrary() == 0) {
        return kResultNoColourLibrary;
    }
    ColourLabRecord record;
    ColourLabParameters block;
    FillLabBlock(block, record, gamut, temperature);
    const int32_t result = Module().initEntry(&context->colour.conversionHandle, sourceType, destinationType, &block);
    if (result == kLibraryReady) {
        return kResultOk;
    }
    return result == kLibraryRefused ? kResultColourRefused : result;
}

}  // namespace

uint32_t BuildColourLibraryPath(const char* modulePath, const char* fileName, char* path, uint32_t capacity) {
    // The file name starts after the last drive colon, backslash or slash,
    // whichever comes last.
    size_t nameStart = 0;
    for (size_t index = 0; modulePath[index] != '\0'; ++index) {
        const char character = modulePath[index];
        if (character == ':' || character == '\\' || character == '/') {
            nameStart = index + 1;
        }
    }
    const size_t nameLength = std::strlen(fileName);
    // Uses >= to leave room for the terminating zero. For /opt/a/filter.so and libvorncnv.so the
    // name starts at 7 and is 13 long, so the result is 20 characters and needs a capacity of 21.
    // Without a separator the start is 0 and the path is the bare file name.
    if (nameStart + nameLength >= capacity) {
        return 0;
    }
    std::memcpy(path, modulePath, nameStart);
    std::memcpy(path + nameStart, fileName, nameLength + 1);
    return static_cast<uint32_t>(nameStart + nameLength);
}

// The check and the load share one hold of the lock, so two threads cannot both load. A failure is
// not remembered, and the next call tries again.
int32_t EnsureColourLibrary() {
    AcquireLibraryLock();
    const bool available = LibraryLoaded() || LoadLibraryBeside();
    ReleaseLibraryLock();
    return available ? 1 : 0;
}

// Does nothing when no library is loaded. Open conversions are not tracked here, so close them
// first.
void ReleaseColourLibrary() {
    AcquireLibraryLock();
    if (LibraryLoaded()) {
        ForgetLibrary();
    }
    ReleaseLibraryLock();
}

int32_t OpenCmykConversion(CodecContext* context) {
    if (EnsureColourLibrary() == 0) {
        return kResultNoColourLibrary;
    }
    ColourCmykRecord record;
    ColourCmykParameters block;
    FillCmykBlock(block, record);
    ColourState& colour = context->colour;
    const int32_t result = Module().initEntry(&colour.conversionHandle, CmykSourceType(context), kColourBgr, &block);
    if (result == kLibraryRefused) {
        return kResultColourRefused;
    }
    if (result != kLibraryReady) {
        return result;
    }
    const BandGeometry& band = Bands(context);
    // Four bytes for each pixel of the band's MCU measures: 16 by 16 takes 1024 bytes. The band
    // geometry must therefore be set before this call.
    colour.conversionBuffer = static_cast<uint8_t*>(KernelAlloc(band.mcuPixelHeight * band.mcuPixelWidth * 4));
    if (colour.conversionBuffer == nullptr) {
        // The conversion is already open here, so it is closed again to leave nothing behind on
        // failure.
        FreeConversionHandle(context);
        return kResultNoMemory;
    }
    return kResultOk;
}

// Takes gamut and illuminant from the marker state, so headers should be read first. Unlike the
// CMYK case, the Lab conversions allocate no buffer.
int32_t OpenLabDecoding(CodecContext* context) {
    const MarkerState& marker = Markers(context);
    return OpenLab(context, kColourLab, kColourBgr, marker.labGamut, IlluminantTemperature(marker.labIlluminant));
}

int32_t OpenLabEncoding(CodecContext* context) {
    return OpenLab(context, kColourBgr, kColourLab, kEncodingGamut, kEncodingTemperature);
}

// Handles a context whose conversion never opened, and repeated calls, because a zero handle and a
// null buffer are skipped.
void CloseConversion(CodecContext* context) {
    FreeConversionHandle(context);
    FreeBlock(context->colour.conversionBuffer);
}

// Checks neither the handle nor the entry: an open function must have succeeded, with the library
// still loaded.
void ConvertColourRow(const CodecContext* context, const void* source, void* destination, int32_t pixelCount) {
    Module().convertEntry(context->colour.conversionHandle, source, destination, pixelCount, 1, 0, 0);
}

// Keeps the pointer, not a copy, so the string must outlive its use. A library already loaded
// stays in place until it is released.
void SetColourLibraryFileName(const char* fileName) { libraryFileName = fileName; }

uint32_t ColourLibraryLoadCount() { return libraryLoads; }

}  // namespace vorn
