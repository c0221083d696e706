/*
 * The register interface of the microcontroller: every peripheral block the hardware layer
 * uses, laid out in one peripheral space, plus the few core operations that are instructions
 * on the device (wait for interrupt, barriers, stack pointer and mask registers).
 *
 * Addresses of our own: the space lives wherever the host put it, each block in a 4 KiB slot.
 * Memory regions whose addresses the device fixes (SRAM, system memory, flash) are reached
 * through their run-time bases.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "core.h"
#include "dma.h"
#include "gpio.h"
#include "i2c.h"
#include "octospi.h"
#include "rcc.h"
#include "reg.h"
#include "rng.h"
#include "rtc.h"
#include "sai.h"
#include "sdmmc.h"
#include "spi.h"
#include "tim.h"
#include "ucpd.h"
#include "usart.h"

#ifdef __cplusplus

#define CHIP_SLOT_SIZE 4096u

struct ChipPeripherals {
    alignas(CHIP_SLOT_SIZE) ChipScb scb;
    alignas(CHIP_SLOT_SIZE) ChipSysTick systick;
    alignas(CHIP_SLOT_SIZE) ChipNvic nvic;
    alignas(CHIP_SLOT_SIZE) ChipDebugControl debug;
    alignas(CHIP_SLOT_SIZE) ChipDwt dwt;
    alignas(CHIP_SLOT_SIZE) ChipMpu mpu;
    alignas(CHIP_SLOT_SIZE) ChipRcc rcc;
    alignas(CHIP_SLOT_SIZE) ChipPwr pwr;
    alignas(CHIP_SLOT_SIZE) ChipFlash flash;
    alignas(CHIP_SLOT_SIZE) ChipSyscfg syscfg;
    alignas(CHIP_SLOT_SIZE) ChipIcache icache;
    alignas(CHIP_SLOT_SIZE) ChipDbgmcu dbgmcu;
    alignas(CHIP_SLOT_SIZE) ChipOtg otg;
    alignas(CHIP_SLOT_SIZE) ChipExti exti;
    alignas(CHIP_SLOT_SIZE) ChipGpio gpio[ChipGpio::Ports];
    alignas(CHIP_SLOT_SIZE) ChipDma gpdma1;
    alignas(CHIP_SLOT_SIZE) ChipRng rng;
    alignas(CHIP_SLOT_SIZE) ChipI2c i2c1;
    alignas(CHIP_SLOT_SIZE) ChipSpi spi1;
    alignas(CHIP_SLOT_SIZE) ChipUsart usart1;
    alignas(CHIP_SLOT_SIZE) ChipUsart usart2;
    alignas(CHIP_SLOT_SIZE) ChipUsart usart3;
    alignas(CHIP_SLOT_SIZE) ChipUsart uart4;
    alignas(CHIP_SLOT_SIZE) ChipUsart uart5;
    alignas(CHIP_SLOT_SIZE) ChipUsart usart6;
    alignas(CHIP_SLOT_SIZE) ChipRtc rtc;
    alignas(CHIP_SLOT_SIZE) ChipTamp tamp;
    alignas(CHIP_SLOT_SIZE) ChipSdmmc sdmmc1;
    alignas(CHIP_SLOT_SIZE) ChipSai sai1;
    alignas(CHIP_SLOT_SIZE) ChipUcpd ucpd1;
    // The front LED matrix: its serial port, scan timer, grey-scale clock and row select.
    alignas(CHIP_SLOT_SIZE) ChipOctospi octospi1;
    alignas(CHIP_SLOT_SIZE) ChipOctospim octospim;
    alignas(CHIP_SLOT_SIZE) ChipTim tim5;
    alignas(CHIP_SLOT_SIZE) ChipTim tim8;
    alignas(CHIP_SLOT_SIZE) ChipSpi spi2;
};

extern "C" ChipPeripherals chip_peripherals;

#define CHIP_SCB (chip_peripherals.scb)
#define CHIP_SYSTICK (chip_peripherals.systick)
#define CHIP_NVIC (chip_peripherals.nvic)
#define CHIP_DEBUG (chip_peripherals.debug)
#define CHIP_DWT (chip_peripherals.dwt)
#define CHIP_MPU (chip_peripherals.mpu)
#define CHIP_RCC (chip_peripherals.rcc)
#define CHIP_PWR (chip_peripherals.pwr)
#define CHIP_FLASH (chip_peripherals.flash)
#define CHIP_SYSCFG (chip_peripherals.syscfg)
#define CHIP_ICACHE (chip_peripherals.icache)
#define CHIP_DBGMCU (chip_peripherals.dbgmcu)
#define CHIP_OTG (chip_peripherals.otg)
#define CHIP_EXTI (chip_peripherals.exti)
#define CHIP_GPIO(port) (chip_peripherals.gpio[(port)])
#define CHIP_GPDMA1 (chip_peripherals.gpdma1)
#define CHIP_RNG (chip_peripherals.rng)
#define CHIP_I2C1 (chip_peripherals.i2c1)
#define CHIP_SPI1 (chip_peripherals.spi1)
#define CHIP_USART1 (chip_peripherals.usart1)
#define CHIP_USART2 (chip_peripherals.usart2)
#define CHIP_USART3 (chip_peripherals.usart3)
#define CHIP_UART4 (chip_peripherals.uart4)
#define CHIP_UART5 (chip_peripherals.uart5)
#define CHIP_USART6 (chip_peripherals.usart6)
#define CHIP_RTC (chip_peripherals.rtc)
#define CHIP_TAMP (chip_peripherals.tamp)
#define CHIP_SDMMC1 (chip_peripherals.sdmmc1)
#define CHIP_SAI1 (chip_peripherals.sai1)
#define CHIP_UCPD1 (chip_peripherals.ucpd1)
#define CHIP_OCTOSPI1 (chip_peripherals.octospi1)
#define CHIP_OCTOSPIM (chip_peripherals.octospim)
#define CHIP_TIM5 (chip_peripherals.tim5)
#define CHIP_TIM8 (chip_peripherals.tim8)
#define CHIP_SPI2 (chip_peripherals.spi2)

// Exception numbers of the processor.
enum ChipException : uint32_t {
    ChipExceptionReset = 1,
    ChipExceptionNmi = 2,
    ChipExceptionHardFault = 3,
    ChipExceptionMemManage = 4,
    ChipExceptionBusFault = 5,
    ChipExceptionUsageFault = 6,
    ChipExceptionSvc = 11,
    ChipExceptionDebugMon = 12,
    ChipExceptionPendSv = 14,
    ChipExceptionSysTick = 15,
    ChipExceptionFirstLine = 16,
};

#define CHIP_VECTORS (ChipExceptionFirstLine + ChipNvic::Lines)

// A vector table entry: the initial stack pointer (entry 0) or a handler, a word of the
// machine (32 bits on the device; a host function address at 64 bits is never cut).
typedef uintptr_t ChipVector;

#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Bases of the memory regions: SRAM (0x20000000 on the device), the system memory with the
 * chip's bootloader (0x0BF90000) and the flash (0x08000000). */
uintptr_t chip_sram_base(void);
uint32_t chip_sram_size(void);
uintptr_t chip_system_memory_base(void);
uintptr_t chip_flash_base(void);
/* Loads the main stack pointer from the vector table at `table` and branches to its reset entry:
 * a device image in SRAM has 32-bit words (stack pointer, then the reset address with its Thumb
 * bit), the others are the board's. Does not return. */
void chip_branch(uintptr_t table) __attribute__((noreturn));
/* The backup SRAM (0x40036400, 2 KiB): read-only until the backup-domain write protection is
 * removed. The OTP area (0x0BFA0000, 512 bytes) with the unique id at offset 0x700, and the
 * reserved flash page: read-only memory, programmed through the flash interface. */
uintptr_t chip_backup_sram_base(void);
uintptr_t chip_otp_base(void);
uintptr_t chip_flash_reserved_base(void);
/* A word written into flash memory (the store instruction on the device): goes to the flash
 * interface's write buffer. */
void chip_flash_program_word(uintptr_t address, uint32_t value);

/* Bus addresses. Bus masters (DMA, the card controller's internal DMA, USB) and address
 * registers (vector table base, MPU regions, fault addresses) hold 32-bit addresses. On the
 * device a pointer is its bus address; on a 64-bit host the chip keeps windows that map host
 * memory into a 32-bit bus space, so an address is never cut short.
 * chip_bus_address: the bus address of `pointer`; NULL and low addresses (below 256 MiB) keep
 *   their value. Halts with a message when the bus space has no room left.
 * chip_bus_pointer: the memory behind [bus, bus + length), or NULL when the range is not
 *   memory: the lowest megabyte (nothing is mapped there), and at 64 bits a range no window
 *   holds or whose windows do not join. Other low addresses are themselves, as at 32 bits.
 * Both may be called from any thread and from interrupt handlers. */
uint32_t chip_bus_address(const void* pointer);
void* chip_bus_pointer(uint32_t bus, uint32_t length);

/* Core instructions. */
void chip_wfi(void);                      /* sleeps until the next interrupt */
void chip_set_main_stack(uint32_t value); /* MSP */
void chip_set_basepri(uint32_t value);
void chip_set_control(uint32_t value);
#if defined(__SANITIZE_THREAD__)
/* ThreadSanitizer does not model fences: a sequentially consistent read-modify-write stands in. */
static inline void chip_barrier(void) {
    static int chip_barrier_word;
    __atomic_fetch_add(&chip_barrier_word, 0, __ATOMIC_SEQ_CST);
}
#else
static inline void chip_barrier(void) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}
#endif
static inline void chip_dsb(void) {
    chip_barrier();
}
static inline void chip_isb(void) {
    chip_barrier();
}

/* The debug unit and the probe behind it. chip_debug_halt: halts after a crash (waits for a
 * debugger, or ends the process under tests). chip_debug_port_write: the debug port's far end
 * reached without the USART (the test harness, the early log). chip_debug_early_log: whether
 * the log runs from the start, before the debug port is up. chip_debug_crash_mirror: a crash
 * report's copy, kept whatever reached the debug port. */
void chip_debug_halt(void) __attribute__((noreturn));
void chip_debug_port_write(const void* data, size_t size);
bool chip_debug_early_log(void);
void chip_debug_crash_mirror(const void* data, size_t size);

/* Heap options of this build: the tracking mode (0 none, as on the device) and whether the
 * heap passes through to the host's allocator (for memory checkers). */
uint32_t chip_heap_track_mode(void);
bool chip_heap_passthrough(void);

/* The C library's pseudo-random generator is the host's in this build. */
void chip_srand(unsigned int seed);

#ifdef __cplusplus
}
#endif
