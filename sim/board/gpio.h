// Pins: the GPIO ports with their levels and journal, and the external interrupt lines.
// Host code.
#pragma once

#include "model.h"

#include <cstdint>
#include <deque>
#include <vector>

namespace board {

struct JournalEntry {
    uint64_t time_ns;
    uint8_t port;
    uint8_t pin;
    uint8_t level;
};

class Gpio : public chip::Model {
public:
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;

    bool level(uint32_t port, uint32_t pin);
    uint32_t mode(uint32_t port, uint32_t pin) const { return (r_[port].mode >> (2 * pin)) & 3; }
    uint32_t alternate(uint32_t port, uint32_t pin) const { return (r_[port].afr[pin / 8] >> (4 * (pin % 8))) & 0xF; }
    bool open_drain(uint32_t port, uint32_t pin) const { return (r_[port].otype >> pin) & 1; }
    uint32_t pull(uint32_t port, uint32_t pin) const { return (r_[port].pull >> (2 * pin)) & 3; }
    // The pin carries alternate function `af`.
    bool connected(uint32_t port, uint32_t pin, uint32_t af) const {
        return mode(port, pin) == ChipGpio::ModeAlternate && alternate(port, pin) == af;
    }
    // An outside driver: -1 releases the pin.
    void drive(uint32_t port, uint32_t pin, int level);
    // Level changes of this pin stay out of the journal (a free-running clock from an outside
    // chip would crowd out every other change); edges still reach EXTI and the watchers.
    void unjournaled(uint32_t port, uint32_t pin) { r_[port].unjournaled |= static_cast<uint16_t>(1u << pin); }
    // A driver that pulls the pin low for low_ns of every period_ns from now on, as a function of
    // time (a stuck-or-flapping line that host scheduling cannot stretch); period 0 removes it.
    void drive_pattern(uint32_t port, uint32_t pin, uint64_t low_ns, uint64_t period_ns);
    void set_board_pull_up(uint32_t port, uint32_t pin, bool on);
    void reset_port(uint32_t port);
    std::vector<JournalEntry> journal() const { return std::vector<JournalEntry>(journal_.begin(), journal_.end()); }
    void clear_journal() { journal_.clear(); }
    void resolve(uint32_t port); // recomputes levels, journals changes and reports edges
    bool net_level(uint32_t port, uint32_t pin) const;
    void announce_917_lines(bool force); // to the co-processor, when PA4 or PC7 changed
    // An outside chip that follows a pin: called under the model lock on every level change.
    using Watcher = void (*)(void* context, uint32_t port, uint32_t pin, bool high, uint64_t time_ns);
    void watch(Watcher watcher, void* context) { watchers_.push_back({watcher, context}); }

private:
    struct Port {
        uint32_t mode = 0xFFFFFFFF; // analog after reset
        uint32_t otype = 0, speed = 0, pull = 0, odr = 0, lock = 0;
        uint32_t afr[2] = {0, 0};
        uint32_t levels = 0;
        uint16_t unjournaled = 0;
        int8_t outside[16];
        bool board_pull_up[16];
        Port() {
            for(auto& o : outside) o = -1;
            for(auto& p : board_pull_up) p = false;
        }
    };
    bool compute(uint32_t port, uint32_t pin) const;
    bool clocked(uint32_t port);
    uint32_t with_patterns(uint32_t port, uint32_t levels) const;
    struct Pattern {
        uint32_t port, pin;
        uint64_t start, low, period;
    };
    std::vector<Pattern> patterns_;
    Port r_[ChipGpio::Ports];
    uint32_t gated_ = 0;
    uint32_t lines_sent_ = 0xFFFFFFFFu;
    std::deque<JournalEntry> journal_;
    struct Watch {
        Watcher watcher;
        void* context;
    };
    std::vector<Watch> watchers_;
};

class Exti : public RegisterFile {
public:
    void write(uint32_t offset, uint32_t value) override;
    void edge(uint32_t port, uint32_t pin, bool rising);
    uint32_t source_port(uint32_t line) {
        return (at(BOARD_OFF(ChipExti, port_select) + 4 * (line / 4)) >> (8 * (line % 4))) & 0xFF;
    }
    // Whether an edge of the pin can interrupt: its line selects the port, an edge and is unmasked.
    bool listens(uint32_t port, uint32_t pin);
    // Called (model lock held) after every change of the line settings, for models whose signal
    // only matters while someone listens.
    using SettingsWatcher = void (*)(void* context);
    void watch_settings(SettingsWatcher watcher, void* context) { settings_watchers_.push_back({watcher, context}); }

private:
    void raise();
    struct SettingsWatch {
        SettingsWatcher watcher;
        void* context;
    };
    std::vector<SettingsWatch> settings_watchers_;
};

} // namespace board
