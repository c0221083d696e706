/* Pins and their external interrupts. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ChipGpio;

typedef struct {
    struct ChipGpio* port; /* A to J */
    uint16_t pin;          /* exactly one bit set */
} GpioPin;

typedef enum {
    GpioModeInput = 0,
    GpioModeOutputPushPull = 1,
    GpioModeOutputOpenDrain = 2,
    GpioModeAltFunctionPushPull = 3,
    GpioModeAltFunctionOpenDrain = 4,
    GpioModeAnalog = 5,
    GpioModeInterruptRise = 6,
    GpioModeInterruptFall = 7,
    GpioModeInterruptRiseFall = 8,
    GpioModeEventRise = 9,
    GpioModeEventFall = 10,
    GpioModeEventRiseFall = 11,
} GpioMode;

typedef enum { GpioPullNo = 0, GpioPullUp = 1, GpioPullDown = 2 } GpioPull;
typedef enum { GpioSpeedLow = 0, GpioSpeedMedium = 1, GpioSpeedHigh = 2, GpioSpeedVeryHigh = 3 } GpioSpeed;
typedef uint8_t GpioAltFn; /* the chip's alternate-function numbers 0 to 15 */
#define GpioAltFnUnused 16

typedef void (*GpioExtiCallback)(void* context);

typedef struct {
    GpioExtiCallback callback;
    void* context;
} GpioInterrupt;

extern GpioInterrupt gpio_interrupt[16];

void vuxo_hal_gpio_init_ex(const GpioPin* pin, GpioMode mode, GpioPull pull, GpioSpeed speed, GpioAltFn alt_fn);
void vuxo_hal_gpio_init(const GpioPin* pin, GpioMode mode, GpioPull pull, GpioSpeed speed);
void vuxo_hal_gpio_init_simple(const GpioPin* pin, GpioMode mode);
void vuxo_hal_gpio_add_int_callback(const GpioPin* pin, GpioExtiCallback cb, void* ctx);
void vuxo_hal_gpio_enable_int_callback(const GpioPin* pin);
void vuxo_hal_gpio_disable_int_callback(const GpioPin* pin);
void vuxo_hal_gpio_remove_int_callback(const GpioPin* pin);
bool vuxo_hal_gpio_read(const GpioPin* pin);
/* Inside a pin's interrupt callback: whether the edge it is called for is the rising one. Each
 * edge gets its own call, so a dip shorter than the interrupt's latency, which reads high at both,
 * still tells of its falling edge. */
bool vuxo_hal_gpio_int_edge_is_rising(void);
void vuxo_hal_gpio_write(const GpioPin* pin, bool state);

/* The front display's supply line (PB12), also sensed. */
void vuxo_hal_display_power_pin_init(void);
bool vuxo_hal_display_power_pin_read(void);
void vuxo_hal_display_power_enable(void);
void vuxo_hal_display_power_disable(void);
void vuxo_hal_display_power_pin_attach_callback(GpioExtiCallback cb, void* ctx);
void vuxo_hal_display_power_pin_interrupt_enable(void);
void vuxo_hal_display_power_pin_interrupt_disable(void);

#ifdef __cplusplus
}
#endif
