// The GPDMA1 engine and the random number generator.
#include "dma_rng.h"

#include "board.h"
#include "control.h"

#include <cstring>
#include <sys/random.h>

namespace board {

// ---- GPDMA1 ----

namespace {
// Byte offsets. A channel's registers are kept as an array of 32-bit words, so the code below
// divides an offset by 4 to index it.
constexpr uint32_t kChannels = BOARD_OFF(ChipDma, channel);
constexpr uint32_t kChannelSize = sizeof(ChipDmaChannel);
constexpr uint32_t kFlagClear = BOARD_OFF(ChipDmaChannel, flag_clear);
constexpr uint32_t kStatus = BOARD_OFF(ChipDmaChannel, status);
constexpr uint32_t kControl = BOARD_OFF(ChipDmaChannel, control);
constexpr uint32_t kTransfer1 = BOARD_OFF(ChipDmaChannel, transfer1);
constexpr uint32_t kTransfer2 = BOARD_OFF(ChipDmaChannel, transfer2);
constexpr uint32_t kBlock = BOARD_OFF(ChipDmaChannel, block1);
constexpr uint32_t kSource = BOARD_OFF(ChipDmaChannel, source);
constexpr uint32_t kDestination = BOARD_OFF(ChipDmaChannel, destination);
constexpr uint32_t kLinkBase = BOARD_OFF(ChipDmaChannel, link_base);
constexpr uint32_t kLink = BOARD_OFF(ChipDmaChannel, link);

uint32_t line_of_channel(uint32_t channel) {
    return Dma::line_of(channel);
}

// The hardware request number from transfer register 2. The field is returned even for a
// software-started channel, so callers that match requests test the software bit first.
uint32_t request_of(const uint32_t* r) {
    return chip_get(r[kTransfer2 / 4], ChipDmaChannel::Transfer2RequestShift, 8);
}

// Reads or writes `width` bytes at a bus address: a register of the peripheral space or memory.
bool bus_read(uint32_t address, uint32_t width, uint32_t* value) {
    // A null pointer means the address range is not on the bus. The false returned here becomes a
    // transfer error in beat() and a link error in reload().
    auto* at = static_cast<uint8_t*>(chip_bus_pointer(address, width));
    if(!at) return false;
    if(chip::in_space(reinterpret_cast<uintptr_t>(at))) {
        *value = chip_reg_read(at - (reinterpret_cast<uintptr_t>(at) & 3u));
        return true;
    }
    *value = 0;
    // The value was zeroed first, so a narrow read comes out zero-extended on a little-endian
    // host: bytes 0x34 0x12 read with width 2 give 0x1234.
    memcpy(value, at, width);
    return true;
}

bool bus_write(uint32_t address, uint32_t width, uint32_t value) {
    auto* at = static_cast<uint8_t*>(chip_bus_pointer(address, width));
    if(!at) return false;
    if(chip::in_space(reinterpret_cast<uintptr_t>(at))) {
        // A register gets one whole-word write whatever the width, with the low two address bits
        // dropped, so its model sees a single access for the beat.
        chip_reg_write(at - (reinterpret_cast<uintptr_t>(at) & 3u), value);
        return true;
    }
    // The low bytes go out: 0x12345678 written with width 1 stores 0x78 on a little-endian host.
    memcpy(at, &value, width);
    return true;
}
} // namespace

uint32_t Dma::read(uint32_t offset) {
    // The front matrix's transfers end in time: brought up to now before anything is read.
    if(offset >= kChannels && offset < kChannels + ChipDma::Channels * kChannelSize)
        the().front.dma_access(request_of(ch_[(offset - kChannels) / kChannelSize].r));
    else
        the().front.dma_access(0);
    if(offset == BOARD_OFF(ChipDma, interrupt_status)) {
        uint32_t bits = 0;
        // Computed at read time from the channels, so there is no summary to keep in step. The AND
        // relies on a status flag and its interrupt enable sharing a bit position.
        for(uint32_t c = 0; c < ChipDma::Channels; c++) {
            const uint32_t enables = ch_[c].r[kControl / 4] &
                (ChipDmaChannel::ControlCompleteInterrupt | ChipDmaChannel::ControlHalfInterrupt |
                 ChipDmaChannel::ControlErrorInterrupt);
            if(ch_[c].r[kStatus / 4] & enables) bits |= 1u << c;
        }
        return bits;
    }
    if(offset < kChannels || offset >= kChannels + ChipDma::Channels * kChannelSize) return 0;
    const uint32_t c = (offset - kChannels) / kChannelSize, reg = (offset - kChannels) % kChannelSize;
    uint32_t value = ch_[c].r[reg / 4];
    // Idle is not stored: it follows from the enable bit, so complete() and a control write need
    // not maintain it.
    if(reg == kStatus && !(ch_[c].r[kControl / 4] & ChipDmaChannel::ControlEnable)) value |= ChipDmaChannel::StatusIdle;
    return value;
}

void Dma::write(uint32_t offset, uint32_t value) {
    if(offset < kChannels || offset >= kChannels + ChipDma::Channels * kChannelSize) return;
    const uint32_t c = (offset - kChannels) / kChannelSize, reg = (offset - kChannels) % kChannelSize;
    Channel& ch = ch_[c];
    // Runs before the switch, so transfers already due are settled under the channel's old
    // registers and old request number, not the ones being written.
    the().front.dma_access(request_of(ch.r));
    switch(reg) {
    case kFlagClear: ch.r[kStatus / 4] &= ~(value & ChipDmaChannel::StatusFlags); return;
    case kStatus: return;
    case kControl:
        // Reset wipes the channel's registers and its remembered block length. The other bits of
        // the written value are dropped, so an enable in the same write does not start it.
        if(value & ChipDmaChannel::ControlReset) {
            ch = Channel{};
            return;
        }
        {
            // A start is the enable bit going from 0 to 1. Writing control again while the channel
            // runs updates the interrupt enables but does not start it afresh.
            const bool starting =
                (value & ChipDmaChannel::ControlEnable) && !(ch.r[kControl / 4] & ChipDmaChannel::ControlEnable);
            ch.r[kControl / 4] = value;
            // The count register runs down during the transfer, so the programmed length is kept
            // apart for the half-way test and for reloads. The block register must therefore be
            // written before the enable.
            if(starting) ch.block = ch.r[kBlock / 4] & 0xFFFF;
            // A suspension takes effect at once: beats are single.
            if(value & ChipDmaChannel::ControlSuspend) ch.r[kStatus / 4] |= ChipDmaChannel::StatusSuspended;
            if(!starting) return;
            if(ch.r[kTransfer2 / 4] & ChipDmaChannel::Transfer2SoftwareRequest) {
                // The whole transfer runs inside this register write, so its flags are set and its
                // interrupt pended by the time the write returns.
                run_software(c);
            } else {
                // A port's requests may find a channel now, or its receiver more room.
                usart_dma_channel_armed(request_of(ch.r));
                the().front.dma_armed(request_of(ch.r));
            }
        }
        return;
    default: ch.r[reg / 4] = value;
    }
}

// Ends the transfer: flag, then enable off, then the interrupt if enabled. A flag other than
// StatusComplete (user, transfer or link error) is reported through the error interrupt enable.
void Dma::complete(uint32_t channel, uint32_t flag) {
    Channel& ch = ch_[channel];
    ch.r[kStatus / 4] |= flag;
    ch.r[kControl / 4] &= ~ChipDmaChannel::ControlEnable;
    const uint32_t interrupt = flag == ChipDmaChannel::StatusComplete ? ChipDmaChannel::ControlCompleteInterrupt
                                                                      : ChipDmaChannel::ControlErrorInterrupt;
    if(ch.r[kControl / 4] & interrupt) the().nvic.pend_line(line_of_channel(channel));
}

// Moves one unit from source to destination. False means an error stopped the channel. True does
// not mean it is still enabled, since the last beat of a block also returns true.
bool Dma::beat(uint32_t channel) {
    Channel& ch = ch_[channel];
    const uint32_t t1 = ch.r[kTransfer1 / 4];
    // The width fields hold a power of two: 0 is one byte, 1 is two, 2 is four.
    const uint32_t sw = 1u << chip_get(t1, ChipDmaChannel::Transfer1SourceWidthShift, 2);
    const uint32_t dw = 1u << chip_get(t1, ChipDmaChannel::Transfer1DestinationWidthShift, 2);
    uint32_t& src = ch.r[kSource / 4];
    uint32_t& dst = ch.r[kDestination / 4];
    uint32_t& count = ch.r[kBlock / 4];
    // Checked before the bus is touched, so a misaligned setup moves nothing: a block of 10 bytes
    // with a 4-byte source fails on its first beat, as 10 % 4 is 2.
    if((src % sw) || (dst % dw) || (count & 0xFFFF) % sw) {
        complete(channel, ChipDmaChannel::StatusUserError);
        return false;
    }
    uint32_t value = 0;
    // The order matters: an injected error strikes after the source was read but before the
    // destination is written. On failure the addresses and the count keep the values of the failed
    // beat.
    if(!bus_read(src, sw, &value) || injected_error(ch) || !bus_write(dst, dw, value)) {
        complete(channel, ChipDmaChannel::StatusTransferError);
        return false;
    }
    if(t1 & ChipDmaChannel::Transfer1SourceIncrement) src += sw;
    if(t1 & ChipDmaChannel::Transfer1DestinationIncrement) dst += dw;
    // The count is in source bytes and occupies the low 16 bits; the upper bits are preserved. The
    // minimum keeps a zero count at zero instead of wrapping.
    const uint32_t left = (count & 0xFFFF) - std::min(count & 0xFFFF, sw);
    count = (count & ~0xFFFFu) | left;
    // With a block of 10 single bytes this hits when 5 are left. A block of 1 is excluded because
    // its half rounds to 0 and would coincide with the end.
    if(ch.block >= 2 && left == ch.block / 2) {
        ch.r[kStatus / 4] |= ChipDmaChannel::StatusHalf;
        if(ch.r[kControl / 4] & ChipDmaChannel::ControlHalfInterrupt) the().nvic.pend_line(line_of_channel(channel));
    }
    // reload() returns true when it has dealt with the end of the block itself, by starting the
    // next one or by stopping on a link error, so complete() must not run as well.
    if(left == 0 && !reload(channel)) complete(channel, ChipDmaChannel::StatusComplete);
    return true;
}

// Lets error_beats_ matching beats through, fails the next one and disarms itself: with 2, the
// third beat fails. Asking counts as a beat, so it must be called once per beat.
bool Dma::injected_error(const Channel& ch) {
    if(error_request_ < 0 || (ch.r[kTransfer2 / 4] & ChipDmaChannel::Transfer2SoftwareRequest)) return false;
    if(chip_get(ch.r[kTransfer2 / 4], ChipDmaChannel::Transfer2RequestShift, 8) != uint32_t(error_request_))
        return false;
    if(error_beats_ > 0) {
        error_beats_--;
        return false;
    }
    error_request_ = -1;
    return true;
}

// The entry's words are read from memory as the channel would fetch them, one word for each
// register its update bits name, in the channel's order (transfer 1 and 2, block, source,
// destination, link); without an entry the block ends the transfer. Choice: the two-dimensional
// registers are not modelled; a block count the entry leaves alone restarts at the programmed value.
bool Dma::reload(uint32_t channel) {
    Channel& ch = ch_[channel];
    // A copy, because the loop below may overwrite the link register. The new link then applies at
    // the end of the next block, while this entry is still decoded with the old bits.
    const uint32_t link = ch.r[kLink / 4];
    if(!(link & ChipDmaChannel::LinkAddressMask)) return false;
    uint32_t entry = (ch.r[kLinkBase / 4] & ChipDmaChannel::LinkBaseMask) | (link & ChipDmaChannel::LinkAddressMask);
    struct Update {
        uint32_t bit, reg;
    };
    // Absent words take no space in the entry, so the table order fixes the layout: bits 29, 28
    // and 16 alone mean block at +0, source at +4, link at +8. Without bit 16 the link stays, and
    // the same entry is loaded again after the next block.
    constexpr Update kUpdates[] = {{1u << 31, kTransfer1}, {1u << 30, kTransfer2},   {1u << 29, kBlock},
                                   {1u << 28, kSource},    {1u << 27, kDestination}, {1u << 16, kLink}};
    bool block_loaded = false;
    for(const Update& u : kUpdates) {
        if(!(link & u.bit)) continue;
        uint32_t word = 0;
        // Words loaded before the failing one stay in the registers. True tells the caller that
        // the channel has already been stopped.
        if(!bus_read(entry, 4, &word)) {
            complete(channel, ChipDmaChannel::StatusLinkError);
            return true;
        }
        entry += 4;
        ch.r[u.reg / 4] = word;
        if(u.reg == kBlock) block_loaded = true;
    }
    if(block_loaded)
        ch.block = ch.r[kBlock / 4] & 0xFFFF;
    else
        ch.r[kBlock / 4] = (ch.r[kBlock / 4] & ~0xFFFFu) | ch.block;
    // Unlike complete(), this leaves the channel enabled: the finished block is signalled and the
    // next request carries on with the new one.
    ch.r[kStatus / 4] |= ChipDmaChannel::StatusComplete;
    if(ch.r[kControl / 4] & ChipDmaChannel::ControlCompleteInterrupt) the().nvic.pend_line(line_of_channel(channel));
    return true;
}

// Both tests are needed: the enable bit ends the loop after a final beat, which returns true, and
// the result ends it on an error.
void Dma::run_software(uint32_t channel) {
    while((ch_[channel].r[kControl / 4] & ChipDmaChannel::ControlEnable) && beat(channel)) {}
}

// Serves one peripheral request with one beat on the lowest-numbered matching channel. True means
// the request was taken, even if the beat ended in an error; false means no channel matched or the
// match is suspended.
bool Dma::request(uint32_t request) {
    for(uint32_t c = 0; c < ChipDma::Channels; c++) {
        Channel& ch = ch_[c];
        if(!(ch.r[kControl / 4] & ChipDmaChannel::ControlEnable)) continue;
        if(ch.r[kTransfer2 / 4] & ChipDmaChannel::Transfer2SoftwareRequest) continue;
        if(chip_get(ch.r[kTransfer2 / 4], ChipDmaChannel::Transfer2RequestShift, 8) != request) continue;
        if(ch.r[kStatus / 4] & ChipDmaChannel::StatusSuspended) return false;
        beat(c);
        return true;
    }
    return false;
}

// Shortcut for a memory-to-register byte stream: the rest of the block goes to the sink in one
// call, with the registers, flags and interrupts left as single beats would leave them. False is
// returned before anything changes, so request() can still serve the channel.
bool Dma::request_block(uint32_t request, const chip::Model* sink_model, uint32_t sink_offset, ByteSink sink,
                        void* context) {
    uint32_t c;
    // An error armed for this request needs its beats counted singly, so the shortcut steps aside.
    if(!channel_for(request, &c) || error_request_ == static_cast<int32_t>(request)) return false;
    Channel& ch = ch_[c];
    const uint32_t t1 = ch.r[kTransfer1 / 4];
    if(ch.r[kStatus / 4] & ChipDmaChannel::StatusSuspended) return false;
    if(chip_get(t1, ChipDmaChannel::Transfer1SourceWidthShift, 2) != 0 ||
       chip_get(t1, ChipDmaChannel::Transfer1DestinationWidthShift, 2) != 0 ||
       !(t1 & ChipDmaChannel::Transfer1SourceIncrement) || (t1 & ChipDmaChannel::Transfer1DestinationIncrement))
        return false;
    const uint32_t left = ch.r[kBlock / 4] & 0xFFFF;
    uint32_t& src = ch.r[kSource / 4];
    // Asks for the whole remaining range at once, because the sink reads it as one contiguous run.
    const auto* bytes = static_cast<const uint8_t*>(chip_bus_pointer(src, left));
    auto* target = chip_bus_pointer(ch.r[kDestination / 4], 1);
    if(left == 0 || !bytes || chip::in_space(reinterpret_cast<uintptr_t>(bytes)) || !target ||
       !chip::in_space(reinterpret_cast<uintptr_t>(target)))
        return false;
    uint32_t offset;
    // The sink stands in for writes to one particular register, so the channel's destination must
    // resolve to exactly that model and offset.
    if(chip::write_target(target, &offset) != sink_model || offset != sink_offset) return false;
    sink(context, bytes, left);
    src += left;
    ch.r[kBlock / 4] &= ~0xFFFFu;
    // The beats passed the half point on the way (all at this instant, as theirs would).
    if(ch.block >= 2 && ch.block / 2 < left) {
        // The comparison is strict because beat() raises the flag on reaching the half: of 100
        // bytes, 51 left still has to cross it, while 50 left has already been signalled.
        ch.r[kStatus / 4] |= ChipDmaChannel::StatusHalf;
        if(ch.r[kControl / 4] & ChipDmaChannel::ControlHalfInterrupt) the().nvic.pend_line(line_of_channel(c));
    }
    if(!reload(c)) complete(c, ChipDmaChannel::StatusComplete);
    return true;
}

// Finds the lowest-numbered enabled channel with this hardware request. A suspended channel is
// returned too, so the caller must test for that; on false the output is not written.
bool Dma::channel_for(uint32_t request, uint32_t* channel) const {
    for(uint32_t c = 0; c < ChipDma::Channels; c++) {
        const Channel& ch = ch_[c];
        if(!(ch.r[kControl / 4] & ChipDmaChannel::ControlEnable)) continue;
        if(ch.r[kTransfer2 / 4] & ChipDmaChannel::Transfer2SoftwareRequest) continue;
        if(request_of(ch.r) != request) continue;
        *channel = c;
        return true;
    }
    return false;
}

// Source bytes left in the current block. Zero also means that no enabled channel serves the
// request; a suspended one still reports its count.
uint32_t Dma::remaining(uint32_t request) {
    for(uint32_t c = 0; c < ChipDma::Channels; c++) {
        const Channel& ch = ch_[c];
        if(!(ch.r[kControl / 4] & ChipDmaChannel::ControlEnable)) continue;
        if(ch.r[kTransfer2 / 4] & ChipDmaChannel::Transfer2SoftwareRequest) continue;
        if(chip_get(ch.r[kTransfer2 / 4], ChipDmaChannel::Transfer2RequestShift, 8) != request) continue;
        return ch.r[kBlock / 4] & 0xFFFF;
    }
    return 0;
}

// ---- RNG ----

namespace {
constexpr uint32_t kRngControl = BOARD_OFF(ChipRng, control);
constexpr uint32_t kRngStatus = BOARD_OFF(ChipRng, status);
constexpr uint32_t kRngData = BOARD_OFF(ChipRng, data);
constexpr uint64_t kWordNs = 1000;      // a fresh word every microsecond (our choice)
constexpr uint32_t kRecoveryReads = 12; // words read and dropped after a seed error
} // namespace

uint32_t Rng::next_word() {
    // With a seed the words come from a xorshift64* generator, so a run can be repeated. The state
    // must not be zero, since the shifts would keep it there and each word would be 0.
    if(seeded_) {
        seed_ ^= seed_ >> 12;
        seed_ ^= seed_ << 25;
        seed_ ^= seed_ >> 27;
        return static_cast<uint32_t>((seed_ * 2685821657736338717ull) >> 32);
    }
    uint32_t value = 0;
    // If the system gives no full word, the low bits of the clock are used, so a caller gets a
    // value without an error path.
    if(getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value))
        value = static_cast<uint32_t>(now_ns());
    return value;
}

uint32_t Rng::read(uint32_t offset) {
    const uint64_t now = now_ns();
    const bool enabled = at(kRngControl) & ChipRng::ControlEnable;
    const bool ready = enabled && !seed_error_ && !clock_error_ && now >= ready_at_;
    if(offset == kRngStatus) {
        // The latched flags come from the register, the current error states from the members. A
        // cleared seed flag can thus be read while the seed error itself still lasts.
        return (at(kRngStatus) & (ChipRng::StatusClockErrorFlag | ChipRng::StatusSeedErrorFlag)) |
            (ready ? ChipRng::StatusReady : 0) | (seed_error_ ? ChipRng::StatusSeedError : 0) |
            (clock_error_ ? ChipRng::StatusClockError : 0);
    }
    if(offset == kRngData) {
        if(ready) {
            words_++;
            // Taking a word makes the data register not ready for 1000 ns: a read at 5000 leaves
            // ready low until 6000, and a read in between yields 0.
            ready_at_ = now + kWordNs;
            return next_word();
        }
        discarded_++;
        // After a seed error, once its flag is cleared, the pipeline empties after 12 reads.
        if(seed_error_ && !(at(kRngStatus) & ChipRng::StatusSeedErrorFlag) && ++recovery_reads_ >= kRecoveryReads) {
            // The read that completes the recovery still returns 0; the first good word is
            // available one word time later.
            seed_error_ = false;
            ready_at_ = now + kWordNs;
        }
        return 0;
    }
    return RegisterFile::read(offset);
}

void Rng::write(uint32_t offset, uint32_t value) {
    if(offset == kRngStatus) {
        // The error flags clear on a written 0; a clock error is transient and ends with its flag.
        if(!(value & ChipRng::StatusClockErrorFlag)) {
            at(kRngStatus) &= ~ChipRng::StatusClockErrorFlag;
            clock_error_ = false;
        }
        // This clears the latched flag alone. The seed error persists until enough data reads have
        // followed, and reads made before this write do not count towards them.
        if(!(value & ChipRng::StatusSeedErrorFlag)) at(kRngStatus) &= ~ChipRng::StatusSeedErrorFlag;
        return;
    }
    if(offset == kRngData) return;
    // Must look at the old control value, so it comes before the store below. Switching on delays
    // the first word by 2000 ns; rewriting control while enabled does not restart that delay.
    if(offset == kRngControl && (value & ChipRng::ControlEnable) && !(at(kRngControl) & ChipRng::ControlEnable)) {
        ready_at_ = now_ns() + 2 * kWordNs;
    }
    RegisterFile::write(offset, value);
}

// Zeroing the count means that an error injected in the middle of a recovery needs the full 12
// reads again.
void Rng::inject_seed_error() {
    seed_error_ = true;
    recovery_reads_ = 0;
    at(kRngStatus) |= ChipRng::StatusSeedErrorFlag;
}

void Rng::inject_clock_error() {
    clock_error_ = true;
    at(kRngStatus) |= ChipRng::StatusClockErrorFlag;
}

// ---- Control faults ----

namespace {

// Fault names mapped to actions on the board. The lambdas capture nothing, so the table can be a
// compile-time constant.
constexpr ControlFault kFaults[] = {
    {"rng_seed_error", [](Board& b) { b.rng.inject_seed_error(); }},
    {"rng_clock_error", [](Board& b) { b.rng.inject_clock_error(); }},
};

} // namespace

// The span refers to an array of static storage, so it stays valid for the life of the program.
std::span<const ControlFault> rng_control_faults() {
    return kFaults;
}

} // namespace board
