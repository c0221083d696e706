// The virtual board: every model in one place and how they reach each other. Host code.
#pragma once

#include <board/host.h>

#include "backup.h"
#include "bh1730.h"
#include "battery.h"
#include "bq25798.h"
#include "buses.h"
#include "card.h"
#include "core_models.h"
#include "dma_rng.h"
#include "flash.h"
#include "front_matrix.h"
#include "gpio.h"
#include "model.h"
#include "ns4168.h"
#include "pd_source.h"
#include "rcc.h"
#include "rtc.h"
#include "sai.h"
#include "sdmmc.h"
#include "ssd1320.h"
#include "ucpd.h"
#include "usart.h"
#include "usb_wire.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace board {

struct Board {
    Scb scb;
    SysTick systick;
    Nvic nvic;
    DebugControl debug;
    Dwt dwt;
    Mpu mpu;
    Rcc rcc;
    Pwr pwr;
    Icache icache;
    RegisterFile syscfg, dbgmcu;
    UsbController otg;
    Flash flash;
    Rtc rtc;
    Tamp tamp;
    BackupDomain backup;
    Exti exti;
    Gpio gpio;
    Dma dma;
    Rng rng;
    I2c i2c1;
    Spi spi1;
    std::unique_ptr<Usart> usart[6];
    int lines_fd = -1; // the co-processor's reset and boot-select lines
    Sdmmc sdmmc1;
    Sai sai1;
    Ucpd ucpd1;
    FrontMatrix front; // OCTOSPI1, OCTOSPIM, TIM5, TIM8, SPI2 and the LED matrix behind them
    // Outside chips.
    Bh1730 light_sensor;
    Bq25798 charger;
    Ssd1320 back_display;
    Ns4168 amplifier;
    PdSource pd_source; // the far end of the USB-C cable
    Battery battery;

    std::string state_dir;
    int control_fd = -1;
    std::mutex control_send;
    uint32_t core_registers[3] = {};
    uint32_t unhandled = 0;  // exceptions dispatched without a handler
    uint64_t wfi_sleeps = 0; // idle waits for an interrupt
    bool in_wfi = false;     // one of them goes on
    uint64_t flushed_ns = 0; // when the maskable dispatcher last flushed the wires
    bool early_log = false;
    bool reset_after_reply = false;  // a control command that ends in a reset
    bool crash_mirrored = false;     // a crash report has begun its copy on the error stream
    bool debug_stdout_muted = false; // that copy reaches the file of standard output: the port's is left out
};

Board& the();
// The handler of `exception` in the vector table at bus address `table` (0 when none).
ChipVector vector_entry(uint32_t table, uint32_t exception);
bool powered();
void send_event(const std::string& json); // to the launcher, if there is one
void flush_wires();
// Model lock held: when the maskable dispatcher must next look at the time (0: never), from what
// is armed now (SysTick's next period or the one that ends its stop, the front matrix's events,
// the wires' flush while SysTick is off).
uint64_t maskable_deadline_ns();
[[noreturn]] void system_reset();
// The core branched into an image copied to SRAM (sram_image.cpp): the image is checked as a core
// would take its vectors, kept in the state directory for the launcher, and the process ends with
// the update-stage code.
[[noreturn]] void start_sram_image(uintptr_t base, uint32_t size, uint32_t stack_pointer, uint32_t reset);
void install_fault_handlers();
void reset_peripherals(uint32_t group, uint32_t bits); // a reset line rose
void prepare_thread();                                 // alternate signal stack for a board thread
std::string handle_command(const std::string& line);   // control channel
void use_tickless_idle(bool on);                       // SysTick as the kernel's tick source; not under the model lock
void io_rescan();                                      // the wires changed: the I/O thread polls the new set

} // namespace board
