// The front matrix's row scanning: TIM5 lines, TIM8 grey-scale bursts, SPI2 row bytes by
// circular DMA, and the frame start synchronised with the scan.
#include "../nvic_i.h"
#include "front_display_driver_i.h"

#include <chip/chip.h>
#include <vuxo/core/check.h>
#include <vuxo_hal/vuxo_hal_bus.h>
#include <vuxo_hal/vuxo_hal_dma.h>
#include <vuxo_hal/vuxo_hal_gpio.h>
#include <vuxo_hal/vuxo_hal_interrupt.h>
#include <vuxo_hal/vuxo_hal_resources.h>

#include <string.h>

using namespace vuxo_hal;

// Scans the rows in hardware and gives the LED driver a fixed moment to start a frame. Each TIM5
// line has the circular DMA send one row byte over SPI2, TIM8 supplies the grey-scale clock burst,
// and TIM5's second channel latches the row. An armed frame passes through two one-shot
// interrupts: the end of the row table enables TIM5's compare interrupt, whose handler starts the
// transfer and disables itself. Everything is set up in front_display_scan_init but stands still
// until front_display_scan_start, and the rows stay blank until front_display_scan_output_enable.
FrontDisplayScan led_scan;

// Group bit 0 members 1..7, group bit 1 members 0..7, group bit 6 members 0..7, group bit 0
// member 0 (bits 4, 3, 2 give the member, bit 4 lowest).
const uint8_t display_scan_table[FRONT_DISPLAY_SCAN_LINES] = {
    0x11, 0x09, 0x19, 0x05, 0x15, 0x0D, 0x1D, 0x02, 0x12, 0x0A, 0x1A, 0x06,
    0x16, 0x0E, 0x1E, 0x40, 0x50, 0x48, 0x58, 0x44, 0x54, 0x4C, 0x5C, 0x01,
};

extern "C" void TIM5_IRQHandler(void);

namespace {

constexpr uint8_t kBlankRow = 0x20;
constexpr uint32_t kTim5Line = 48;
constexpr uint32_t kSpiRequest = 9;
constexpr uint32_t kTriggerTim5 = 46;
constexpr uint32_t kHighPriority = 2;
constexpr uint32_t kSpiTransmitDma = 1u << 15;
constexpr uint32_t kSpiPrescaler8 = 2; // 160 MHz / 8
constexpr GpioAltFn kLatchAf = 2, kGclkAf = 3, kSpiClockAf = 5, kSpiDataAf = 3;

ChipDmaChannel& scan_channel() {
    return CHIP_GPDMA1.channel[led_scan.dma_channel];
}

void scan_dma_tc_irq(void*) {
    ChipDmaChannel& ch = scan_channel();
    if(!(ch.status & ChipDmaChannel::StatusComplete)) return;
    ch.flag_clear = ChipDmaChannel::StatusComplete;
    // One shot per armed frame: the table keeps circulating, and later rounds raise no interrupt
    // until front_display_scan_data_sync_enable is called again.
    ch.control &= ~ChipDmaChannel::ControlCompleteInterrupt;
    // Compare 1 matches on every line, so its flag is usually set already. Without this clear the
    // handler would run at once instead of at tick 170. Writing the inverted mask clears that one
    // flag and leaves the others.
    CHIP_TIM5.status = ~ChipTim::StatusCompare1;
    CHIP_TIM5.interrupt_enable |= ChipTim::InterruptCompare1;
}

void tim5_init() {
    vuxo_hal_bus_enable(VuxoHalBusTIM5);
    ChipTim& t = CHIP_TIM5;
    t.prescaler = 15;    // 10 MHz ticks
    // 180 ticks of 0.1 us. The 24 lines make a 432 us scan cycle, which is about the longest an
    // armed frame waits for the table to end.
    t.auto_reload = 179; // a line every 18 us
    t.control1 = ChipTim::Control1Preload;
    // The update event leaves the timer as its trigger output, so the start of a line can pace
    // other hardware without an interrupt.
    t.control2 = chip_field(ChipTim::MasterUpdate, ChipTim::Control2MasterShift, 3);
    t.capture_mode1 = chip_field(ChipTim::ModeToggle, ChipTim::Mode1Shift, 3) |
        chip_field(ChipTim::ModePwm1, ChipTim::Mode2Shift, 3) | ChipTim::Preload2;
    t.compare[0] = 170; // the frame start's compare
    // A row byte sent at the start of a line is latched only here, near that line's end, and so
    // selects the row for the next line.
    t.compare[1] = 176; // the 595 latch: high during ticks 176 to 179
    t.capture_enable = ChipTim::enable(1) | ChipTim::polarity(1) | ChipTim::enable(2) | ChipTim::polarity(2);
    // Forces the prescaler and the preloaded compare into use before the counter first runs; the
    // status is then cleared because this sets the update flag.
    t.event = ChipTim::EventUpdate;
    t.status = 0;
    vuxo_hal_gpio_init_ex(&gpio_front_display_scan_latch, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium,
                          kLatchAf);
    nvic_clear_pending(kTim5Line);
    nvic_set_level(kTim5Line, 0);
    nvic_enable(kTim5Line);
}

void tim8_init() {
    vuxo_hal_bus_enable(VuxoHalBusTIM8);
    ChipTim& t = CHIP_TIM8;
    t.prescaler = 9;    // 16 MHz ticks
    t.auto_reload = 1;  // GCLK at 8 MHz
    // A GCLK cycle is two 16 MHz ticks, or 125 ns, so 138 of them take 17.25 us. The burst thus
    // ends within the 18 us line and before the latch at 17.6 us; a larger count must keep to
    // that.
    t.repetition = 137; // 138 cycles a line
    // The counter stops by itself after the last repetition and waits for the next trigger.
    t.control1 = ChipTim::Control1OnePulse;
    t.slave_mode =
        chip_field(ChipTim::SlaveTrigger, ChipTim::SlaveModeShift, 3) | chip_field(4, ChipTim::SlaveTriggerShift, 5);
    t.capture_mode2 = chip_field(ChipTim::ModePwm1, ChipTim::Mode2Shift, 3) | ChipTim::Preload2;
    t.compare[3] = 1;
    t.capture_enable = ChipTim::complementary(4) | ChipTim::complementary_polarity(4);
    t.break_dead_time = ChipTim::BreakMainOutput;
    t.event = ChipTim::EventUpdate;
    t.status = 0;
    vuxo_hal_gpio_init_ex(&gpio_front_display_gclk, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, kGclkAf);
}

void spi_init() {
    vuxo_hal_bus_enable(VuxoHalBusSPI2);
    ChipSpi& s = CHIP_SPI2;
    s.config1 = chip_field(7, ChipSpi::Config1DataSizeShift, ChipSpi::Config1DataSizeWidth) |
        chip_field(kSpiPrescaler8, ChipSpi::Config1PrescalerShift, ChipSpi::Config1PrescalerWidth) | kSpiTransmitDma;
    s.config2 =
        chip_field(1, ChipSpi::Config2CommunicationShift, 2) | ChipSpi::Config2Master | ChipSpi::Config2SoftwareSelect;
    // The configuration registers are written before the enable bit, which locks them, and the
    // master start is set only once the peripheral is enabled.
    s.control1 = ChipSpi::Control1InternalSelect | ChipSpi::Control1Enable;
    s.control1 |= ChipSpi::Control1MasterStart;
    vuxo_hal_gpio_init_ex(&gpio_front_display_scan_clk, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium,
                          kSpiClockAf);
    vuxo_hal_gpio_init_ex(&gpio_front_display_scan_sdi, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium,
                          kSpiDataAf);
    // A blank row goes out first, so the shift register holds no random row before the DMA's first
    // byte.
    s.transmit = kBlankRow;
}

// One node linked to itself, reloading every register: the table goes out for ever, one byte
// per TIM5 update.
void spi_dma_init() {
    vuxo_check(vuxo_hal_dma_allocate_gpdma_channel(&led_scan.dma_channel));
    const uint32_t node = chip_bus_address(led_scan.dma_link_node);
    const uint32_t transfer1 = chip_field(0, ChipDmaChannel::Transfer1SourceWidthShift, 2) |
        ChipDmaChannel::Transfer1SourceIncrement | chip_field(0, ChipDmaChannel::Transfer1DestinationWidthShift, 2);
    const uint32_t transfer2 = chip_field(kSpiRequest, ChipDmaChannel::Transfer2RequestShift, 8) |
        ChipDmaChannel::Transfer2DestinationPeripheral |
        chip_field(kTriggerTim5, ChipDmaChannel::Transfer2TriggerSelectShift,
                   ChipDmaChannel::Transfer2TriggerSelectWidth) |
        chip_field(1, ChipDmaChannel::Transfer2TriggerPolarityShift, 2) |
        chip_field(2, ChipDmaChannel::Transfer2TriggerModeShift, 2);
    const uint32_t source = chip_bus_address(led_scan.scan_order_table);
    const uint32_t destination = chip_bus_address(&CHIP_SPI2.transmit);
    const uint32_t link = ChipDmaChannel::LinkUpdateAll | (node & ChipDmaChannel::LinkAddressMask);
    uint32_t* n = led_scan.dma_link_node;
    // The hardware reads the node in this fixed order: both transfer registers, block size,
    // source, destination, link. The first round runs from the channel registers below and later
    // rounds from the node, so the two sets must agree.
    n[0] = transfer1;
    n[1] = transfer2;
    n[2] = FRONT_DISPLAY_SCAN_LINES;
    n[3] = source;
    n[4] = destination;
    n[5] = link;

    ChipDmaChannel& ch = scan_channel();
    ch.control = ChipDmaChannel::ControlReset;
    ch.transfer1 = transfer1;
    ch.transfer2 = transfer2;
    ch.block1 = FRONT_DISPLAY_SCAN_LINES;
    ch.source = source;
    ch.destination = destination;
    // The node's address is split: the upper part goes here and the lower part into the link
    // register.
    ch.link_base = node & ChipDmaChannel::LinkBaseMask;
    ch.link = link;
    vuxo_hal_interrupt_set_isr_ex(vuxo_hal_dma_get_gpdma_interrupt_id(led_scan.dma_channel),
                                  VuxoHalInterruptPriorityRiroDuru, scan_dma_tc_irq, nullptr);
    ch.control = chip_field(kHighPriority, ChipDmaChannel::ControlPriorityShift, 2);
    // Enabled already, but each byte waits for a TIM5 trigger, so the table starts moving in
    // front_display_scan_start.
    ch.control |= ChipDmaChannel::ControlEnable;
}

} // namespace

// The frame start: tick 170 of the first line after a scan cycle ended with a frame armed.
void TIM5_IRQHandler(void) {
    ChipTim& t = CHIP_TIM5;
    // The flag is set on every line, armed or not, so the enable bit is what tells that a frame is
    // waiting.
    if(!(t.interrupt_enable & ChipTim::InterruptCompare1) || !(t.status & ChipTim::StatusCompare1)) return;
    t.status = ~ChipTim::StatusCompare1;
    // The Vsync byte has to enter the OCTOSPI data register before the DMA starts filling it with
    // the frame.
    front_display_driver_vsync_trig();
    front_display_driver_send_buf_start();
    t.interrupt_enable &= ~ChipTim::InterruptCompare1;
}

void front_display_scan_init(void) {
    memset(&led_scan, 0, sizeof led_scan);
    // Blank rows keep the panel dark while the driver sends its start-up frames.
    memset(led_scan.scan_order_table, kBlankRow, sizeof led_scan.scan_order_table);
    tim5_init();
    tim8_init();
    spi_init();
    spi_dma_init();
}

void front_display_scan_start(void) {
    CHIP_TIM5.control1 |= ChipTim::Control1Enable;
}

void front_display_scan_output_enable(bool enable) {
    if(enable) {
        // The DMA reads this table live, so the new rows take effect from the next byte without
        // stopping the channel.
        memcpy(led_scan.scan_order_table, display_scan_table, sizeof led_scan.scan_order_table);
    } else {
        memset(led_scan.scan_order_table, kBlankRow, sizeof led_scan.scan_order_table);
    }
}

void front_display_scan_data_sync_enable(void) {
    ChipDmaChannel& ch = scan_channel();
    // The channel sets this flag at the end of every round, armed or not. A stale one would start
    // the frame in mid-cycle instead of after the next full round.
    ch.flag_clear = ChipDmaChannel::StatusComplete;
    ch.control |= ChipDmaChannel::ControlCompleteInterrupt;
}

void front_display_scan_deinit(void) {
    vuxo_hal_dma_free_gpdma_channel(led_scan.dma_channel);
    vuxo_hal_bus_reset(VuxoHalBusSPI2);
    vuxo_hal_bus_disable(VuxoHalBusSPI2);
    vuxo_hal_bus_reset(VuxoHalBusTIM8);
    vuxo_hal_bus_disable(VuxoHalBusTIM8);
    vuxo_hal_bus_reset(VuxoHalBusTIM5);
    vuxo_hal_bus_disable(VuxoHalBusTIM5);
    // The line is disabled after the timer is reset and only then cleared, so no pending request
    // is left for a later start.
    nvic_disable(kTim5Line);
    nvic_clear_pending(kTim5Line);
    const GpioPin* pins[] = {&gpio_front_display_gclk, &gpio_front_display_scan_latch, &gpio_front_display_scan_clk,
                             &gpio_front_display_scan_sdi};
    for(const GpioPin* pin : pins) vuxo_hal_gpio_init_simple(pin, GpioModeInput);
}
