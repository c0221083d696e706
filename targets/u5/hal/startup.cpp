// Start-up: the vector table, the reset entry, and the handlers of the processor's exceptions
// and of the clock-security events.
#include <chip/chip.h>
#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo_hal/vuxo_hal.h>
#include <vuxo_hal/vuxo_hal_interrupt.h>
#include <vuxo_hal/vuxo_hal_os.h>
#include <vuxo_hal/vuxo_hal_power.h>

#include <algorithm>
#include <stdio.h>

extern "C" {

// Declared first because the weak aliases below name it as their target. C linkage keeps its
// symbol unmangled, so the string in each alias attribute matches.
void Default_Handler(void);
// The image's own start-up defines it (the device's main); test programs start differently.
void Reset_Handler(void) __attribute__((weak, alias("Default_Handler")));
// The handlers from here to FPU_IRQHandler are strong symbols defined further down. A second
// definition in another module would be a link error, not an override.
void NMI_Handler(void);
void HardFault_Handler(void);
void MemManage_Handler(void);
void BusFault_Handler(void);
void UsageFault_Handler(void);
void DebugMon_Handler(void);
void TAMP_IRQHandler(void);
void FPU_IRQHandler(void);

// Lines served by other modules (a module that serves one defines it; the rest halt).
// clang-format off
#define VUXO_WEAK_LINES(X)                                                                                       \
    X(TIM5_IRQHandler, 48) X(EXTI0_IRQHandler, 11) X(EXTI1_IRQHandler, 12) X(EXTI2_IRQHandler, 13)               \
    X(EXTI3_IRQHandler, 14) X(EXTI4_IRQHandler, 15) X(EXTI5_IRQHandler, 16) X(EXTI6_IRQHandler, 17)              \
    X(EXTI7_IRQHandler, 18) X(EXTI8_IRQHandler, 19) X(EXTI9_IRQHandler, 20) X(EXTI10_IRQHandler, 21)             \
    X(EXTI11_IRQHandler, 22) X(EXTI12_IRQHandler, 23) X(EXTI13_IRQHandler, 24) X(EXTI14_IRQHandler, 25)          \
    X(EXTI15_IRQHandler, 26)
// Lines served through the interrupt table: line, entry point, interrupt id.
#define VUXO_TABLE_LINES(X)                                                                                      \
    X(SDMMC1_IRQHandler, 78, SdMmc1) X(GPDMA1_Channel0_IRQHandler, 29, GPDMA1Channel0)                           \
    X(GPDMA1_Channel1_IRQHandler, 30, GPDMA1Channel1) X(GPDMA1_Channel2_IRQHandler, 31, GPDMA1Channel2)          \
    X(GPDMA1_Channel3_IRQHandler, 32, GPDMA1Channel3) X(GPDMA1_Channel4_IRQHandler, 33, GPDMA1Channel4)          \
    X(GPDMA1_Channel5_IRQHandler, 34, GPDMA1Channel5) X(GPDMA1_Channel6_IRQHandler, 35, GPDMA1Channel6)          \
    X(GPDMA1_Channel7_IRQHandler, 36, GPDMA1Channel7) X(GPDMA1_Channel8_IRQHandler, 80, GPDMA1Channel8)          \
    X(GPDMA1_Channel9_IRQHandler, 81, GPDMA1Channel9) X(GPDMA1_Channel10_IRQHandler, 82, GPDMA1Channel10)        \
    X(GPDMA1_Channel11_IRQHandler, 83, GPDMA1Channel11) X(GPDMA1_Channel12_IRQHandler, 84, GPDMA1Channel12)      \
    X(GPDMA1_Channel13_IRQHandler, 85, GPDMA1Channel13) X(GPDMA1_Channel14_IRQHandler, 86, GPDMA1Channel14)      \
    X(GPDMA1_Channel15_IRQHandler, 87, GPDMA1Channel15) X(LPDMA1_Channel0_IRQHandler, 114, LPDMA1Channel0)       \
    X(LPDMA1_Channel1_IRQHandler, 115, LPDMA1Channel1) X(LPDMA1_Channel2_IRQHandler, 116, LPDMA1Channel2)        \
    X(LPDMA1_Channel3_IRQHandler, 117, LPDMA1Channel3) X(DMA2D_IRQHandler, 118, DMA2D)                           \
    X(USART1_IRQHandler, 61, Usart1) X(USART2_IRQHandler, 62, Usart2) X(USART3_IRQHandler, 63, Usart3)           \
    X(USART6_IRQHandler, 126, Usart6) X(UART4_IRQHandler, 64, Uart4) X(UART5_IRQHandler, 65, Uart5)              \
    X(LPUART1_IRQHandler, 66, LPUART1) X(RCC_IRQHandler, 9, Rcc) X(LPTIM1_IRQHandler, 67, LPTIM1)                \
    X(LPTIM2_IRQHandler, 68, LPTIM2) X(LPTIM3_IRQHandler, 98, LPTIM3) X(LPTIM4_IRQHandler, 110, LPTIM4)          \
    X(UCPD1_IRQHandler, 106, UCPD1) X(OTG_HS_IRQHandler, 73, USBHS)
// clang-format on
#define VUXO_DECLARE_WEAK(name, line) void name(void) __attribute__((weak, alias("Default_Handler")));
#define VUXO_DECLARE(name, line, id) void name(void);
// Each name becomes a weak alias of Default_Handler. A strong definition in another module
// replaces it at link time, so a module can take a line over without the table code changing.
VUXO_WEAK_LINES(VUXO_DECLARE_WEAK)
VUXO_TABLE_LINES(VUXO_DECLARE)

// The vector table, filled before main from the entry points above.
// Aligned as the vector table base register requires (a power of two above its size).
alignas(1024) ChipVector vuxo_hal_vector_table[CHIP_VECTORS];

} // extern "C"

namespace {

using Handler = void (*)(void);

// Turns an entry point into the integer form the table stores. All handler addresses written by
// the constructor pass through here, so a change of entry width needs only this cast adapted.
ChipVector word(Handler h) {
    return reinterpret_cast<ChipVector>(h);
}

// Fills the global table from its constructor, so the work happens during static initialisation
// without an explicit call. The member is only a short name for the array and owns nothing.
struct VectorTable {
    ChipVector* entries = vuxo_hal_vector_table;
    VectorTable() {
        // Every slot gets the crashing handler first and the known ones are overwritten
        // afterwards. An interrupt without an entry of its own then stops with a message instead
        // of branching to address zero. This loop must stay ahead of the assignments below.
        for(uint32_t i = 0; i < CHIP_VECTORS; i++) entries[i] = word(Default_Handler);
        entries[0] = 0; // the initial stack pointer: the host's thread has its own
        entries[ChipExceptionReset] = word(Reset_Handler);
        entries[ChipExceptionNmi] = word(NMI_Handler);
        entries[ChipExceptionHardFault] = word(HardFault_Handler);
        entries[ChipExceptionMemManage] = word(MemManage_Handler);
        entries[ChipExceptionBusFault] = word(BusFault_Handler);
        entries[ChipExceptionUsageFault] = word(UsageFault_Handler);
        entries[ChipExceptionDebugMon] = word(DebugMon_Handler);
        entries[ChipExceptionSysTick] = word(VuxoSysTick_Handler);
        // Peripheral lines are numbered from the first external interrupt, after the processor's
        // own exceptions, so the offset must be added to each line number.
        entries[ChipExceptionFirstLine + 4] = word(TAMP_IRQHandler);
        entries[ChipExceptionFirstLine + 95] = word(FPU_IRQHandler);
#define VUXO_WEAK_ENTRY(name, line) entries[ChipExceptionFirstLine + (line)] = word(name);
#define VUXO_ENTRY(name, line, id) entries[ChipExceptionFirstLine + (line)] = word(name);
        VUXO_WEAK_LINES(VUXO_WEAK_ENTRY)
        VUXO_TABLE_LINES(VUXO_ENTRY)
#undef VUXO_WEAK_ENTRY
#undef VUXO_ENTRY
    }
};

// Exists only for its constructor's effect. The const covers the object and its pointer, not the
// array, which stays writable. Constructors in other source files have no fixed order relative to
// this one and must not count on a filled table.
const VectorTable table;

// A clock failure's log line, in one piece through the urgent raw output: interrupt handlers
// cannot use the formatted log (it drops every line made in an interrupt), and the failure must be
// told even while a thread is in the middle of a line (the reset that mostly follows loses it).
void clock_failure_line(const char* text) {
    char line[128];
    // The result is the length the full text would have had, not the length stored, and it is
    // negative on an encoding error.
    const int n = snprintf(line, sizeof(line), "%lu \033[0;31m[E][VuxoHalInterrupt] \033[0m%s\r\n",
                           static_cast<unsigned long>(vuxo_get_tick()), text);
    // Sends nothing on an error and clamps a truncated line to what the buffer holds. If the text
    // needed 150 characters, n is 150 but 127 bytes go out; the terminating zero is never sent.
    if(n > 0) vuxo_log_tx_urgent(reinterpret_cast<const uint8_t*>(line), std::min<size_t>(n, sizeof(line) - 1));
}

// Uses the raw puts calls rather than the formatted log, which drops lines made in an interrupt.
// The fault handlers run in exception context and need their text to come out.
void fault_line(const char* text) {
    vuxo_log_puts(text);
    vuxo_log_puts("\r\n");
}

void fault_address(uint32_t address) {
    vuxo_log_puts(" -- at 0x");
    vuxo_log_puthex32(address);
    vuxo_log_puts("\r\n");
}

} // namespace

extern "C" {

// Makes the processor use the table built above and opens full access to the floating-point unit.
// Until the access bits are set, a floating-point instruction raises the no-coprocessor usage
// fault, so this belongs before any such code.
void vuxo_hal_system_init(void) {
    CHIP_SCB.vector_table = chip_bus_address(vuxo_hal_vector_table);
    CHIP_SCB.coprocessor_access |= ChipScb::CoprocessorFpuFull;
}

// Reached by every slot left at its default and by every weak line nobody took over. The message
// doesn't say which line fired.
void Default_Handler(void) {
    vuxo_crash("Unhandled interrupt");
}

// Acts only on a failure of the HSE crystal, which feeds PLL1 and through it the core. Running on
// makes no sense then, so it reports and resets. An NMI from another source returns without a
// trace.
void NMI_Handler(void) {
    if(CHIP_RCC.interrupt_flags & ChipRcc::InterruptHseCss) {
        // The flag has its own clear register. It is acknowledged before the slower logging and
        // reset.
        CHIP_RCC.interrupt_clear = ChipRcc::InterruptHseCss;
        clock_failure_line("HSE CSS fired: resetting system");
        vuxo_hal_power_reset();
    }
}

// Handles the LSE clock-security event only; other causes on this line return at once. Detection
// is switched off, the oscillator's ready bit decides between a reset and carrying on, and in the
// second case detection is armed again.
void TAMP_IRQHandler(void) {
    if(!(CHIP_RCC.backup_control & ChipRcc::BackupLseCssFailed)) return;
    CHIP_RCC.backup_control &= ~ChipRcc::BackupLseCssOn;
    if(!(CHIP_RCC.backup_control & ChipRcc::BackupLseReady)) {
        clock_failure_line("LSE CSS fired: resetting system");
        vuxo_hal_power_reset();
    }
    // Getting here means the oscillator still reports ready, so the event is treated as a passing
    // disturbance. Setting the enable bit again keeps a later failure from going unnoticed.
    clock_failure_line("LSE CSS fired: but LSE is alive");
    CHIP_RCC.backup_control |= ChipRcc::BackupLseCssOn;
}

void HardFault_Handler(void) {
    vuxo_crash("HardFault");
}

void FPU_IRQHandler(void) {
    vuxo_crash("FpuFault");
}

// Deliberately does nothing. With its own entry, a debug-monitor event returns to the interrupted
// code; the default entry would crash.
void DebugMon_Handler(void) {}

// Prints the causes, then the address if there is one, then crashes. Several causes can be set at
// once, so the tests are independent and not an else chain.
void MemManage_Handler(void) {
    const uint32_t status = CHIP_SCB.fault_status;
    vuxo_log_puts("\r\n\033[0;31mMem fault:\r\n");
    if(status & ChipScb::FaultMemLazyStacking) fault_line(" - lazy stacking for exception entry");
    if(status & ChipScb::FaultMemStacking) fault_line(" - stacking for exception entry");
    if(status & ChipScb::FaultMemUnstacking) fault_line(" - unstacking for exception return");
    if(status & ChipScb::FaultMemData) fault_line(" - data access violation");
    if(status & ChipScb::FaultMemInstruction) fault_line(" - instruction access violation");
    // The address register holds a meaningful value only while this flag is set.
    if(status & ChipScb::FaultMemAddressValid) {
        const uint32_t address = CHIP_SCB.mem_fault_address;
        fault_address(address);
        // A null pointer is usually used with an offset, so the whole first megabyte counts as
        // one. A field at offset 0x14 of a null structure faults at 0x14 and is named a NULL
        // dereference, while 0x20000000 is reported as an MPU fault.
        fault_line(address < 0x100000u ? " -- NULL pointer dereference" : " -- MPU fault, possibly stack overflow");
    }
    vuxo_log_puts("\033[0m\r\n");
    vuxo_crash("MemManage");
}

void BusFault_Handler(void) {
    const uint32_t status = CHIP_SCB.fault_status;
    vuxo_log_puts("\r\n\033[0;31mBus fault:\r\n");
    if(status & ChipScb::FaultBusLazyStacking) fault_line(" - lazy stacking for exception entry");
    if(status & ChipScb::FaultBusStacking) fault_line(" - stacking for exception entry");
    if(status & ChipScb::FaultBusUnstacking) fault_line(" - unstacking for exception return");
    // An imprecise error arrives after the processor has moved on, so the stacked program counter
    // need not point at the culprit. A precise one belongs to the stacked instruction.
    if(status & ChipScb::FaultBusImprecise) fault_line(" - imprecise data access");
    if(status & ChipScb::FaultBusPrecise) fault_line(" - precise data access");
    if(status & ChipScb::FaultBusInstruction) fault_line(" - instruction");
    if(status & ChipScb::FaultBusAddressValid) {
        const uint32_t address = CHIP_SCB.bus_fault_address;
        fault_address(address);
        // Only address zero itself is called a null pointer here, unlike the one-megabyte range in
        // MemManage_Handler. A fault at 0x10 prints just its address.
        if(address == 0) fault_line(" -- NULL pointer dereference");
    }
    vuxo_log_puts("\033[0m\r\n");
    vuxo_crash("BusFault");
}

// Usage faults have no address register, so only the causes are listed.
void UsageFault_Handler(void) {
    const uint32_t status = CHIP_SCB.fault_status;
    vuxo_log_puts("\r\n\033[0;31mUsage fault\r\n");
    if(status & ChipScb::FaultUsageDivideByZero) fault_line(" - division by zero");
    if(status & ChipScb::FaultUsageUnaligned) fault_line(" - unaligned access");
    if(status & ChipScb::FaultUsageStackOverflow) fault_line(" - stack overflow");
    if(status & ChipScb::FaultUsageNoCoprocessor) fault_line(" - no coprocessor");
    if(status & ChipScb::FaultUsageInvalidPc) fault_line(" - invalid PC");
    if(status & ChipScb::FaultUsageInvalidState) fault_line(" - invalid state");
    if(status & ChipScb::FaultUsageUndefined) fault_line(" - undefined instruction");
    vuxo_log_puts("\033[0m");
    vuxo_crash("UsageFault");
}

// Entry points of the lines served through the interrupt table.
#define VUXO_ISR(name, line, id)                         \
    void name(void) {                                    \
        vuxo_hal_interrupt_call(VuxoHalInterruptId##id); \
    }
// Defines the strong handlers declared near the top. USART1_IRQHandler, for example, passes
// VuxoHalInterruptIdUsart1 to the dispatcher. The line number is unused here and matters only when
// the table is filled.
VUXO_TABLE_LINES(VUXO_ISR)

} // extern "C"
