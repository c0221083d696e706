// The NS4168 amplifier's control line.
#include <vuxo_hal/drivers/ns4168.h>

#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <stdlib.h>
#include <vuxo_hal/vuxo_hal_cortex.h>

namespace {
// Drives the amplifier's control pin: a train of pulses selects the mode and leaves the pin high,
// and a low level switches it off.
constexpr uint32_t kFirstLowUs = 120, kLowUs = 5, kHighUs = 5, kStartMs = 10;
}

NS4168* ns4168_alloc(const GpioPin* pin) {
    vuxo_check(pin);
    auto* handle = static_cast<NS4168*>(malloc(sizeof(NS4168)));
    // Only the pointer is kept, so the pin description must outlive the handle.
    handle->gpio_pin = pin;
    return handle;
}

void ns4168_free(NS4168* handle) {
    vuxo_check(handle);
    free(handle);
}

void ns4168_init(NS4168* handle) {
    vuxo_check(handle);
    // The level is set before the pin becomes an output, so it does not start high.
    vuxo_hal_gpio_write(handle->gpio_pin, false);
    vuxo_hal_gpio_init(handle->gpio_pin, GpioModeOutputPushPull, GpioPullNo, GpioSpeedLow);
}

void ns4168_power_on(NS4168* handle, Ns4168Hpf hpf) {
    vuxo_check(handle);
    const uint32_t pulses = static_cast<uint32_t>(hpf);
    {
        // The train's widths are what the amplifier counts: nothing may stretch them.
        vuxo::CriticalSection critical;
        for(uint32_t i = 0; i < pulses; i++) {
            vuxo_hal_gpio_write(handle->gpio_pin, false);
            vuxo_hal_cortex_delay_us(i == 0 ? kFirstLowUs : kLowUs);
            vuxo_hal_gpio_write(handle->gpio_pin, true);
            // The last pulse has no high delay because the pin stays high. Three pulses take 120 +
            // 5 + 5 + 5 + 5 = 140 us with interrupts held off.
            if(i + 1 < pulses) vuxo_hal_cortex_delay_us(kHighUs);
        }
    }
    vuxo_delay_ms(kStartMs);
}

void ns4168_power_off(NS4168* handle) {
    vuxo_check(handle);
    vuxo_hal_gpio_write(handle->gpio_pin, false);
}
