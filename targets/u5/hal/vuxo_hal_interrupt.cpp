/*
 * Maps each interrupt id to its NVIC line and keeps a table of handlers indexed by the same id.
 * Installing a handler fills its table entry and then opens the line; vuxo_hal_interrupt_call
 * later uses the id to fetch the handler and run it with its context. Both tables are indexed
 * directly, so the id is the one key that ties line, handler and context together. Priorities are
 * turned into hardware levels on the way, where a smaller number is more urgent. A separate lookup
 * turns an exception number into a readable name.
 */
#include <vuxo_hal/vuxo_hal_interrupt.h>

#include "nvic_i.h"

#include <chip/chip.h>
#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>

#define TAG "VuxoHalInterrupt"

using namespace vuxo_hal;

// Indexed by VuxoHalInterruptId, so the order here has to follow the ids exactly: a line put in
// the wrong place opens one interrupt and runs another's handler.
const uint8_t vuxo_hal_interrupt_irqn[VuxoHalInterruptIdMax] = {
    78,                                  // SdMmc1
    29,  30,  31,  32,  33,  34, 35, 36, // GPDMA1 channels 0-7
    80,  81,  82,  83,  84,  85, 86, 87, // GPDMA1 channels 8-15
    114, 115, 116, 117,                  // LPDMA1 channels 0-3
    118,                                 // DMA2D
    0,   0,                              // GPU2D, GPU2DError: not used on this board
    61,  62,  63,  126, 64,  65,         // Usart1, Usart2, Usart3, Usart6, Uart4, Uart5
    9,                                   // Rcc
    66,  67,  68,  98,  110,             // LPUART1, LPTIM1-4
    106, 73,                             // UCPD1, USBHS
};

// Static storage starts zeroed, and a null isr marks a free entry. That is what the install and
// call checks test.
VuxoHalInterruptISREntry vuxo_hal_interrupt_isr[VuxoHalInterruptIdMax];

namespace {

constexpr uint32_t kTampLine = 4;
constexpr uint32_t kFpuLine = 95;
constexpr uint32_t kLowestLevel = 15;

// One continuous range plus a single value that is accepted on its own.
bool valid_priority(VuxoHalInterruptPriority p) {
    return (p >= VuxoHalInterruptPriorityLowest && p <= VuxoHalInterruptPriorityHighest) ||
        p == VuxoHalInterruptPriorityRiroDuru;
}

struct LineName {
    uint8_t line;
    const char* name;
};

// The lines this system uses, named after their entry points.
constexpr LineName kLineNames[] = {
    {4, "TAMP"},
    {9, "RCC"},
    {11, "EXTI0"},
    {12, "EXTI1"},
    {13, "EXTI2"},
    {14, "EXTI3"},
    {15, "EXTI4"},
    {16, "EXTI5"},
    {17, "EXTI6"},
    {18, "EXTI7"},
    {19, "EXTI8"},
    {20, "EXTI9"},
    {21, "EXTI10"},
    {22, "EXTI11"},
    {23, "EXTI12"},
    {24, "EXTI13"},
    {25, "EXTI14"},
    {26, "EXTI15"},
    {29, "GPDMA1_Channel0"},
    {30, "GPDMA1_Channel1"},
    {31, "GPDMA1_Channel2"},
    {32, "GPDMA1_Channel3"},
    {33, "GPDMA1_Channel4"},
    {34, "GPDMA1_Channel5"},
    {35, "GPDMA1_Channel6"},
    {36, "GPDMA1_Channel7"},
    {48, "TIM5"},
    {61, "USART1"},
    {62, "USART2"},
    {63, "USART3"},
    {64, "UART4"},
    {65, "UART5"},
    {66, "LPUART1"},
    {67, "LPTIM1"},
    {68, "LPTIM2"},
    {73, "OTG_HS"},
    {78, "SDMMC1"},
    {80, "GPDMA1_Channel8"},
    {81, "GPDMA1_Channel9"},
    {82, "GPDMA1_Channel10"},
    {83, "GPDMA1_Channel11"},
    {84, "GPDMA1_Channel12"},
    {85, "GPDMA1_Channel13"},
    {86, "GPDMA1_Channel14"},
    {87, "GPDMA1_Channel15"},
    {95, "FPU"},
    {98, "LPTIM3"},
    {106, "UCPD1"},
    {110, "LPTIM4"},
    {114, "LPDMA1_Channel0"},
    {115, "LPDMA1_Channel1"},
    {116, "LPDMA1_Channel2"},
    {117, "LPDMA1_Channel3"},
    {118, "DMA2D"},
    {126, "USART6"},
};

} // namespace

// The scale is turned round: the higher the priority value, the lower and so more urgent the
// level. A value of 0 gives level 10, a value of 3 gives level 7.
uint32_t vuxo_hal_interrupt_level(VuxoHalInterruptPriority priority) {
    vuxo_check(valid_priority(priority));
    return static_cast<uint32_t>(10 - static_cast<int32_t>(priority));
}

void vuxo_hal_interrupt_init(void) {
    nvic_set_level(kTampLine, 0);
    nvic_enable(kTampLine);
    // At the lowest level, a context switch waits until the other handlers are done and never cuts
    // into one.
    exception_set_level(ChipExceptionPendSv, kLowestLevel);
    nvic_set_level(kFpuLine, kLowestLevel);
    nvic_enable(kFpuLine);
    CHIP_SYSCFG.fpu_interrupt_mask &= ~ChipSyscfg::FpuSources;
    // Without these enables, usage, bus and memory faults would all escalate to HardFault and
    // their own exceptions would not be taken.
    CHIP_SCB.handler_control |=
        ChipScb::HandlerUsageFaultEnable | ChipScb::HandlerBusFaultEnable | ChipScb::HandlerMemFaultEnable;
    VUXO_LOG_I(TAG, "Init OK");
}

// A null isr removes the handler, any other installs it. The priority is checked in both cases, so
// a removal needs a valid one too.
void vuxo_hal_interrupt_set_isr_ex(VuxoHalInterruptId id, VuxoHalInterruptPriority priority, VuxoHalInterruptISR isr,
                                   void* context) {
    vuxo_check(static_cast<uint32_t>(id) < VuxoHalInterruptIdMax);
    vuxo_check(valid_priority(priority));
    const uint32_t line = vuxo_hal_interrupt_irqn[id];
    VuxoHalInterruptISREntry& entry = vuxo_hal_interrupt_isr[id];
    // Masked: the line's interrupt runs wholly before the change or not at all.
    vuxo::CriticalSection critical;
    if(isr) {
        // An ISR must be removed before another one is installed.
        vuxo_check(entry.isr == nullptr);
        entry.context = context;
        entry.isr = isr;
        // The table entry must have reached memory before the line can fire and look it up.
        chip_dsb();
        // Drops a request left from earlier use of the line, which would otherwise call the new
        // handler at once for an old event.
        nvic_clear_pending(line);
        nvic_set_level(line, vuxo_hal_interrupt_level(priority));
        nvic_enable(line);
    } else {
        // The line is closed and its pending request dropped before the entry is emptied; an
        // interrupt taken afterwards would fail the check in vuxo_hal_interrupt_call.
        nvic_disable(line);
        nvic_clear_pending(line);
        entry.isr = nullptr;
        entry.context = nullptr;
    }
}

// The priority is picked at the time of the call: a handler installed before the kernel starts
// keeps the level it got then.
void vuxo_hal_interrupt_set_isr(VuxoHalInterruptId id, VuxoHalInterruptISR isr, void* context) {
    const VuxoHalInterruptPriority priority =
        vuxo_kernel_is_running() ? VuxoHalInterruptPriorityNormal : VuxoHalInterruptPriorityRiroDuru;
    vuxo_hal_interrupt_set_isr_ex(id, priority, isr, context);
}

void vuxo_hal_interrupt_call(VuxoHalInterruptId id) {
    // Works on a copy, so a handler that removes itself does not change the call under way.
    const VuxoHalInterruptISREntry entry = vuxo_hal_interrupt_isr[id];
    vuxo_check(entry.isr);
    entry.isr(entry.context);
}

// Time spent in handlers is not measured, so the total stays 0.
uint32_t vuxo_hal_interrupt_get_time_in_isr_total(void) {
    return 0;
}

const char* vuxo_hal_interrupt_get_name(uint8_t exception_number) {
    switch(exception_number) {
    case 2: return "NMI";
    case 3: return "HardFault";
    case 4: return "MemMgmt";
    case 5: return "BusFault";
    case 6: return "UsageFault";
    case 11: return "SVC";
    case 12: return "DebugMon";
    case 14: return "PendSV";
    case 15: return "SysTick";
    default: break;
    }
    // System exceptions without a name above, such as 7 to 10, end here; going on would make the
    // subtraction below negative.
    if(exception_number < ChipExceptionFirstLine) return nullptr;
    for(const LineName& n : kLineNames) {
        if(n.line == exception_number - ChipExceptionFirstLine) return n.name;
    }
    return nullptr;
}
