// Core instructions and memory regions: the virtual board answers them.
#include <chip/chip.h>
#include <board/host.h>

uintptr_t chip_sram_base(void) { return board_sram_base(); }
uint32_t chip_sram_size(void) { return board_sram_size(); }
uintptr_t chip_system_memory_base(void) { return board_rom_base(); }
uintptr_t chip_flash_base(void) { return board_flash_base(); }
void chip_wfi(void) { board_wfi(); }
void chip_set_main_stack(uint32_t value) { board_core_register(0, value); }
void chip_set_basepri(uint32_t value) { board_core_register(1, value); }
void chip_set_control(uint32_t value) { board_core_register(2, value); }
