// Interrupt controller helpers shared by the hardware-layer modules.
#pragma once

#include <chip/chip.h>

namespace vuxo_hal {

inline void nvic_enable(uint32_t line) {
    CHIP_NVIC.set_enable[line / 32] = 1u << (line % 32);
}
inline void nvic_disable(uint32_t line) {
    CHIP_NVIC.clear_enable[line / 32] = 1u << (line % 32);
    chip_dsb();
}
inline void nvic_clear_pending(uint32_t line) {
    CHIP_NVIC.clear_pending[line / 32] = 1u << (line % 32);
}
// Level 0 (most urgent) to 15, in the upper four bits of the line's byte.
inline void nvic_set_level(uint32_t line, uint32_t level) {
    CHIP_NVIC.priority[line / 4].modify(0xFFu << (8 * (line % 4)), (level << 4) << (8 * (line % 4)));
}
inline uint32_t nvic_get_level(uint32_t line) {
    return (CHIP_NVIC.priority[line / 4] >> (8 * (line % 4) + 4)) & 0xF;
}
// System handlers 4..15 (PendSV 14, SysTick 15).
inline void exception_set_level(uint32_t exception, uint32_t level) {
    const uint32_t i = exception - 4;
    CHIP_SCB.handler_priority[i / 4].modify(0xFFu << (8 * (i % 4)), (level << 4) << (8 * (i % 4)));
}

} // namespace vuxo_hal
