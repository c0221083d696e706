/* The NS4168 class-D amplifier: one control line whose pulse count selects its mode and
 * high-pass corner; low switches it off. */
#pragma once

#include <stdint.h>

#include "../vuxo_hal_gpio.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    Ns4168Hpf_28Hz = 1,
    Ns4168Hpf_40Hz = 3,
    Ns4168Hpf_65Hz = 4,
    Ns4168Hpf_120Hz = 5,
    Ns4168Hpf_240Hz = 6,
    Ns4168Hpf_458Hz = 7,
    Ns4168Hpf_910Hz = 8,
    Ns4168Hpf_1820Hz = 9,
    Ns4168Hpf_3500Hz = 10,
    Ns4168Hpf_6600Hz = 11,
    Ns4168Hpf_20Hz = 12,
} Ns4168Hpf;

typedef struct {
    const GpioPin* gpio_pin;
} NS4168;

NS4168* ns4168_alloc(const GpioPin* pin);
void ns4168_free(NS4168* handle);
/* Line low, push-pull output: off. */
void ns4168_init(NS4168* handle);
/* `hpf` low pulses (the first 120 us, the others 5 us, 5 us high between), then high; waits
 * 10 ms for the amplifier to start. */
void ns4168_power_on(NS4168* handle, Ns4168Hpf hpf);
void ns4168_power_off(NS4168* handle);

#ifdef __cplusplus
}
#endif
