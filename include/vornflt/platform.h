/* Calling convention and export macros shared by the public headers. */
#ifndef VORNFLT_PLATFORM_H
#define VORNFLT_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define VORN_CALL __stdcall
#else
#define VORN_CALL
#endif

#if defined(_WIN32)
#define VORN_EXPORT __declspec(dllexport)
#else
#define VORN_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define VORN_EXTERN_C extern "C"
#else
#define VORN_EXTERN_C
#endif

/* 32-bit Windows is the platform whose record layouts are fixed byte for byte. */
#if defined(_WIN32) && !defined(_WIN64)
#define VORN_FIXED_ABI 1
#else
#define VORN_FIXED_ABI 0
#endif

#endif
