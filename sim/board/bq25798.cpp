// The battery charger: registers, clear-on-read flags, the interrupt line and ship mode.
#include "bq25798.h"

#include "board.h"
#include "control.h"

#include <sim_wire/exit_codes.h>

#include <cmath>

namespace board {

namespace {
constexpr uint8_t kReg09 = 0x09, kReg11 = 0x11, kReg1B = 0x1B, kReg1C = 0x1C, kReg1D = 0x1D, kReg20 = 0x20;
constexpr uint8_t kReg22 = 0x22, kReg25 = 0x25, kReg28 = 0x28, kReg31 = 0x31, kReg3B = 0x3B, kReg48 = 0x48;
constexpr uint8_t kRegReset = 0x40;
constexpr uint32_t kPortC = 2, kIntPin = 6;

// Two-byte registers are big-endian: the high byte goes to the lower address. Negative values are
// stored in two's complement, so a battery current of -120 becomes the bytes FF 88.
void put16(uint8_t* at, int32_t value) {
    at[0] = static_cast<uint8_t>((value >> 8) & 0xFF);
    at[1] = static_cast<uint8_t>(value & 0xFF);
}
} // namespace

// Zeroing comes first, so pending flags, masks and the ADC enable are gone before the defaults go
// in. The world, the register pointer and the write log survive a reset, and the closing refresh()
// puts the current world back into the status registers.
void Bq25798::reset_registers() {
    std::fill(std::begin(regs_), std::end(regs_), 0);
    put16(regs_ + 0x01, 1680); // charge voltage 16.8 V (the chip's 4-cell default) in 10 mV
    put16(regs_ + 0x03, 200);  // charge current 2 A in 10 mA
    put16(regs_ + 0x06, 300);  // input current 3 A in 10 mA
    regs_[0x09] = 0x05;        // ITERM 200 mA
    regs_[0x0F] = 0xA2;        // EN_AUTO_IBATDIS, EN_CHG, EN_TERM
    regs_[0x10] = 0x85;        // watchdog 40 s, VBUS_BACKUP
    regs_[0x11] = 0x5C;        // HVDCP, 9 V, automatic input detection
    regs_[0x12] = 0x00;
    regs_[0x14] = 0x16; // EN_EXTILIM, EN_IINDPM
    regs_[0x17] = 0x7A;
    regs_[0x18] = 0x54;
    regs_[0x28] = 0x00; // every flag unmasked
    // The part number sits in bits 5-3: part 3 gives 3 << 3 | 1 = 0x19.
    regs_[kReg48] = static_cast<uint8_t>((world_.part & 7) << 3 | 1);
    refresh();
}

// Rewrites the status and ADC registers but leaves the flags REG22-REG25 alone. A plain register
// write does not come through here, so newly enabling charging or the ADC shows at the next
// address phase, when start() calls this.
void Bq25798::refresh() {
    regs_[kReg1B] = (regs_[kReg1B] & ~1u) | (world_.vbus ? 1 : 0);
    // Charge state (bits 7-5): fast charge while VBUS and a battery are there and charging is on.
    const bool charging = world_.vbus && world_.battery && (regs_[0x0F] & 0x20);
    regs_[kReg1C] = static_cast<uint8_t>((regs_[kReg1C] & 0x1F) | ((charging ? 3 : 0) << 5));
    regs_[kReg1D] = (regs_[kReg1D] & ~1u) | (world_.battery ? 1 : 0);
    regs_[kReg20] = world_.fault0;
    regs_[kReg20 + 1] = world_.fault1;
    const bool adc = regs_[0x2E] & 0x80;
    put16(regs_ + kReg31, adc ? world_.ibus_ma : 0);
    put16(regs_ + kReg31 + 2, adc ? world_.battery_ma : 0);
    put16(regs_ + kReg31 + 4, adc && world_.vbus ? world_.vbus_mv : 0);
    put16(regs_ + kReg3B, adc && world_.battery ? world_.battery_mv : 0);
    put16(regs_ + kReg3B + 2, adc ? world_.sys_mv : 0);
    // One count is 0.0976563 percent, so 50 percent divides to just under 512. Rounding gives 512
    // where truncation would give 511.
    put16(regs_ + kReg3B + 4, adc ? static_cast<int32_t>(std::lround(world_.ts_pct / 0.0976563)) : 0);
    put16(regs_ + kReg3B + 6, adc ? static_cast<int32_t>(std::lround(world_.die_c / 0.5)) : 0);
    regs_[kReg48] = static_cast<uint8_t>((regs_[kReg48] & ~0x38u) | (world_.part & 7) << 3);
}

void Bq25798::update_int() {
    // The line is a level, recomputed from REG22 and its mask REG28, so this must run after either
    // of them changes.
    const bool pending = (regs_[kReg22] & ~regs_[kReg28]) != 0;
    the().gpio.drive(kPortC, kIntPin, pending ? 0 : -1);
}

void Bq25798::set_world(const World& w) {
    // Compared before world_ is overwritten. Only a change of VBUS raises the flag; new battery or
    // fault values change the status without an interrupt.
    const bool vbus_changed = w.vbus != world_.vbus;
    world_ = w;
    refresh();
    if(vbus_changed) {
        regs_[kReg22] |= 1;
        update_int();
    }
}

// The next written byte becomes the register pointer. pointer_ itself is kept, so after writing
// 0x1B a repeated START for reading returns REG1B.
bool Bq25798::start(bool) {
    first_ = true;
    refresh();
    return present_;
}

void Bq25798::wrote(uint8_t r, uint8_t value) {
    // Logged before the read-only checks, so writes() also shows bytes that change nothing.
    writes_.push_back({r, value});
    if(r == kReg09 && (value & kRegReset)) {
        reset_registers();
        return;
    }
    if(r >= kReg1B && r <= kReg25) return; // status, faults and flags are read-only
    if(r == kReg48) return;
    regs_[r] = value;
    // Masking a set flag releases the line at once, and unmasking one pulls it low.
    if(r >= kReg28 && r <= kReg28 + 3) update_int();
    if(r == kReg11 && (value & 1)) { // SDRV_DLY: act now
        // Bits 2-1 hold the mode: 0x05 gives mode 2, 0x07 gives mode 3.
        const uint32_t mode = (value >> 1) & 3;
        if(mode == 2 && !world_.vbus) board_exit(BOARD_EXIT_POWER_OFF);
        if(mode == 3) system_reset();
    }
}

bool Bq25798::write(uint8_t byte) {
    // Counts down over written bytes, the pointer byte included: nack_next(3) lets two through and
    // refuses the third. Zero means disarmed.
    if(nack_ > 0 && --nack_ == 0) return false;
    if(first_) {
        first_ = false;
        if(byte >= kRegs) return false;
        pointer_ = byte;
        return true;
    }
    // Bytes past the last register are acknowledged and dropped; the pointer stops there and does
    // not wrap.
    if(pointer_ < kRegs) wrote(pointer_++, byte);
    return true;
}

uint8_t Bq25798::read() {
    if(pointer_ >= kRegs) return 0;
    const uint8_t r = pointer_++;
    const uint8_t value = regs_[r];
    // The value was copied first, so the reader gets the flags that this clears.
    if(r >= kReg22 && r <= kReg25) {
        regs_[r] = 0;
        update_int();
    }
    return value;
}

void Bq25798::stop() {
    first_ = false;
}

// ---- Control commands ----

namespace {

constexpr sim_json::Member kChargerMembers[] = {
    {nullptr, "present", sim_json::kTakesBool},      {nullptr, "vbus", sim_json::kTakesBool},
    {nullptr, "battery", sim_json::kTakesBool},      {nullptr, "battery_mv", sim_json::kTakesNumber},
    {nullptr, "battery_ma", sim_json::kTakesNumber}, {nullptr, "ts_pct", sim_json::kTakesNumber},
    {nullptr, "die_c", sim_json::kTakesNumber},      {nullptr, "fault0", sim_json::kTakesNumber},
    {nullptr, "fault1", sim_json::kTakesNumber},     {nullptr, "part", sim_json::kTakesNumber},
    {nullptr, "nack", sim_json::kTakesNumber},
};

// A missing key succeeds and leaves *out alone, so the caller preloads it with the present value.
// The negated test also refuses NaN.
bool in_range(const sim_json::Object& request, const char* key, double low, double high, double* out) {
    if(!request.has(key)) return true;
    const double v = request.num(key);
    if(!(v >= low && v <= high)) return false;
    *out = v;
    return true;
}

// The charger's world: VBUS, the battery (present, mV, mA) and thermistor, die temperature, faults.
std::string charger(Board& b, const sim_json::Object& request, sim_json::Object& reply) {
    Bq25798& c = b.charger;
    // Works on a copy, so a value out of range is reported before anything in the charger has
    // changed.
    Bq25798::World w = c.world();
    double mv = w.battery_mv, ma = w.battery_ma, ts = w.ts_pct, die = w.die_c, f0 = w.fault0, f1 = w.fault1,
           part = w.part, nack = 0;
    if(!in_range(request, "battery_mv", 0, 20000, &mv) || !in_range(request, "battery_ma", -5000, 5000, &ma) ||
       !in_range(request, "ts_pct", 0, 100, &ts) || !in_range(request, "die_c", -40, 150, &die) ||
       !in_range(request, "fault0", 0, 255, &f0) || !in_range(request, "fault1", 0, 255, &f1) ||
       !in_range(request, "part", 0, 7, &part) || !in_range(request, "nack", 0, 1000, &nack))
        return "a value out of range";
    w.battery_mv = static_cast<uint16_t>(mv);
    w.battery_ma = static_cast<int16_t>(ma);
    w.ts_pct = ts;
    w.die_c = die;
    w.fault0 = static_cast<uint8_t>(f0);
    w.fault1 = static_cast<uint8_t>(f1);
    w.part = static_cast<uint8_t>(part);
    if(request.has("vbus")) w.vbus = request.boolean("vbus");
    if(request.has("battery")) w.battery = request.boolean("battery");
    if(request.has("present")) c.set_present(request.boolean("present"));
    if(nack > 0) c.nack_next(static_cast<uint32_t>(nack));
    // Must come before the reply, which reads the interrupt pin and registers that this call
    // updates.
    c.set_world(w);
    reply.set("present", c.present()).set("vbus", w.vbus).set("battery", w.battery);
    reply.set("battery_mv", w.battery_mv).set("int_low", !b.gpio.net_level(kPortC, kIntPin));
    // The limit is held in 10 mA steps: the reset value 300 reads as 3000 mA.
    reply.set("input_limit_ma", ((c.reg(0x06) << 8) | c.reg(0x07)) * 10);
    return "";
}

constexpr ControlCommand kCommands[] = {{"charger", kChargerMembers, charger}};

} // namespace

std::span<const ControlCommand> charger_control_commands() {
    return kCommands;
}

} // namespace board
