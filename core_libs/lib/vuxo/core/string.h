/*
 * VuxoString: a growable, NUL-terminated byte string on the heap.
 *
 * Texts of up to 6 bytes live inside the 12-byte object; longer ones in a heap buffer that grows
 * to 1.5 times the room an operation needs and never shrinks by itself. Positions and lengths are
 * byte counts; searches report a missing match as VUXO_STRING_FAILURE. UTF-8 is only counted.
 *
 * Misuse (a NULL argument, an index or range beyond the size) halts through the C library's
 * assert with the failed expression as the crash message. A string has no lock: it belongs to one
 * thread at a time.
 */
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VuxoString VuxoString;

/* Searches that find nothing; also the UTF-8 length of invalid bytes. */
#define VUXO_STRING_FAILURE SIZE_MAX

/* States of the UTF-8 counter. */
typedef enum {
    VuxoStringUTF8StateStarting = 0,
    VuxoStringUTF8StateDecoding1 = 1,
    VuxoStringUTF8StateDecoding2 = 2,
    VuxoStringUTF8StateDecoding3 = 3,
    VuxoStringUTF8StateError = 4,
} VuxoStringUTF8State;

/* ---- Life cycle ---- */
VuxoString* vuxo_string_alloc(void);
VuxoString* vuxo_string_alloc_set(const VuxoString* other);
VuxoString* vuxo_string_alloc_set_str(const char* s);
VuxoString* vuxo_string_alloc_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
VuxoString* vuxo_string_alloc_vprintf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
void vuxo_string_free(VuxoString* v);

/* ---- Capacity ---- */
/* The buffer becomes exactly max(n, size + 1) bytes; 7 or less returns the text into the object. */
void vuxo_string_reserve(VuxoString* v, size_t n);
/* Empties the string and frees its buffer. */
void vuxo_string_reset(VuxoString* v);

/* v takes over other's text (v's own is released) and the object other is freed. */
void vuxo_string_move(VuxoString* v, VuxoString* other);

/* ---- Access ---- */
const char* vuxo_string_get_cstr(const VuxoString* v);
size_t vuxo_string_size(const VuxoString* v);
bool vuxo_string_empty(const VuxoString* v);
/* index must be below the size */
char vuxo_string_get_char(const VuxoString* v, size_t index);
void vuxo_string_set_char(VuxoString* v, size_t index, char c);

/* ---- Set ---- */
void vuxo_string_set(VuxoString* v, const VuxoString* other);
void vuxo_string_set_str(VuxoString* v, const char* s);
/* At most `length` bytes of other from `offset` (at most its size); v and other may be the same. */
void vuxo_string_set_n(VuxoString* v, const VuxoString* other, size_t offset, size_t length);

/* ---- Append ---- */
void vuxo_string_push_back(VuxoString* v, char c);
void vuxo_string_cat(VuxoString* v, const VuxoString* other);
void vuxo_string_cat_str(VuxoString* v, const char* s);

/* ---- Formatted ----
 * printf replaces the text, cat_printf appends; both return the formatted length (negative on a
 * bad format: printf then leaves the string empty, cat_printf leaves it unchanged). The arguments
 * of printf must not point into v's own text (cat_printf formats apart, so there they may). */
int vuxo_string_printf(VuxoString* v, const char* format, ...) __attribute__((format(printf, 2, 3)));
int vuxo_string_vprintf(VuxoString* v, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
int vuxo_string_cat_printf(VuxoString* v, const char* format, ...) __attribute__((format(printf, 2, 3)));
int vuxo_string_cat_vprintf(VuxoString* v, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

/* ---- Compare ----
 * cmp: byte order (unsigned), a prefix before the longer text; cmpi: the same after folding ASCII
 * letters to lower case; equal: same length and bytes. */
int vuxo_string_cmp(const VuxoString* v, const VuxoString* other);
int vuxo_string_cmp_str(const VuxoString* v, const char* s);
int vuxo_string_cmpi_str(const VuxoString* v, const char* s);
bool vuxo_string_equal(const VuxoString* v, const VuxoString* other);
bool vuxo_string_equal_str(const VuxoString* v, const char* s);

/* An empty prefix or suffix always matches. */
bool vuxo_string_start_with(const VuxoString* v, const VuxoString* other);
bool vuxo_string_start_with_str(const VuxoString* v, const char* s);
bool vuxo_string_end_with(const VuxoString* v, const VuxoString* other);
bool vuxo_string_end_with_str(const VuxoString* v, const char* s);

/* ---- Search ----
 * From byte `start` (at most the size); positions count from the start of the string.
 * str and char find the first occurrence, rchar the last one at or after `start`. */
size_t vuxo_string_search_str(const VuxoString* v, const char* s, size_t start);
size_t vuxo_string_search_char(const VuxoString* v, char c, size_t start);
size_t vuxo_string_search_rchar(const VuxoString* v, char c, size_t start);

/* ---- Cut ---- */
/* Keeps the first n bytes (nothing happens when n >= size). */
void vuxo_string_left(VuxoString* v, size_t n);
/* Drops the first `index` bytes (empty when index >= size). */
void vuxo_string_right(VuxoString* v, size_t index);
/* right(index), then left(n). */
void vuxo_string_mid(VuxoString* v, size_t index, size_t n);

/* ---- Replace ---- */
/* Replaces the len bytes at pos (pos + len at most the size) by s. */
void vuxo_string_replace_at(VuxoString* v, size_t pos, size_t len, const char* s);
/* Replaces the first s1 at or after `start` by s2; returns its position, or VUXO_STRING_FAILURE
 * leaving v unchanged. */
size_t vuxo_string_replace_str(VuxoString* v, const char* s1, const char* s2, size_t start);
/* Replaces every non-overlapping s1, left to right; s1 must not be empty. */
void vuxo_string_replace_all_str(VuxoString* v, const char* s1, const char* s2);

/* Removes from both ends every byte that occurs in `set`. */
void vuxo_string_trim(VuxoString* v, const char* set);

/* ASCII a-z to A-Z. */
void vuxo_string_to_upper_in_place(VuxoString* v);

/* Complete UTF-8 code points; VUXO_STRING_FAILURE for invalid bytes. An unfinished sequence at the
 * end is not counted. */
size_t vuxo_string_utf8_length(const VuxoString* v);

/* 32-bit FNV-1a of the bytes, for hash maps keyed by strings (the values are never stored). */
size_t vuxo_string_hash(const VuxoString* v);

#ifdef __cplusplus
}
#endif
