// An image started from SRAM (the update stage the boot-to-update path copied there): the board
// checks its vectors as the core would take them, keeps the image in the state directory as
// "sram_image.bin" with its stack pointer and reset address beside it ("sram_image.json"), and
// ends the process with the update-stage code, on which the launcher runs it.
#include "board.h"

#include <sim_wire/exit_codes.h>
#include <sim_wire/json.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace board {

namespace {

constexpr uint32_t kSramBus = 0x20000000u;
constexpr uint32_t kDeviceSram = 0x270000u;
constexpr uint32_t kImageMax = 2u * 1024 * 1024; // the boot path copies no more

bool write_file(const std::string& path, const void* data, size_t size) {
    const std::string tmp = path + ".tmp";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if(fd < 0) return false;
    auto* p = static_cast<const char*>(data);
    bool ok = true;
    while(size > 0) {
        const ssize_t n = write(fd, p, size);
        if(n <= 0) {
            ok = false;
            break;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

[[noreturn]] void hard_fault(const char* why) {
    fprintf(stderr, "board: HardFault at the branch into SRAM: %s\n", why);
    flush_wires();
    _exit(BOARD_EXIT_CRASH);
}

} // namespace

void start_sram_image(uintptr_t base, uint32_t size, uint32_t stack_pointer, uint32_t reset) {
    // The stack must lie in SRAM and be 8-aligned; the reset entry must be Thumb code inside the image.
    if(stack_pointer <= kSramBus || stack_pointer > kSramBus + kDeviceSram || (stack_pointer & 7u) != 0) {
        hard_fault("the stack pointer is outside SRAM");
    }
    if((reset & 1u) == 0 || reset < kSramBus + 8 || reset - kSramBus >= kImageMax) {
        hard_fault("the reset entry is not code in the image");
    }
    const std::string dir = the().state_dir;
    const uint32_t length = size < kImageMax ? size : kImageMax;
    if(dir.empty() || !write_file(dir + "/sram_image.bin", reinterpret_cast<const void*>(base), length)) {
        hard_fault("no state directory to keep the image in");
    }
    const std::string facts = sim_json::Object()
                                  .set("stack_pointer", static_cast<unsigned long long>(stack_pointer))
                                  .set("reset", static_cast<unsigned long long>(reset))
                                  .set("vector_table", static_cast<unsigned long long>(kSramBus))
                                  .dump() +
        "\n";
    if(!write_file(dir + "/sram_image.json", facts.data(), facts.size())) hard_fault("the image facts were not kept");
    send_event(sim_json::Object().set("event", "update_stage").dump());
    flush_wires();
    _exit(BOARD_EXIT_UPDATE_STAGE);
}

} // namespace board
