// Pins: the ports' registers, levels resolved from this chip's drive and the board's netlist,
// the journal of level changes, and the external-interrupt controller.
#include "gpio.h"

#include "board.h"
#include "control.h"

#include <sim_wire/serial_wire.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/socket.h>

namespace board {

namespace {
constexpr uint32_t kPortSize = sizeof(ChipGpio);
constexpr uint32_t kMode = BOARD_OFF(ChipGpio, mode);
constexpr uint32_t kType = BOARD_OFF(ChipGpio, output_type);
constexpr uint32_t kSpeed = BOARD_OFF(ChipGpio, speed);
constexpr uint32_t kPull = BOARD_OFF(ChipGpio, pull);
constexpr uint32_t kInput = BOARD_OFF(ChipGpio, input);
constexpr uint32_t kOutput = BOARD_OFF(ChipGpio, output);
constexpr uint32_t kSetReset = BOARD_OFF(ChipGpio, set_reset);
constexpr uint32_t kLock = BOARD_OFF(ChipGpio, lock);
constexpr uint32_t kAlternate = BOARD_OFF(ChipGpio, alternate);
constexpr uint32_t kResetBits = BOARD_OFF(ChipGpio, reset_bits);
constexpr size_t kJournalMax = 20000;

constexpr uint32_t kRising = BOARD_OFF(ChipExti, rising);
constexpr uint32_t kFalling = BOARD_OFF(ChipExti, falling);
constexpr uint32_t kRisingPending = BOARD_OFF(ChipExti, rising_pending);
constexpr uint32_t kFallingPending = BOARD_OFF(ChipExti, falling_pending);
constexpr uint32_t kMask = BOARD_OFF(ChipExti, interrupt_mask);
constexpr uint32_t kFirstExtiLine = 11; // EXTI0 is interrupt line 11
} // namespace

bool Gpio::compute(uint32_t port, uint32_t pin) const {
    const Port& p = r_[port];
    auto released = [&] {
        // The order decides who wins on a released pin: an outside driver first, then the chip's
        // own pull, then the board's pull-up, and low if there is none of these. An open-drain pin
        // with output bit 1, an internal pull-up and an outside 0 therefore reads 0, and reads 1
        // once the driver is released.
        if(p.outside[pin] >= 0) return p.outside[pin] != 0;
        const uint32_t pl = (p.pull >> (2 * pin)) & 3;
        if(pl == ChipGpio::PullUp) return true;
        if(pl == ChipGpio::PullDown) return false;
        return p.board_pull_up[pin];
    };
    switch(mode(port, pin)) {
    case ChipGpio::ModeAnalog: return false; // the input stage is off
    case ChipGpio::ModeOutput:
        // A push-pull output wins over an outside driver: with the output bit at 1 the pin reads 1
        // even while drive() holds it at 0. An open-drain output does so just for a 0 and
        // otherwise lets go of the pin.
        if(!open_drain(port, pin)) return (p.odr >> pin) & 1;
        return ((p.odr >> pin) & 1) ? released() : false;
    default: return released();
    }
}

// Has to run after each change to what compute() or net_level() reads, since reads use the stored
// levels. It recomputes all 16 pins, and the XOR with the old levels picks the pins to report.
void Gpio::resolve(uint32_t port) {
    Port& p = r_[port];
    uint32_t levels = 0;
    for(uint32_t pin = 0; pin < 16; pin++) levels |= (compute(port, pin) ? 1u : 0u) << pin;
    const uint32_t changed = levels ^ p.levels;
    // Stored before anyone is told, so a watcher that reads the port back already sees the new
    // levels.
    p.levels = levels;
    // Comes before the early return because the net can move while the read level does not. With a
    // board pull-up on PA4, an analog pin reads 0 but its net is high; switching it to a push-pull
    // low leaves the level at 0, yet the reset line falls.
    if(port == 0 || port == 2) announce_917_lines(false);
    if(!changed) return;
    const uint64_t now = now_ns();
    for(uint32_t pin = 0; pin < 16; pin++) {
        if(!(changed & (1u << pin))) continue;
        const bool high = (levels >> pin) & 1;
        // Just the journal entry is skipped here; the edge below still goes out.
        if(!(p.unjournaled & (1u << pin))) {
            journal_.push_back(
                {now, static_cast<uint8_t>(port), static_cast<uint8_t>(pin), static_cast<uint8_t>(high)});
            // The oldest entry goes first, so the journal holds the latest 20000 changes.
            if(journal_.size() > kJournalMax) journal_.pop_front();
        }
        the().exti.edge(port, pin, high);
        for(const Watch& w : watchers_) w.watcher(w.context, port, pin, high, now);
    }
}

// Each port has its own clock bit (AHB2 group 1, bits 0-9) but all ports share one slot.
bool Gpio::clocked(uint32_t port) {
    if(the().rcc.clock_on(ChipRccGroupAhb2a, 1u << port)) return true;
    // One count serves all ports, so the message names the first port caught and later accesses,
    // even to another port, stay quiet.
    if(gated_++ == 0)
        fprintf(stderr, "board: GPIO%c used with its clock stopped (reads 0, writes dropped)\n", 'A' + port);
    return false;
}

// The level on the net: this chip's drive, else what the input stage would see released (an
// analog pin does not drive: the board's pull-up or an outside driver sets the net).
bool Gpio::net_level(uint32_t port, uint32_t pin) const {
    const Port& p = r_[port];
    // A push-pull output or an open-drain 0 sets the net directly. An open-drain 1 falls through
    // to the same order of outside driver, pull and board pull-up that compute() uses.
    if(mode(port, pin) == ChipGpio::ModeOutput && !(((p.odr >> pin) & 1) && open_drain(port, pin)))
        return (p.odr >> pin) & 1;
    if(p.outside[pin] >= 0) return p.outside[pin] != 0;
    const uint32_t pl = (p.pull >> (2 * pin)) & 3;
    // The internal pulls do not count in analog mode, so such a pin skips to the board's pull-up.
    if(mode(port, pin) != ChipGpio::ModeAnalog && pl == ChipGpio::PullUp) return true;
    if(mode(port, pin) != ChipGpio::ModeAnalog && pl == ChipGpio::PullDown) return false;
    return p.board_pull_up[pin];
}

// PA4 (co-processor reset) and PC7 (boot select) reach the co-processor over the lines wire.
void Gpio::announce_917_lines(bool force) {
    const int fd = the().lines_fd;
    // Without a wire, lines_sent_ stays as it was, so the next call with one compares against what
    // was last really sent.
    if(fd < 0) return;
    const uint32_t value =
        (net_level(0, 4) ? BOARD_WIRE_LINE_917_RST : 0u) | (net_level(2, 7) ? BOARD_WIRE_LINE_917_SWO : 0u);
    if(!force && value == lines_sent_) return;
    // A reset edge the firmware drives (not a new far end being told the levels).
    if(!force && (lines_sent_ & BOARD_WIRE_LINE_917_RST) && !(value & BOARD_WIRE_LINE_917_RST))
        the().usart[0]->far_end_reset();
    lines_sent_ = value;
    BoardWireHeader h{};
    h.type = BoardWireLines;
    h.value = value;
    // MSG_NOSIGNAL turns a closed far end into an error return; otherwise SIGPIPE could end the
    // process.
    send(fd, &h, sizeof h, MSG_NOSIGNAL);
}

bool Gpio::level(uint32_t port, uint32_t pin) {
    return (with_patterns(port, r_[port].levels) >> pin) & 1;
}

// Lays the timed patterns over the given levels at the moment of reading. With 2 ms low in every
// 10 ms, a read 23 ms after the start is 3 ms into its period and gives high; at 21 ms it gives
// low. The stored levels do not change, so a pattern makes no journal entry, no EXTI edge and no
// watcher call.
uint32_t Gpio::with_patterns(uint32_t port, uint32_t levels) const {
    for(const Pattern& p : patterns_) {
        if(p.port != port) continue;
        const bool low = (now_ns() - p.start) % p.period < p.low;
        levels = low ? levels & ~(1u << p.pin) : levels | (1u << p.pin);
    }
    return levels;
}

void Gpio::drive_pattern(uint32_t port, uint32_t pin, uint64_t low_ns, uint64_t period_ns) {
    // Removing the old entry first keeps one pattern per pin and restarts its phase. A period of 0
    // is not stored, which also keeps the modulo in with_patterns() from dividing by zero.
    std::erase_if(patterns_, [&](const Pattern& p) { return p.port == port && p.pin == pin; });
    if(period_ns > 0) patterns_.push_back({port, pin, now_ns(), low_ns, period_ns});
}

void Gpio::drive(uint32_t port, uint32_t pin, int level) {
    // A negative level is stored as -1 (released), and a positive one as 1.
    r_[port].outside[pin] = static_cast<int8_t>(level < 0 ? -1 : level != 0);
    resolve(port);
}

void Gpio::set_board_pull_up(uint32_t port, uint32_t pin, bool on) {
    r_[port].board_pull_up[pin] = on;
    resolve(port);
}

// Resets the chip's side of the port and keeps what lies outside it: drivers, board pull-ups and
// the journal exclusion.
void Gpio::reset_port(uint32_t port) {
    Port fresh;
    for(uint32_t pin = 0; pin < 16; pin++) {
        fresh.outside[pin] = r_[port].outside[pin];
        fresh.board_pull_up[pin] = r_[port].board_pull_up[pin];
    }
    // The old levels are carried over so that resolve() sees the difference and reports the pins
    // the reset moved.
    fresh.levels = r_[port].levels;
    fresh.unjournaled = r_[port].unjournaled;
    r_[port] = fresh;
    resolve(port);
}

uint32_t Gpio::read(uint32_t offset) {
    // The ports' register blocks lie back to back, so the quotient is the port and the remainder
    // the register.
    const uint32_t port = offset / kPortSize, reg = offset % kPortSize;
    if(port >= ChipGpio::Ports || !clocked(port)) return 0;
    const Port& p = r_[port];
    switch(reg) {
    case kMode: return p.mode;
    case kType: return p.otype;
    case kSpeed: return p.speed;
    case kPull: return p.pull;
    // Computed when read, because patterns depend on the time and are not in the stored levels.
    case kInput: return with_patterns(port, p.levels);
    case kOutput: return p.odr;
    case kLock: return p.lock;
    case kAlternate: return p.afr[0];
    case kAlternate + 4: return p.afr[1];
    default: return 0; // set/reset registers read as 0
    }
}

void Gpio::write(uint32_t offset, uint32_t value) {
    const uint32_t port = offset / kPortSize, reg = offset % kPortSize;
    if(port >= ChipGpio::Ports || !clocked(port)) return;
    Port& p = r_[port];
    switch(reg) {
    case kMode: p.mode = value; break;
    case kType: p.otype = value & 0xFFFF; break;
    case kSpeed: p.speed = value; break;
    case kPull: p.pull = value; break;
    case kOutput: p.odr = value & 0xFFFF; break;
    case kSetReset: p.odr = (p.odr | (value & 0xFFFF)) & ~(value >> 16); break;
    case kResetBits: p.odr &= ~(value & 0xFFFF); break;
    case kLock: p.lock = value; break;
    case kAlternate: p.afr[0] = value; break;
    case kAlternate + 4: p.afr[1] = value; break;
    // The input register and unknown offsets change nothing, so they skip the resolve.
    default: return;
    }
    resolve(port);
}

void Exti::write(uint32_t offset, uint32_t value) {
    // Clearing a pending bit returns early: it is no change of settings, so the settings watchers
    // are not called.
    if(offset == kRisingPending || offset == kFallingPending) {
        at(offset) &= ~value; // write 1 to clear
        return;
    }
    RegisterFile::write(offset, value & (offset == kMask || offset == kRising || offset == kFalling ? 0xFFFFu : ~0u));
    // An edge latched while its line was masked pends its interrupt as soon as the mask opens.
    if(offset == kMask) raise();
    for(const SettingsWatch& w : settings_watchers_) w.watcher(w.context);
}

bool Exti::listens(uint32_t port, uint32_t pin) {
    const uint32_t bit = 1u << pin;
    return source_port(pin) == port && (at(kMask) & bit) && ((at(kRising) | at(kFalling)) & bit);
}

void Exti::edge(uint32_t port, uint32_t pin, bool rising) {
    if(source_port(pin) != port) return;
    const uint32_t bit = 1u << pin;
    if(rising && (at(kRising) & bit)) at(kRisingPending) |= bit;
    if(!rising && (at(kFalling) & bit)) at(kFallingPending) |= bit;
    raise();
}

void Exti::raise() {
    const uint32_t lines = (at(kRisingPending) | at(kFallingPending)) & at(kMask);
    for(uint32_t line = 0; line < ChipExti::Lines; line++) {
        if(lines & (1u << line)) the().nvic.pend_line(kFirstExtiLine + line);
    }
}

// ---- Control commands ----

namespace {

// "PB12" -> port 1, pin 12.
bool parse_pin(const std::string& name, uint32_t* port, uint32_t* pin) {
    if(name.size() < 3 || name[0] != 'P' || name[1] < 'A' || name[1] > 'J') return false;
    *port = static_cast<uint32_t>(name[1] - 'A');
    *pin = static_cast<uint32_t>(atoi(name.c_str() + 2));
    // A negative number becomes a huge unsigned one in the cast and is refused here too.
    return *pin < 16;
}

std::string pin_name(uint32_t port, uint32_t pin) {
    return std::string("P") + static_cast<char>('A' + port) + std::to_string(pin);
}

constexpr sim_json::Member kGpioMembers[] = {
    {nullptr, "pin", sim_json::kTakesString},
    {nullptr, "drive", sim_json::kTakesNumber | sim_json::kTakesNull},
};

// An outside driver on the pin (0, 1; null releases it), then the pin as it reads.
std::string gpio(Board& b, const sim_json::Object& request, sim_json::Object& reply) {
    uint32_t port, pin;
    if(!parse_pin(request.str("pin"), &port, &pin)) return "bad pin name";
    if(const sim_json::Value* d = request.find("drive")) {
        // Null arrives as -1, which releases the pin. The level in the reply is read after this,
        // so it shows the effect of the drive.
        b.gpio.drive(port, pin, d->kind == sim_json::Value::Number ? static_cast<int>(d->n) : -1);
    }
    reply.set("level", b.gpio.level(port, pin) ? 1 : 0).set("mode", b.gpio.mode(port, pin));
    return "";
}

// Builds the JSON array by hand, oldest entry first, with times cut to whole microseconds: PB12
// going high at 1234567 ns becomes [1234,"PB12",1].
std::string gpio_journal(Board& b, const sim_json::Object&, sim_json::Object& reply) {
    std::string entries = "[";
    for(const JournalEntry& e : b.gpio.journal()) {
        if(entries.size() > 1) entries += ",";
        entries += "[" + std::to_string(e.time_ns / 1000) + ",\"" + pin_name(e.port, e.pin) + "\"," +
            std::to_string(e.level) + "]";
    }
    reply.set_raw("journal", entries + "]");
    return "";
}

constexpr ControlCommand kCommands[] = {
    {"gpio", kGpioMembers, gpio},
    {"gpio_journal", {}, gpio_journal},
};

} // namespace

std::span<const ControlCommand> gpio_control_commands() {
    return kCommands;
}

} // namespace board
