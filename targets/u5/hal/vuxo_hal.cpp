// Bring-up order of the hardware layer.
#include <vuxo_hal/vuxo_hal.h>

#include <vuxo_hal/vuxo_hal_bus.h>
#include <vuxo_hal/vuxo_hal_clock.h>
#include <vuxo_hal/vuxo_hal_cortex.h>
#include <vuxo_hal/vuxo_hal_dma.h>
#include <vuxo_hal/vuxo_hal_flash.h>
#include <vuxo_hal/vuxo_hal_i2c.h>
#include <vuxo_hal/vuxo_hal_interrupt.h>
#include <vuxo_hal/vuxo_hal_mpu.h>
#include <vuxo_hal/vuxo_hal_nvm.h>
#include <vuxo_hal/vuxo_hal_os.h>
#include <vuxo_hal/vuxo_hal_random.h>
#include <vuxo_hal/vuxo_hal_resources.h>
#include <vuxo_hal/vuxo_hal_rtc.h>
#include <vuxo_hal/vuxo_hal_sai.h>
#include <vuxo_hal/vuxo_hal_sdmmc.h>
#include <vuxo_hal/vuxo_hal_serial.h>
#include <vuxo_hal/vuxo_hal_spi.h>
#include <vuxo_hal/vuxo_hal_usb.h>
#include <vuxo_hal/vuxo_hal_version.h>

// The bus step puts all APB peripherals into reset with their clocks off, so it must precede any
// step that enables one. The DMA step follows it because it switches on its controllers through
// the bus module.
void vuxo_hal_init_early(void) {
    vuxo_hal_cortex_init_early();
    vuxo_hal_clock_init_early();
    vuxo_hal_bus_init_early();
    vuxo_hal_dma_init_early();
    vuxo_hal_resources_init_early();
    vuxo_hal_os_init();
    vuxo_hal_spi_config_init_early();
    vuxo_hal_i2c_init_early();
    vuxo_hal_rtc_init_early();
    vuxo_hal_nvm_init_early();
    vuxo_hal_version_init();
}

// Undoes the early steps in reverse, so the DMA controllers are disabled while the bus module's
// state still holds. Steps without an entry here are left as they are.
void vuxo_hal_deinit_early(void) {
    vuxo_hal_rtc_deinit_early();
    vuxo_hal_i2c_deinit_early();
    vuxo_hal_resources_deinit_early();
    vuxo_hal_dma_deinit_early();
    vuxo_hal_bus_deinit_early();
    vuxo_hal_clock_deinit_early();
}

// Needs vuxo_hal_init_early first: the clock step enables SYSCFG, and the bus module checks that
// an APB peripheral starts out stopped. Later steps run at the full core clock.
void vuxo_hal_init(void) {
    vuxo_hal_mpu_init();
    vuxo_hal_clock_init();
    vuxo_hal_nvm_init();
    vuxo_hal_sdmmc_init(false); // transfers are polled, as in boot-to-update
    vuxo_hal_random_init();
    vuxo_hal_serial_control_init();
    vuxo_hal_rtc_init();
    vuxo_hal_interrupt_init();
    vuxo_hal_flash_init();
    vuxo_hal_spi_config_init();
    vuxo_hal_i2c_init();
    vuxo_hal_usb_init();
    vuxo_hal_sai_init();
}
