#pragma once

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void vuxo_hal_debug_enable(void);
void vuxo_hal_debug_disable(void);
/* The core's debug-enable status: a debugger is attached. */
bool vuxo_hal_debug_is_attached(void);
/* Where the device stops after a crash report: waits for a debugger. */
void vuxo_hal_debug_halt(void) __attribute__((noreturn));
/* Sends bytes to the debug serial port in polled mode (usable with interrupts off). */
void vuxo_hal_debug_port_write(const void* data, size_t size);
/* Host build: a copy of the crash report for the host's error stream. */
void vuxo_hal_debug_crash_mirror(const void* data, size_t size);

#ifdef __cplusplus
}
#endif
