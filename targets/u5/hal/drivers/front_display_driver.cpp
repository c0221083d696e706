// The front matrix's LED driver chips: frame encoding, register writes and OCTOSPI1 with its DMA.
#include "front_display_driver_i.h"

#include <chip/chip.h>
#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo_hal/vuxo_hal_bus.h>
#include <vuxo_hal/vuxo_hal_dma.h>
#include <vuxo_hal/vuxo_hal_gpio.h>
#include <vuxo_hal/vuxo_hal_interrupt.h>
#include <vuxo_hal/vuxo_hal_resources.h>

#include <math.h>
#include <string.h>

// Turns a frame into the bit stream the LED driver chips take and sends it by DMA through OCTOSPI1
// on two lines, SDI on D0 and LE on D1. Initialisation builds the pixel order and gamma tables,
// then writes the chip registers by polling. After that a frame is encoded into the one shared
// buffer and the DMA channel is prepared but left disabled, until the scan's timer interrupt calls
// front_display_driver_send_buf_start. The first eleven such transfers only bring the display up;
// later completions reach the update callback. The scan must already run when
// front_display_driver_start is called, or its wait never ends.
FrontDisplayDriver led_driver;

namespace {

constexpr uint32_t kRequest = 40;
constexpr uint32_t kHighPriority = 2;
constexpr uint32_t kBurstBeats = 64;
constexpr uint32_t kPrescaler = 7; // 160 MHz / 8: DCLK at 20 MHz
constexpr GpioAltFn kAf = 10;
constexpr uint32_t kRegisterWriteSize = 40;
// The bit pairs are 10 10 10 00, the first cycle in the top pair and LE in each pair's upper bit,
// so LE is high for LedDriverCmdVsync cycles.
constexpr uint8_t kVsyncByte = 0xA8; // SDI low, LE high for three cycles
constexpr uint32_t kStartupFrames = 10;
constexpr float kGamma = 0.35f;

// A nibble's bits 3..0 at bit positions 6, 4, 2, 0: the SDI bits of four DCLK cycles.
constexpr uint8_t interleave_lut[16] = {0x00, 0x01, 0x04, 0x05, 0x10, 0x11, 0x14, 0x15,
                                        0x40, 0x41, 0x44, 0x45, 0x50, 0x51, 0x54, 0x55};

ChipDmaChannel& channel() {
    return CHIP_GPDMA1.channel[led_driver.dma_channel];
}

// LE high during the last `cycles` DCLK cycles of the `words` words at `out`.
void led_driver_add_le_cmd(uint8_t* out, uint32_t words, uint32_t cycles) {
    // A byte holds four cycles, the earliest in bits 7 and 6. With nine words and 4 cycles, total
    // is 144 and cycles 140 to 143 put 0xAA into byte 35. A count above total is cut to it, so the
    // start cannot wrap below zero. The bits are ORed in, so the data has to be encoded first.
    const uint32_t total = words * 16;
    for(uint32_t c = total - (cycles < total ? cycles : total); c < total; c++) {
        out[c / 4] |= static_cast<uint8_t>(0x80u >> (2 * (c % 4)));
    }
}

void led_driver_encode_pixel(uint8_t* out, const uint8_t* pixel) {
    // Black skips the table: gamma_lut[0] is 0 at every brightness, so the bytes come out the
    // same. They must still be written, because the buffer holds the previous frame.
    if((pixel[0] | pixel[1] | pixel[2]) == 0) {
        memset(out, 0, 12);
        return;
    }
    // Byte 0 of the pixel goes out first, in the place where led_driver_write_reg sends v[2].
    for(uint32_t i = 0; i < 3; i++) led_driver_encode_cmd_16(out + 4 * i, led_driver.gamma_lut[pixel[i]], 0);
}

void octospi_send_buf_prepare(const uint8_t* buf, uint32_t size) {
    ChipDmaChannel& ch = channel();
    // The channel is left disabled with its completion interrupt off, and the caller decides when
    // to enable it. The reset drops any block still in progress, so the previous transfer must
    // have ended.
    ch.control = ChipDmaChannel::ControlReset;
    ch.transfer1 = chip_field(0, ChipDmaChannel::Transfer1SourceWidthShift, 2) |
        ChipDmaChannel::Transfer1SourceIncrement |
        chip_field(kBurstBeats - 1, ChipDmaChannel::Transfer1SourceBurstShift, 6) |
        chip_field(0, ChipDmaChannel::Transfer1DestinationWidthShift, 2) |
        chip_field(kBurstBeats - 1, ChipDmaChannel::Transfer1DestinationBurstShift, 6);
    ch.transfer2 = chip_field(kRequest, ChipDmaChannel::Transfer2RequestShift, 8) |
        ChipDmaChannel::Transfer2DestinationPeripheral | ChipDmaChannel::Transfer2BlockRequest;
    ch.destination = chip_bus_address(&CHIP_OCTOSPI1.data);
    // With no linked node the channel stops after this one block, unlike the scan's channel, which
    // reloads itself.
    ch.link = 0;
    ch.source = chip_bus_address(buf);
    ch.block1 = size;
    ch.control = chip_field(kHighPriority, ChipDmaChannel::ControlPriorityShift, 2);
}

void octospi_dma_tc_irq(void*) {
    ChipDmaChannel& ch = channel();
    if(!(ch.control & ChipDmaChannel::ControlCompleteInterrupt) || !(ch.status & ChipDmaChannel::StatusComplete))
        return;
    // Disarmed before the callback runs, so that a callback which sends the next frame keeps the
    // interrupt it arms.
    ch.control &= ~ChipDmaChannel::ControlCompleteInterrupt;
    ch.flag_clear = ChipDmaChannel::StatusComplete;
    // Completions at counts 0 to 9 raise the count to 10, which ends the loop in
    // front_display_driver_start. The eleventh turns the rows on and makes it 11, where it stays,
    // and from the twelfth on the callback is called.
    if(led_driver.refresh_count <= kStartupFrames - 1) {
        __atomic_add_fetch(&led_driver.refresh_count, 1, __ATOMIC_RELEASE);
    } else if(led_driver.refresh_count == kStartupFrames) {
        front_display_scan_output_enable(true);
        __atomic_add_fetch(&led_driver.refresh_count, 1, __ATOMIC_RELEASE);
    } else if(led_driver.load_done_callback) {
        led_driver.load_done_callback(led_driver.callback_context);
    }
}

void octospi_dma_init() {
    vuxo_check(vuxo_hal_dma_allocate_gpdma_channel(&led_driver.dma_channel));
    vuxo_hal_interrupt_set_isr_ex(vuxo_hal_dma_get_gpdma_interrupt_id(led_driver.dma_channel),
                                  VuxoHalInterruptPriorityHighest, octospi_dma_tc_irq, nullptr);
}

void octospi_init() {
    vuxo_hal_bus_enable(VuxoHalBusOCTOSPI1);
    vuxo_hal_bus_enable(VuxoHalBusOCTOSPIM);
    ChipOctospi& o = CHIP_OCTOSPI1;
    o.device_config1 = chip_field(ChipOctospi::MemoryStandard, ChipOctospi::Config1MemoryTypeShift, 3) |
        chip_field(0x1F, ChipOctospi::Config1SizeShift, 5);
    o.device_config2 = chip_field(kPrescaler, ChipOctospi::Config2PrescalerShift, 8);
    o.device_config3 = 0;
    o.device_config4 = 0;
    // Size and length are both at their maximum and set only here, so the write stays open: later
    // DMA blocks and Vsync bytes just go to the data register.
    o.data_length = 0xFFFFFFFFu;
    // There is a data phase only, on two lines, so no command or address bits precede the bit
    // pairs encoded in the buffer.
    const uint32_t comm = chip_field(ChipOctospi::LinesTwo, ChipOctospi::CommDataShift, 3);
    o.communication = comm;
    o.timing = 0;
    o.write_communication = comm;
    o.write_timing = 0;
    o.control = chip_field(0, ChipOctospi::ControlThresholdShift, ChipOctospi::ControlThresholdWidth) |
        chip_field(ChipOctospi::ModeIndirectWrite, ChipOctospi::ControlModeShift, 2) | ChipOctospi::ControlDmaEnable;
    o.control |= ChipOctospi::ControlEnable;
    CHIP_OCTOSPIM.port1 = ChipOctospim::PortClockEnable | ChipOctospim::PortDqsEnable;
    vuxo_hal_gpio_init_ex(&gpio_front_display_sdi_ospi_d0, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium,
                          kAf);
    vuxo_hal_gpio_init_ex(&gpio_front_display_le_ospi_d1, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium,
                          kAf);
    vuxo_hal_gpio_init_ex(&gpio_front_display_dclk_ospi_clk, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium,
                          kAf);
}

// Register writes are polled with the completion interrupt off: they never reach the callback.
void led_driver_write_reg(LedDriverCommand command, const uint16_t v[3]) {
    uint8_t* buf = led_driver.spi_buf;
    memset(buf, 0, kRegisterWriteSize);
    // The first word stands alone with LE high for its last 14 cycles, giving 0x0A, 0xAA, 0xAA,
    // 0xAA. The command itself is marked at the end of the nine data words that follow.
    led_driver_encode_cmd_16(buf, 0, LedDriverCmdPreactive);
    for(uint32_t group = 0; group < 3; group++) {
        // One word per chip: the three values go out last to first, and the same three are
        // repeated for each group.
        for(uint32_t i = 0; i < 3; i++) led_driver_encode_cmd_16(buf + 4 * (1 + 3 * group + i), v[2 - i], 0);
    }
    led_driver_add_le_cmd(buf + 4, 9, command);
    octospi_send_buf_prepare(buf, kRegisterWriteSize);
    ChipDmaChannel& ch = channel();
    ch.control |= ChipDmaChannel::ControlEnable;
    // Waiting for idle means the buffer and channel are free again on return, so the next register
    // write can reuse both at once.
    while(!(ch.status & ChipDmaChannel::StatusIdle)) {}
    ch.flag_clear = ChipDmaChannel::StatusComplete;
}

void front_display_driver_send_init() {
    struct Write {
        LedDriverCommand command;
        uint16_t v[3]; // red, green, blue chips
    };
    static const Write kWrites[] = {
        {LedDriverCmdWriteCfg1, {0x1730, 0x1730, 0x1730}},
        {LedDriverCmdWriteCfg2, {0x7FFF, 0x73FF, 0x5FFF}},
        {LedDriverCmdWriteCfg3, {0x41F7, 0x41F7, 0x41F7}},
        {LedDriverCmdWriteCfg4, {0x4001, 0x4001, 0x4001}},
        {LedDriverCmdEnOp, {0, 0, 0}},
    };
    for(const Write& w : kWrites) led_driver_write_reg(w.command, w.v);
}

void front_display_driver_send_buffer() {
    octospi_send_buf_prepare(led_driver.spi_buf, FRONT_DISPLAY_SPI_BUF_SIZE);
    ChipDmaChannel& ch = channel();
    ch.flag_clear = ChipDmaChannel::StatusComplete;
    ch.control |= ChipDmaChannel::ControlCompleteInterrupt;
    // This comes last: from here the scan's interrupts may enable the channel at any moment, so
    // its registers, flag and interrupt must be ready.
    front_display_scan_data_sync_enable();
}

} // namespace

void front_display_gamma_lut_generate(uint16_t* lut, uint8_t brightness) {
    // Values above 100 count as 100, which keeps every entry within 16 bits. A brightness of 50
    // gives a scale of 32767.
    const uint32_t scale = (brightness > 100 ? 100u : brightness) * 65535u / 100u;
    for(uint32_t i = 0; i < 256; i++) {
        // The exponent is about 2.86, which presses dark levels down: at brightness 100, input 255
        // gives 65535, 128 gives about 9146, and 0 to 5 all give 0.
        const float level = static_cast<float>(scale) * powf(static_cast<float>(i) / 255.0f, 1.0f / kGamma);
        lut[i] = static_cast<uint16_t>(static_cast<uint32_t>(level));
    }
}

void front_display_index_lut_generate(uint16_t* lut) {
    for(uint32_t t = 0; t < FRONT_DISPLAY_SLOTS; t++) {
        // Slot t is pixel p of transfer q. Sixteen transfers make one column step within a
        // 24-column block, and p picks the block from the right. The rows run 15 down to 8, then 0
        // up to 7. For t = 100, q is 33 and p is 1, so x is 2 + 24 = 26 and y is 14.
        const uint32_t q = t / 3, p = t % 3;
        const uint32_t x = t / 48 + 24 * (2 - p);
        const uint32_t y = (q & 8) ? (q % 16) - 8 : 15 - (q % 16);
        lut[t] = static_cast<uint16_t>(x + FRONT_DISPLAY_WIDTH * y);
    }
}

void led_driver_encode_cmd_16(uint8_t* out, uint16_t value, uint32_t command) {
    // The top nibble goes first. The value 0x1730 with command 4 becomes 0x01, 0x15, 0x05, 0xAA,
    // the last byte being data 0x00 with LE added.
    for(uint32_t k = 0; k < 4; k++) out[k] = interleave_lut[(value >> (12 - 4 * k)) & 0xF];
    if(command) led_driver_add_le_cmd(out, 1, command);
}

void led_driver_encode_buffer(uint8_t* out, const uint8_t* frame) {
    const uint16_t* index = led_driver.index_lut;
    for(uint32_t q = 0; q < FRONT_DISPLAY_TRANSFERS; q++) {
        uint8_t* transfer = out + 36 * q;
        for(uint32_t p = 0; p < 3; p++) led_driver_encode_pixel(transfer + 12 * p, frame + 3 * index[3 * q + p]);
        // The OR keeps the last data bit, which shares this byte. The encoding above has rewritten
        // all 36 bytes, so no old LE bit remains.
        transfer[35] |= 0x02; // Data Latch: LE high during the ninth word's last cycle
    }
}

void led_driver_encode_empty_buffer(uint8_t* out) {
    memset(out, 0, FRONT_DISPLAY_SPI_BUF_SIZE);
    for(uint32_t q = 0; q < FRONT_DISPLAY_TRANSFERS; q++) out[36 * q + 35] = 0x02;
}

void front_display_driver_init(uint8_t initial_brightness) {
    // This also clears the callback, so it has to be set after initialisation. The register writes
    // come last because they need both the controller and the DMA channel.
    memset(&led_driver, 0, sizeof led_driver);
    front_display_index_lut_generate(led_driver.index_lut);
    front_display_gamma_lut_generate(led_driver.gamma_lut, initial_brightness);
    octospi_init();
    octospi_dma_init();
    front_display_driver_send_init();
}

void front_display_driver_set_update_callback(FrontDisplayCallback callback, void* context) {
    // Keeps the completion interrupt from seeing a new callback with the old context. The callback
    // itself runs inside that interrupt.
    vuxo::CriticalSection critical;
    led_driver.load_done_callback = callback;
    led_driver.callback_context = context;
}

void front_display_driver_start(void) {
    led_driver_encode_empty_buffer(led_driver.spi_buf);
    // A buffer takes about 2.8 ms at 20 MHz and waits at most about one 432 us scan cycle to
    // start, so 5 ms lets each finish before the channel is prepared again. The eleventh is sent
    // just before the loop ends, and its completion turns the rows on.
    while(__atomic_load_n(&led_driver.refresh_count, __ATOMIC_ACQUIRE) < kStartupFrames) {
        vuxo_delay_ms(5);
        front_display_driver_send_buffer();
    }
}

void front_display_driver_send_frame(const uint8_t* frame_buf) {
    vuxo_check(frame_buf);
    led_driver_encode_buffer(led_driver.spi_buf, frame_buf);
    front_display_driver_send_buffer();
}

void front_display_driver_set_brightness(uint8_t brightness) {
    // Takes effect with the next encoded frame; what is already in spi_buf keeps its old levels.
    front_display_gamma_lut_generate(led_driver.gamma_lut, brightness);
}

void front_display_driver_deinit(void) {
    // The handler is removed while dma_channel still belongs to the driver, since the interrupt id
    // is derived from it.
    vuxo_hal_interrupt_set_isr_ex(vuxo_hal_dma_get_gpdma_interrupt_id(led_driver.dma_channel),
                                  VuxoHalInterruptPriorityHighest, nullptr, nullptr);
    vuxo_hal_dma_free_gpdma_channel(led_driver.dma_channel);
    vuxo_hal_bus_reset(VuxoHalBusOCTOSPI1);
    vuxo_hal_bus_disable(VuxoHalBusOCTOSPI1);
    vuxo_hal_bus_disable(VuxoHalBusOCTOSPIM);
    vuxo_hal_gpio_init_simple(&gpio_front_display_sdi_ospi_d0, GpioModeInput);
    vuxo_hal_gpio_init_simple(&gpio_front_display_le_ospi_d1, GpioModeInput);
    vuxo_hal_gpio_init_simple(&gpio_front_display_dclk_ospi_clk, GpioModeInput);
}

void front_display_driver_vsync_trig(void) {
    // Only the first ten frame starts send a Vsync. The TIM5 handler calls this before it enables
    // the DMA, so the byte enters the data register ahead of the frame.
    if(led_driver.vsync_count > kStartupFrames - 1) return;
    CHIP_OCTOSPI1.data = kVsyncByte;
    led_driver.vsync_count++;
}

void front_display_driver_send_buf_start(void) {
    channel().control |= ChipDmaChannel::ControlEnable;
}
