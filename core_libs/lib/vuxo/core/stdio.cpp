/*
 * The C library's printing, standard streams and assert, bound to the firmware at link time: all
 * console text of a thread goes through that thread's standard output. Code without a VuxoThread
 * (interrupts, the kernel's idle and timer tasks, start-up before the scheduler) must log instead;
 * printing there halts.
 */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <printf/printf.h>
#include <vuxo/core/check.h>
#include <vuxo/core/thread.h>

#define VUXO_PRINTF(f, a) __attribute__((format(printf, f, a)))

extern "C" {
int __wrap_printf(const char* format, ...) VUXO_PRINTF(1, 2);
int __wrap_vprintf(const char* format, va_list args) VUXO_PRINTF(1, 0);
int __wrap_sprintf(char* str, const char* format, ...) VUXO_PRINTF(2, 3);
int __wrap_vsprintf(char* str, const char* format, va_list args) VUXO_PRINTF(2, 0);
int __wrap_snprintf(char* str, size_t size, const char* format, ...) VUXO_PRINTF(3, 4);
int __wrap_vsnprintf(char* str, size_t size, const char* format, va_list args) VUXO_PRINTF(3, 0);
int __wrap_puts(const char* str);
int __wrap_putchar(int c);
int __wrap_putc(int c, FILE* stream);
int __wrap__IO_putc(int c, FILE* stream);
int __wrap_fflush(FILE* stream);
int __wrap_fgetc(FILE* stream);
int __wrap_getc(FILE* stream);
int __wrap__IO_getc(FILE* stream);
int __wrap_getchar(void);
void __wrap___assert_fail(const char* expr, const char* file, unsigned line, const char* func)
    __attribute__((noreturn));
void __wrap___assert_func(const char* file, int line, const char* func, const char* expr) __attribute__((noreturn));
int __wrap___printf_chk(int flag, const char* format, ...) VUXO_PRINTF(2, 3);
int __wrap___sprintf_chk(char* str, int flag, size_t slen, const char* format, ...) VUXO_PRINTF(4, 5);
int __wrap___snprintf_chk(char* str, size_t maxlen, int flag, size_t slen, const char* format, ...)
    VUXO_PRINTF(5, 6);
int __wrap___vsnprintf_chk(char* str, size_t maxlen, int flag, size_t slen, const char* format, va_list args)
    VUXO_PRINTF(5, 0);
}

namespace {

void require_thread() {
    vuxo_check(vuxo_thread_get_current() != nullptr);
}

int write_char(int c) {
    const char ch = static_cast<char>(c);
    vuxo_thread_stdout_write(&ch, 1);
    return 1;
}

int read_char(FILE* stream) {
    if(stream != stdin) return EOF;
    char ch = 0;
    if(vuxo_thread_stdin_read(&ch, 1, VuxoWaitForever) != 1) return EOF;
    return static_cast<unsigned char>(ch);
}

} // namespace

extern "C" {

void _putchar(char character) {
    vuxo_thread_stdout_write(&character, 1);
}

int __wrap_vprintf(const char* format, va_list args) {
    require_thread();
    return tp_vprintf(format, args);
}

int __wrap_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = __wrap_vprintf(format, args);
    va_end(args);
    return result;
}

int __wrap_vsprintf(char* str, const char* format, va_list args) {
    return tp_vsprintf(str, format, args);
}

int __wrap_sprintf(char* str, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = tp_vsprintf(str, format, args);
    va_end(args);
    return result;
}

int __wrap_vsnprintf(char* str, size_t size, const char* format, va_list args) {
    return tp_vsnprintf(str, size, format, args);
}

int __wrap_snprintf(char* str, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = tp_vsnprintf(str, size, format, args);
    va_end(args);
    return result;
}

int __wrap_puts(const char* str) {
    require_thread();
    const size_t length = strlen(str);
    vuxo_thread_stdout_write(str, length);
    vuxo_thread_stdout_write("\n", 1);
    return static_cast<int>(length + 1);
}

int __wrap_putchar(int c) {
    require_thread();
    return write_char(c);
}

// The stream is ignored: firmware code has only its thread's standard output.
int __wrap_putc(int c, FILE* stream) {
    (void)stream;
    require_thread();
    return write_char(c);
}

int __wrap__IO_putc(int c, FILE* stream) {
    return __wrap_putc(c, stream);
}

int __wrap_fflush(FILE* stream) {
    if(stream == stdout) {
        require_thread();
        vuxo_thread_stdout_flush();
    }
    return 0;
}

int __wrap_fgetc(FILE* stream) {
    return read_char(stream);
}

int __wrap_getc(FILE* stream) {
    return read_char(stream);
}

int __wrap__IO_getc(FILE* stream) {
    return read_char(stream);
}

int __wrap_getchar(void) {
    require_thread();
    return read_char(stdin);
}

/* glibc's assert hook. */
void __wrap___assert_fail(const char* expr, const char* file, unsigned line, const char* func) {
    (void)file;
    (void)line;
    (void)func;
    __vuxo_crash_implementation(expr);
}

/* The device C library's form of the same hook. */
void __wrap___assert_func(const char* file, int line, const char* func, const char* expr) {
    (void)file;
    (void)line;
    (void)func;
    __vuxo_crash_implementation(expr);
}

/* Fortified entry points: firmware is built without fortification; these only keep a stray
 * call from reaching the host's printf. */
int __wrap___printf_chk(int flag, const char* format, ...) {
    (void)flag;
    va_list args;
    va_start(args, format);
    int result = __wrap_vprintf(format, args);
    va_end(args);
    return result;
}

int __wrap___sprintf_chk(char* str, int flag, size_t slen, const char* format, ...) {
    (void)flag;
    (void)slen;
    va_list args;
    va_start(args, format);
    int result = tp_vsprintf(str, format, args);
    va_end(args);
    return result;
}

int __wrap___snprintf_chk(char* str, size_t maxlen, int flag, size_t slen, const char* format, ...) {
    (void)flag;
    (void)slen;
    va_list args;
    va_start(args, format);
    int result = tp_vsnprintf(str, maxlen, format, args);
    va_end(args);
    return result;
}

int __wrap___vsnprintf_chk(char* str, size_t maxlen, int flag, size_t slen, const char* format, va_list args) {
    (void)flag;
    (void)slen;
    return tp_vsnprintf(str, maxlen, format, args);
}

} // extern "C"
