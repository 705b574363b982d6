// What the AVX2 twins share. Like the SSE2 twins they are compiled for AVX2
// function by function; callers reach one only where ProcessorHasAvx2().
#pragma once

#include <immintrin.h>

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__i386__) || defined(__x86_64__)) && !defined(_WIN32)
#define VORN_HAVE_AVX2_TWINS 1
#else
#define VORN_HAVE_AVX2_TWINS 0
#endif

#define VORN_AVX2 __attribute__((target("avx2")))
#define VORN_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline
