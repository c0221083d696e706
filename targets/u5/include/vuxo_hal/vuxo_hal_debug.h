#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The two debug-support bits that keep the debug link alive in Stop and Standby. */
void vuxo_hal_debug_enable(void);
void vuxo_hal_debug_disable(void);
/* The core's debug-enable status: a debugger is attached. */
bool vuxo_hal_debug_is_attached(void);
/* Where the device stops after a crash report: waits for a debugger. */
void vuxo_hal_debug_halt(void) __attribute__((noreturn));
/* Host build: bytes straight to the debug port's far end, without the serial port (the test
 * harness, and the early-log option for the lines logged before the port is attached). */
void vuxo_hal_debug_port_write(const void* data, size_t size);
bool vuxo_hal_debug_early_log(void);
/* Host build: a copy of the crash report for the host's error stream. */
void vuxo_hal_debug_crash_mirror(const void* data, size_t size);

#ifdef __cplusplus
}
#endif
