/*
 * Small formatted output for the firmware: no allocation, no locale, a few hundred bytes of stack.
 *
 * Conversions: d i u o x X c s p f F e E g G a A %, flags - + space # 0, width and precision
 * (also as *), length modifiers hh h l ll j z t L. Floating-point values are printed exactly
 * (the decimal expansion of the binary value, rounded to nearest with ties to even), as the host's
 * C library does; long double arguments are formatted at double precision.
 *
 * Differences from a full C library: %s of NULL prints "(null)" (cut by the precision like any
 * text), %p prints "0x" and lowercase hex digits (NULL is "0x0"); %lc and %ls print ASCII only.
 * An unknown conversion, a lone '%' at the end, %n and positional arguments ("%1$d") are format
 * errors: the functions then return -1 (a buffer receives the text up to the bad conversion).
 */
#pragma once

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Character output of tp_printf and tp_vprintf; defined by the layer that owns the console. */
void _putchar(char character);

/* Each writes at most size bytes including the terminating zero (size 0 writes nothing and buffer
 * may be NULL) and returns the length the whole text would have. */
int tp_snprintf(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int tp_vsnprintf(char* buffer, size_t size, const char* format, va_list args) __attribute__((format(printf, 3, 0)));

/* No size limit. */
int tp_sprintf(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
int tp_vsprintf(char* buffer, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

/* Each character to out(c, arg). */
int tp_fctprintf(void (*out)(char character, void* arg), void* arg, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int tp_vfctprintf(void (*out)(char character, void* arg), void* arg, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

/* Each character to _putchar. */
int tp_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int tp_vprintf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

#ifdef __cplusplus
}
#endif
