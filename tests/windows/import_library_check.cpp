// A host's view of the filter: the entry points declared as standard-call
// imports and resolved through the filter's import library at load time.
// A wrong argument size in a decorated name would not link, and a wrong
// calling convention would leave the stack unbalanced after the calls.
#include <windows.h>

#include <gtest/gtest.h>

#include "vornflt/vornflt.h"

namespace {

TEST(ImportLibrary, EntryPointsResolveToTheFilterDll) {
    EXPECT_EQ(fltInfo(nullptr), kResultMissingArgument);
    EXPECT_NE(GetModuleHandleA("VORNFLT.DLL"), nullptr);
}

TEST(ImportLibrary, SingleRecordEntryPointsRejectNullThroughTheImports) {
    const int32_t results[] = {
        fltLoad(nullptr),           fltSave(nullptr),           fltGetStamp(nullptr),
        fltStartCompressBuffer(nullptr), fltCompressBuffer(nullptr), fltEndCompressBuffer(nullptr),
        fltComment(nullptr),        fltGetTag(nullptr),         fltDeletePage(nullptr),
        fltSetTag(nullptr),         fltSetComment(nullptr),     fltTransform(nullptr),
        fltGetExtension(nullptr),   fltSetStamp(nullptr),       fltGetMarkers(nullptr),
    };
    for (const int32_t result : results) {
        EXPECT_EQ(result, kResultMissingArgument);
    }
}

TEST(ImportLibrary, NineArgumentEntryPointPopsItsArguments) {
    uint8_t byte = 0;
    VornBitmapInfoHeader header{};
    uint32_t size = 1;
    for (int round = 0; round < 1000; ++round) {
        ASSERT_EQ(fltSaveBuffer(nullptr, &header, &byte, &size, 0, 0, 10, nullptr, 0), kResultMissingArgument);
    }
}

}  // namespace
