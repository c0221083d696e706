/*
 * Services of the simulated world that the firmware's hardware layer stands on while the
 * peripheral models are not there yet. Host code; the firmware calls these and nothing else
 * of the host.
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

/* The SRAM that holds the heap (2,275,264 bytes unless TAZU_HEAP_SIZE says otherwise). */
void board_heap_region(uintptr_t* start, size_t* size);
BoardHeapMode board_heap_mode(void);          /* TAZU_HEAP=passthrough */
uint32_t board_heap_track_mode(void);         /* TAZU_HEAP_TRACK=none|main|tree|all */

uint64_t board_time_us(void);                 /* monotonic microseconds */
uint32_t board_core_clock_hz(void);

/* The debug serial port's far end (the terminal). */
void board_debug_write(const void* data, size_t size);
/* A copy of crash reports for the host's error stream, so CI sees every crash. */
void board_crash_mirror(const void* data, size_t size);
bool board_debugger_attached(void);
/* Halts after a crash: waits for a debugger, or exits with BOARD_EXIT_CRASH when TAZU_HALT=exit
 * (tests and CI) or when no terminal is attached. */
void board_halt(void) __attribute__((noreturn));
void board_exit(int code) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif
