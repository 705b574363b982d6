#include "picture_format.h"

#include <algorithm>
#include <cctype>

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define VORNIMG_HAVE_SSSE3 1
#else
#define VORNIMG_HAVE_SSSE3 0
#endif

namespace vornimg {

PictureKind PictureKindForPath(const std::string& path) {
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || path.find_first_of("/\\", dot) != std::string::npos) {
        return PictureKind::kUnknown;
    }
    std::string extension = path.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == "png") {
        return PictureKind::kPng;
    }
    if (extension == "ppm" || extension == "pgm" || extension == "pnm") {
        return PictureKind::kPnm;
    }
    if (extension == "bmp") {
        return PictureKind::kBmp;
    }
    return PictureKind::kUnknown;
}

namespace {

void SwapPlain(const uint8_t* source, uint8_t* destination, size_t pixels) {
    for (size_t x = 0; x < pixels; ++x) {
        const uint8_t first = source[3 * x];
        const uint8_t second = source[3 * x + 1];
        const uint8_t third = source[3 * x + 2];
        destination[3 * x] = third;
        destination[3 * x + 1] = second;
        destination[3 * x + 2] = first;
    }
}

#if VORNIMG_HAVE_SSSE3
// Five pixels a step, 16 bytes loaded and stored: the sixteenth byte is
// stored as it was read, so the steps may overlap, even in place. Each
// group is loaded before the one above it is stored: a load that overlapped
// the store just made would wait for it.
__attribute__((target("ssse3"))) void SwapSsse3(const uint8_t* source, uint8_t* destination, size_t pixels) {
    if (pixels < 6) {
        SwapPlain(source, destination, pixels);
        return;
    }
    const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
    __m128i group = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source));
    size_t x = 0;
    for (; x + 11 <= pixels; x += 5) {
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 3 * (x + 5)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + 3 * x), _mm_shuffle_epi8(group, order));
        group = next;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + 3 * x), _mm_shuffle_epi8(group, order));
    x += 5;
    SwapPlain(source + 3 * x, destination + 3 * x, pixels - x);
}
#endif

using SwapFunction = void (*)(const uint8_t*, uint8_t*, size_t);

SwapFunction ChooseSwap() {
#if VORNIMG_HAVE_SSSE3
    if (__builtin_cpu_supports("ssse3")) {
        return SwapSsse3;
    }
#endif
    return SwapPlain;
}

}  // namespace

// Source and destination may be the same row.
void SwapRedAndBlue(const uint8_t* source, uint8_t* destination, size_t pixels) {
    static const SwapFunction swap = ChooseSwap();
    swap(source, destination, pixels);
}

}  // namespace vornimg
