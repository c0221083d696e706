/*
 * Argument helpers for shell commands: the argument string is consumed from the front, one word
 * at a time. Words end at a space; the rest is trimmed of spaces, line ends and tabs.
 */
#pragma once

#include <vuxo/core/base.h>
#include <vuxo/core/string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Index of the first space, or the whole length when there is none. */
size_t args_get_first_word_length(const VuxoString* args);
/* False when the first word is empty (args empty or starting with a space). */
bool args_read_string_and_trim(VuxoString* args, VuxoString* word);
/* A word in double quotes may hold spaces and may be empty; an unclosed quote gives false and
 * changes nothing. Anything else reads as args_read_string_and_trim does. */
bool args_read_probably_quoted_string_and_trim(VuxoString* args, VuxoString* word);
/* The first word must start with a decimal integer that fits in 32 bits; the whole word is
 * consumed. */
bool args_read_int_and_trim(VuxoString* args, int* value);

#ifdef __cplusplus
}
#endif
