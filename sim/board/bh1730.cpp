// The ambient-light sensor: register pointer, integrations in host time, data from the world's lux.
#include "bh1730.h"

#include "board.h"
#include "control.h"

#include <cmath>

namespace board {

namespace {
constexpr uint8_t kCommand = 0x80;
constexpr uint8_t kControl = 0x00, kTiming = 0x01, kGain = 0x07, kData0 = 0x14;
constexpr uint8_t kPower = 1u << 0, kAdcEnable = 1u << 1, kAdcValid = 1u << 4;
constexpr double kCycleNs = 2.7e6;
// The lux rows of the sensor's conversion, inverted: DATA1 = ratio x DATA0, lux = DATA0 x (a - b x ratio) x k.
struct Row {
    double below, a, b;
};
constexpr Row kRows[] = {{0.26, 1.290, 2.733}, {0.55, 0.795, 0.859}, {1.09, 0.510, 0.345}, {2.13, 0.276, 0.130}};
constexpr double kFactor = 102.6 / 102.5696;
constexpr double kGains[] = {1, 2, 64, 128};
} // namespace

double Bh1730::period_ns() const {
    return (256 - regs_[kTiming]) * kCycleNs;
}

uint32_t Bh1730::settle() {
    if(!running_) return integrations_;
    const uint64_t now = now_ns();
    const auto done = static_cast<uint32_t>(static_cast<double>(now - running_since_) / period_ns());
    if(done == integrations_) return integrations_;
    integrations_ = done;
    // Counts scale with gain and integration time (the conversion's factor assumes x1 and 102.6 ms).
    double d0 = 0, d1 = 0;
    const double scale = kGains[regs_[kGain] & 3] * period_ns() / 102.6e6;
    for(const Row& row : kRows) {
        if(ir_ratio_ < row.below) {
            d0 = lux_ / ((row.a - row.b * ir_ratio_) * kFactor) * scale;
            d1 = d0 * ir_ratio_;
            break;
        }
    }
    const auto clamp16 = [](double v) { return static_cast<uint16_t>(std::lround(std::clamp(v, 0.0, 65535.0))); };
    const uint16_t data0 = clamp16(d0), data1 = clamp16(d1);
    regs_[kData0] = data0 & 0xFF;
    regs_[kData0 + 1] = data0 >> 8;
    regs_[kData0 + 2] = data1 & 0xFF;
    regs_[kData0 + 3] = data1 >> 8;
    regs_[kControl] |= kAdcValid;
    return integrations_;
}

void Bh1730::power_changed() {
    const bool on = (regs_[kControl] & (kPower | kAdcEnable)) == (kPower | kAdcEnable);
    if(on == running_) return;
    running_ = on;
    integrations_ = 0;
    running_since_ = now_ns();
    if(!on) regs_[kControl] &= ~kAdcValid;
}

bool Bh1730::start(bool) {
    first_byte_ = true;
    return present_;
}

bool Bh1730::write(uint8_t byte) {
    if(nack_bytes_ > 0 && --nack_bytes_ == 0) return false;
    settle();
    if(first_byte_) {
        first_byte_ = false;
        if(!(byte & kCommand)) return false; // not a command: refused (our choice)
        pointer_ = byte & 0x1F;
        return true;
    }
    const uint8_t r = pointer_++ & 0x1F;
    if(r == kControl) {
        regs_[r] = (byte & ~kAdcValid) | (regs_[r] & kAdcValid);
        power_changed();
    } else if(r < kData0) {
        regs_[r] = byte; // the data registers are read-only
    }
    return true;
}

uint8_t Bh1730::read() {
    settle();
    return regs_[pointer_++ & 0x1F];
}

void Bh1730::stop() {
    first_byte_ = false;
}

// ---- Control commands ----

namespace {

constexpr sim_json::Member kLuxMembers[] = {
    {nullptr, "value", sim_json::kTakesNumber}, {nullptr, "ir_ratio", sim_json::kTakesNumber},
    {nullptr, "present", sim_json::kTakesBool}, {nullptr, "nack", sim_json::kTakesNumber},
    {nullptr, "stuck", sim_json::kTakesBool},
};

// value: lux; ir_ratio: DATA1 / DATA0; present; nack: the Nth byte written from now refused (1: the next); stuck: SDA held low.
std::string lux(Board& b, const sim_json::Object& request, sim_json::Object& reply) {
    Bh1730& s = b.light_sensor;
    if(request.has("value")) {
        const double v = request.num("value");
        if(!(v >= 0) || v > 1e6) return "value: lux, 0 to 1000000";
        s.set_lux(v);
    }
    if(request.has("ir_ratio")) {
        const double r = request.num("ir_ratio");
        if(!(r >= 0) || r > 10) return "ir_ratio: 0 to 10";
        s.set_ir_ratio(r);
    }
    if(request.has("present")) s.set_present(request.boolean("present"));
    if(request.has("nack")) s.nack_next(static_cast<uint32_t>(std::max(0.0, request.num("nack"))));
    if(request.has("stuck")) b.gpio.drive(1, 9, request.boolean("stuck") ? 0 : -1);
    reply.set("value", s.lux()).set("ir_ratio", s.ir_ratio()).set("present", s.present());
    reply.set("integrations", static_cast<double>(s.integrations()));
    return "";
}

constexpr ControlCommand kCommands[] = {{"lux", kLuxMembers, lux}};

} // namespace

std::span<const ControlCommand> light_sensor_control_commands() {
    return kCommands;
}

} // namespace board
