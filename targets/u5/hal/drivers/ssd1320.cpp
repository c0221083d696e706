// The SSD1320 back-display controller.
#include <vuxo_hal/drivers/ssd1320.h>

#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo_hal/vuxo_hal_resources.h>
#include <vuxo_hal/vuxo_hal_spi.h>

// Sets up the back display and writes its memory over SPI, with the D/C pin telling commands from
// pixel data. The table holds one entry per command: the number of arguments, the command byte,
// then the arguments, with 0xFF as the end. ssd1320_run_table plays it during ssd1320_init, which
// must come before drawing. Each clear or draw first sends the address window and then the pixels.
const uint8_t display_init_table_ssd1320[66] = {
    0,    0xAE,                                                       // display off
    1,    0xD5, 0x22,                                                 // clock divider, oscillator
    1,    0xA8, 0x4F,                                                 // multiplex 80
    1,    0xD3, 0x78,                                                 // display offset 120
    1,    0xA2, 0x00,                                                 // start line 0
    0,    0xA1,                                                       // segment remap
    0,    0xC0,                                                       // COM scan normal
    1,    0xDA, 0x32,                                                 // COM pins
    1,    0x81, 0x27,                                                 // contrast 39
    1,    0xBC, 0x10,                                                 // pre-charge voltage
    1,    0xD9, 0x42,                                                 // pre-charge period
    1,    0xDB, 0x30,                                                 // VCOMH
    1,    0xAD, 0x10,                                                 // internal reference
    3,    0xD8, 0xD5, 0xF0, 0x21,                                     // controller set-up
    15,   0xBE, 0x00, 0x02, 0x04, 0x06, 0x09, 0x0D, 0x11, 0x15, 0x19, // grey-scale table
    0x1E, 0x24, 0x2A, 0x31, 0x38, 0x3F,                               //
    1,    0x20, 0x00,                                                 // horizontal addressing
    0,    0xA4,                                                       // display follows memory
    0,    0xA6,                                                       // not inverted
    0xFF,
};

namespace {

constexpr uint32_t kTimeoutMs = 100; // the SPI layer ignores it
constexpr size_t kClearPiece = 32;
const VuxoHalSpiBusHandle* const kHandle = &vuxo_hal_spi_bus_handle_back_display;
// Columns 0 to 79 and rows 0 to 159. Sending it also returns the write position to the corner, so
// each frame starts there wherever the last one ended.
constexpr uint8_t kWindow[] = {0x21, 0x00, 0x4F, 0x22, 0x00, 0x9F};

void send(const uint8_t* bytes, size_t length, bool data) {
    // The controller reads this level along with the bytes, so it must be set before the transfer
    // and hold until its end.
    vuxo_hal_gpio_write(&gpio_back_display_dc, data);
    vuxo_hal_spi_acquire(kHandle);
    vuxo_hal_spi_bus_tx(kHandle, bytes, length, kTimeoutMs);
    vuxo_hal_spi_release(kHandle);
}

} // namespace

void ssd1320_send_command(const uint8_t* bytes, size_t length) {
    vuxo_check(bytes && length);
    send(bytes, length, false);
}

void ssd1320_run_table(const uint8_t* table, size_t size) {
    vuxo_check(table);
    size_t at = 0;
    for(;;) {
        // A table without its 0xFF stops here instead of being read past its end.
        vuxo_check(at < size);
        const uint8_t n = table[at];
        if(n == 0xFF) return;
        // A pause entry: the next byte is the delay in milliseconds, and nothing is sent.
        if(n == 0xFE) {
            vuxo_check(at + 1 < size);
            vuxo_delay_ms(table[at + 1]);
            at += 2;
            continue;
        }
        vuxo_check(n <= 15);
        vuxo_check(at + 2 + n <= size);
        // The command byte and its arguments go out together. For 1, 0xD5, 0x22, n is 1, two bytes
        // are sent and the position moves on by three.
        ssd1320_send_command(table + at + 1, 1u + n);
        at += 2u + n;
    }
}

void ssd1320_clear(void) {
    ssd1320_send_command(kWindow, sizeof kWindow);
    static const uint8_t zeros[kClearPiece] = {};
    // Sends a small block of zeros repeatedly, so no frame-sized buffer is needed. Whole pieces
    // are sent, so SSD1320_FRAME_BYTES has to be a multiple of 32.
    for(size_t sent = 0; sent < SSD1320_FRAME_BYTES; sent += kClearPiece) send(zeros, kClearPiece, true);
}

void ssd1320_draw(const uint8_t* frame) {
    vuxo_check(frame);
    ssd1320_send_command(kWindow, sizeof kWindow);
    send(frame, SSD1320_FRAME_BYTES, true);
}

void ssd1320_sleep_mode(bool sleep) {
    // Only the controller's display state changes; the panel supply pin stays as it was.
    const uint8_t command = sleep ? 0xAE : 0xAF;
    ssd1320_send_command(&command, 1);
}

void ssd1320_set_contrast(uint8_t level) {
    // Replaces the contrast of 39 from the initial table, and running ssd1320_init again brings
    // that back.
    const uint8_t command[] = {0x81, level};
    ssd1320_send_command(command, sizeof command);
}

void ssd1320_init(void) {
    vuxo_hal_gpio_init(&gpio_back_display_vcc_en, GpioModeOutputPushPull, GpioPullNo, GpioSpeedMedium);
    vuxo_hal_gpio_write(&gpio_back_display_vcc_en, false);
    vuxo_hal_gpio_write(&gpio_back_display_dc, true);
    vuxo_hal_gpio_init(&gpio_back_display_dc, GpioModeOutputPushPull, GpioPullUp, GpioSpeedMedium);
    vuxo_delay_ms(1);
    // The table begins with display off, and the memory is cleared before the panel supply comes
    // on. The display is switched on last, after the supply has had 5 ms, so random memory
    // contents are not shown.
    ssd1320_run_table(display_init_table_ssd1320, sizeof display_init_table_ssd1320);
    ssd1320_clear();
    vuxo_hal_gpio_write(&gpio_back_display_vcc_en, true);
    vuxo_delay_ms(5);
    ssd1320_sleep_mode(false);
    vuxo_delay_ms(10);
}
