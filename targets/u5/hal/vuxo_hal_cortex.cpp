#include <vuxo_hal/vuxo_hal_cortex.h>

#include <board/host.h>
#include <vuxo/core/check.h>

uint32_t vuxo_hal_cortex_instructions_per_microsecond(void) {
    return board_core_clock_hz() / 1000000U;
}

void vuxo_hal_cortex_delay_us(uint32_t microseconds) {
    uint64_t cycles = static_cast<uint64_t>(microseconds) * vuxo_hal_cortex_instructions_per_microsecond();
    vuxo_check(cycles < (1ULL << 32));
    uint64_t start = board_time_us();
    while(board_time_us() - start < microseconds) {
    }
}
