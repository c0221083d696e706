/*
 * Switches on both DMA controllers and hands out GPDMA channels from a shared table. Allocation
 * and release run in a critical section and leave the channel reset with no interrupt handler
 * attached, so a new owner installs its own through the id it looks up here.
 */
#include <vuxo_hal/vuxo_hal_dma.h>

#include <chip/chip.h>
#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo_hal/vuxo_hal_bus.h>

VuxoHalGpdmaChannel vuxo_hal_gpdma_channel[VUXO_HAL_GPDMA_CHANNELS];

namespace {

// Channels 12 to 15 are kept out of the allocator.
constexpr uint32_t kFirstReserved = 12;

void reset_channel(uint32_t channel) {
    CHIP_GPDMA1.channel[channel].control = ChipDmaChannel::ControlReset;
}

VuxoHalInterruptId interrupt_of(uint32_t channel) {
    // Needs the sixteen channel ids to be consecutive in the enumeration, so channel 3 is Channel0
    // + 3.
    return static_cast<VuxoHalInterruptId>(VuxoHalInterruptIdGPDMA1Channel0 + channel);
}

} // namespace

void vuxo_hal_dma_init_early(void) {
    vuxo_hal_bus_enable(VuxoHalBusGPDMA1);
    vuxo_hal_bus_enable(VuxoHalBusLPDMA1);
}

void vuxo_hal_dma_deinit_early(void) {
    vuxo_hal_bus_disable(VuxoHalBusGPDMA1);
    vuxo_hal_bus_disable(VuxoHalBusLPDMA1);
}

bool vuxo_hal_dma_allocate_gpdma_channel(uint32_t* channel) {
    vuxo_check(channel);
    vuxo::CriticalSection critical;
    // Tests before decrementing, so the search runs from 11 down to 0 without the unsigned counter
    // wrapping. If all twelve are taken, the caller gets false and its variable is left unchanged.
    for(uint32_t c = kFirstReserved; c-- > 0;) {
        VuxoHalGpdmaChannel& entry = vuxo_hal_gpdma_channel[c];
        if(entry.allocated) continue;
        entry.allocated = true;
        entry.interrupt_id = interrupt_of(c);
        vuxo_hal_interrupt_set_isr(entry.interrupt_id, nullptr, nullptr);
        reset_channel(c);
        *channel = c;
        return true;
    }
    return false;
}

void vuxo_hal_dma_free_gpdma_channel(uint32_t channel) {
    vuxo_check(channel < VUXO_HAL_GPDMA_CHANNELS);
    vuxo::CriticalSection critical;
    vuxo_hal_gpdma_channel[channel].allocated = false;
    reset_channel(channel);
    vuxo_hal_interrupt_set_isr(interrupt_of(channel), nullptr, nullptr);
}

VuxoHalInterruptId vuxo_hal_dma_get_gpdma_interrupt_id(uint32_t channel) {
    vuxo_check(channel < VUXO_HAL_GPDMA_CHANNELS);
    // The stored id is valid only between allocation and release.
    vuxo_check(vuxo_hal_gpdma_channel[channel].allocated);
    return vuxo_hal_gpdma_channel[channel].interrupt_id;
}
