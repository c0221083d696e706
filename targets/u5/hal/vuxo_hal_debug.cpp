#include <vuxo_hal/vuxo_hal_debug.h>

#include <board/host.h>

namespace {
volatile bool debug_enabled = false;
}

void vuxo_hal_debug_enable(void) {
    debug_enabled = true;
}

void vuxo_hal_debug_disable(void) {
    debug_enabled = false;
}

bool vuxo_hal_debug_is_attached(void) {
    return board_debugger_attached();
}

void vuxo_hal_debug_halt(void) {
    board_halt();
}

void vuxo_hal_debug_port_write(const void* data, size_t size) {
    board_debug_write(data, size);
}

void vuxo_hal_debug_crash_mirror(const void* data, size_t size) {
    board_crash_mirror(data, size);
}
