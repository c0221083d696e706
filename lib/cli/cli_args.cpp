/*
 * Takes a command's argument string apart into words, quoted strings and integers, and adds
 * helpers for a usage message and for noticing an interrupted session. The readers shorten the
 * string from the front, so a command calls them in the order of its arguments. When a reader
 * returns false the string is as it was, which lets the caller try another kind of argument.
 */
#include "cli.h"

#include <vuxo/core/check.h>

#include <stdio.h>

namespace {

constexpr const char* kTrimSet = " \n\r\t";

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/* Overflow-safe base-10 conversion with the toolbox's rules: leading white space, one sign, a
 * prefix ("0x", "0b" or a leading 0) that is skipped whatever the base, then digits up to the
 * first non-digit. A lone prefix "0" reads as 0. */
bool text_to_int32(const char* text, int32_t* out) {
    const char* at = text;
    while(is_space(*at)) at++;
    bool negative = false;
    if(*at == '-' || *at == '+') {
        negative = *at == '-';
        at++;
        if(*at == '-' || *at == '+') return false;
    }
    bool octal_prefix = false;
    if(at[0] == '0' && (at[1] == 'x' || at[1] == 'X' || at[1] == 'b' || at[1] == 'B')) {
        at += 2;
    } else if(at[0] == '0') {
        at += 1;
        octal_prefix = true;
    }
    // A negative number may reach 2147483648, one more than a positive one.
    const uint32_t limit = negative ? 0x80000000U : 0x7FFFFFFFU;
    uint32_t value = 0;
    bool any = false;
    for(; *at >= '0' && *at <= '9'; at++) {
        const uint32_t digit = static_cast<uint32_t>(*at - '0');
        // Tests before multiplying, so value never wraps: with 214748364 read and limit
        // 2147483647, digit 7 passes (2147483640 / 10 = 214748364) and digit 8 fails (2147483639 /
        // 10 = 214748363).
        if(value > (limit - digit) / 10) return false;
        value = value * 10 + digit;
        any = true;
    }
    if(!any && !octal_prefix) return false;
    *out = negative ? static_cast<int32_t>(0U - value) : static_cast<int32_t>(value);
    return true;
}

void drop_first_word(VuxoString* args, size_t length) {
    vuxo_string_right(args, length);
    vuxo_string_trim(args, kTrimSet);
}

} // namespace

size_t args_get_first_word_length(const VuxoString* args) {
    vuxo_check(args);
    const size_t space = vuxo_string_search_char(args, ' ', 0);
    return space == VUXO_STRING_FAILURE ? vuxo_string_size(args) : space;
}

bool args_read_string_and_trim(VuxoString* args, VuxoString* word) {
    vuxo_check(args);
    vuxo_check(word);
    const size_t length = args_get_first_word_length(args);
    if(length == 0) return false;
    vuxo_string_set_n(word, args, 0, length);
    drop_first_word(args, length);
    return true;
}

bool args_read_probably_quoted_string_and_trim(VuxoString* args, VuxoString* word) {
    vuxo_check(args);
    vuxo_check(word);
    // A single quote character cannot hold a pair and is read as a plain word.
    if(vuxo_string_size(args) >= 2 && vuxo_string_get_char(args, 0) == '"') {
        const size_t closing = vuxo_string_search_char(args, '"', 1);
        if(closing == VUXO_STRING_FAILURE) return false;
        // For "a b" c the closing quote is at index 4: three characters from index 1 are the word,
        // and five are dropped.
        vuxo_string_set_n(word, args, 1, closing - 1);
        drop_first_word(args, closing + 1);
        return true;
    }
    return args_read_string_and_trim(args, word);
}

bool args_read_int_and_trim(VuxoString* args, int* value) {
    vuxo_check(args);
    vuxo_check(value);
    const size_t length = args_get_first_word_length(args);
    if(length == 0) return false;
    int32_t parsed = 0;
    // Conversion stops at the first non-digit, so "12ab" yields 12 and the whole word is dropped.
    if(!text_to_int32(vuxo_string_get_cstr(args), &parsed)) return false;
    *value = parsed;
    drop_first_word(args, length);
    return true;
}

void cli_print_usage(const char* cmd, const char* usage, const char* arg) {
    vuxo_check(cmd);
    vuxo_check(usage);
    vuxo_check(arg);
    printf("%s: illegal option -- %s\r\nusage: %s %s", cmd, arg, cmd, usage);
}

bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* pipe) {
    vuxo_check(pipe);
    if(pipe_state(pipe) == PipeStateBroken) return true;
    // Leaves before the read, so a command that polls is not held up by an empty pipe.
    if(pipe_bytes_available(pipe) == 0) return false;
    // Read from the pipe itself, which is the command's standard input unless it chose to use
    // the pipe directly: Ctrl+C then still stops it.
    char byte = 0;
    return pipe_receive(pipe, &byte, 1) == 1 && byte == 0x03;
}
