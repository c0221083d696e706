// Pins, external interrupts, I2C and SPI on the virtual board.
#include "hal_test.h"

#include <board/test.h>
#include <chip/chip.h>
#include <vuxo/core/kernel.h>
#include <vuxo_hal/vuxo_hal_bus.h>
#include <vuxo_hal/vuxo_hal_i2c.h>
#include <vuxo_hal/vuxo_hal_serial.h>
#include <vuxo_hal/vuxo_hal_resources.h>
#include <vuxo_hal/vuxo_hal_spi.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// The 7-bit address 0x50 shifted left by one. The controller's address field holds the same
// shifted value, as the long-read test checks.
constexpr uint8_t kSlave = 0xA0;  // the test device, 8-bit form
constexpr uint8_t kAbsent = 0x90; // nothing answers here (0x52 is the light sensor)

// Gives each test a responding device with known registers and an acquired bus. Tests that need
// the bus free at the start use the plain I2c suite instead.
class I2cTest : public testing::Test {
protected:
    void SetUp() override {
        board_test::i2c_test_slave(kSlave);
        std::vector<uint8_t> regs(256);
        // XOR with a constant gives 256 different values, so a byte read from the wrong register
        // shows up: register 0 holds 0x5A, register 1 holds 0x5B.
        for(int i = 0; i < 256; i++) regs[i] = static_cast<uint8_t>(i ^ 0x5A);
        board_test::i2c_test_slave_set_registers(kSlave, regs);
        vuxo_hal_i2c_acquire(&vuxo_hal_i2c_handle_1);
        // Started last, so that a test counts only the control words of its own transfers.
        board_test::i2c_control_journal(true);
    }
    void TearDown() override {
        vuxo_hal_i2c_release(&vuxo_hal_i2c_handle_1);
        // Lifts the limit on accepted bytes here too, since a failed assertion may leave a test
        // before it does so itself.
        board_test::i2c_test_slave(kSlave, true, -1);
    }
};

// The count field has 8 bits, which is why one chunk can carry no more than 255 bytes.
uint32_t count_of(uint32_t word) {
    return chip_get(word, ChipI2c::Control2CountShift, 8);
}

} // namespace

TEST_F(I2cTest, RegisterWritesAndReads) {
    // Time-outs are bounds for a loaded host, not the bus's speed.
    ASSERT_TRUE(vuxo_hal_i2c_write_reg_8(&vuxo_hal_i2c_handle_1, kSlave, 0x10, 0xAB, 1000));
    ASSERT_TRUE(vuxo_hal_i2c_write_reg_16(&vuxo_hal_i2c_handle_1, kSlave, 0x20, 0x1234, 1000));
    uint8_t value = 0;
    ASSERT_TRUE(vuxo_hal_i2c_read_reg_8(&vuxo_hal_i2c_handle_1, kSlave, 0x10, &value, 1000));
    EXPECT_EQ(value, 0xAB);
    // Looks at the device's own registers rather than reading back through the driver, where a
    // byte order wrong in both directions would cancel out.
    const auto regs = board_test::i2c_test_slave_registers(kSlave);
    EXPECT_EQ(regs[0x20], 0x12); // high byte first
    EXPECT_EQ(regs[0x21], 0x34);
}

TEST_F(I2cTest, LongReadRunsInChunksOf255) {
    std::vector<uint8_t> data(600);
    ASSERT_TRUE(vuxo_hal_i2c_read_mem(&vuxo_hal_i2c_handle_1, kSlave, 0x00, data.data(), data.size(), 5000));
    // The device's register address wraps after 256, so byte 256 comes from register 0 again.
    for(size_t i = 0; i < data.size(); i++) ASSERT_EQ(data[i], static_cast<uint8_t>((i % 256) ^ 0x5A)) << i;
    const auto words = board_test::i2c_control_journal(true);
    // Must stop the test on a mismatch, because the loop below indexes words[1] to words[3].
    ASSERT_EQ(words.size(), 4u); // the register address, then three chunks
    const uint32_t start = ChipI2c::Control2Start, reload = ChipI2c::Control2Reload, autoend = ChipI2c::Control2AutoEnd;
    struct Row {
        uint32_t count;
        bool start, reload, autoend;
    };
    // 600 = 255 + 255 + 90. Only the first chunk carries a start; reload holds the transfer open
    // between chunks, and the last one drops it and sets autoend so that the bus is stopped.
    const Row rows[] = {{255, true, true, false}, {255, false, true, false}, {90, false, false, true}};
    for(size_t i = 0; i < 3; i++) {
        const uint32_t w = words[i + 1];
        EXPECT_EQ(count_of(w), rows[i].count) << i;
        EXPECT_EQ((w & start) != 0, rows[i].start) << i;
        EXPECT_EQ((w & reload) != 0, rows[i].reload) << i;
        EXPECT_EQ((w & autoend) != 0, rows[i].autoend) << i;
        EXPECT_TRUE(w & ChipI2c::Control2Read) << i;
        EXPECT_EQ(chip_get(w, ChipI2c::Control2AddressShift, 10), kSlave) << i;
    }
}

TEST_F(I2cTest, TheTimeOutCountsABusThatStopsNotALongTransfer) {
    // 600 bytes take about 12 ms on the bus, each under 25 us: a 5 ms time-out is never reached
    // while bytes move.
    std::vector<uint8_t> data(600);
    ASSERT_TRUE(vuxo_hal_i2c_read_mem(&vuxo_hal_i2c_handle_1, kSlave, 0x00, data.data(), data.size(), 5));
    // The last byte proves the read ran to its end: 599 % 256 is 0x57, and 0x57 ^ 0x5A is 0x0D.
    EXPECT_EQ(data[599], static_cast<uint8_t>((599 % 256) ^ 0x5A));
}

TEST_F(I2cTest, NackEndsTheTransferAndTheBusStillWorks) {
    uint8_t value;
    EXPECT_FALSE(vuxo_hal_i2c_read_reg_8(&vuxo_hal_i2c_handle_1, kAbsent, 0x00, &value, 10));
    // A device that refuses its second byte.
    board_test::i2c_test_slave(kSlave, true, 2);
    EXPECT_FALSE(vuxo_hal_i2c_write_reg_16(&vuxo_hal_i2c_handle_1, kSlave, 0x30, 0xBEEF, 10));
    board_test::i2c_test_slave(kSlave, true, -1);
    // Succeeds only if both refused transfers left the controller and the bus usable without a new
    // acquire.
    EXPECT_TRUE(vuxo_hal_i2c_read_reg_8(&vuxo_hal_i2c_handle_1, kSlave, 0x01, &value, 10));
    EXPECT_EQ(value, 0x01 ^ 0x5A);
}

TEST_F(I2cTest, PinsNotHandedToTheControllerTimeOut) {
    // With SCL analog the controller cannot clock the bus, so the read has to end by its 5 ms
    // time-out instead of hanging.
    vuxo_hal_gpio_init_simple(&gpio_i2c_scl, GpioModeAnalog);
    uint8_t value;
    EXPECT_FALSE(vuxo_hal_i2c_read_reg_8(&vuxo_hal_i2c_handle_1, kSlave, 0x00, &value, 5));
}

TEST(I2c, Misuse) {
    uint8_t byte = 0;
    // A death test runs its statement in a child process, so the halt leaves the bus state of this
    // process as it was and the test can go on.
    EXPECT_DEATH(vuxo_hal_i2c_tx(&vuxo_hal_i2c_handle_1, kSlave, &byte, 1, 10), "vuxo_check failed"); // not acquired
    vuxo_hal_i2c_acquire(&vuxo_hal_i2c_handle_1);
    EXPECT_DEATH(vuxo_hal_i2c_tx(&vuxo_hal_i2c_handle_1, kSlave, &byte, 1, 0), "vuxo_check failed");
    EXPECT_DEATH(vuxo_hal_i2c_read_reg_8(nullptr, kSlave, 0, &byte, 10), "vuxo_check failed");
    vuxo_hal_i2c_release(&vuxo_hal_i2c_handle_1);
    EXPECT_DEATH(vuxo_hal_i2c_release(&vuxo_hal_i2c_handle_1), "vuxo_check failed");
    // Released: the pins are analog again, the controller's clock stopped.
    EXPECT_EQ(chip_get(CHIP_GPIO(1).mode, 16, 2), ChipGpio::ModeAnalog);
}

TEST(Spi, BackDisplayTransfers) {
    board_test::spi_capture_start();
    EXPECT_TRUE(board_test::gpio_level(0, 6)); // chip select idles high
    vuxo_hal_spi_acquire(&vuxo_hal_spi_bus_handle_back_display);
    const uint8_t bytes[] = {0xAE, 0x15, 0x00};
    EXPECT_TRUE(vuxo_hal_spi_bus_tx(&vuxo_hal_spi_bus_handle_back_display, bytes, sizeof bytes, 0));
    // The halt happens in the child process, so the capture below still holds just the three bytes
    // sent above.
    EXPECT_DEATH(vuxo_hal_spi_bus_tx(&vuxo_hal_spi_bus_handle_back_display, bytes, 0, 0), "vuxo_check failed");
    vuxo_hal_spi_release(&vuxo_hal_spi_bus_handle_back_display);
    EXPECT_TRUE(board_test::gpio_level(0, 6));
    const auto sent = board_test::spi_capture_take();
    ASSERT_EQ(sent.size(), 3u);
    for(size_t i = 0; i < 3; i++) {
        EXPECT_EQ(sent[i].value, bytes[i]);
        EXPECT_FALSE(sent[i].chip_select_high);
    }
    // The bus has been released by now, so even a valid one-byte transfer must halt.
    EXPECT_DEATH(vuxo_hal_spi_bus_tx(&vuxo_hal_spi_bus_handle_back_display, bytes, 1, 0), "vuxo_check failed");
}

namespace {
// Atomic because the interrupt callback increments it while the test thread polls it.
std::atomic<int> edges{0};
void count_edge(void*) {
    edges++;
}
} // namespace

TEST(Gpio, ExternalInterrupts) {
    // Line 5 on PC5, both edges.
    vuxo_hal_gpio_init(&gpio_back_display_fr, GpioModeInterruptRiseFall, GpioPullNo, GpioSpeedLow);
    vuxo_hal_gpio_add_int_callback(&gpio_back_display_fr, count_edge, nullptr);
    // Cleared after the callback is attached, so that edges from the set-up are not counted.
    edges = 0;
    {
        // Both edges pending before the handler runs: one entry, two calls.
        vuxo::CriticalSection critical;
        board_test::gpio_drive(2, 5, 1);
        board_test::gpio_drive(2, 5, 0);
    }
    // The handler can run only after the critical section ends; this waits for it for about 200 ms
    // and stops as soon as both calls have come.
    for(int i = 0; i < 200 && edges < 2; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(edges.load(), 2);

    // A second pin on line 5 halts.
    const GpioPin pa5 = {&CHIP_GPIO(0), 1u << 5};
    // External lines are numbered by pin, not by port, so PA5 collides with PC5, which still has
    // its callback.
    EXPECT_DEATH(vuxo_hal_gpio_add_int_callback(&pa5, count_edge, nullptr), "vuxo_check failed");

    // Turning the pin into an output masks its line and clears its flags and edges.
    vuxo_hal_gpio_init_simple(&gpio_back_display_fr, GpioModeOutputPushPull);
    EXPECT_EQ(CHIP_EXTI.interrupt_mask & (1u << 5), 0u);
    EXPECT_EQ(CHIP_EXTI.rising & (1u << 5), 0u);
    EXPECT_EQ((CHIP_EXTI.rising_pending | CHIP_EXTI.falling_pending) & (1u << 5), 0u);
    vuxo_hal_gpio_remove_int_callback(&gpio_back_display_fr);
    vuxo_hal_gpio_init_simple(&gpio_back_display_fr, GpioModeAnalog);
    // -1 stops driving the pin from outside, so that later tests find it free.
    board_test::gpio_drive(2, 5, -1);
}

TEST(Gpio, MisuseHalts) {
    const GpioPin two_bits = {&CHIP_GPIO(0), 0x3};
    EXPECT_DEATH(vuxo_hal_gpio_init_simple(&two_bits, GpioModeInput), "vuxo_check failed");
    // A real peripheral address that is not a GPIO port: the driver has to check which block the
    // pointer names, not just that it is set.
    const GpioPin no_port = {reinterpret_cast<ChipGpio*>(&CHIP_RNG), 0x1};
    EXPECT_DEATH(vuxo_hal_gpio_init_simple(&no_port, GpioModeInput), "vuxo_check failed");
    EXPECT_DEATH(vuxo_hal_gpio_init_simple(&gpio_audio_en, static_cast<GpioMode>(12)), "vuxo_check failed");
    // This call has no parameter for the alternate function's number, so it refuses the
    // alternate-function modes.
    EXPECT_DEATH(vuxo_hal_gpio_init(&gpio_audio_en, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedLow),
                 "vuxo_check failed");
    EXPECT_DEATH(vuxo_hal_gpio_add_int_callback(nullptr, count_edge, nullptr), "vuxo_check failed");
}

TEST(Gpio, FrontDisplayPowerLine) {
    vuxo_hal_display_power_pin_init();
    vuxo_hal_display_power_enable(); // released: the pull-up holds it high
    EXPECT_TRUE(vuxo_hal_display_power_pin_read());
    // The edges of the set-up itself are still pending on the masked line: clear them first.
    vuxo_hal_display_power_pin_interrupt_disable();
    vuxo_hal_display_power_pin_attach_callback(count_edge, nullptr);
    edges = 0;
    board_test::gpio_drive(1, 12, 0); // the power stage pulls it low itself
    EXPECT_FALSE(vuxo_hal_display_power_pin_read());
    for(int i = 0; i < 200 && edges < 1; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(edges.load(), 1);
    // Once the outside pull is gone the line must rise by itself, which shows that the driver had
    // left it released.
    board_test::gpio_drive(1, 12, -1);
    EXPECT_TRUE(vuxo_hal_display_power_pin_read());
    vuxo_hal_display_power_disable();
    EXPECT_FALSE(vuxo_hal_display_power_pin_read());
    vuxo_hal_display_power_pin_interrupt_disable();
}

TEST(Serial, LogPortOwnership) {
    vuxo_hal_serial_control_set_logging_config(VuxoHalSerialIdUsart6, 230400);
    EXPECT_TRUE(vuxo_hal_bus_is_enabled(VuxoHalBusUSART6));
    // The divider is a whole number, so the real rate differs a little from the one asked for: the
    // figures fit 160 MHz / 694 = 230548. The board counts ports from 0, so 5 is USART6.
    EXPECT_EQ(board_test::usart_baud(5), 230548u);
    // Acquiring the log port stops the log; a second acquire is refused.
    VuxoHalSerialHandle* handle = vuxo_hal_serial_control_acquire(VuxoHalSerialIdUsart6);
    ASSERT_NE(handle, nullptr);
    EXPECT_FALSE(vuxo_hal_bus_is_enabled(VuxoHalBusUSART6));
    // NULL, not a halt, is the answer for a port in use, so callers must test the result.
    EXPECT_EQ(vuxo_hal_serial_control_acquire(VuxoHalSerialIdUsart6), nullptr);
    EXPECT_TRUE(vuxo_hal_serial_control_is_busy(VuxoHalSerialIdUsart6));
    // Releasing brings the log back at its rate.
    vuxo_hal_serial_control_release(handle);
    EXPECT_TRUE(vuxo_hal_bus_is_enabled(VuxoHalBusUSART6));
    EXPECT_EQ(board_test::usart_baud(5), 230548u);
    // VuxoHalSerialIdMax stands for no log port: it is accepted and switches the log off, while 7,
    // the next value, halts.
    vuxo_hal_serial_control_set_logging_config(VuxoHalSerialIdMax, 230400);
    EXPECT_FALSE(vuxo_hal_bus_is_enabled(VuxoHalBusUSART6));
    EXPECT_DEATH(vuxo_hal_serial_control_set_logging_config(static_cast<VuxoHalSerialId>(7), 230400),
                 "vuxo_check failed");
    EXPECT_DEATH(vuxo_hal_serial_control_set_logging_config(VuxoHalSerialIdUsart6, 9599), "vuxo_check failed");
    EXPECT_DEATH(vuxo_hal_serial_control_release(handle), "vuxo_check failed"); // not in use
}

TEST(Serial, RatesAndOversampling) {
    VuxoHalSerialHandle* handle = vuxo_hal_serial_control_acquire(VuxoHalSerialIdUsart2);
    ASSERT_NE(handle, nullptr);
    vuxo_hal_serial_init(handle, 115200);
    // Rounded to the nearest divider: the figures fit 160 MHz / 115200 = 1388.9, so 1389.
    EXPECT_EQ(CHIP_USART2.baud.read(), 1389u);
    struct Row {
        uint32_t baud;
        bool over8;
    };
    // 10000000 is the highest rate with 16 samples a bit, and one more needs 8. The order matters:
    // 230400 comes last to show that the 8-sample mode is switched off again, and it leaves the
    // divider 694 checked after the loop.
    for(const Row row : {Row{10000000, false}, Row{10000001, true}, Row{11250000, true}, Row{230400, false}}) {
        vuxo_hal_serial_set_baud_rate(handle, row.baud);
        EXPECT_EQ((CHIP_USART2.control1 & ChipUsart::Control1Oversampling8) != 0, row.over8) << row.baud;
        // Compares the driver's answer with the rate the board derives from the registers, so the
        // getter must report the real rate, not the requested one.
        EXPECT_EQ(vuxo_hal_serial_get_baud_rate(handle), board_test::usart_baud(1)) << row.baud;
    }
    EXPECT_EQ(CHIP_USART2.baud.read(), 694u);
    const uint8_t text[] = "hello";
    EXPECT_EQ(vuxo_hal_serial_tx(handle, text, 5, 100), 5);
    EXPECT_TRUE(vuxo_hal_serial_tx_wait_complete(handle, 100));
    EXPECT_DEATH(vuxo_hal_serial_init(handle, 115200), "vuxo_check failed"); // twice
    EXPECT_DEATH(vuxo_hal_serial_set_baud_rate(handle, 9), "vuxo_check failed");
    EXPECT_DEATH(vuxo_hal_serial_tx(handle, text, 0, 100), "vuxo_check failed");
    vuxo_hal_serial_control_release(handle);
}
