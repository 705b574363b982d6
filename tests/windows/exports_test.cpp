// The host finds the entry points by name or by ordinal: both must lead to
// the same function, and the ordinals never move.
#ifdef _WIN32

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

struct Export {
    const char* name;
    WORD ordinal;
};

constexpr Export kExports[] = {
    {"fltInfo", 100},           {"fltLoad", 101},        {"fltSave", 102},
    {"fltGetStamp", 103},       {"fltStartCompressBuffer", 104},
    {"fltCompressBuffer", 105}, {"fltEndCompressBuffer", 106},
    {"fltComment", 107},        {"fltGetTag", 108},      {"fltDeletePage", 109},
    {"fltLoadBuffer", 110},     {"fltSaveBuffer", 111},  {"fltSetTag", 112},
    {"fltSetComment", 113},     {"fltTransform", 114},   {"fltGetExtension", 115},
    {"fltSetStamp", 116},       {"fltGetMarkers", 117},
};

// The filter beside this program, not one that the search path might find.
std::string FilterPath() {
    char path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path, length);
    return folder.substr(0, folder.find_last_of("\\/") + 1) + "VORNFLT.DLL";
}

class FilterExports : public ::testing::Test {
protected:
    void SetUp() override {
        module_ = LoadLibraryA(FilterPath().c_str());
        ASSERT_NE(module_, nullptr) << "cannot load " << FilterPath() << ", error " << GetLastError();
    }
    void TearDown() override {
        if (module_ != nullptr) {
            FreeLibrary(module_);
            module_ = nullptr;
        }
    }

    FARPROC ByName(const char* name) const { return GetProcAddress(module_, name); }
    FARPROC ByOrdinal(WORD ordinal) const { return GetProcAddress(module_, MAKEINTRESOURCEA(ordinal)); }

    HMODULE module_ = nullptr;
};

TEST_F(FilterExports, EveryEntryPointHasItsOrdinal) {
    for (const Export& entry : kExports) {
        SCOPED_TRACE(entry.name);
        const FARPROC byName = ByName(entry.name);
        ASSERT_NE(byName, nullptr);
        EXPECT_EQ(byName, ByOrdinal(entry.ordinal));
    }
}

TEST_F(FilterExports, ModuleEntryIsOrdinalOne) {
    const FARPROC entry = ByName("DllMain");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry, ByOrdinal(1));
}

// Hosts link by the plain names; decorated names or ordinals between the
// module entry and the first entry point would be a different export table.
TEST_F(FilterExports, NoOtherNamesOrOrdinals) {
    EXPECT_EQ(ByName("fltInfo@4"), nullptr);
    EXPECT_EQ(ByName("fltLoadBuffer@36"), nullptr);
    for (WORD ordinal = 2; ordinal < 100; ++ordinal) {
        EXPECT_EQ(ByOrdinal(ordinal), nullptr) << "ordinal " << ordinal;
    }
    EXPECT_EQ(ByOrdinal(118), nullptr);
}

}  // namespace

#endif
