// The audio output: SAI1 block A, its circular DMA channel and the amplifier.
#include <vuxo_hal/vuxo_hal_sai.h>

#include <chip/chip.h>
#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo_hal/vuxo_hal_bus.h>
#include <vuxo_hal/vuxo_hal_clock.h>
#include <vuxo_hal/vuxo_hal_dma.h>
#include <vuxo_hal/vuxo_hal_interrupt.h>
#include <vuxo_hal/vuxo_hal_resources.h>

#define TAG "VuxoHalSAI"

// Shared between the callers and the DMA interrupt, which is why the setters change it with
// interrupts masked.
VuxoHalSai vuxo_hal_sai;

namespace {

constexpr GpioAltFn kAf = 13;
constexpr uint32_t kRequest = 36;
constexpr uint32_t kHighPriority = 2;

// The linked list's only entry: the word the channel reloads its source address from at the end
// of each block, which makes the transfer circular.
uint32_t lli_source;

// Valid only after vuxo_hal_sai_init has allocated the channel number.
ChipDmaChannel& channel() {
    return CHIP_GPDMA1.channel[vuxo_hal_sai.dma_channel];
}

// Polls of a status bit before giving up: about 4 x (core clock / 7000).
uint32_t poll_limit() {
    // At a 160 MHz core clock this gives 22857 * 4 = 91428 polls.
    return vuxo_hal_clock_core_hz / 7000u * 4u;
}

// The enable bit shows the block's real state: after a disable it stays set until the current
// frame has been sent.
bool wait_block(bool enabled) {
    for(uint32_t i = poll_limit(); i > 0; i--) {
        if(((CHIP_SAI1.a_config1 & ChipSai::Config1Enable) != 0) == enabled) return true;
    }
    return false;
}

bool block_enable() {
    CHIP_SAI1.a_config1 |= ChipSai::Config1Enable;
    return wait_block(true);
}

bool block_disable() {
    CHIP_SAI1.a_config1 &= ~ChipSai::Config1Enable;
    return wait_block(false);
}

// Works from one snapshot of the status and clears just the flags it handles, so an event that
// arrives meanwhile raises the interrupt again. Callbacks run in interrupt context. The half event
// means the first half of the buffer can be refilled, the complete event the second.
void isr(void*) {
    ChipDmaChannel& ch = channel();
    const uint32_t status = ch.status;
    constexpr uint32_t kErrors = ChipDmaChannel::StatusTriggerOverrun | ChipDmaChannel::StatusUserError |
        ChipDmaChannel::StatusLinkError | ChipDmaChannel::StatusTransferError;
    if(status & kErrors) {
        ch.flag_clear = status & kErrors;
        if(status & ChipDmaChannel::StatusTriggerOverrun) vuxo_crash("SAI DMA trigger overrun");
        if(status & ChipDmaChannel::StatusUserError) vuxo_crash("SAI DMA user setting error");
        if(status & ChipDmaChannel::StatusLinkError) vuxo_crash("SAI DMA link transfer error");
        vuxo_crash("SAI DMA data transfer error");
    }
    // Complete before half: when both are due the first half was sent long ago.
    if(status & ChipDmaChannel::StatusComplete) {
        ch.flag_clear = ChipDmaChannel::StatusComplete;
        if(vuxo_hal_sai.callback) vuxo_hal_sai.callback(VuxoHalSaiEventTransferComplete, vuxo_hal_sai.callback_context);
    }
    if(status & ChipDmaChannel::StatusHalf) {
        ch.flag_clear = ChipDmaChannel::StatusHalf;
        if(vuxo_hal_sai.callback) vuxo_hal_sai.callback(VuxoHalSaiEventHalfTransfer, vuxo_hal_sai.callback_context);
    }
}

// Needs a buffer from vuxo_hal_sai_set_buffer and a stopped channel, so a second start without a
// stop fails the check.
void dma_start() {
    vuxo_check(vuxo_hal_sai.dma_data_ptr && vuxo_hal_sai.dma_data_size);
    ChipDmaChannel& ch = channel();
    vuxo_check(!(ch.control & ChipDmaChannel::ControlEnable));
    ch.flag_clear = ChipDmaChannel::StatusFlags;
    // Both sides move 16-bit samples. The source address steps through the buffer while the
    // destination stays on the SAI data register.
    ch.transfer1 = chip_field(1, ChipDmaChannel::Transfer1SourceWidthShift, 2) |
        ChipDmaChannel::Transfer1SourceIncrement | ChipDmaChannel::Transfer1SourcePort |
        chip_field(1, ChipDmaChannel::Transfer1DestinationWidthShift, 2);
    ch.transfer2 =
        chip_field(kRequest, ChipDmaChannel::Transfer2RequestShift, 8) | ChipDmaChannel::Transfer2DestinationPeripheral;
    ch.block1 = vuxo_hal_sai.dma_data_size;
    ch.source = vuxo_hal_sai.dma_data_ptr;
    ch.destination = chip_bus_address(&CHIP_SAI1.a_data);
    lli_source = vuxo_hal_sai.dma_data_ptr;
    const uint32_t entry = chip_bus_address(&lli_source);
    // The entry's address is split over two registers, upper part here and lower part in the link.
    // Only the source is reloaded from memory, as the destination and the link stay the same for
    // every round.
    ch.link_base = entry & ChipDmaChannel::LinkBaseMask;
    ch.link = ChipDmaChannel::LinkUpdateSource | (entry & ChipDmaChannel::LinkAddressMask);
    ch.control = ChipDmaChannel::ControlCompleteInterrupt | ChipDmaChannel::ControlHalfInterrupt |
        ChipDmaChannel::ControlErrorInterrupt | ChipDmaChannel::ControlLinkErrorInterrupt |
        ChipDmaChannel::ControlUserErrorInterrupt | ChipDmaChannel::ControlTriggerOverrunInterrupt |
        chip_field(kHighPriority, ChipDmaChannel::ControlPriorityShift, 2) |
        (1u << ChipDmaChannel::ControlSecondPortShift);
    // Enabled by a write of its own, after all other settings are in place.
    ch.control |= ChipDmaChannel::ControlEnable;
}

bool dma_stop() {
    ChipDmaChannel& ch = channel();
    if(ch.control & ChipDmaChannel::ControlEnable) {
        // A running channel must be suspended before it can be reset. If that does not happen
        // within the poll limit, the channel is left unreset and the caller gets false.
        ch.control |= ChipDmaChannel::ControlSuspend;
        uint32_t i = poll_limit();
        while(!(ch.status & ChipDmaChannel::StatusSuspended) && i > 0) i--;
        if(i == 0) return false;
    }
    ch.control = ChipDmaChannel::ControlReset;
    return true;
}

} // namespace

// Finds the divider for 44.1 kHz with 256 clocks per sample, 11289600 Hz in all. The quotient is
// cut to a whole number, then raised by one if its first decimal is 9: a 22000000 Hz clock gives
// 1.94 and so 2, while 1.8 would stay at 1.
uint32_t vuxo_hal_sai_divider(uint32_t kernel_hz) {
    const uint64_t f = 10ull * kernel_hz;
    uint32_t div = static_cast<uint32_t>(f / 112896000ull);
    if((f / 11289600ull) % 10 == 9) div++;
    return div;
}

bool vuxo_hal_sai_init(void) {
    CHIP_RCC.kernel_clock2.modify(chip_mask(ChipRcc::Kernel2Sai1Shift, 3),
                                  chip_field(ChipRcc::Kernel2Sai1Pll1P, ChipRcc::Kernel2Sai1Shift, 3));
    vuxo_hal_bus_enable(VuxoHalBusSAI1);
    vuxo_hal_gpio_init_ex(&gpio_i2s_sd, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedLow, kAf);
    vuxo_hal_gpio_init_ex(&gpio_i2s_fs, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedLow, kAf);
    vuxo_hal_gpio_init_ex(&gpio_i2s_sck, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedLow, kAf);

    vuxo_hal_sai.ns4168 = ns4168_alloc(&gpio_audio_en);
    ns4168_init(vuxo_hal_sai.ns4168);

    // The block's configuration may be changed only while it is off.
    if(!block_disable()) {
        VUXO_LOG_E(TAG, "vuxo_hal_sai_disable failed");
        return false;
    }
    CHIP_SAI1.global_config = 0;

    const uint32_t clock = vuxo_hal_clock_get_freq(VuxoHalClockHwSAI1);
    const uint32_t div = vuxo_hal_sai_divider(clock);
    // In tenths of a hertz: 22579200 Hz with a divider of 2 gives 225792000 / 512 = 441000, which
    // is 44100.0 Hz. The error below is measured against the same scale.
    const uint32_t real_freq = static_cast<uint32_t>(10ull * clock / (div * 256ull));
    VUXO_LOG_I(TAG, "mckdiv: %lu, real_freq: %lu", static_cast<unsigned long>(div),
               static_cast<unsigned long>(real_freq));
    VUXO_LOG_I(TAG, "error: %.2f%%", (static_cast<double>(real_freq) - 441000.0) / 441000.0 * 100.0);

    CHIP_SAI1.a_config1 = chip_field(ChipSai::Config1DataSize16, ChipSai::Config1DataSizeShift, 3) |
        ChipSai::Config1ClockStrobe | ChipSai::Config1Mono |
        chip_field(div, ChipSai::Config1DividerShift, ChipSai::Config1DividerWidth);
    CHIP_SAI1.a_config2 = 0; // threshold: FIFO empty
    // These fields hold the length less one: a frame of 32 bit clocks, with the sync signal active
    // for 16 of them.
    CHIP_SAI1.a_frame = chip_field(31, ChipSai::FrameLengthShift, 8) | chip_field(15, ChipSai::FrameActiveShift, 7) |
        ChipSai::FrameSyncChannel | ChipSai::FrameSyncEarly;
    // Two 16-bit slots fill the 32-bit frame; in mono mode the same sample goes out in both.
    CHIP_SAI1.a_slot = chip_field(1, ChipSai::SlotSizeShift, 2) | chip_field(1, ChipSai::SlotCountShift, 4) |
        chip_field(0xFFFF, ChipSai::SlotEnableShift, 16);
    CHIP_SAI1.pdm_control = 0;

    vuxo_check(vuxo_hal_dma_allocate_gpdma_channel(&vuxo_hal_sai.dma_channel));
    // The handler goes in after the channel is allocated, because isr finds its registers through
    // that number.
    vuxo_hal_interrupt_set_isr_ex(vuxo_hal_dma_get_gpdma_interrupt_id(vuxo_hal_sai.dma_channel),
                                  VuxoHalInterruptPriorityNormal, isr, nullptr);
    CHIP_SAI1.a_config1 |= ChipSai::Config1DmaEnable;
    VUXO_LOG_I(TAG, "vuxo_hal_sai_init done");
    return true;
}

// Takes effect at the next start: a transfer already running keeps reloading the address that
// dma_start stored.
void vuxo_hal_sai_set_buffer(int16_t* buffer, size_t buffer_depth) {
    vuxo_check(buffer && buffer_depth);
    // The size is kept in bytes and must fit 16 bits, so 32767 samples, or 65534 bytes, is the
    // most.
    vuxo_check(buffer_depth * 2 <= 0xFFFF);
    vuxo::CriticalSection critical;
    vuxo_hal_sai.dma_data_ptr = chip_bus_address(buffer);
    vuxo_hal_sai.dma_data_size = static_cast<uint32_t>(buffer_depth * 2);
}

void vuxo_hal_sai_set_callback(VuxoHalSaiCallback callback, void* context) {
    // Both fields change together, so the interrupt cannot call a new callback with the old
    // context. A null callback turns the events off.
    vuxo::CriticalSection critical;
    vuxo_hal_sai.callback = callback;
    vuxo_hal_sai.callback_context = context;
}

// The amplifier is powered before samples flow, and the DMA channel runs before the block so that
// data is at hand when the block asks for it.
void vuxo_hal_sai_start(void) {
    ns4168_power_on(vuxo_hal_sai.ns4168, Ns4168Hpf_65Hz);
    vuxo::CriticalSection critical;
    dma_start();
    vuxo_check(block_enable());
}

void vuxo_hal_sai_stop(void) {
    {
        // The block stops first so that it no longer requests data, then the channel is reset. The
        // amplifier is switched off last, outside the masked section.
        vuxo::CriticalSection critical;
        vuxo_check(block_disable());
        vuxo_check(dma_stop());
    }
    ns4168_power_off(vuxo_hal_sai.ns4168);
}
