/*
 * Gives the firmware its board services from the host's own: heap memory, a clock, debug output,
 * and the ways to stop. The heap region is mapped once and stays the same for the life of the
 * process, while the other settings are read from the environment on each call. Crash text goes to
 * standard error as a second copy of the debug output, and board_halt() then either traps into a
 * debugger, waits or exits.
 */
#include <board/host.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kDeviceHeapSize = 2275264; // 0x22B7C0: static data end to 4 KiB below the top of SRAM

// Base 0 accepts decimal, octal and 0x forms, and the range is checked after the suffix is
// applied: 64K gives 65536, the smallest size accepted, and 512M the largest.
size_t heap_size_option() {
    const char* text = getenv("TAZU_HEAP_SIZE");
    if(!text || !*text) return kDeviceHeapSize;
    char* end = nullptr;
    unsigned long long value = strtoull(text, &end, 0);
    if(*end == 'K' || *end == 'k') value <<= 10;
    if(*end == 'M' || *end == 'm') value <<= 20;
    if(value < 65536 || value > (512ULL << 20)) {
        fprintf(stderr, "board: TAZU_HEAP_SIZE=%s is out of range, using the device's size\n", text);
        return kDeviceHeapSize;
    }
    return static_cast<size_t>(value);
}

// Device and inode together identify a file, so two descriptors opened separately still match.
bool same_file(int a, int b) {
    struct stat sa{}, sb{};
    if(fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// write() may take just part of the data, so the loop goes on from there; an error drops the rest.
void write_all(int fd, const void* data, size_t size) {
    auto* p = static_cast<const char*>(data);
    while(size > 0) {
        ssize_t n = write(fd, p, size);
        if(n <= 0) return;
        p += n;
        size -= static_cast<size_t>(n);
    }
}

} // namespace

void board_heap_region(uintptr_t* start, size_t* size) {
    static uintptr_t base = 0;
    static size_t length = 0;
    static std::once_flag once;
    std::call_once(once, [] {
        length = heap_size_option();
        // Where the device's static data ends: an odd start, so the heap's own alignment is real.
        void* map = mmap(nullptr, length + 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if(map == MAP_FAILED) {
            perror("board: heap");
            abort();
        }
        // The map is page-aligned, so the start lies 0x840 (2112) bytes into a page. The extra
        // 4096 bytes mapped above cover this shift, and the full length stays inside.
        base = reinterpret_cast<uintptr_t>(map) + 0x840;
    });
    *start = base;
    *size = length;
}

BoardHeapMode board_heap_mode(void) {
    const char* text = getenv("TAZU_HEAP");
    return text && strcmp(text, "passthrough") == 0 ? BoardHeapPassThrough : BoardHeapArena;
}

uint32_t board_heap_track_mode(void) {
    const char* text = getenv("TAZU_HEAP_TRACK");
    if(!text) return 0;
    if(strcmp(text, "main") == 0) return 1;
    if(strcmp(text, "tree") == 0) return 2;
    if(strcmp(text, "all") == 0) return 3;
    return 0;
}

// The monotonic clock does not jump when the host's date is set. 3 s and 5000000 ns give 3005000.
uint64_t board_time_us(void) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint32_t board_core_clock_hz(void) {
    return 160000000u;
}

void board_debug_write(const void* data, size_t size) {
    write_all(STDOUT_FILENO, data, size);
}

void board_crash_mirror(const void* data, size_t size) {
    // Shown once when both streams reach the same terminal or file.
    if(same_file(STDOUT_FILENO, STDERR_FILENO)) return;
    write_all(STDERR_FILENO, data, size);
}

bool board_debugger_attached(void) {
    int fd = open("/proc/self/status", O_RDONLY);
    if(fd < 0) return false;
    char text[4096];
    ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    if(n <= 0) return false;
    text[n] = '\0';
    const char* line = strstr(text, "TracerPid:");
    // The 10 skips the label itself; the kernel writes 0 there when no process is tracing.
    return line && atoi(line + 10) != 0;
}

void board_halt(void) {
    const char* mode = getenv("TAZU_HALT");
    // Without the variable it waits just when a person can be at the terminal, so a run with
    // redirected input or errors ends.
    bool wait = mode ? strcmp(mode, "wait") == 0 : isatty(STDIN_FILENO) && isatty(STDERR_FILENO);
    if(board_debugger_attached()) {
        for(;;) {
            raise(SIGTRAP);
            pause();
        }
    }
    if(!wait) _exit(BOARD_EXIT_CRASH);
    // pause() returns after a signal handler has run, hence the loop.
    for(;;) pause();
}

void board_exit(int code) {
    // _exit() does not flush stdio, so buffered output would be lost without this.
    fflush(stdout);
    _exit(code);
}
