/*
 * What the host side of the register interface asks of the board that supplies its models.
 * The virtual board implements these; the chip calls nothing else of it. Host code only.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Brings the models up (once): the first register access calls it. */
void board_power_on(void);

/* Memory regions: SRAM, system memory (the chip's bootloader), the installed image's vectors,
 * the backup SRAM, OTP with the unique id, the reserved flash page. */
uintptr_t board_sram_base(void);
uint32_t board_sram_size(void);
uintptr_t board_rom_base(void);
uintptr_t board_flash_base(void);
uintptr_t board_backup_sram_base(void);
uintptr_t board_otp_base(void);
uintptr_t board_flash_reserved_base(void);
void board_flash_program_word(uintptr_t address, uint32_t value);

/* Core instructions. */
void board_wfi(void);
void board_core_register(uint32_t which, uint32_t value); /* 0 MSP, 1 BASEPRI, 2 CONTROL */
/* The branch to the reset entry of the vector table at `table` (system memory, flash or SRAM). */
void board_core_branch(uintptr_t table) __attribute__((noreturn));

/* The debug probe behind the debug unit: the debug port's far end reached without the USART,
 * the crash mirror, the early-log option, the halt after a crash. */
void board_debug_write(const void* data, size_t size);
void board_crash_mirror(const void* data, size_t size);
bool board_early_log(void);
void board_halt(void) __attribute__((noreturn));

/* Heap options of the host build. */
typedef enum { BoardHeapArena = 0, BoardHeapPassThrough = 1 } BoardHeapMode;
BoardHeapMode board_heap_mode(void);  /* TAZU_HEAP=passthrough */
uint32_t board_heap_track_mode(void); /* TAZU_HEAP_TRACK=none|main|tree|all */

#ifdef __cplusplus
}
#endif
