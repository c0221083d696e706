/*
 * What the USB device layer needs of the system under it. The layer calls these and never the
 * system's own API; the program links one implementation (the firmware's sits with its other glue).
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A set of signal bits the interrupt raises and the device task waits on. Alloc never fails;
 * the signal lives as long as the program (the device is never torn down). */
typedef struct UsbPortSignal UsbPortSignal;
UsbPortSignal* usb_port_signal_alloc(void);
/* Raises `bits`; from any thread and from interrupts, never blocks. */
void usb_port_signal_set(UsbPortSignal* signal, uint32_t bits);
/* Blocks until any of `bits` is raised or `timeout` ticks pass (0xFFFFFFFF: for ever), from a
 * thread only. Returns the raised bits among `bits` and lowers them; 0 when the time ran out. */
uint32_t usb_port_signal_wait(UsbPortSignal* signal, uint32_t bits, uint32_t timeout);

/* Halts the program: a caller broke one of the layer's contracts. Never returns. */
void usb_port_check_failed(void) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif
