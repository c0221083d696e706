/*
 * Controls whether debugging survives the stop and standby modes, tells whether a debugger is
 * attached, and forwards halting, port output, early logging and crash mirroring to the chip
 * layer.
 */
#include <vuxo_hal/vuxo_hal_debug.h>

#include <chip/chip.h>

void vuxo_hal_debug_enable(void) {
    // Only these two bits change, so other debug settings survive.
    CHIP_DBGMCU.control |= ChipDbgmcu::ControlStop | ChipDbgmcu::ControlStandby;
}

void vuxo_hal_debug_disable(void) {
    CHIP_DBGMCU.control &= ~(ChipDbgmcu::ControlStop | ChipDbgmcu::ControlStandby);
}

bool vuxo_hal_debug_is_attached(void) {
    return CHIP_DEBUG.halting_control & ChipDebugControl::HaltingDebuggerAttached;
}

void vuxo_hal_debug_halt(void) {
    chip_debug_halt();
}

void vuxo_hal_debug_port_write(const void* data, size_t size) {
    chip_debug_port_write(data, size);
}

bool vuxo_hal_debug_early_log(void) {
    return chip_debug_early_log();
}

void vuxo_hal_debug_crash_mirror(const void* data, size_t size) {
    chip_debug_crash_mirror(data, size);
}
