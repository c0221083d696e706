// The test interface of the virtual board (board/test.h): devices, injections, journals and
// derived figures, for tests of firmware code and of the models.
#include "board.h"

#include <board/test.h>

#include <cstring>
#include <map>
#include <vector>

namespace board {

namespace {

// Gives tests a way into the virtual board: they attach a register-file I2C slave or an SPI
// recorder, inject faults, and read back journals and derived figures. Apart from the tickless
// idle switch and the two register journal calls, each function in board_test holds the model lock
// for its whole body, the same lock the display's FR thread takes, so a test does not see a model
// halfway through a step. Journals and register contents are returned as copies, which stay valid
// after the lock is released. The slaves and the recorder are shared by the whole process and keep
// their contents from one call to the next.
class TestSlave : public I2cSlave {
public:
    bool present = true;
    int nack_at_write = -1;
    uint8_t regs[256] = {};

    bool start(bool read) override {
        if(!present) return false;
        // A read start leaves the pointer alone, so a write of the register number followed by a
        // read start reads from that register.
        if(!read) {
            first_ = true;
            written_ = 0;
        }
        return true;
    }
    bool write(uint8_t byte) override {
        // The count starts at 1 with the register number: 1 refuses that byte, 2 refuses the first
        // data byte after the pointer is already set. A refused byte is not stored, and a negative
        // setting turns the check off.
        if(nack_at_write >= 0 && ++written_ == nack_at_write) return false;
        if(first_) {
            pointer_ = byte;
            first_ = false;
        } else {
            // Writing 0x10, 0xAA, 0xBB puts 0xAA in register 0x10 and 0xBB in 0x11. The 8-bit
            // pointer wraps from 255 to 0, so the index stays inside regs.
            regs[pointer_++] = byte;
        }
        return true;
    }
    uint8_t read() override { return regs[pointer_++]; }
    void stop() override {}

private:
    bool first_ = false;
    int written_ = 0;
    uint8_t pointer_ = 0;
};

std::map<uint8_t, TestSlave*>& test_slaves() {
    // The map keeps each slave it was given until the process ends, because nothing here deletes
    // one or erases its entry.
    static std::map<uint8_t, TestSlave*> slaves;
    return slaves;
}

class SpiCapture : public SpiDevice {
public:
    std::vector<board_test::SpiByte> bytes;
    // Records each byte whatever the chip select says, with the level of PA6 at that moment beside
    // it, so a test can tell selected bytes from the others.
    void byte(uint8_t value) override { bytes.push_back({value, the().gpio.level(0, 6)}); }
};

SpiCapture& spi_capture() {
    static SpiCapture capture;
    return capture;
}

} // namespace

} // namespace board

namespace board_test {

using namespace board;

void i2c_test_slave(uint8_t address8, bool present, int nack_at_write) {
    Guard guard(lock());
    // Bit 0 is the read/write bit of the 8-bit address form, so 0xA1 and 0xA0 name the same slave.
    // A second call for an address changes the settings of the existing slave and keeps its
    // registers.
    TestSlave*& s = test_slaves()[address8 & 0xFE];
    if(!s) s = new TestSlave();
    s->present = present;
    s->nack_at_write = nack_at_write;
    the().i2c1.attach(address8 & 0xFE, s);
}

void i2c_test_slave_remove(uint8_t address8) {
    Guard guard(lock());
    // Only the bus lets go of the slave. It stays in the map, so its registers can still be read
    // and come back unchanged when it is attached again.
    the().i2c1.detach(address8 & 0xFE);
}

std::vector<uint8_t> i2c_test_slave_registers(uint8_t address8) {
    Guard guard(lock());
    // An address never set up gives a null entry, which is answered with an empty vector rather
    // than 256 zeros.
    TestSlave* s = test_slaves()[address8 & 0xFE];
    return s ? std::vector<uint8_t>(s->regs, s->regs + 256) : std::vector<uint8_t>{};
}

void i2c_test_slave_set_registers(uint8_t address8, const std::vector<uint8_t>& registers) {
    Guard guard(lock());
    TestSlave* s = test_slaves()[address8 & 0xFE];
    // Without a slave at the address nothing happens. Values past the 256th are ignored, and a
    // shorter list leaves the remaining registers as they were.
    for(size_t i = 0; s && i < registers.size() && i < 256; i++) s->regs[i] = registers[i];
}

std::vector<uint32_t> i2c_control_journal(bool clear) {
    Guard guard(lock());
    // A copy, taken before the clear and under the same lock, so no entry can fall between the
    // two.
    auto journal = the().i2c1.control_journal();
    if(clear) the().i2c1.clear_journal();
    return journal;
}

void spi_capture_start() {
    Guard guard(lock());
    spi_capture().bytes.clear();
    the().spi1.attach(&spi_capture());
}

std::vector<SpiByte> spi_capture_take() {
    Guard guard(lock());
    // Copied before the clear; the recorder stays attached and goes on collecting for the next
    // take.
    auto bytes = spi_capture().bytes;
    spi_capture().bytes.clear();
    return bytes;
}

std::vector<PinChange> gpio_journal(bool clear) {
    Guard guard(lock());
    std::vector<PinChange> out;
    // The model's journal is in nanoseconds and the test's in microseconds, rounded down: 2999 ns
    // becomes 2.
    for(const JournalEntry& e : the().gpio.journal()) out.push_back({e.time_ns / 1000, e.port, e.pin, e.level != 0});
    if(clear) the().gpio.clear_journal();
    return out;
}

void gpio_drive(uint32_t port, uint32_t pin, int level) {
    Guard guard(lock());
    the().gpio.drive(port, pin, level);
}

void gpio_glitch(uint32_t port, uint32_t pin) {
    Guard guard(lock()); // the dispatcher takes no interrupt between the two edges
    the().gpio.drive(port, pin, 0);
    the().gpio.drive(port, pin, -1);
}

bool gpio_level(uint32_t port, uint32_t pin) {
    Guard guard(lock());
    return the().gpio.level(port, pin);
}

void gpio_drive_pattern(uint32_t port, uint32_t pin, uint64_t low_ns, uint64_t period_ns) {
    Guard guard(lock());
    the().gpio.drive_pattern(port, pin, low_ns, period_ns);
}

void dma_transfer_error(uint32_t request, uint32_t beats) {
    Guard guard(lock());
    the().dma.inject_transfer_error(request, beats);
}

void rng_seed_error() {
    Guard guard(lock());
    the().rng.inject_seed_error();
}

void rng_clock_error() {
    Guard guard(lock());
    the().rng.inject_clock_error();
}

void rng_set_seed(uint64_t seed) {
    Guard guard(lock());
    the().rng.set_seed(seed);
}

uint32_t rng_discarded_reads() {
    Guard guard(lock());
    return the().rng.discarded();
}

void hse_css() {
    Guard guard(lock());
    the().rcc.inject_hse_css();
}

void lse_css(bool lse_stops) {
    Guard guard(lock());
    the().rcc.inject_lse_css(lse_stops);
}

void pend_line(uint32_t line) {
    Guard guard(lock());
    the().nvic.pend_line(line);
}

uint32_t systick_rate_hz() {
    Guard guard(lock());
    return the().systick.rate_hz();
}

uint32_t sysclk_hz() {
    Guard guard(lock());
    return the().rcc.sysclk();
}

uint32_t hclk_hz() {
    Guard guard(lock());
    return the().rcc.hclk();
}

uint32_t usart_baud(uint32_t index) {
    Guard guard(lock());
    return the().usart[index]->baud();
}

uint32_t nvic_level(uint32_t line) {
    Guard guard(lock());
    // The level lookup goes by exception number, so an interrupt line is shifted past the core's
    // own exceptions; exception_level() takes the exception number as it is.
    return the().nvic.level(line + ChipExceptionFirstLine);
}

bool nvic_enabled(uint32_t line) {
    Guard guard(lock());
    return the().nvic.line_enabled(line);
}

bool nvic_active(uint32_t line) {
    Guard guard(lock());
    return the().nvic.line_active(line);
}

uint32_t exception_level(uint32_t exception) {
    Guard guard(lock());
    return the().nvic.level(exception);
}

uint64_t wfi_sleeps() {
    Guard guard(lock());
    return the().wfi_sleeps;
}

bool in_wfi() {
    Guard guard(lock());
    return the().in_wfi;
}

void tickless_idle(bool on) {
    board::use_tickless_idle(on);
}

uint64_t exceptions_dispatched() {
    Guard guard(lock());
    return the().nvic.dispatched();
}

uint32_t core_register(uint32_t which) {
    Guard guard(lock());
    // Three registers are kept; a larger index reads as 0 instead of running past them.
    return which < 3 ? the().core_registers[which] : 0;
}

uint32_t mpu_region_base(uint32_t region) {
    Guard guard(lock());
    return the().mpu.base(region);
}

uint32_t mpu_region_limit(uint32_t region) {
    Guard guard(lock());
    return the().mpu.limit(region);
}

void card_setup(const CardSetup& setup) {
    Guard guard(lock());
    CardConfig c;
    c.emmc = setup.emmc;
    c.blocks = setup.blocks;
    c.sd_version = setup.sd_version;
    c.standard_capacity = setup.standard_capacity;
    c.locked = setup.locked;
    c.wide_bus = setup.wide_bus;
    the().sdmmc1.card().configure(c, nullptr);
}

void card_fault(CardFaultKind kind, int command, uint32_t count, uint64_t value) {
    Guard guard(lock());
    // Indexed by the numeric value of CardFaultKind, so this order must match that enum, and a new
    // kind needs its entry here.
    static const CardFault map[] = {CardFault::CommandCrc, CardFault::DataCrc, CardFault::DataTimeout,
                                    CardFault::DiesAfter, CardFault::Slow};
    const CardFault f = map[static_cast<int>(kind)];
    // Only Slow is scaled: a value of 5 is passed on as 5000, while the other kinds get it
    // unchanged.
    the().sdmmc1.card().inject(f, command, count, f == CardFault::Slow ? value * 1000u : value);
}

void card_clear_faults() {
    Guard guard(lock());
    the().sdmmc1.card().clear_faults();
}

void card_present(bool present) {
    Guard guard(lock());
    the().sdmmc1.card().set_present(present);
}

std::vector<CardCommand> card_journal(bool clear) {
    Guard guard(lock());
    std::vector<CardCommand> out;
    for(const Card::Command& c : the().sdmmc1.card().journal()) out.push_back({c.index, c.argument, c.app});
    if(clear) the().sdmmc1.card().clear_journal();
    return out;
}

void card_read(uint32_t block, uint8_t* out) {
    Guard guard(lock());
    the().sdmmc1.card().image_read(block, out);
}

void card_write(uint32_t block, const uint8_t* in) {
    Guard guard(lock());
    // Takes a whole block, so `in` must point to 512 readable bytes.
    the().sdmmc1.card().image_write(block, in);
}

uint32_t card_clock_hz() {
    Guard guard(lock());
    return the().sdmmc1.card_clock_hz();
}

uint32_t card_frequency_warnings() {
    Guard guard(lock());
    return the().sdmmc1.card().frequency_warnings();
}

uint32_t card_state() {
    Guard guard(lock());
    return the().sdmmc1.card().state();
}

void register_journal_start() {
    // Power-on comes before the journal starts, so the recording begins with a board that is
    // already up.
    board_power_on();
    chip::journal_start();
}

std::vector<Write> register_journal_take() {
    static const struct {
        const void* block;
        const char* name;
    } names[] = {
        {&CHIP_SCB, "SCB"},       {&CHIP_SYSTICK, "SysTick"}, {&CHIP_NVIC, "NVIC"},     {&CHIP_DEBUG, "DCB"},
        {&CHIP_DWT, "DWT"},       {&CHIP_MPU, "MPU"},         {&CHIP_RCC, "RCC"},       {&CHIP_PWR, "PWR"},
        {&CHIP_FLASH, "FLASH"},   {&CHIP_SYSCFG, "SYSCFG"},   {&CHIP_ICACHE, "ICACHE"}, {&CHIP_DBGMCU, "DBGMCU"},
        {&CHIP_OTG, "OTG_HS"},    {&CHIP_EXTI, "EXTI"},       {&CHIP_GPIO(0), "GPIO"},  {&CHIP_GPDMA1, "GPDMA1"},
        {&CHIP_RNG, "RNG"},       {&CHIP_I2C1, "I2C1"},       {&CHIP_SPI1, "SPI1"},     {&CHIP_USART1, "USART1"},
        {&CHIP_USART2, "USART2"}, {&CHIP_USART3, "USART3"},   {&CHIP_UART4, "UART4"},   {&CHIP_UART5, "UART5"},
        {&CHIP_USART6, "USART6"}, {&CHIP_RTC, "RTC"},         {&CHIP_TAMP, "TAMP"},     {&CHIP_SDMMC1, "SDMMC1"},
    };
    std::vector<Write> out;
    for(const chip::WriteRecord& r : chip::journal(true)) {
        // A write whose slot matches no block in the table is still returned, under the name "?",
        // so the order and number of the writes are kept.
        std::string name = "?";
        for(const auto& n : names) {
            if(chip::slot_of(n.block) == r.slot) name = n.name;
        }
        out.push_back({name, r.offset, r.value});
    }
    return out;
}

void rtc_freeze(bool frozen) {
    Guard guard(lock());
    the().rtc.freeze(frozen);
}

bool rtc_set_epoch_ms(int64_t epoch_ms) {
    Guard guard(lock());
    return the().rtc.set_epoch_ms(epoch_ms);
}

int64_t rtc_epoch_ms() {
    Guard guard(lock());
    return the().rtc.epoch_ms();
}

void rtc_advance_ms(int64_t ms) {
    Guard guard(lock());
    the().rtc.advance_ms(ms);
}

void backup_domain_reset() {
    Guard guard(lock());
    the().backup.domain_reset();
    // The domain's control register belongs to the clock model and not to the backup model, so it
    // has to be zeroed separately for a full domain reset.
    the().rcc.restore_backup_control(0);
}

std::vector<uint8_t> backup_sram(size_t offset, size_t size) {
    Guard guard(lock());
    // A range may end exactly at kSramSize; one that ends beyond it gives an empty vector, not a
    // shortened one.
    if(offset + size > BackupDomain::kSramSize) return {};
    return std::vector<uint8_t>(the().backup.sram() + offset, the().backup.sram() + offset + size);
}

void backup_sram_write(size_t offset, const std::vector<uint8_t>& bytes) {
    Guard guard(lock());
    // A block that does not fit is dropped whole, with no partial write and no error to the
    // caller.
    if(offset + bytes.size() <= BackupDomain::kSramSize)
        memcpy(the().backup.sram() + offset, bytes.data(), bytes.size());
}

void otp_load(const std::vector<uint8_t>& bytes) {
    Guard guard(lock());
    the().flash.set_otp(bytes.data(), bytes.size());
}

std::vector<uint8_t> otp_contents() {
    Guard guard(lock());
    return std::vector<uint8_t>(the().flash.otp(), the().flash.otp() + Flash::kOtpSize);
}

void uid_set(const std::vector<uint8_t>& uid) {
    Guard guard(lock());
    // A vector of another length is ignored and the old identifier stays, since set_uid() gets
    // only a pointer and no length.
    if(uid.size() == Flash::kUidSize) the().flash.set_uid(uid.data());
}

void option_bytes_set(uint32_t value) {
    Guard guard(lock());
    the().flash.set_option(value);
}

} // namespace board_test
