// Core instructions, memory regions, the debug unit's probe and the heap options: the virtual
// board answers them.
#include <chip/board_port.h>
#include <chip/chip.h>

// Forwards the chip-level calls to the virtual board and keeps no state of its own. The memory
// bases are asked of the board on each call, so a caller must not assume fixed addresses. Nearly
// all results and arguments pass through unchanged; chip_heap_passthrough instead reduces the
// board's heap mode to a yes or no.
uintptr_t chip_sram_base(void) {
    return board_sram_base();
}
uint32_t chip_sram_size(void) {
    return board_sram_size();
}
uintptr_t chip_system_memory_base(void) {
    return board_rom_base();
}
uintptr_t chip_flash_base(void) {
    return board_flash_base();
}
void chip_branch(uintptr_t table) {
    board_core_branch(table);
}
void chip_wfi(void) {
    board_wfi();
}
void chip_set_main_stack(uint32_t value) {
    // The first argument picks the register: 0 is the main stack pointer, and the two setters
    // below use 1 for BASEPRI and 2 for CONTROL.
    board_core_register(0, value);
}
void chip_set_basepri(uint32_t value) {
    board_core_register(1, value);
}
void chip_set_control(uint32_t value) {
    board_core_register(2, value);
}
uintptr_t chip_backup_sram_base(void) {
    return board_backup_sram_base();
}
uintptr_t chip_otp_base(void) {
    return board_otp_base();
}
uintptr_t chip_flash_reserved_base(void) {
    return board_flash_reserved_base();
}
void chip_flash_program_word(uintptr_t address, uint32_t value) {
    board_flash_program_word(address, value);
}
void chip_debug_halt(void) {
    board_halt();
}
void chip_debug_port_write(const void* data, size_t size) {
    board_debug_write(data, size);
}
bool chip_debug_early_log(void) {
    return board_early_log();
}
void chip_debug_crash_mirror(const void* data, size_t size) {
    board_crash_mirror(data, size);
}
uint32_t chip_heap_track_mode(void) {
    return board_heap_track_mode();
}
bool chip_heap_passthrough(void) {
    return board_heap_mode() == BoardHeapPassThrough;
}
