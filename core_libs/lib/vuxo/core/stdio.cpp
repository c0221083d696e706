/*
 * The C library's printing, standard streams, file streams and assert, bound to the firmware at
 * link time: all console text of a thread goes through that thread's standard output. Code without
 * a VuxoThread (interrupts, the kernel's idle and timer tasks, start-up before the scheduler) must
 * log instead; printing there halts. File streams are the firmware's own records behind the
 * host's FILE type: they never reach the host's C library, and the host's streams never reach
 * the files (see stdio_files.h).
 */
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <printf/printf.h>
#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/stdio_files.h>
#include <vuxo/core/thread.h>

#include <algorithm>
#include <atomic>
#include <limits>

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
FILE* __wrap_fopen(const char* path, const char* mode);
FILE* __wrap_fopen64(const char* path, const char* mode);
int __wrap_fclose(FILE* stream);
size_t __wrap_fread(void* buffer, size_t size, size_t count, FILE* stream);
size_t __wrap_fwrite(const void* buffer, size_t size, size_t count, FILE* stream);
int __wrap_fseek(FILE* stream, long offset, int whence);
long __wrap_ftell(FILE* stream);
int __wrap_remove(const char* path);
int __wrap_rename(const char* old_path, const char* new_path);
void __wrap___assert_fail(const char* expr, const char* file, unsigned line, const char* func)
    __attribute__((noreturn));
void __wrap___assert_func(const char* file, int line, const char* func, const char* expr) __attribute__((noreturn));
int __wrap___printf_chk(int flag, const char* format, ...) VUXO_PRINTF(2, 3);
int __wrap___sprintf_chk(char* str, int flag, size_t slen, const char* format, ...) VUXO_PRINTF(4, 5);
int __wrap___snprintf_chk(char* str, size_t maxlen, int flag, size_t slen, const char* format, ...) VUXO_PRINTF(5, 6);
int __wrap___vsnprintf_chk(char* str, size_t maxlen, int flag, size_t slen, const char* format, va_list args)
    VUXO_PRINTF(5, 0);
}

namespace {

void require_thread() {
    vuxo_check(vuxo_thread_get_current() != nullptr);
}

/* ---- File streams ---- */

struct FirmwareStream {
    FirmwareStream* next;
    int fd;
};

std::atomic<const VuxoStdioFiles*> bound_files{nullptr};
FirmwareStream* open_streams = nullptr; // under a critical section

// Larger transfers go in pieces, so that the byte count of one call fits its int result.
constexpr size_t kMaxTransfer = size_t{1} << 30;

// The firmware stream behind `stream`; NULL for the host's standard streams and for anything
// that fopen did not give (or that fclose took back).
FirmwareStream* stream_of(FILE* stream, bool take = false) {
    vuxo::CriticalSection lock;
    for(FirmwareStream** link = &open_streams; *link; link = &(*link)->next) {
        FirmwareStream* s = *link;
        if(reinterpret_cast<FILE*>(s) != stream) continue;
        if(take) *link = s->next;
        return s;
    }
    return nullptr;
}

// The open flags of an fopen mode: "r", "w" or "a", then '+' and 'b' in any order.
int open_flags(const char* mode) {
    int flags = 0;
    switch(mode[0]) {
    case 'r': flags = O_RDONLY; break;
    case 'w': flags = O_WRONLY | O_CREAT | O_TRUNC; break;
    case 'a': flags = O_WRONLY | O_CREAT | O_APPEND; break;
    default: return -1;
    }
    for(const char* c = mode + 1; *c; c++) {
        if(*c == '+') {
            flags = (flags & ~O_ACCMODE) | O_RDWR;
        } else if(*c != 'b') {
            return -1; // an unknown letter ("x": exclusive) must not open in another way
        }
    }
    return flags;
}

size_t transfer(FirmwareStream* s, void* buffer, size_t bytes, bool write) {
    const VuxoStdioFiles* files = bound_files.load();
    auto* at = static_cast<char*>(buffer);
    size_t done = 0;
    while(done < bytes) {
        const size_t piece = std::min(bytes - done, kMaxTransfer);
        const int n = write ? files->write(s->fd, at + done, piece) : files->read(s->fd, at + done, piece);
        if(n <= 0) break;
        done += static_cast<size_t>(n);
        if(static_cast<size_t>(n) < piece) break;
    }
    return done;
}

int write_char(int c) {
    const char ch = static_cast<char>(c);
    vuxo_thread_stdout_write(&ch, 1);
    return 1;
}

int read_char(FILE* stream) {
    char ch = 0;
    if(FirmwareStream* s = stream_of(stream)) {
        if(transfer(s, &ch, 1, false) != 1) return EOF;
        return static_cast<unsigned char>(ch);
    }
    if(stream != stdin) return EOF;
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

// Any stream but a file is its thread's standard output: firmware code has no other.
int __wrap_putc(int c, FILE* stream) {
    if(FirmwareStream* s = stream_of(stream)) {
        char ch = static_cast<char>(c);
        return transfer(s, &ch, 1, true) == 1 ? static_cast<unsigned char>(ch) : EOF;
    }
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
        return 0;
    }
    // File streams are unbuffered: nothing waits in them. The other standard streams are ignored.
    if(stream == nullptr || stream == stdin || stream == stderr || stream_of(stream)) return 0;
    errno = EBADF;
    return EOF;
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

void vuxo_stdio_set_files(const VuxoStdioFiles* files) {
    vuxo_check(files || open_streams == nullptr);
    bound_files.store(files);
}

FILE* __wrap_fopen(const char* path, const char* mode) {
    const int flags = path && mode ? open_flags(mode) : -1;
    if(flags < 0) {
        errno = EINVAL;
        return nullptr;
    }
    const VuxoStdioFiles* files = bound_files.load();
    if(!files) {
        errno = ENOSYS;
        return nullptr;
    }
    const int fd = files->open(path, flags);
    if(fd < 0) return nullptr;
    auto* s = static_cast<FirmwareStream*>(malloc(sizeof(FirmwareStream)));
    vuxo_check(s);
    s->fd = fd;
    {
        vuxo::CriticalSection lock;
        s->next = open_streams;
        open_streams = s;
    }
    return reinterpret_cast<FILE*>(s);
}

/* The name fopen has in code built with 64-bit file offsets. */
FILE* __wrap_fopen64(const char* path, const char* mode) {
    return __wrap_fopen(path, mode);
}

int __wrap_fclose(FILE* stream) {
    FirmwareStream* s = stream_of(stream, true);
    if(!s) {
        errno = EBADF;
        return EOF;
    }
    const int result = bound_files.load()->close(s->fd);
    free(s);
    return result < 0 ? EOF : 0;
}

size_t __wrap_fread(void* buffer, size_t size, size_t count, FILE* stream) {
    FirmwareStream* s = stream_of(stream);
    size_t bytes = 0;
    if(!s) {
        errno = EBADF;
        return 0;
    }
    if(__builtin_mul_overflow(size, count, &bytes)) {
        errno = EINVAL;
        return 0;
    }
    return bytes ? transfer(s, buffer, bytes, false) / size : 0;
}

size_t __wrap_fwrite(const void* buffer, size_t size, size_t count, FILE* stream) {
    FirmwareStream* s = stream_of(stream);
    const bool console = !s && (stream == stdout || stream == stderr);
    size_t bytes = 0;
    if(!s && !console) {
        errno = EBADF;
        return 0;
    }
    if(__builtin_mul_overflow(size, count, &bytes)) {
        errno = EINVAL;
        return 0;
    }
    if(!bytes) return 0;
    if(console) {
        require_thread();
        vuxo_thread_stdout_write(static_cast<const char*>(buffer), bytes);
        return count;
    }
    return transfer(s, const_cast<void*>(buffer), bytes, true) / size;
}

int __wrap_fseek(FILE* stream, long offset, int whence) {
    FirmwareStream* s = stream_of(stream);
    if(!s) {
        errno = EBADF;
        return -1;
    }
    if((whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) ||
       offset < std::numeric_limits<int32_t>::min() || offset > std::numeric_limits<int32_t>::max()) {
        errno = EINVAL;
        return -1;
    }
    return bound_files.load()->lseek(s->fd, static_cast<int32_t>(offset), whence) < 0 ? -1 : 0;
}

long __wrap_ftell(FILE* stream) {
    FirmwareStream* s = stream_of(stream);
    if(!s) {
        errno = EBADF;
        return -1;
    }
    return bound_files.load()->lseek(s->fd, 0, SEEK_CUR);
}

int __wrap_remove(const char* path) {
    const VuxoStdioFiles* files = bound_files.load();
    if(!files) {
        errno = ENOSYS;
        return -1;
    }
    return files->unlink(path);
}

int __wrap_rename(const char* old_path, const char* new_path) {
    const VuxoStdioFiles* files = bound_files.load();
    if(!files) {
        errno = ENOSYS;
        return -1;
    }
    return files->rename(old_path, new_path);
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
