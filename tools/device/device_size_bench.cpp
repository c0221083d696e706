// The device build's size: runs the device build check on this build folder (warm, it only relinks
// what changed) and prints its flash and RAM use as fractions of the firmware's slot and of SRAM.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// "device-check: flash N bytes of the M-byte slot ..." and "device-check: RAM   N bytes of the M-byte SRAM ..."
bool figure(const char* line, const char* what, unsigned long long* used, unsigned long long* total) {
    const size_t n = strlen(what);
    if(strncmp(line, what, n) != 0) return false;
    return sscanf(line + n, " %llu bytes of the %llu-byte", used, total) == 2;
}

} // namespace

int main() {
    const std::string command = TAZU_PYTHON " '" TAZU_SOURCE_DIR "/tools/device_check.py' '" TAZU_BUILD_DIR "' 2>&1";
    FILE* in = popen(command.c_str(), "r");
    if(!in) {
        perror("device_size_bench: popen");
        return 1;
    }
    unsigned long long flash = 0, slot = 0, ram = 0, sram = 0;
    char line[4096];
    while(fgets(line, sizeof line, in)) {
        fputs(line, stdout);
        figure(line, "device-check: flash", &flash, &slot);
        figure(line, "device-check: RAM", &ram, &sram);
    }
    if(pclose(in) != 0 || !slot || !sram) {
        fprintf(stderr, "device_size_bench: the device build check failed\n");
        return 1;
    }
    printf("device build, Cortex-M33 -Os with newlib, cJSON and zlib:\n");
    printf("  flash / 1 MiB slot   %.3f  (%llu of %llu bytes)\n",
           static_cast<double>(flash) / static_cast<double>(slot), flash, slot);
    printf("  RAM   / SRAM         %.3f  (%llu of %llu bytes, static data before the heap)\n",
           static_cast<double>(ram) / static_cast<double>(sram), ram, sram);
    return 0;
}
