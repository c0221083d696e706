// What tests reach of the virtual board besides the registers: outside devices, injected
// faults and journals. Host code.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace board_test {

// A register-pointer device on I2C1 at `address8` (8-bit form): the first byte written sets the
// pointer, later bytes are written from it and reads come from it, both incrementing (wrapping
// at 256). An absent device refuses its address; `nack_at_write` (1-based) refuses that byte.
void i2c_test_slave(uint8_t address8, bool present = true, int nack_at_write = -1);
void i2c_test_slave_remove(uint8_t address8);
std::vector<uint8_t> i2c_test_slave_registers(uint8_t address8);
void i2c_test_slave_set_registers(uint8_t address8, const std::vector<uint8_t>& registers);
std::vector<uint32_t> i2c_control_journal(bool clear = true); // every control word written

// SPI1: bytes that reached the bus, each with the level of the back display's chip select.
struct SpiByte {
    uint8_t value;
    bool chip_select_high;
};
void spi_capture_start();
std::vector<SpiByte> spi_capture_take();

struct PinChange {
    uint64_t time_us;
    uint32_t port;
    uint32_t pin;
    bool high;
};
std::vector<PinChange> gpio_journal(bool clear = true);
void gpio_drive(uint32_t port, uint32_t pin, int level); // -1 releases the pin
bool gpio_level(uint32_t port, uint32_t pin);
// Pulls the pin low and lets it go again at once: a dip shorter than any interrupt's latency (the
// handler runs after both edges, and reads the line high).
void gpio_glitch(uint32_t port, uint32_t pin);
// Pulls the pin low for low_ns of every period_ns, computed from time at each read; 0 removes it.
void gpio_drive_pattern(uint32_t port, uint32_t pin, uint64_t low_ns, uint64_t period_ns);

void rng_seed_error();
void rng_clock_error();
void rng_set_seed(uint64_t seed);
uint32_t rng_discarded_reads();

// Once: the DMA beat on request line `request` after `beats` more fails with a transfer error
// (its source read and lost, as on a bus error on the memory side). 24 is USART1's reception.
void dma_transfer_error(uint32_t request, uint32_t beats);

void hse_css();
void lse_css(bool lse_stops);
void pend_line(uint32_t line);

// Wires to the co-processor's ends (SOCK_SEQPACKET, sim/wire/include/sim_wire/serial_wire.h), as the launcher hands
// them over at power-on: pending messages are dropped, the intercom's credit restarts and the
// lines are announced. -1 leaves a wire unconnected.
void attach_wires(int usart1_fd, int usart2_fd, int lines_fd);
uint32_t usart_credit_granted(uint32_t index); // the running total sent to the far end
uint32_t usart_data_sent(uint32_t index);      // Data bytes put on the wire since the last reset
// What a port puts on its wire (or standard output) from the start of a capture until its take,
// which ends it; 0..5 = USART1..USART6.
void usart_capture_start(uint32_t index);
std::string usart_capture_take(uint32_t index);

uint32_t systick_rate_hz();
uint32_t sysclk_hz();
uint32_t hclk_hz();
uint32_t usart_baud(uint32_t index); // 0..5 = USART1..USART6
uint32_t nvic_level(uint32_t line);  // 0..15
bool nvic_enabled(uint32_t line);
bool nvic_active(uint32_t line); // taken by a dispatcher and not yet done
uint32_t exception_level(uint32_t exception);
uint64_t wfi_sleeps(); // waits for an interrupt begun
bool in_wfi();         // one of them goes on now
// The kernel's tickless idle on SysTick, as booting the firmware sets it up (test programs that
// bring the device up themselves start without it); false goes back to a tick that never stops.
void tickless_idle(bool on);
uint64_t exceptions_dispatched();
uint32_t core_register(uint32_t which); // 0 MSP, 1 BASEPRI, 2 CONTROL
uint32_t mpu_region_base(uint32_t region);
uint32_t mpu_region_limit(uint32_t region);

// The storage card behind SDMMC1. A setup gives a fresh blank card in memory.
struct CardSetup {
    bool emmc = true;
    uint32_t blocks = 8388608;
    int sd_version = 2;             // 1: silent on CMD8
    bool standard_capacity = false; // SD 2.x standard capacity
    bool locked = false;
    bool wide_bus = true;
};
void card_setup(const CardSetup& setup);
// The card of a state directory instead (card.json and card.img, as the board starts with one).
void card_load_state_dir(const std::string& dir);
enum class CardFaultKind {
    CommandCrc,  // the response of `command` (-1: any) fails its CRC, `count` times
    DataCrc,     // the next data blocks fail their CRC
    DataTimeout, // the next data blocks never come
    DiesAfter,   // the card stops answering after `value` more data blocks (until cleared)
    Slow,        // the next transfer starts `value` microseconds late
};
void card_fault(CardFaultKind kind, int command = -1, uint32_t count = 1, uint64_t value = 0);
void card_clear_faults();
void card_present(bool present); // false: no response at all
struct CardCommand {
    uint32_t index;
    uint32_t argument;
    bool app; // after CMD55
};
std::vector<CardCommand> card_journal(bool clear = true);
void card_read(uint32_t block, uint8_t* out); // the image itself, 512 bytes
void card_write(uint32_t block, const uint8_t* in);
uint32_t card_clock_hz();           // what the controller's settings give
uint32_t card_frequency_warnings(); // commands sent faster than the card allows
uint32_t card_state();              // 0 idle ... 4 transfer, 7 programming

// Register writes, for bring-up order: the block's slot name, offset and value.
struct Write {
    std::string block;
    uint32_t offset;
    uint32_t value;
};
void register_journal_start();
std::vector<Write> register_journal_take();

// The backup domain: the RTC's count (frozen: no host time passes for it), the backup SRAM.
void rtc_freeze(bool frozen);
bool rtc_set_epoch_ms(int64_t epoch_ms); // false outside 2000-2099
int64_t rtc_epoch_ms();
void rtc_advance_ms(int64_t ms);
void backup_domain_reset(); // as the RCC's reset bit does, the domain control included
std::vector<uint8_t> backup_sram(size_t offset, size_t size);
void backup_sram_write(size_t offset, const std::vector<uint8_t>& bytes);

// The flash: the OTP area (512 bytes; the rest erased), the unique id (12 bytes in the area's
// order), the option bytes as loaded at reset.
void otp_load(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> otp_contents();
void uid_set(const std::vector<uint8_t>& uid);
void option_bytes_set(uint32_t value);

// Outside chips (outside_test.cpp). The light sensor: the world's lux and infrared ratio, its
// presence, the nth byte written from now refused (1: the next), a register as the sensor holds it and its finished integrations.
void light_sensor_set(double lux, double ir_ratio = 0);
void light_sensor_present(bool present);
void light_sensor_nack(uint32_t nth);
uint8_t light_sensor_register(uint8_t reg);
uint32_t light_sensor_integrations();
// The amplifier and the audio stream: the mode latched (0 while off), the WAV file it writes
// (in `dir`, or /tmp without one), samples written to it; the serial interface's frames, underruns
// and frame rate.
void audio_sink_dir(const std::string& dir);
uint32_t amplifier_mode();
std::string audio_wav_path();
uint64_t audio_samples();
uint64_t sai_frames();
uint64_t sai_underruns();
uint32_t sai_rate_hz();

// One line of the control channel (JSON), answered as the launcher would receive it.
std::string control(const std::string& line);
// The charger: its world, presence, a register, the register writes in order.
struct ChargerWorld {
    bool vbus = false;
    bool battery = true;
    uint16_t battery_mv = 3800;
    double die_c = 30.0;
    uint8_t part = 3;
};
void charger_set(const ChargerWorld& world);
void charger_present(bool present);
uint8_t charger_register(uint8_t reg);
std::vector<std::pair<uint8_t, uint8_t>> charger_writes(bool clear = true);
// The back display's controller: the commands parsed (code, then arguments), the counts of
// unknown commands, displays switched on with the supply off and frames written, and the
// visible memory (80 rows of 80 bytes).
void back_display_attach(); // the controller behind SPI1 again (after spi_capture_start)
std::vector<std::vector<uint8_t>> back_display_commands(bool clear = true);
uint32_t back_display_unknown_commands();
uint32_t back_display_dark_on();
uint32_t back_display_frames();
std::vector<uint8_t> back_display_visible();
// The visible frame store as grey levels 0-15, 160 x 80; contrast; display off after it was on.
std::vector<uint8_t> back_display_levels();
uint8_t back_display_contrast();
bool back_display_asleep();
// FR (PC5) by hand: the free-running edges stop, and each back_display_fr_edge() is one pulse
// (a rising and a falling edge). Rising edges so far, and frames whose write spanned one.
void back_display_fr_by_hand(bool by_hand);
void back_display_fr_edge();
bool back_display_fr_listened(); // an EXTI line takes FR's edges (unmasked)
uint64_t back_display_fr_edges();
uint32_t back_display_torn_frames();

} // namespace board_test
