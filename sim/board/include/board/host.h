/*
 * The virtual board: the models behind the register interface (platform/chip), the memory
 * regions, the serial wires to the launcher, the fault signals and the firmware process's exit.
 * Host code. The register interface reaches it only through chip/board_port.h (power-on, memory
 * regions, core instructions, the debug probe, the heap options), which this header includes.
 */
#pragma once

#include <chip/board_port.h>
#include <sim_wire/exit_codes.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Power-on of the firmware process: the boot ROM takes the vector table at `vectors` and runs
 * its reset entry. Returns what the reset handler returns. */
int board_boot(const uintptr_t* vectors); /* entries are machine words (ChipVector) */

/* SRAM holds the heap at its offset 0x43840: 2,275,264 bytes unless TAZU_HEAP_SIZE says
 * otherwise. */
uint32_t board_heap_size(void);

uint64_t board_time_us(void); /* monotonic microseconds */

bool board_debugger_attached(void);
/* board_halt (chip/board_port.h) waits for a debugger, or exits with BOARD_EXIT_CRASH when
 * TAZU_HALT=exit (tests and CI) or when no terminal is attached; it tells the launcher first. */
void board_exit(int code) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif
