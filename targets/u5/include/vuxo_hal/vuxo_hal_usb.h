/* The USB controller (the device stack on top of it is the USB network's). */
#pragma once

#include "vuxo_hal_interrupt.h"

#ifdef __cplusplus
extern "C" {
#endif

void vuxo_hal_usb_init(void);
void vuxo_hal_usb_set_irq(VuxoHalInterruptISR isr, void* context);

#ifdef __cplusplus
}
#endif
