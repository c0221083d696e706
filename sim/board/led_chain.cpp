// The LED driver chips: shifting, command decoding, configuration and display memory.
#include "led_chain.h"

namespace board {

namespace {
// Commands by their LE width.
constexpr uint32_t kDataLatch = 1, kVsync = 3, kWriteCfg1 = 4, kWriteCfg4 = 10, kEnOp = 12, kDisOp = 13,
                   kPreactive = 14;

// A byte's four SDI bits (its even bits), the first shifted highest.
constexpr uint32_t sdi_bits(uint8_t value) {
    return (value >> 3 & 8) | (value >> 2 & 4) | (value >> 1 & 2) | (value & 1);
}
} // namespace

void LedChain::clock(bool sdi, bool le) {
    if(!powered_) return;
    if(!le && le_cycles_ > 0) {
        command(le_cycles_);
        le_cycles_ = 0;
    }
    for(uint32_t i = kChips - 1; i > 0; i--) {
        chips_[i].shift = static_cast<uint16_t>(chips_[i].shift << 1 | chips_[i - 1].shift >> 15);
    }
    chips_[0].shift = static_cast<uint16_t>(chips_[0].shift << 1 | (sdi ? 1 : 0));
    if(le) le_cycles_++;
}

void LedChain::byte(uint8_t value) {
    if((value & 0xAA) != 0 || le_cycles_ != 0 || !powered_) {
        for(int pair = 3; pair >= 0; pair--) {
            const uint32_t bits = value >> (2 * pair);
            clock(bits & 1, bits & 2);
        }
        return;
    }
    // LE low throughout and no command held (most bytes of a frame): the chain moves four bits
    // at once.
    const uint32_t sdi = sdi_bits(value);
    for(uint32_t i = kChips - 1; i > 0; i--) {
        chips_[i].shift = static_cast<uint16_t>(chips_[i].shift << 4 | chips_[i - 1].shift >> 12);
    }
    chips_[0].shift = static_cast<uint16_t>(chips_[0].shift << 4 | sdi);
}

void LedChain::bytes(const uint8_t* values, uint32_t count) {
    // Bytes with LE low and no command held only shift, and four of them (16 bits) move every
    // chip's register on to the next one: a run sets the chips from its last words directly.
    constexpr uint32_t kWordBytes = 4;
    uint32_t i = 0;
    while(i < count) {
        if((values[i] & 0xAA) != 0 || le_cycles_ != 0 || !powered_) {
            byte(values[i++]);
            continue;
        }
        uint32_t end = i;
        while(end < count && (values[end] & 0xAA) == 0) end++;
        for(const uint32_t lead = i + (end - i) % kWordBytes; i < lead; i++) byte(values[i]);
        const uint32_t words = (end - i) / kWordBytes;
        const uint32_t kept = words < kChips ? words : kChips; // chips that take a word of this run
        for(uint32_t k = kChips; k-- > kept;) chips_[k].shift = chips_[k - kept].shift;
        for(uint32_t k = 0; k < kept; k++) {
            const uint8_t* w = values + end - kWordBytes * (k + 1); // the newest word is chip 0's
            uint32_t shift = 0;
            for(uint32_t b = 0; b < kWordBytes; b++) shift = shift << 4 | sdi_bits(w[b]);
            chips_[k].shift = static_cast<uint16_t>(shift);
        }
        i = end;
    }
}

void LedChain::idle() {
    if(le_cycles_ > 0) command(le_cycles_);
    le_cycles_ = 0;
}

void LedChain::reset() {
    *this = LedChain{};
}

void LedChain::set_powered(bool on) {
    if(on == powered_) return;
    powered_ = on;
    if(on) return;
    for(Chip& c : chips_) c = Chip{};
    le_cycles_ = 0;
}

void LedChain::command(uint32_t cycles) {
    commands_[cycles < 17 ? cycles : 0]++;
    if(cycles == kDataLatch) {
        for(Chip& c : chips_) {
            c.memory[c.pointer] = c.shift;
            c.pointer = (c.pointer + 1) % kWords;
        }
        if(chips_[0].pointer == 0) frames_++;
        return;
    }
    if(cycles == kVsync) {
        for(Chip& c : chips_) c.pointer = 0;
        vsyncs_++;
        return;
    }
    const bool write = (cycles >= kWriteCfg1 && cycles <= kWriteCfg4 && cycles % 2 == 0) || cycles == kEnOp;
    for(Chip& c : chips_) {
        if(write && !c.preactive) {
            refused_++;
        } else if(cycles == kEnOp) {
            c.outputs_on = true;
        } else if(write) {
            const uint32_t reg = (cycles - kWriteCfg1) / 2;
            c.config[reg] = c.shift;
            c.configured[reg] = true;
        } else if(cycles == kDisOp) {
            c.outputs_on = false;
        }
        c.preactive = cycles == kPreactive;
    }
}

} // namespace board
