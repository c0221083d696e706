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
uintptr_t chip_backup_sram_base(void) { return board_backup_sram_base(); }
uintptr_t chip_otp_base(void) { return board_otp_base(); }
uintptr_t chip_flash_reserved_base(void) { return board_flash_reserved_base(); }
void chip_flash_program_word(uintptr_t address, uint32_t value) { board_flash_program_word(address, value); }
