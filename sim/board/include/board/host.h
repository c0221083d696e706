/*
 * The virtual board: the models behind the register interface (platform/chip), the memory
 * regions, the serial wires to the launcher, the fault signals and the firmware process's exit.
 * Host code; firmware calls only the few functions marked as such (and platform/chip's).
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Exit codes of the firmware process, acted on by the launcher. */
#define BOARD_EXIT_STOP 0
#define BOARD_EXIT_RESET 40
#define BOARD_EXIT_POWER_OFF 41
#define BOARD_EXIT_BOOTLOADER 42
#define BOARD_EXIT_UPDATE_STAGE 43
#define BOARD_EXIT_CRASH 44

typedef enum { BoardHeapArena = 0, BoardHeapPassThrough = 1 } BoardHeapMode;

/* Brings the models up (once; also on the firmware's first register access). */
void board_power_on(void);
/* Power-on of the firmware process: the boot ROM takes the vector table at `vectors` and runs
 * its reset entry. Returns what the reset handler returns. */
int board_boot(const uintptr_t* vectors); /* entries are machine words (ChipVector) */

/* Memory regions. SRAM holds the heap at its offset 0x43840: 2,275,264 bytes unless
 * TAZU_HEAP_SIZE says otherwise. */
uintptr_t board_sram_base(void);
uint32_t board_sram_size(void);
uint32_t board_heap_size(void);
uintptr_t board_rom_base(void);   /* system memory: the chip's bootloader */
uintptr_t board_flash_base(void); /* the installed image's vectors */
uintptr_t board_backup_sram_base(void);     /* 2 KiB, state/backup.bin */
uintptr_t board_otp_base(void);             /* OTP (512 bytes) and unique id (at 0x700) */
uintptr_t board_flash_reserved_base(void);  /* the reserved 8 KiB flash page */
void board_flash_program_word(uintptr_t address, uint32_t value);
BoardHeapMode board_heap_mode(void);  /* TAZU_HEAP=passthrough */
uint32_t board_heap_track_mode(void); /* TAZU_HEAP_TRACK=none|main|tree|all */

uint64_t board_time_us(void); /* monotonic microseconds */

/* Core instructions. */
void board_wfi(void);
void board_core_register(uint32_t which, uint32_t value); /* 0 MSP, 1 BASEPRI, 2 CONTROL */

/* Firmware calls: the debug port's far end reached without the USART (the test harness and
 * the early-log option), the crash mirror, the debugger, the halt. */
void board_debug_write(const void* data, size_t size);
void board_crash_mirror(const void* data, size_t size);
bool board_debugger_attached(void);
bool board_early_log(void); /* TAZU_EARLY_LOG=1: log from the start, before the debug port */
/* Halts after a crash: waits for a debugger, or exits with BOARD_EXIT_CRASH when TAZU_HALT=exit
 * (tests and CI) or when no terminal is attached. Tells the launcher first. */
void board_halt(void) __attribute__((noreturn));
void board_exit(int code) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif
