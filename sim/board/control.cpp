// The board's side of the launcher's control socket, and the test interface.
#include "board.h"

#include <sim_wire/json.h>
#include <board/test.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <unistd.h>

namespace board {

namespace {

class TestSlave : public I2cSlave {
public:
    bool present = true;
    int nack_at_write = -1;
    uint8_t regs[256] = {};

    bool start(bool read) override {
        if(!present) return false;
        if(!read) {
            first_ = true;
            written_ = 0;
        }
        return true;
    }
    bool write(uint8_t byte) override {
        if(nack_at_write >= 0 && ++written_ == nack_at_write) return false;
        if(first_) {
            pointer_ = byte;
            first_ = false;
        } else {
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
    static std::map<uint8_t, TestSlave*> slaves;
    return slaves;
}

class SpiCapture : public SpiDevice {
public:
    std::vector<board_test::SpiByte> bytes;
    void byte(uint8_t value) override { bytes.push_back({value, the().gpio.level(0, 6)}); }
};

SpiCapture& spi_capture() {
    static SpiCapture capture;
    return capture;
}

// "PB12" -> port 1, pin 12.
bool parse_pin(const std::string& name, uint32_t* port, uint32_t* pin) {
    if(name.size() < 3 || name[0] != 'P' || name[1] < 'A' || name[1] > 'J') return false;
    *port = static_cast<uint32_t>(name[1] - 'A');
    *pin = static_cast<uint32_t>(atoi(name.c_str() + 2));
    return *pin < 16;
}

std::string pin_name(uint32_t port, uint32_t pin) {
    return std::string("P") + static_cast<char>('A' + port) + std::to_string(pin);
}

sim_json::Object error(const std::string& text) {
    return sim_json::Object().set("ok", false).set("error", text);
}

using sim_json::kTakesBool, sim_json::kTakesNull, sim_json::kTakesNumber, sim_json::kTakesString;

// The members the commands take, and the kinds of value each takes: a string where a number
// belongs is refused, never read as the member's default.
constexpr sim_json::Member kMembers[] = {
    {"inject", "fault", kTakesString},
    {"nvic_pend", "line", kTakesNumber},
    {"gpio", "pin", kTakesString},
    {"gpio", "drive", kTakesNumber | kTakesNull},
    {"rtc", "set", kTakesString | kTakesNumber},
    {"rtc", "advance", kTakesNumber},
    {"backup_sram", "offset", kTakesNumber},
    {"backup_sram", "size", kTakesNumber},
    {"backup_sram", "write", kTakesString},
    {"card", "type", kTakesString},
    {"card", "blocks", kTakesNumber},
    {"card", "present", kTakesBool},
    {"card", "fault", kTakesString},
    {"card", "command", kTakesNumber},
    {"card", "count", kTakesNumber},
    {"card", "after", kTakesNumber},
    {"card", "delay_ms", kTakesNumber},
};

// "2030-01-02T03:04:05.678Z" (UTC; the fraction and the "Z" may be left out) -> epoch ms.
bool parse_iso_ms(const std::string& text, int64_t* out) {
    unsigned y, mo, d, h, mi, s;
    int used = 0;
    if(sscanf(text.c_str(), "%4u-%2u-%2uT%2u:%2u:%2u%n", &y, &mo, &d, &h, &mi, &s, &used) != 6) return false;
    if(mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return false;
    const char* rest = text.c_str() + used;
    int64_t ms = 0;
    if(*rest == '.') {
        int digits = 0;
        for(rest++; *rest >= '0' && *rest <= '9'; rest++, digits++) {
            if(digits < 3) ms = ms * 10 + (*rest - '0');
        }
        if(digits == 0) return false;
        for(; digits < 3; digits++) ms *= 10;
    }
    if(*rest == 'Z') rest++;
    if(*rest != '\0') return false;
    *out = (Rtc::days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s) * 1000 + ms;
    return true;
}

std::string iso_ms(int64_t epoch_ms) {
    const time_t seconds = static_cast<time_t>(epoch_ms / 1000);
    tm t{};
    gmtime_r(&seconds, &t);
    char text[96];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
             t.tm_min, t.tm_sec, static_cast<int>(epoch_ms % 1000));
    return text;
}

std::string to_hex(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for(size_t i = 0; i < size; i++) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0xF];
    }
    return out;
}

bool from_hex(const std::string& text, std::vector<uint8_t>* out) {
    if(text.size() % 2 != 0) return false;
    auto nibble = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
    for(size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if(hi < 0 || lo < 0) return false;
        out->push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

} // namespace

namespace {

sim_json::Object answer(const sim_json::Object& request) {
    const std::string cmd = request.str("cmd");
    if(const std::string wrong = sim_json::mistyped(request, kMembers); !wrong.empty()) return error(wrong);
    Board& b = the();
    Guard guard(lock());
    sim_json::Object reply;
    reply.set("ok", true);
    if(cmd == "inject") {
        const std::string fault = request.str("fault");
        if(fault == "hse_css") b.rcc.inject_hse_css();
        else if(fault == "lse_css") b.rcc.inject_lse_css(false);
        else if(fault == "lse_stop") b.rcc.inject_lse_css(true);
        else if(fault == "rng_seed_error") b.rng.inject_seed_error();
        else if(fault == "rng_clock_error") b.rng.inject_clock_error();
        else return error("unknown fault: " + fault);
    } else if(cmd == "nvic_pend") {
        const double line = request.num("line", -1);
        if(line < 0 || line >= ChipNvic::Lines) return error("line out of range");
        b.nvic.pend_line(static_cast<uint32_t>(line));
    } else if(cmd == "clocks") {
        reply.set("sysclk", b.rcc.sysclk()).set("hclk", b.rcc.hclk());
        reply.set("pclk1", b.rcc.pclk(1)).set("pclk2", b.rcc.pclk(2)).set("pclk3", b.rcc.pclk(3));
        reply.set("systick_hz", b.systick.rate_hz()).set("debug_baud", b.usart[5]->baud());
    } else if(cmd == "gpio") {
        uint32_t port, pin;
        if(!parse_pin(request.str("pin"), &port, &pin)) return error("bad pin name");
        if(const sim_json::Value* d = request.find("drive")) {
            b.gpio.drive(port, pin, d->kind == sim_json::Value::Number ? static_cast<int>(d->n) : -1);
        }
        reply.set("level", b.gpio.level(port, pin) ? 1 : 0).set("mode", b.gpio.mode(port, pin));
    } else if(cmd == "gpio_journal") {
        std::string entries = "[";
        for(const JournalEntry& e : b.gpio.journal()) {
            if(entries.size() > 1) entries += ",";
            entries += "[" + std::to_string(e.time_ns / 1000) + ",\"" + pin_name(e.port, e.pin) + "\"," +
                       std::to_string(e.level) + "]";
        }
        reply.set_raw("journal", entries + "]");
    } else if(cmd == "rtc") {
        // set: ISO 8601 UTC text or epoch milliseconds; advance: milliseconds forward.
        if(const sim_json::Value* v = request.find("set")) {
            int64_t ms = 0;
            if(v->kind == sim_json::Value::Number && std::isfinite(v->n)) ms = static_cast<int64_t>(v->n);
            else if(v->kind != sim_json::Value::String || !parse_iso_ms(v->s, &ms)) return error("set: not a date-time or epoch milliseconds");
            if(!b.rtc.set_epoch_ms(ms)) return error("set: the calendar holds 2000-01-01 to 2099-12-31 only");
        }
        if(const sim_json::Value* v = request.find("advance")) {
            if(v->kind != sim_json::Value::Number || !(v->n >= 0) || v->n > 1e13) return error("advance: milliseconds, 0 or more");
            b.rtc.advance_ms(static_cast<int64_t>(v->n));
        }
        const int64_t ms = b.rtc.epoch_ms();
        reply.set("epoch_ms", static_cast<double>(ms)).set("iso", iso_ms(ms)).set("running", b.rtc.counting());
    } else if(cmd == "backup_domain_loss") {
        // The battery taken out while the device is off: the domain is lost and the device starts again.
        b.backup.loss();
        b.reset_after_reply = true;
        reply.set("reset", true);
    } else if(cmd == "backup_sram") {
        const double offset = request.num("offset", 0), size = request.num("size", 24);
        if(!(offset >= 0) || !(size >= 0) || offset + size > BackupDomain::kSramSize) return error("outside the backup SRAM");
        if(request.has("write")) {
            std::vector<uint8_t> bytes;
            if(!from_hex(request.str("write"), &bytes) || offset + bytes.size() > BackupDomain::kSramSize) return error("write: hex bytes inside the backup SRAM");
            memcpy(b.backup.sram() + static_cast<size_t>(offset), bytes.data(), bytes.size());
        }
        reply.set("data", to_hex(b.backup.sram() + static_cast<size_t>(offset), static_cast<size_t>(size)));
    } else if(cmd == "card") {
        // {"cmd":"card", "present": bool, "type": "emmc"|"sd", "blocks": n, "fault": name, "command": n,
        //  "count": n, "after": n blocks, "delay_ms": n}; "fault": "none" clears every fault.
        Card& card = b.sdmmc1.card();
        if(request.has("type")) {
            const std::string type = request.str("type");
            if(type != "emmc" && type != "sd") return error("unknown card type: " + type);
            const double blocks = request.num("blocks", card.blocks());
            if(blocks < 2048 || blocks > 4294967295.0) return error("blocks out of range");
            if(!b.state_dir.empty()) {
                const std::string path = b.state_dir + "/card.json";
                FILE* f = fopen(path.c_str(), "w");
                if(!f) return error("cannot write " + path);
                fprintf(f, "{\"type\": \"%s\", \"blocks\": %u}\n", type.c_str(), static_cast<uint32_t>(blocks));
                fclose(f);
                card.load_state_dir(b.state_dir);
            } else {
                CardConfig c;
                c.emmc = type == "emmc";
                c.blocks = static_cast<uint32_t>(blocks);
                card.configure(c, nullptr);
            }
        }
        if(const sim_json::Value* p = request.find("present")) {
            if(p->kind != sim_json::Value::Bool) return error("present takes true or false");
            card.set_present(p->b);
        }
        if(request.has("fault")) {
            const std::string fault = request.str("fault");
            const int command = static_cast<int>(request.num("command", -1));
            const uint32_t count = static_cast<uint32_t>(request.num("count", 1));
            if(fault == "none") card.clear_faults();
            else if(fault == "cmd_crc") card.inject(CardFault::CommandCrc, command, count, 0);
            else if(fault == "data_crc") card.inject(CardFault::DataCrc, -1, count, 0);
            else if(fault == "data_timeout") card.inject(CardFault::DataTimeout, -1, count, 0);
            else if(fault == "dies_after") card.inject(CardFault::DiesAfter, -1, 0, static_cast<uint64_t>(request.num("after", 0)));
            else if(fault == "slow") card.inject(CardFault::Slow, -1, count, static_cast<uint64_t>(request.num("delay_ms", 100) * 1e6));
            else return error("unknown card fault: " + fault);
        }
        reply.set("type", card.config().emmc ? "emmc" : "sd").set("blocks", card.blocks());
        reply.set("present", card.present()).set("state", card.state()).set("clock_hz", b.sdmmc1.card_clock_hz());
    } else if(cmd == "board_status") {
        reply.set("dispatched", static_cast<double>(b.nvic.dispatched())).set("unhandled", b.unhandled);
        reply.set("wfi_sleeps", static_cast<double>(b.wfi_sleeps)).set("pid", static_cast<int>(getpid()));
    } else {
        return error("unknown command: " + cmd);
    }
    return reply;
}

} // namespace

std::string handle_command(const std::string& line) {
    sim_json::Object request;
    if(!sim_json::Object::parse(line, &request)) return error("not a JSON object").dump();
    sim_json::Object reply = answer(request);
    // The launcher tells a late answer from the one it waits for by the id.
    if(const sim_json::Value* id = request.find("id")) reply.set("id", *id);
    std::string text = reply.dump();
    // One message on the channel: a longer one than its send buffer holds would be refused whole.
    int room = 0;
    socklen_t size = sizeof room;
    Board& b = the();
    if(getsockopt(b.control_fd, SOL_SOCKET, SO_SNDBUF, &room, &size) == 0 && text.size() + 1024 > static_cast<size_t>(room)) {
        sim_json::Object too_long = error("the answer (" + std::to_string(text.size()) +
                                            " bytes) is longer than the board channel carries");
        if(const sim_json::Value* id = request.find("id")) too_long.set("id", *id);
        text = too_long.dump();
    }
    return text;
}

} // namespace board

namespace board_test {

using namespace board;

void i2c_test_slave(uint8_t address8, bool present, int nack_at_write) {
    Guard guard(lock());
    TestSlave*& s = test_slaves()[address8 & 0xFE];
    if(!s) s = new TestSlave();
    s->present = present;
    s->nack_at_write = nack_at_write;
    the().i2c1.attach(address8 & 0xFE, s);
}

void i2c_test_slave_remove(uint8_t address8) {
    Guard guard(lock());
    the().i2c1.detach(address8 & 0xFE);
}

std::vector<uint8_t> i2c_test_slave_registers(uint8_t address8) {
    Guard guard(lock());
    TestSlave* s = test_slaves()[address8 & 0xFE];
    return s ? std::vector<uint8_t>(s->regs, s->regs + 256) : std::vector<uint8_t>{};
}

void i2c_test_slave_set_registers(uint8_t address8, const std::vector<uint8_t>& registers) {
    Guard guard(lock());
    TestSlave* s = test_slaves()[address8 & 0xFE];
    for(size_t i = 0; s && i < registers.size() && i < 256; i++) s->regs[i] = registers[i];
}

std::vector<uint32_t> i2c_control_journal(bool clear) {
    Guard guard(lock());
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
    auto bytes = spi_capture().bytes;
    spi_capture().bytes.clear();
    return bytes;
}

std::vector<PinChange> gpio_journal(bool clear) {
    Guard guard(lock());
    std::vector<PinChange> out;
    for(const JournalEntry& e : the().gpio.journal()) out.push_back({e.time_ns / 1000, e.port, e.pin, e.level != 0});
    if(clear) the().gpio.clear_journal();
    return out;
}

void gpio_drive(uint32_t port, uint32_t pin, int level) {
    Guard guard(lock());
    the().gpio.drive(port, pin, level);
}

bool gpio_level(uint32_t port, uint32_t pin) {
    Guard guard(lock());
    return the().gpio.level(port, pin);
}

void gpio_drive_pattern(uint32_t port, uint32_t pin, uint64_t low_ns, uint64_t period_ns) {
    Guard guard(lock());
    the().gpio.drive_pattern(port, pin, low_ns, period_ns);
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
    return the().nvic.level(line + ChipExceptionFirstLine);
}

bool nvic_enabled(uint32_t line) {
    Guard guard(lock());
    return the().nvic.line_enabled(line);
}

uint32_t exception_level(uint32_t exception) {
    Guard guard(lock());
    return the().nvic.level(exception);
}

uint64_t wfi_sleeps() {
    Guard guard(lock());
    return the().wfi_sleeps;
}

uint32_t core_register(uint32_t which) {
    Guard guard(lock());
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
    static const CardFault map[] = {CardFault::CommandCrc, CardFault::DataCrc, CardFault::DataTimeout,
                                    CardFault::DiesAfter, CardFault::Slow};
    const CardFault f = map[static_cast<int>(kind)];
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
    the().rcc.restore_backup_control(0);
}

std::vector<uint8_t> backup_sram(size_t offset, size_t size) {
    Guard guard(lock());
    if(offset + size > BackupDomain::kSramSize) return {};
    return std::vector<uint8_t>(the().backup.sram() + offset, the().backup.sram() + offset + size);
}

void backup_sram_write(size_t offset, const std::vector<uint8_t>& bytes) {
    Guard guard(lock());
    if(offset + bytes.size() <= BackupDomain::kSramSize) memcpy(the().backup.sram() + offset, bytes.data(), bytes.size());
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
    if(uid.size() == Flash::kUidSize) the().flash.set_uid(uid.data());
}

void option_bytes_set(uint32_t value) {
    Guard guard(lock());
    the().flash.set_option(value);
}

} // namespace board_test
