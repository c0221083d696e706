#include <vuxo_hal/vuxo_hal_interrupt.h>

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
    default: return nullptr;
    }
}
