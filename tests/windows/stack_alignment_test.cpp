// A 32-bit Windows host may call the filter with its stack aligned to no
// more than 4 bytes. The DLL's entry points, and the widest kernels they run
// on this processor (the AVX2 twins where it has them), must give the same
// bytes whatever the alignment: every multiple of 4 below a 32-byte
// boundary is tried.
#if defined(_WIN32) && defined(__i386__)

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "vornflt/vornflt.h"

namespace {

using SaveBufferEntry = decltype(&fltSaveBuffer);
using LoadBufferEntry = decltype(&fltLoadBuffer);

constexpr int32_t kWidth = 200;  // whole and cut MCUs in both directions
constexpr int32_t kHeight = 120;
constexpr int32_t kQuality = 20;
constexpr uint32_t kLineBytes = (kWidth * 3 + 3) / 4 * 4;

struct SkewedCall {
    void (*job)(void*);
    void* context;
    uint32_t skew;
};

// Calls job(context) with the stack pointer `skew` bytes (a multiple of 4
// below 32) under a 32-byte boundary before the call pushes its two words,
// then restores it.
void CallOnSkewedStack(const SkewedCall& call) {
    __asm__ volatile(
        "movl %%esp, %%esi\n\t"
        "andl $-32, %%esp\n\t"
        "subl 8(%%ebx), %%esp\n\t"
        "subl $12, %%esp\n\t"
        "pushl 4(%%ebx)\n\t"
        "calll *(%%ebx)\n\t"
        "movl %%esi, %%esp\n\t"
        :
        : "b"(&call)
        : "eax", "ecx", "edx", "esi", "memory", "cc");
}

inline uintptr_t StackResidue() {
    uintptr_t stack = 0;
    __asm__ volatile("movl %%esp, %0" : "=r"(stack));
    return stack % 32;
}

struct SaveJob {
    SaveBufferEntry entry = nullptr;
    const std::vector<uint8_t>* rows = nullptr;
    int32_t format = 0;
    std::vector<uint8_t> output;
    int32_t result = 0;
    uintptr_t residue = 0;
};

void RunSave(void* context) {
    auto& job = *static_cast<SaveJob*>(context);
    job.residue = StackResidue();
    VornBitmapInfoHeader info{};
    info.biSize = sizeof info;
    info.biWidth = kWidth;
    info.biHeight = -kHeight;
    info.biPlanes = 1;
    info.biBitCount = 24;
    job.output.assign(1u << 20, 0);
    uint32_t size = static_cast<uint32_t>(job.output.size());
    job.result = job.entry(job.rows->data(), &info, job.output.data(), &size, kQuality, 0, job.format, nullptr, 0);
    job.output.resize(job.result == kResultSuccess ? size : 0);
}

struct LoadJob {
    LoadBufferEntry entry = nullptr;
    const std::vector<uint8_t>* stream = nullptr;
    std::vector<uint8_t> pixels;
    int32_t result = 0;
    uintptr_t residue = 0;
};

void RunLoad(void* context) {
    auto& job = *static_cast<LoadJob*>(context);
    job.residue = StackResidue();
    job.pixels.assign(static_cast<size_t>(kLineBytes) * kHeight, 0);
    job.result = job.entry(job.stream->data(), static_cast<uint32_t>(job.stream->size()), job.pixels.data(), 0,
                           kWidth, kHeight, 24, nullptr, 0);
}

// Fine texture, so that every block has coefficients up to the last ones.
std::vector<uint8_t> TexturedRows() {
    std::vector<uint8_t> rows(static_cast<size_t>(kLineBytes) * kHeight, 0);
    uint32_t state = 12345;
    for (int32_t y = 0; y < kHeight; ++y) {
        for (int32_t x = 0; x < kWidth * 3; ++x) {
            state = state * 1103515245u + 12345u;
            const uint32_t smooth = static_cast<uint32_t>(x * 2 + y * 3 + (x % 3) * 40);
            rows[static_cast<size_t>(y) * kLineBytes + static_cast<size_t>(x)] =
                static_cast<uint8_t>(smooth + (state >> 27));
        }
    }
    return rows;
}

// The filter beside this program, not one that the search path might find.
std::string FilterPath() {
    char path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path, length);
    return folder.substr(0, folder.find_last_of("\\/") + 1) + "VORNFLT.DLL";
}

template <typename Entry>
Entry Find(HMODULE module, const char* name) {
    // Through the one function type that converts to any other without a warning.
    return reinterpret_cast<Entry>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

class StackAlignment : public ::testing::TestWithParam<int32_t> {
protected:
    void SetUp() override {
        module_ = LoadLibraryA(FilterPath().c_str());
        ASSERT_NE(module_, nullptr) << "cannot load " << FilterPath() << ", error " << GetLastError();
        save_ = Find<SaveBufferEntry>(module_, "fltSaveBuffer");
        load_ = Find<LoadBufferEntry>(module_, "fltLoadBuffer");
        ASSERT_NE(save_, nullptr);
        ASSERT_NE(load_, nullptr);
    }
    void TearDown() override {
        if (module_ != nullptr) {
            FreeLibrary(module_);
            module_ = nullptr;
        }
    }

    HMODULE module_ = nullptr;
    SaveBufferEntry save_ = nullptr;
    LoadBufferEntry load_ = nullptr;
};

TEST_P(StackAlignment, SaveAndLoadGiveTheSameBytesAtEveryAlignment) {
    const std::vector<uint8_t> rows = TexturedRows();
    SaveJob reference;
    reference.entry = save_;
    reference.rows = &rows;
    reference.format = GetParam();
    RunSave(&reference);
    ASSERT_EQ(reference.result, kResultSuccess);
    LoadJob decoded;
    decoded.entry = load_;
    decoded.stream = &reference.output;
    RunLoad(&decoded);
    ASSERT_EQ(decoded.result, kResultSuccess);

    std::set<uintptr_t> saveResidues;
    std::set<uintptr_t> loadResidues;
    for (uint32_t skew = 0; skew < 32; skew += 4) {
        SCOPED_TRACE("stack " + std::to_string(skew) + " bytes below a 32-byte boundary");
        SaveJob save;
        save.entry = save_;
        save.rows = &rows;
        save.format = GetParam();
        CallOnSkewedStack({RunSave, &save, skew});
        EXPECT_EQ(save.result, kResultSuccess);
        EXPECT_EQ(save.output, reference.output);
        LoadJob load;
        load.entry = load_;
        load.stream = &reference.output;
        CallOnSkewedStack({RunLoad, &load, skew});
        EXPECT_EQ(load.result, kResultSuccess);
        EXPECT_EQ(load.pixels, decoded.pixels);
        saveResidues.insert(save.residue);
        loadResidues.insert(load.residue);
    }
    // Each call ran on a stack of its own alignment: nothing realigned it
    // before the filter's entry point.
    EXPECT_EQ(saveResidues.size(), 8u);
    EXPECT_EQ(loadResidues.size(), 8u);
}

// 4:4:4, 4:2:2 and 4:2:0.
INSTANTIATE_TEST_SUITE_P(Samplings, StackAlignment, ::testing::Values(10, 23, 21));

}  // namespace

#endif
