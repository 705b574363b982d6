// The library's entries: a conversion handle is the address of a Conversion.
#include "vornflt/colour_library.h"

#include <new>

#include "ink_conversion.h"
#include "lab_conversion.h"

namespace vorncnv {

namespace {

// The state behind a handle. `lab` is filled in only for conversions to or from Lab; the others
// leave it zeroed and do not read it.
struct Conversion {
    int32_t sourceType;
    int32_t destinationType;
    LabSpace lab;
};

// The block is only checked for presence and size; nothing in it is kept for the conversion.
bool CmykBlockValid(const void* parameters) {
    const auto* block = static_cast<const ColourCmykParameters*>(parameters);
    return block != nullptr && block->blockSize == sizeof(ColourCmykParameters);
}

// The order of the tests matters: blockSize has to match before `record` is read, and `record` has
// to be set before it is followed.
bool PrepareLab(const void* parameters, LabSpace& space) {
    const auto* block = static_cast<const ColourLabParameters*>(parameters);
    if (block == nullptr || block->blockSize != sizeof(ColourLabParameters) || block->record == nullptr) {
        return false;
    }
    return PrepareLabSpace(*block->record, space);
}

// Decides which pairs are supported: CMYK or YCCK to BGR, and Lab to or from BGR. Any other pair
// is refused, and Convert relies on that.
bool Prepare(Conversion& conversion, const void* parameters) {
    const int32_t source = conversion.sourceType;
    const int32_t destination = conversion.destinationType;
    if ((source == kColourCmyk || source == kColourYcck) && destination == kColourBgr) {
        return CmykBlockValid(parameters);
    }
    if ((source == kColourLab && destination == kColourBgr) || (source == kColourBgr && destination == kColourLab)) {
        return PrepareLab(parameters, conversion.lab);
    }
    return false;
}

void Convert(const Conversion& conversion, const uint8_t* source, uint8_t* destination, int32_t pixelCount) {
    switch (conversion.sourceType) {
        case kColourCmyk:
            ConvertCmykToBgr(source, destination, pixelCount);
            break;
        case kColourYcck:
            ConvertYcckToBgr(source, destination, pixelCount);
            break;
        case kColourLab:
            ConvertLabToBgr(conversion.lab, source, destination, pixelCount);
            break;
        // Only a BGR source gets here, as Prepare has refused every other type.
        default:
            ConvertBgrToLab(conversion.lab, source, destination, pixelCount);
            break;
    }
}

}  // namespace

}  // namespace vorncnv

using vorncnv::Conversion;

extern "C" {

// Gives 1 and a handle, or 0 with the handle left at 0. The caller owns the handle and gives it
// back through X_ClrFree.
VORNCNV_API int32_t VORN_CALL X_ClrInit(ColourConversion* conversion, int32_t sourceType, int32_t destinationType,
                                        const void* parameters) {
    if (conversion == nullptr) {
        return 0;
    }
    *conversion = 0;
    // The nothrow form turns a lack of memory into a result of 0, so no exception leaves this C
    // entry.
    auto* prepared = new (std::nothrow) Conversion{sourceType, destinationType, {}};
    if (prepared == nullptr) {
        return 0;
    }
    if (!vorncnv::Prepare(*prepared, parameters)) {
        delete prepared;
        return 0;
    }
    *conversion = reinterpret_cast<ColourConversion>(prepared);
    return 1;
}

// The last three arguments are accepted but ignored.
VORNCNV_API int32_t VORN_CALL X_ClrConvert(ColourConversion conversion, const void* source, void* destination,
                                           int32_t pixelCount, int32_t, int32_t, int32_t) {
    if (conversion == 0 || source == nullptr || destination == nullptr) {
        return 0;
    }
    vorncnv::Convert(*reinterpret_cast<const Conversion*>(conversion), static_cast<const uint8_t*>(source),
                     static_cast<uint8_t*>(destination), pixelCount);
    return 1;
}

VORNCNV_API int32_t VORN_CALL X_ClrFree(ColourConversion conversion) {
    // A handle of 0 is allowed, since deleting a null pointer does nothing. Any other handle is
    // invalid afterwards.
    delete reinterpret_cast<Conversion*>(conversion);
    return 1;
}

}  // extern "C"
