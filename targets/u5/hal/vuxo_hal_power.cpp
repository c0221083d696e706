/*
 * Counts the users that need the system awake, restarts the system, and drives the reset and
 * boot-select lines of the 917 co-processor.
 */
#include <vuxo_hal/vuxo_hal_power.h>

#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo_hal/vuxo_hal_cortex.h>
#include <vuxo_hal/vuxo_hal_resources.h>

volatile uint8_t vuxo_hal_power = 0;

namespace {
constexpr uint32_t kResetLowMs = 20;
constexpr uint32_t kBootSelectHoldMs = 150;
} // namespace

void vuxo_hal_power_reset(void) {
    vuxo_hal_cortex_system_reset();
}

void vuxo_hal_power_reset_917(bool to_dfu) {
    // Both levels are set before the pins become outputs, so neither line is pulled low by the
    // switch itself.
    vuxo_hal_gpio_write(&gpio_917_rst, true);
    vuxo_hal_gpio_write(&gpio_917_swo, true);
    vuxo_hal_gpio_init_simple(&gpio_917_rst, GpioModeOutputPushPull);
    vuxo_hal_gpio_init_simple(&gpio_917_swo, GpioModeOutputPushPull);
    if(to_dfu) vuxo_hal_gpio_write(&gpio_917_swo, false);
    vuxo_hal_gpio_write(&gpio_917_rst, false);
    vuxo_delay_ms(kResetLowMs);
    vuxo_hal_gpio_write(&gpio_917_rst, true);
    // With the boot-select line still low, the co-processor starts its bootloader.
    if(to_dfu) vuxo_delay_ms(kBootSelectHoldMs);
    // Both pins are let go again once the co-processor has started.
    vuxo_hal_gpio_init_simple(&gpio_917_rst, GpioModeAnalog);
    vuxo_hal_gpio_init_simple(&gpio_917_swo, GpioModeAnalog);
}

void vuxo_hal_power_insomnia_enter(void) {
    vuxo::CriticalSection critical;
    // The count is one byte: one more enter at 255 would wrap to 0 and make sleep look available.
    vuxo_check(vuxo_hal_power < 255);
    vuxo_hal_power = static_cast<uint8_t>(vuxo_hal_power + 1);
}

void vuxo_hal_power_insomnia_exit(void) {
    vuxo::CriticalSection critical;
    // Each exit needs an earlier enter; from 0 the count would wrap to 255.
    vuxo_check(vuxo_hal_power > 0);
    vuxo_hal_power = static_cast<uint8_t>(vuxo_hal_power - 1);
}

bool vuxo_hal_power_sleep_available(void) {
    return vuxo_hal_power == 0;
}
