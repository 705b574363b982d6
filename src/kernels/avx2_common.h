// What the AVX2 twins share. Like the SSE2 twins they are compiled for AVX2
// function by function; callers reach one only where ProcessorHasAvx2().
//
// On 32-bit Windows a function is entered with a stack aligned to 4 bytes
// only. The compiler there realigns the frame of every function that keeps
// 256-bit values on the stack, and writes each vector move in its unaligned
// form, so a spill cannot fault whatever the caller left; the Windows build
// scans its DLL for aligned 256-bit moves on the stack to keep it so. 64-bit
// Windows frames cannot be realigned (their unwind tables describe a fixed
// frame), so the twins stay out of that build.
#pragma once

#include <immintrin.h>

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__i386__) || defined(__x86_64__)) && !defined(_WIN64)
#define VORN_HAVE_AVX2_TWINS 1
#else
#define VORN_HAVE_AVX2_TWINS 0
#endif

#define VORN_AVX2 __attribute__((target("avx2")))
#define VORN_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline
