/*
 * Configures pins, reads and drives them, and passes their edge interrupts to registered
 * callbacks. A pin is a port pointer plus a one-bit mask, which is turned into a port index and
 * pin number to find its fields in the GPIO, power and EXTI registers. Interrupt use takes two
 * steps: initialisation selects port and edges, then adding a callback unmasks the line. The
 * sixteen handlers share one routine and one callback table indexed by pin number, so two ports
 * cannot both have a callback on the same number. Port clocks must be enabled by the early init
 * first.
 */
#include <vuxo_hal/vuxo_hal_gpio.h>

#include "nvic_i.h"

#include <chip/chip.h>
#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo_hal/vuxo_hal_bus.h>
#include <vuxo_hal/vuxo_hal_interrupt.h>
#include <vuxo_hal/vuxo_hal_resources.h>

// Indexed by pin number, not by port. Thread code changes it inside critical sections because the
// handlers read it.
GpioInterrupt gpio_interrupt[16];

// Stores the pin as a mask rather than a number, so PA15 becomes 0x8000. locate() converts it
// back.
#define PIN(name, port, number) const GpioPin name = {&CHIP_GPIO(port), static_cast<uint16_t>(1u << (number))};
// Values count from 0 and serve as the port index given to CHIP_GPIO, so the order must follow the
// port order in memory.
enum { PA, PB, PC, PD, PE, PF, PG, PH };
PIN(gpio_front_display_scan_latch, PA, 1)
PIN(gpio_usart2_tx, PA, 2)
PIN(gpio_usart2_rx, PA, 3)
PIN(gpio_917_rst, PA, 4)
PIN(gpio_back_display_spi_sclk, PA, 5)
PIN(gpio_back_display_cs, PA, 6)
PIN(gpio_back_display_spi_sdin, PA, 7)
PIN(gpio_i2s_sck, PA, 8)
PIN(gpio_i2s_fs, PA, 9)
PIN(gpio_i2s_sd, PA, 10)
PIN(gpio_usb_dm, PA, 11)
PIN(gpio_usb_dp, PA, 12)
PIN(gpio_ucpd_cc1, PA, 15)
PIN(gpio_front_display_le_ospi_d1, PB, 0)
PIN(gpio_front_display_sdi_ospi_d0, PB, 1)
PIN(gpio_front_display_gclk, PB, 2)
PIN(gpio_usart1_rts, PB, 3)
PIN(gpio_usart1_cts, PB, 4)
PIN(gpio_usart1_tx, PB, 6)
PIN(gpio_usart1_rx, PB, 7)
PIN(gpio_i2c_scl, PB, 8)
PIN(gpio_i2c_sda, PB, 9)
PIN(gpio_front_display_dclk_ospi_clk, PB, 10)
PIN(gpio_front_display_power_en, PB, 12)
PIN(gpio_front_display_scan_clk, PB, 13)
PIN(gpio_ucpd_cc2, PB, 15)
PIN(gpio_back_display_vcc_en, PC, 0)
PIN(gpio_front_display_scan_sdi, PC, 1)
PIN(gpio_log_usart_rx, PC, 2)
PIN(gpio_log_usart_tx, PC, 3)
PIN(gpio_back_display_dc, PC, 4)
PIN(gpio_back_display_fr, PC, 5)
PIN(gpio_bq25798_irq, PC, 6)
PIN(gpio_917_swo, PC, 7)
PIN(gpio_sd_card_d0, PC, 8)
PIN(gpio_sd_card_d1, PC, 9)
PIN(gpio_sd_card_d2, PC, 10)
PIN(gpio_sd_card_d3, PC, 11)
PIN(gpio_sd_card_ck, PC, 12)
PIN(gpio_sd_card_cmd, PD, 2)
PIN(gpio_audio_en, PH, 3)
#undef PIN

namespace {

constexpr uint32_t kFirstExtiLine = 11;
constexpr uint32_t kExtiLevel = 10; // priority Normal

// A pin broken down for register access: `port` indexes per-port registers, `number` gives field
// positions and `bit` is the mask for one-bit-per-pin registers.
struct Where {
    uint32_t port;
    uint32_t number;
    uint32_t bit;
};

// Derives the port index from the distance between the pin's port address and the first port, and
// halts on a pointer that is not exactly on a port block. For a mask of 0x0400 on the second port
// it returns port 1, number 10, bit 0x0400.
Where locate(const GpioPin* pin) {
    vuxo_check(pin);
    const uintptr_t first = reinterpret_cast<uintptr_t>(&CHIP_GPIO(0));
    const uintptr_t at = reinterpret_cast<uintptr_t>(pin->port);
    vuxo_check(at >= first && (at - first) % sizeof(ChipGpio) == 0 &&
               (at - first) / sizeof(ChipGpio) < ChipGpio::Ports);
    // Clearing the lowest set bit must leave zero, which accepts exactly one pin and rejects
    // combined masks.
    vuxo_check(pin->pin != 0 && (pin->pin & (pin->pin - 1)) == 0);
    return {static_cast<uint32_t>((at - first) / sizeof(ChipGpio)), static_cast<uint32_t>(__builtin_ctz(pin->pin)),
            pin->pin};
}

bool line_routed_here(const Where& w) {
    return chip_get(CHIP_EXTI.port_select[w.number / 4], 8 * (w.number % 4), 8) == w.port;
}

// One variable is enough for all lines because they share one interrupt level and so cannot
// preempt each other.
bool edge_rising; // the edge whose callback runs (interrupts do not nest within a line)

// Handles both edges in one call when both are pending, rising first whatever their real order. A
// line without a callback still has its flags cleared, otherwise the interrupt would fire again
// endlessly.
void exti_line(uint32_t line) {
    const uint32_t bit = 1u << line;
    // Each flag is cleared before its callback runs, so an edge during the callback is kept.
    if(CHIP_EXTI.rising_pending & bit) {
        CHIP_EXTI.rising_pending = bit;
        edge_rising = true;
        if(gpio_interrupt[line].callback) gpio_interrupt[line].callback(gpio_interrupt[line].context);
    }
    if(CHIP_EXTI.falling_pending & bit) {
        CHIP_EXTI.falling_pending = bit;
        edge_rising = false;
        if(gpio_interrupt[line].callback) gpio_interrupt[line].callback(gpio_interrupt[line].context);
    }
}

} // namespace

// Must run before any pin is configured, since registers of an unclocked port do not take writes.
// The interrupts enabled here stay quiet until a line is unmasked in EXTI.
void vuxo_hal_resources_init_early(void) {
    for(uint32_t bus = VuxoHalBusGPIOA; bus <= VuxoHalBusGPIOJ; bus++)
        vuxo_hal_bus_enable(static_cast<VuxoHalBus>(bus));
    for(uint32_t line = 0; line < 16; line++) {
        vuxo_hal::nvic_set_level(kFirstExtiLine + line, kExtiLevel);
        vuxo_hal::nvic_enable(kFirstExtiLine + line);
    }
}

void vuxo_hal_resources_deinit_early(void) {
    for(uint32_t bus = VuxoHalBusGPIOA; bus <= VuxoHalBusGPIOJ; bus++)
        vuxo_hal_bus_disable(static_cast<VuxoHalBus>(bus));
}

// Sets up one pin completely. Speed and pull apply to every mode; after that, interrupt and event
// modes take their own path and return early. The critical section covers the read-modify-write
// steps on registers shared with other pins.
void vuxo_hal_gpio_init_ex(const GpioPin* pin, GpioMode mode, GpioPull pull, GpioSpeed speed, GpioAltFn alt_fn) {
    const Where w = locate(pin);
    vuxo_check(static_cast<uint32_t>(pull) <= GpioPullDown);
    // The range checks matter because the values are shifted straight into register fields, and
    // the mode tests below depend on the enum order, with interrupt modes first and event modes
    // after them.
    vuxo_check(static_cast<uint32_t>(mode) <= GpioModeEventRiseFall);
    vuxo_check(static_cast<uint32_t>(speed) <= GpioSpeedVeryHigh);
    const bool alternate = mode == GpioModeAltFunctionPushPull || mode == GpioModeAltFunctionOpenDrain;
    if(alternate) vuxo_check(alt_fn < GpioAltFnUnused);

    vuxo::CriticalSection critical;
    ChipGpio& port = *pin->port;
    // Speed, pull and mode use two bits per pin, so pin 10 has its field at bit 20.
    const uint32_t two = 2 * w.number;
    port.speed.modify(3u << two, static_cast<uint32_t>(speed) << two);
    port.pull.modify(3u << two, static_cast<uint32_t>(pull) << two);
    // The same pull holds in the low-power modes.
    CHIP_PWR.pull_up[w.port].modify(w.bit, pull == GpioPullUp ? w.bit : 0);
    CHIP_PWR.pull_down[w.port].modify(w.bit, pull == GpioPullDown ? w.bit : 0);

    if(mode >= GpioModeInterruptRise) {
        port.mode.modify(3u << two, ChipGpio::ModeInput << two);
        const uint32_t select = 8 * (w.number % 4);
        // Selecting this port takes the line away from any other port using the same pin number.
        CHIP_EXTI.port_select[w.number / 4].modify(0xFFu << select, w.port << select);
        const bool rise = mode == GpioModeInterruptRise || mode == GpioModeInterruptRiseFall ||
            mode == GpioModeEventRise || mode == GpioModeEventRiseFall;
        const bool fall = mode == GpioModeInterruptFall || mode == GpioModeInterruptRiseFall ||
            mode == GpioModeEventFall || mode == GpioModeEventRiseFall;
        // Both edge registers are written in either case, so an edge chosen by an earlier setup is
        // dropped when it is not wanted now.
        CHIP_EXTI.rising.modify(w.bit, rise ? w.bit : 0);
        CHIP_EXTI.falling.modify(w.bit, fall ? w.bit : 0);
        if(mode >= GpioModeEventRise) CHIP_EXTI.event_mask |= w.bit;
        // The interrupt stays masked until a callback is added or enabled.
        return;
    }

    // A pin leaving interrupt use takes its line down, but only if the line belongs to this port;
    // otherwise setting up PB3 would silence an interrupt on PC3.
    if(line_routed_here(w) && (CHIP_EXTI.interrupt_mask & w.bit)) {
        CHIP_EXTI.interrupt_mask &= ~w.bit;
        CHIP_EXTI.rising_pending = w.bit;
        CHIP_EXTI.falling_pending = w.bit;
        CHIP_EXTI.rising &= ~w.bit;
        CHIP_EXTI.falling &= ~w.bit;
    }
    if(alternate) {
        // Alternate functions use four bits per pin over two registers: pin 10 is in register 1 at
        // bit 8.
        const uint32_t four = 4 * (w.number % 8);
        port.alternate[w.number / 8].modify(0xFu << four, static_cast<uint32_t>(alt_fn) << four);
    }
    const bool open_drain = mode == GpioModeOutputOpenDrain || mode == GpioModeAltFunctionOpenDrain;
    // Output type and alternate function are written before the mode, so the pin does not drive
    // with old settings when it switches over.
    port.output_type.modify(w.bit, open_drain ? w.bit : 0);
    uint32_t chip_mode = ChipGpio::ModeInput;
    if(mode == GpioModeOutputPushPull || mode == GpioModeOutputOpenDrain) chip_mode = ChipGpio::ModeOutput;
    if(alternate) chip_mode = ChipGpio::ModeAlternate;
    if(mode == GpioModeAnalog) chip_mode = ChipGpio::ModeAnalog;
    port.mode.modify(3u << two, chip_mode << two);
}

void vuxo_hal_gpio_init(const GpioPin* pin, GpioMode mode, GpioPull pull, GpioSpeed speed) {
    // Alternate modes need a function number, which this shorter form cannot take, so they must go
    // through vuxo_hal_gpio_init_ex().
    vuxo_check(mode != GpioModeAltFunctionPushPull && mode != GpioModeAltFunctionOpenDrain);
    vuxo_hal_gpio_init_ex(pin, mode, pull, speed, GpioAltFnUnused);
}

void vuxo_hal_gpio_init_simple(const GpioPin* pin, GpioMode mode) {
    vuxo_hal_gpio_init(pin, mode, GpioPullNo, GpioSpeedLow);
}

// Returns the level at the pin itself, which for an open-drain output can differ from the level
// written.
bool vuxo_hal_gpio_read(const GpioPin* pin) {
    return (pin->port->input & pin->pin) != 0;
}

void vuxo_hal_gpio_write(const GpioPin* pin, bool state) {
    // The low half of the register sets pins and the high half resets them. A single write changes
    // just this pin, so no critical section is needed.
    pin->port->set_reset = state ? pin->pin : static_cast<uint32_t>(pin->pin) << 16;
}

// Stores the callback and then unmasks the line. The pin must already be in an interrupt mode, as
// port and edges are not chosen here. A second callback on the same number halts until the first
// is removed.
void vuxo_hal_gpio_add_int_callback(const GpioPin* pin, GpioExtiCallback cb, void* ctx) {
    vuxo_check(pin);
    vuxo_check(cb);
    const Where w = locate(pin);
    vuxo::CriticalSection critical;
    // One line serves the pins of the same number on every port.
    vuxo_check(gpio_interrupt[w.number].callback == nullptr);
    gpio_interrupt[w.number].callback = cb;
    gpio_interrupt[w.number].context = ctx;
    CHIP_EXTI.interrupt_mask |= w.bit;
}

// Meaningful only inside a callback; afterwards it keeps the edge of the last interrupt on any
// line.
bool vuxo_hal_gpio_int_edge_is_rising(void) {
    return edge_rising;
}

void vuxo_hal_gpio_enable_int_callback(const GpioPin* pin) {
    const Where w = locate(pin);
    vuxo::CriticalSection critical;
    CHIP_EXTI.interrupt_mask |= w.bit;
}

// Masks first and then drops pending edges, so one that came just before is not delivered upon
// re-enabling. The callback stays registered.
void vuxo_hal_gpio_disable_int_callback(const GpioPin* pin) {
    const Where w = locate(pin);
    vuxo::CriticalSection critical;
    CHIP_EXTI.interrupt_mask &= ~w.bit;
    CHIP_EXTI.rising_pending = w.bit;
    CHIP_EXTI.falling_pending = w.bit;
}

// The line is masked before the table entry is emptied, which frees this pin number for another
// callback.
void vuxo_hal_gpio_remove_int_callback(const GpioPin* pin) {
    const Where w = locate(pin);
    vuxo::CriticalSection critical;
    CHIP_EXTI.interrupt_mask &= ~w.bit;
    CHIP_EXTI.rising_pending = w.bit;
    CHIP_EXTI.falling_pending = w.bit;
    gpio_interrupt[w.number].callback = nullptr;
    gpio_interrupt[w.number].context = nullptr;
}

// Sets the pin up twice to get an open-drain output that also reports edges. Call it before
// attaching the callback: with the line unmasked, the second setup would clear the edge
// selections.
void vuxo_hal_display_power_pin_init(void) {
    vuxo_hal_gpio_init(&gpio_front_display_power_en, GpioModeInterruptRiseFall, GpioPullUp, GpioSpeedLow);
    // Its line is still masked here, so the edge selections survive the switch to an output.
    vuxo_hal_gpio_init(&gpio_front_display_power_en, GpioModeOutputOpenDrain, GpioPullUp, GpioSpeedLow);
}

bool vuxo_hal_display_power_pin_read(void) {
    return vuxo_hal_gpio_read(&gpio_front_display_power_en);
}

// Releases the open-drain pin and lets the pull-up raise it, so the level is high only if nothing
// else holds the line low.
void vuxo_hal_display_power_enable(void) {
    vuxo_hal_gpio_write(&gpio_front_display_power_en, true);
}

void vuxo_hal_display_power_disable(void) {
    vuxo_hal_gpio_write(&gpio_front_display_power_en, false);
}

void vuxo_hal_display_power_pin_attach_callback(GpioExtiCallback cb, void* ctx) {
    vuxo_hal_gpio_add_int_callback(&gpio_front_display_power_en, cb, ctx);
}

void vuxo_hal_display_power_pin_interrupt_enable(void) {
    vuxo_hal_gpio_enable_int_callback(&gpio_front_display_power_en);
}

void vuxo_hal_display_power_pin_interrupt_disable(void) {
    vuxo_hal_gpio_disable_int_callback(&gpio_front_display_power_en);
}

extern "C" {
// Generates one handler per line with C linkage, so that the names match the vector table entries.
#define VUXO_EXTI(n)                  \
    void EXTI##n##_IRQHandler(void) { \
        exti_line(n);                 \
    }
VUXO_EXTI(0)
VUXO_EXTI(1)
VUXO_EXTI(2)
VUXO_EXTI(3)
VUXO_EXTI(4)
VUXO_EXTI(5)
VUXO_EXTI(6)
VUXO_EXTI(7)
VUXO_EXTI(8)
VUXO_EXTI(9)
VUXO_EXTI(10)
VUXO_EXTI(11)
VUXO_EXTI(12)
VUXO_EXTI(13)
VUXO_EXTI(14)
VUXO_EXTI(15)
}
