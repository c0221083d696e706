// UCPD1 glue: set-up, the PHY line, DMA reception and transmission, and the interrupt.
#include <vuxo_hal/vuxo_hal_ucpd.h>

#include <chip/chip.h>
#include <string.h>
#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo_hal/vuxo_hal_bus.h>
#include <vuxo_hal/vuxo_hal_dma.h>
#include <vuxo_hal/vuxo_hal_gpio.h>
#include <vuxo_hal/vuxo_hal_interrupt.h>
#include <vuxo_hal/vuxo_hal_resources.h>

namespace {

using U = ChipUcpd;
using D = ChipDmaChannel;
constexpr uint32_t kRxRequest = 91, kTxRequest = 90, kHighPriority = 2;
// Unmasked only while a CC line is selected; vuxo_hal_ucpd_select_line adds and removes them.
constexpr uint32_t kMessageInterrupts =
    U::StatusRxOrderedSet | U::StatusRxMessageEnd | U::StatusTxSent | U::StatusTxDiscarded | U::StatusTxAborted;
// Unmasked from vuxo_hal_ucpd_init on, whether or not a line is selected.
constexpr uint32_t kTypeCInterrupts = U::StatusTypeCEvent1 | U::StatusTypeCEvent2 | U::StatusRxHardReset;

struct Ucpd {
    uint32_t rx_channel, tx_channel;
    // The caller's memory: the DMA writes into it and events point into it, so it must outlive the
    // driver's use.
    uint8_t* rx_buffer;
    size_t rx_size;
    // Two buffers, so that a message prepared in the interrupt does not overwrite the thread's
    // bytes while the DMA may still be reading them.
    uint8_t tx_buffers[2][32]; // the thread's and the interrupt's
    // Kept from the start of a message to its end, which may be handled in different interrupts.
    uint8_t ordered_set;
    VuxoHalUcpdCallback callback;
    void* context;
} ucpd;

void rx_dma_stop() {
    ChipDmaChannel& ch = CHIP_GPDMA1.channel[ucpd.rx_channel];
    ch.control = 0;
    ch.flag_clear = D::StatusFlags;
}

// Arms the channel for one message from the start of the buffer. The block count and the
// destination move on during a transfer, so both are loaded again every time.
void rx_dma_start() {
    rx_dma_stop();
    ChipDmaChannel& ch = CHIP_GPDMA1.channel[ucpd.rx_channel];
    ch.transfer1 = D::Transfer1DestinationIncrement; // bytes from the data register into the buffer
    ch.transfer2 = chip_field(kRxRequest, D::Transfer2RequestShift, 8);
    ch.block1 = static_cast<uint32_t>(ucpd.rx_size);
    ch.source = chip_bus_address(&CHIP_UCPD1.rx_data);
    ch.destination = chip_bus_address(ucpd.rx_buffer);
    ch.control = chip_field(kHighPriority, D::ControlPriorityShift, 2) | D::ControlEnable;
}

// Turns the pending flags into callback events, several in one run if several are set. The
// callback runs in interrupt context.
void isr(void*) {
    const uint32_t status = CHIP_UCPD1.status & CHIP_UCPD1.interrupt_mask;
    VuxoHalUcpdEvent e{};
    if(status & (U::StatusTypeCEvent1 | U::StatusTypeCEvent2)) {
        CHIP_UCPD1.interrupt_clear = U::StatusTypeCEvent1 | U::StatusTypeCEvent2;
        // The levels are read before the detectors are switched off, as they would mean nothing
        // afterwards. The detectors then stay off until vuxo_hal_ucpd_detectors_enable(true).
        vuxo_hal_ucpd_get_cc(&e.cc1, &e.cc2);
        vuxo_hal_ucpd_detectors_enable(false);
        e.type = VuxoHalUcpdEventTypeC;
        ucpd.callback(&e, ucpd.context);
    }
    if(status & (U::StatusTxSent | U::StatusTxDiscarded | U::StatusTxAborted)) {
        CHIP_UCPD1.interrupt_clear = U::StatusTxSent | U::StatusTxDiscarded | U::StatusTxAborted;
        e = {};
        e.type = VuxoHalUcpdEventTxDone;
        // Discarded and aborted messages also end in a TxDone event, with sent false.
        e.sent = (status & U::StatusTxSent) != 0;
        ucpd.callback(&e, ucpd.context);
    }
    if(status & U::StatusRxOrderedSet) {
        CHIP_UCPD1.interrupt_clear = U::StatusRxOrderedSet;
        ucpd.ordered_set = static_cast<uint8_t>(CHIP_UCPD1.rx_ordered_set & 7);
    }
    if(status & U::StatusRxMessageEnd) {
        // Read again without the mask: the error and overrun flags are not among the unmasked
        // interrupts, so the masked status never shows them.
        const uint32_t flags = CHIP_UCPD1.status;
        CHIP_UCPD1.interrupt_clear = U::StatusRxMessageEnd | U::StatusRxOverrun | U::StatusRxError;
        // Reception stops while the callback looks at the buffer and is armed again after it
        // returns. The callback must therefore copy what it wants to keep.
        rx_dma_stop();
        e = {};
        e.type = (flags & (U::StatusRxError | U::StatusRxOverrun)) ? VuxoHalUcpdEventRxError : VuxoHalUcpdEventRxDone;
        e.ordered_set = ucpd.ordered_set;
        e.data = ucpd.rx_buffer;
        e.size = CHIP_UCPD1.rx_payload_size;
        // The hardware counts the bytes on the wire, the DMA stores at most rx_size. With a
        // 30-byte buffer and a 34-byte message the event reports 30.
        if(e.size > ucpd.rx_size) e.size = ucpd.rx_size;
        ucpd.callback(&e, ucpd.context);
        rx_dma_start();
    }
    if(status & U::StatusRxHardReset) {
        CHIP_UCPD1.interrupt_clear = U::StatusRxHardReset;
        e = {};
        e.type = VuxoHalUcpdEventHardReset;
        ucpd.callback(&e, ucpd.context);
    }
    if(status & U::StatusHardResetSent) CHIP_UCPD1.interrupt_clear = U::StatusHardResetSent;
}

} // namespace

extern "C" {

// Sets up the peripheral as a sink on both CC lines, then waits for the first Type-C event before
// it installs the interrupt handler. No line is selected and the receiver is off on return.
void vuxo_hal_ucpd_init(uint8_t* rx_buffer, size_t rx_size, VuxoHalUcpdCallback callback, void* context) {
    // The upper limit comes from the DMA's 16-bit block count.
    vuxo_check(rx_buffer && rx_size && rx_size <= 0xFFFF && callback);
    ucpd.rx_buffer = rx_buffer;
    ucpd.rx_size = rx_size;
    ucpd.callback = callback;
    ucpd.context = context;
    vuxo_hal_gpio_init_simple(&gpio_ucpd_cc1, GpioModeAnalog);
    vuxo_hal_gpio_init_simple(&gpio_ucpd_cc2, GpioModeAnalog);
    vuxo_hal_bus_enable(VuxoHalBusUCPD1);
    vuxo_hal_bus_enable(VuxoHalBusCRC);
    // Disabled first, because the timing fields can be changed only while the peripheral is off.
    CHIP_UCPD1.config1 = 0;
    CHIP_UCPD1.config1 = chip_field(1, U::Config1PrescalerShift, 3) |
        chip_field(9, U::Config1TransitionWindowShift, 5) | chip_field(14, U::Config1InterFrameGapShift, 5) |
        chip_field(13, U::Config1HalfBitDividerShift, 6) |
        chip_field(U::OrderedSetSop | U::OrderedSetHardReset, U::Config1OrderedSetsShift, 9);
    CHIP_UCPD1.config2 = CHIP_UCPD1.config2 & ~U::Config2FastRoleSwapRx;
    vuxo_check(vuxo_hal_dma_allocate_gpdma_channel(&ucpd.rx_channel));
    vuxo_check(vuxo_hal_dma_allocate_gpdma_channel(&ucpd.tx_channel));
    vuxo_check(ucpd.rx_channel != 0 && ucpd.tx_channel != 0);
    CHIP_UCPD1.interrupt_mask = kTypeCInterrupts;
    CHIP_PWR.ucpd = CHIP_PWR.ucpd | ChipPwr::UcpdDeadBatteryDisable;
    CHIP_UCPD1.config1 = CHIP_UCPD1.config1 | U::Config1Enable;
    CHIP_UCPD1.control = U::ControlAnalogSink | chip_field(3, U::ControlCcEnableShift, 2);
    CHIP_UCPD1.config1 = CHIP_UCPD1.config1 | U::Config1RxDma | U::Config1TxDma;
    // Loops in steps of 1 ms, without a limit, until the detectors have reported the lines once.
    while(!(CHIP_UCPD1.status & (U::StatusTypeCEvent1 | U::StatusTypeCEvent2))) {
        vuxo_delay_ms(1);
    }
    // The first event is dropped before the handler exists, so the callback does not see it; the
    // starting levels are there for vuxo_hal_ucpd_get_cc to read.
    CHIP_UCPD1.interrupt_clear = U::StatusTypeCEvent1 | U::StatusTypeCEvent2;
    vuxo_hal_interrupt_set_isr_ex(VuxoHalInterruptIdUCPD1, VuxoHalInterruptPriorityHighest, isr, nullptr);
}

// Gives each line's level as a two-bit value, 0 to 3. Both come from a single register read and so
// belong to the same moment.
void vuxo_hal_ucpd_get_cc(uint8_t* cc1, uint8_t* cc2) {
    const uint32_t status = CHIP_UCPD1.status;
    *cc1 = static_cast<uint8_t>(chip_get(status, U::StatusCc1LevelShift, 2));
    *cc2 = static_cast<uint8_t>(chip_get(status, U::StatusCc2LevelShift, 2));
}

void vuxo_hal_ucpd_detectors_enable(bool enabled) {
    // These bits switch the detectors off, so enabling means clearing them.
    const uint32_t off = U::ControlCc1DetectorOff | U::ControlCc2DetectorOff;
    CHIP_UCPD1.control = enabled ? (CHIP_UCPD1.control & ~off) : (CHIP_UCPD1.control | off);
}

// Takes 1 or 2 for the CC line that carries messages; any other value ends messaging. Selecting a
// line arms the DMA but leaves the receiver to vuxo_hal_ucpd_rx_enable, while deselecting switches
// the receiver off too.
void vuxo_hal_ucpd_select_line(uint8_t line) {
    vuxo::CriticalSection critical;
    if(line == 1 || line == 2) {
        const uint32_t control = CHIP_UCPD1.control & ~U::ControlPhyCc2;
        CHIP_UCPD1.control = line == 2 ? control | U::ControlPhyCc2 : control;
        rx_dma_start();
        CHIP_UCPD1.interrupt_mask = kTypeCInterrupts | kMessageInterrupts;
    } else {
        // The receiver goes off before its DMA, so no byte arrives without a channel to fetch it.
        CHIP_UCPD1.control = CHIP_UCPD1.control & ~U::ControlPhyRxEnable;
        rx_dma_stop();
        CHIP_UCPD1.interrupt_mask = kTypeCInterrupts;
    }
}

void vuxo_hal_ucpd_rx_enable(bool enabled) {
    CHIP_UCPD1.control =
        enabled ? (CHIP_UCPD1.control | U::ControlPhyRxEnable) : (CHIP_UCPD1.control & ~U::ControlPhyRxEnable);
}

// Copies the message and starts sending it, so the caller's data may be reused on return. The
// outcome comes later as a TxDone event. The minimum of 2 bytes is a message header alone.
void vuxo_hal_ucpd_transmit(const uint8_t* data, size_t size) {
    vuxo_check(data && size >= 2 && size <= sizeof ucpd.tx_buffers[0]);
    // Must be read before the critical section, which masks interrupts itself and would make the
    // answer true for a thread as well.
    const bool from_interrupt = vuxo_kernel_is_irq_or_masked();
    vuxo::CriticalSection critical; // the interrupt's GoodCRC shares the channel
    uint8_t* buffer = ucpd.tx_buffers[from_interrupt ? 1 : 0];
    memcpy(buffer, data, size);
    ChipDmaChannel& ch = CHIP_GPDMA1.channel[ucpd.tx_channel];
    ch.control = 0;
    ch.flag_clear = D::StatusFlags;
    ch.transfer1 = D::Transfer1SourceIncrement;
    ch.transfer2 = chip_field(kTxRequest, D::Transfer2RequestShift, 8) | D::Transfer2DestinationPeripheral;
    ch.block1 = static_cast<uint32_t>(size);
    ch.source = chip_bus_address(buffer);
    ch.destination = chip_bus_address(&CHIP_UCPD1.tx_data);
    ch.control = chip_field(kHighPriority, D::ControlPriorityShift, 2) | D::ControlEnable;
    CHIP_UCPD1.tx_ordered_set = U::RxOrderedSetSop;
    CHIP_UCPD1.tx_payload_size = static_cast<uint32_t>(size);
    // Set last: the channel must be armed and the size known before the peripheral asks for its
    // first byte.
    CHIP_UCPD1.control = CHIP_UCPD1.control | U::ControlTxSend;
}

// Only requests the reset; the callback gets no event when it has been sent.
void vuxo_hal_ucpd_send_hard_reset(void) {
    CHIP_UCPD1.control = CHIP_UCPD1.control | U::ControlTxHardReset;
}

} // extern "C"
