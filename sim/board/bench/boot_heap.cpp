// The heap after a full boot: the firmware boots as `make run` starts it (without a launcher its
// debug port is this process's standard output, read here through a pipe), and once it has
// logged "Startup complete" and its start-up threads are reaped, the heap's figures are printed.
#include <board/host.h>
#include <vuxo/core/memmgr.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

extern "C" const uintptr_t vuxo_hal_vector_table[];

namespace {

constexpr int kSettleMs = 1000; // the reaper frees the hook threads
constexpr int kBootLimitS = 60;

void report(FILE* out) {
    const size_t total = memmgr_get_total_heap();
    const size_t free_now = memmgr_get_free_heap();
    fprintf(out, "heap after a full boot, %u-bit build%s:\n", static_cast<unsigned>(sizeof(void*) * 8),
            sizeof(void*) == 4 ? " (the device's pointer size)"
                               : " (not the device's figures: 16-byte block headers, 8-byte pointers)");
    fprintf(out, "  total          %zu bytes\n", total);
    fprintf(out, "  used           %zu bytes\n", total - free_now);
    fprintf(out, "  free           %zu bytes (%.1f %%)\n", free_now,
            100.0 * static_cast<double>(free_now) / static_cast<double>(total));
    fprintf(out, "  minimum free   %zu bytes\n", memmgr_get_minimum_free_heap());
}

void watch(int from, FILE* out) {
    std::string seen;
    char chunk[4096];
    for(;;) {
        const ssize_t n = read(from, chunk, sizeof chunk);
        if(n <= 0) break;
        seen.append(chunk, static_cast<size_t>(n));
        if(seen.find("Startup complete") != std::string::npos) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
            report(out);
            fflush(out);
            _exit(0);
        }
        if(seen.size() > (1u << 20)) seen.erase(0, seen.size() - 64);
    }
    fprintf(out, "boot_heap: the firmware's output ended before \"Startup complete\"\n");
    _exit(1);
}

} // namespace

int main() {
    // The report goes to the real standard output; the firmware's debug port to the pipe.
    FILE* out = fdopen(dup(STDOUT_FILENO), "w");
    int wire[2];
    if(!out || pipe(wire) != 0 || dup2(wire[1], STDOUT_FILENO) < 0) {
        perror("boot_heap");
        return 1;
    }
    close(wire[1]);
    std::thread(watch, wire[0], out).detach();
    std::thread([out] {
        std::this_thread::sleep_for(std::chrono::seconds(kBootLimitS));
        fprintf(out, "boot_heap: no \"Startup complete\" within %d s\n", kBootLimitS);
        fflush(out);
        _exit(1);
    }).detach();
    setenv("TAZU_HALT", "exit", 0);
    return board_boot(vuxo_hal_vector_table);
}
