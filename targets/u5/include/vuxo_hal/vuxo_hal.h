/* Bring-up of the hardware layer. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Start-up before main: the vector table and the FPU. */
void vuxo_hal_system_init(void);
/* Before the scheduler: cortex, clock, bus, DMA, resources, OS, SPI configuration, I2C, RTC,
 * non-volatile record, version. */
void vuxo_hal_init_early(void);
/* Undoes the early steps before a jump into the chip's bootloader. */
void vuxo_hal_deinit_early(void);
/* In the Init thread, with the scheduler running: MPU, clock, non-volatile record, storage card,
 * random, serial control, RTC, interrupts, flash, SPI configuration, I2C, USB, SAI. */
void vuxo_hal_init(void);

#ifdef __cplusplus
}
#endif
