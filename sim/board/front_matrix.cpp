// The front matrix's clock and events, and the panel read off the chips and the 595.
#include "front_matrix.h"

#include "board.h"

#include <kernel/kernel.h>

#include <chrono>
#include <cmath>

namespace board {

namespace {
// Runs the front matrix on a simulated clock, clock_, which catch_up() moves to a target time by
// calling step() for one due event after another: a TIM5 line, a TIM5 compare or the end of an
// OCTOSPI transfer. When an event raises an enabled interrupt, hold() stops the clock until the
// handler has run, so firmware sees events in order however late the host schedules it. Register
// accesses, finished interrupts and the timekeeper drive catch_up(), under the model lock. panel()
// combines the recorded row selects with the chips' memory into an image.
constexpr uint32_t kTriggerTim5 = 46;          // the scan DMA's trigger input
constexpr uint32_t kSpiTransmitDma = 1u << 15; // SPI2 config1
constexpr size_t kStartsKept = 64;
constexpr uint32_t kSupplyPort = 1, kSupplyPin = 12;
constexpr auto kWaitLimit = std::chrono::seconds(2); // for due handlers, then the write goes on

// Marks a step as running for the length of a scope, early returns included. The DMA beats of a
// step can touch the matrix's own registers, and access() and catch_up() then return at once
// instead of starting a nested step.
struct StepGuard {
    bool& flag;
    explicit StepGuard(bool& f) : flag(f) { flag = true; }
    ~StepGuard() { flag = false; }
};
} // namespace

// The lambda captures nothing and gets its object through the context pointer, so this object has
// to outlive the watch.
void FrontMatrix::attach() {
    the().gpio.watch(
        [](void* context, uint32_t port, uint32_t pin, bool high, uint64_t) {
            if(port == kSupplyPort && pin == kSupplyPin) static_cast<FrontMatrix*>(context)->chain.set_powered(high);
        },
        this);
}

// Brings the matrix up to now before a register is used. An interrupt handler never waits: the
// held line may be its own, which stays active until it returns, so it would only run into the
// time limit.
void FrontMatrix::access(bool wait) {
    if(in_step_) return;
    catch_up(now_ns(), wait && !krn_in_isr());
}

void FrontMatrix::dma_access(uint32_t request) {
    access(request == Octospi::kRequest || request == RowSelect::kRequest);
}

void FrontMatrix::keep_time(uint64_t now) {
    catch_up(now, false);
}

// Tells whether time stands still for a handler. The hold lasts while the line is enabled and
// pending or active; once that ends, or firmware disables the line, this call also clears it.
bool FrontMatrix::held() {
    if(held_line_ < 0) return false;
    const Nvic& nvic = the().nvic;
    const auto line = static_cast<uint32_t>(held_line_);
    if(nvic.line_enabled(line) && (nvic.line_pending(line) || nvic.line_active(line))) return true;
    held_line_ = -1;
    return false;
}

// A disabled line is not held, because no handler would come to release it.
void FrontMatrix::hold(uint32_t line) {
    if(the().nvic.line_enabled(line)) held_line_ = static_cast<int32_t>(line);
}

// The held line is stored without the exception offset, hence the addition. held() is called for
// its side effect of dropping a finished hold, and catch_up() then runs the events that were put
// off.
void FrontMatrix::after_interrupt(uint32_t exception) {
    if(held_line_ >= 0 && exception == static_cast<uint32_t>(held_line_) + ChipExceptionFirstLine) held();
    catch_up(now_ns(), false);
}

// Without wait, a held line ends the call with clock_ short of target, and a later call makes up
// the rest. With wait it lets the handler run first, for at most kWaitLimit.
void FrontMatrix::catch_up(uint64_t target, bool wait) {
    if(in_step_) return;
    const auto give_up = std::chrono::steady_clock::now() + kWaitLimit;
    for(;;) {
        if(held()) {
            if(!wait || std::chrono::steady_clock::now() > give_up) return;
            // The caller holds the model lock once (a register access): let the handler run.
            std::unique_lock<std::recursive_mutex> l(lock(), std::adopt_lock);
            the().nvic.wait_for_dispatch(l, std::chrono::milliseconds(1));
            // Gives up ownership without unlocking. The caller still holds the mutex, and the
            // destructor would otherwise unlock it a second time.
            l.release();
            continue;
        }
        if(!step(target)) break;
    }
    if(clock_ < target) clock_ = target;
}

uint64_t FrontMatrix::next_line(uint64_t after_lines) const {
    if(!tim5.running()) return UINT64_MAX;
    return tim5.start_ns() + (after_lines + 1) * tim5.line_ns();
}

uint64_t FrontMatrix::compare1_due() {
    return tim5.compare1_armed() ? tim5.next_compare1(tim5.compare1_from()) : UINT64_MAX;
}

// True when an enabled scan channel will interrupt at the end of its block, so firmware may be
// waiting for it. *line is set only then.
bool FrontMatrix::scan_block_armed(uint32_t* line) {
    Dma& dma = the().dma;
    uint32_t channel;
    if(!dma.channel_for(RowSelect::kRequest, &channel)) return false;
    if(!(dma.channel_register(channel, BOARD_OFF(ChipDmaChannel, control)) & ChipDmaChannel::ControlCompleteInterrupt))
        return false;
    *line = Dma::line_of(channel);
    return true;
}

// Handles the earliest event due by target and returns false when there is none. At equal times a
// line goes first, then a transfer end, then a compare.
bool FrontMatrix::step(uint64_t target) {
    StepGuard guard(in_step_);
    const uint64_t t_line = next_line(lines_);
    const uint64_t t_compare = compare1_due();
    const uint64_t t_transfer = transfer_due();
    const uint64_t t_other = std::min(t_compare, t_transfer);
    if(t_line <= target && t_line <= t_other) {
        uint32_t scan_line;
        const uint64_t limit = std::min(target, t_other);
        if(!scan_block_armed(&scan_line)) {
            // Whole cycles nobody waits on: the DMA ends where it began, only the last ones count.
            uint64_t block = LedChain::kLines;
            uint32_t channel;
            // The lower bound of 1 keeps the division below valid for a zero count.
            if(the().dma.channel_for(RowSelect::kRequest, &channel)) block = std::max(1u, the().dma.block(channel));
            const uint64_t due = (limit - tim5.start_ns()) / tim5.line_ns();
            // Skips whole blocks, which leaves the DMA position unchanged, and keeps at least one
            // full block to run so that every row select is renewed. With block 16, lines_ 0 and
            // 100 lines due it skips (100 - 16) / 16 * 16 = 80 and the last 20 run singly.
            if(due > lines_ + 2 * block) lines_ += (due - lines_ - block) / block * block;
        }
        lines_++;
        // An event that was held back can be due before clock_; the maximum keeps the clock from
        // running backwards.
        clock_ = std::max(clock_, tim5.start_ns() + lines_ * tim5.line_ns());
        line_update();
        return true;
    }
    if(t_other > target) return false;
    clock_ = std::max(clock_, t_other);
    if(t_transfer <= t_compare) {
        transfer_end();
    } else {
        tim5.raise_compare1();
        the().nvic.pend_line(ScanTimer::kLine);
        hold(ScanTimer::kLine);
    }
    return true;
}

// A TIM5 update: the trigger of a TIM8 burst and of one scan DMA beat to SPI2 and the 595.
void FrontMatrix::line_update() {
    Board& b = the();
    if(!tim5.triggers()) return;
    uint32_t channel;
    if(!b.dma.channel_for(RowSelect::kRequest, &channel)) return;
    const uint32_t t2 = b.dma.channel_register(channel, BOARD_OFF(ChipDmaChannel, transfer2));
    if(chip_get(t2, ChipDmaChannel::Transfer2TriggerSelectShift, ChipDmaChannel::Transfer2TriggerSelectWidth) !=
       kTriggerTim5)
        return;
    if(!(spi2.at(BOARD_OFF(ChipSpi, config1)) & kSpiTransmitDma)) return;
    // Both counts are read before the beat, which changes what remains. With 16 in the block and
    // 13 left, this beat fills slot 3.
    const uint32_t block = b.dma.block(channel), remaining = b.dma.remaining(RowSelect::kRequest);
    const uint32_t position = block - std::min(block, remaining);
    b.dma.request(RowSelect::kRequest);
    if(position < LedChain::kLines) row_select_[position] = tim5.latches() ? spi2.shift_register() : kNoRow;
    uint32_t line;
    if(remaining <= 1 && scan_block_armed(&line)) hold(line);
}

// A whole transfer is one event at its end: 1000 bytes at 50 ns each are due 50000 ns after
// clock_. Nothing is scheduled while the OCTOSPI has DMA off or no byte time. The timekeeper is
// woken because its next deadline may now be earlier.
void FrontMatrix::dma_armed(uint32_t request) {
    if(request != Octospi::kRequest) return;
    Dma& dma = the().dma;
    const uint64_t byte_ns = octospi.byte_ns();
    if(!(octospi.at(BOARD_OFF(ChipOctospi, control)) & ChipOctospi::ControlDmaEnable) || byte_ns == 0) return;
    transfer_armed_ = true;
    transfer_due_ = clock_ + dma.remaining(request) * byte_ns;
    if(starts_.size() == kStartsKept) starts_.erase(starts_.begin());
    starts_.push_back(clock_);
    the().nvic.wake_timekeeper();
}

void FrontMatrix::armed_changed() {
    the().nvic.wake_timekeeper();
}

void FrontMatrix::transfer_end() {
    transfer_armed_ = false;
    Dma& dma = the().dma;
    // The channel is looked up before the beats, since one that has finished its block may no
    // longer be enabled and could not be found for the interrupt check at the end.
    uint32_t channel;
    if(!dma.channel_for(Octospi::kRequest, &channel)) return; // reset or stopped meanwhile
    in_transfer_ = true;
    // A block to the data register goes in one piece; anything else beat by beat.
    const uint32_t data = BOARD_OFF(ChipOctospi, data);
    for(;;) {
        if(bulk_ && dma.request_block(Octospi::kRequest, &octospi, data, Octospi::send_block, &octospi)) continue;
        if(!dma.request(Octospi::kRequest)) break;
    }
    in_transfer_ = false;
    chain.idle();
    transfers_++;
    if(dma.channel_register(channel, BOARD_OFF(ChipDmaChannel, control)) & ChipDmaChannel::ControlCompleteInterrupt)
        hold(Dma::line_of(channel));
}

// Tells the timekeeper when to wake; 0 means no deadline. While a line is held nothing can happen
// before its handler has run.
uint64_t FrontMatrix::next_deadline_ns() {
    if(held()) return 0;
    uint64_t next = std::min(compare1_due(), transfer_due());
    uint32_t line;
    if(tim5.running() && scan_block_armed(&line)) {
        const uint32_t remaining = std::max(1u, the().dma.remaining(RowSelect::kRequest));
        next = std::min(next, next_line(lines_ + remaining - 1));
    }
    return next == UINT64_MAX ? 0 : next;
}

// The block is recognised by its register address and others are ignored. Resetting the OCTOSPI
// also cancels the scheduled transfer end, and resetting TIM5 restarts the line count, which is
// relative to the timer's start.
void FrontMatrix::reset_block(const void* block) {
    if(block == &CHIP_OCTOSPI1) {
        octospi.reset_model();
        transfer_armed_ = false;
    } else if(block == &CHIP_OCTOSPIM) {
        octospim.clear();
    } else if(block == &CHIP_TIM5) {
        tim5.reset_model();
        lines_ = 0;
    } else if(block == &CHIP_TIM8) {
        tim8.reset_model();
    } else if(block == &CHIP_SPI2) {
        spi2.reset_model();
    }
}

board_test::FrontPanel FrontMatrix::panel() {
    access(false);
    board_test::FrontPanel p;
    p.frames = chain.frames();
    p.vsyncs = chain.vsyncs();
    p.transfers = transfers_;
    for(uint32_t k = 0; k < LedChain::kChips; k++) {
        const LedChain::Chip& c = chain.chip(k);
        for(uint32_t r = 0; r < 4; r++) p.config[k][r] = c.config[r];
        p.outputs_on[k] = c.outputs_on;
    }
    // Without line triggers or bursts the image stays dark, but counters and chip settings are
    // already filled in.
    if(!tim5.triggers() || !tim8.bursts()) return p;
    for(uint32_t s = 0; s < LedChain::kLines; s++) {
        const uint8_t select = row_select_[s];
        // Bits 0, 1 and 6 select a group of eight columns, and a slot with none or several of them
        // set is skipped.
        const int group = (select & 0x01) ? 0 : (select & 0x02) ? 1 : (select & 0x40) ? 2 : -1;
        if(group < 0 || __builtin_popcount(select & 0x43) != 1) continue;
        // Bits 4, 3 and 2 give the column within the group, lowest bit first. The columns are
        // shifted by one: 0x11 gives member 1 and column 0, while 0x01 gives member 0 and wraps to
        // the last column.
        const uint32_t member = ((select >> 4) & 1) | ((select >> 3) & 1) << 1 | ((select >> 2) & 1) << 2;
        const uint32_t column = (8 * group + member + LedChain::kLines - 1) % LedChain::kLines;
        for(uint32_t k = 0; k < LedChain::kChips; k++) {
            const LedChain::Chip& c = chain.chip(k);
            // The field holds the line count minus one, so 15 means 16 lines; slots from that
            // count on stay dark. An unconfigured chip counts as using all lines.
            const uint32_t lines = c.configured[0] ? chip_get(c.config[0], 8, 5) + 1 : LedChain::kLines;
            if(!c.outputs_on || s >= lines) continue;
            p.lit = true;
            // Three chips share 24 columns, one for each value of the last index: chip 4 fills x
            // from 24 on at index 1.
            const uint32_t x = 24 * (k / 3) + column;
            for(uint32_t ch = 0; ch < LedChain::kChannels; ch++) {
                // Channels 0 to 7 run upwards from row 15 to row 8, and 8 to 15 downwards from row
                // 0 to row 7.
                const uint32_t y = ch < 8 ? 15 - ch : ch - 8;
                p.pwm[y][x][k % 3] = c.memory[LedChain::kChannels * s + ch];
            }
        }
    }
    return p;
}

} // namespace board

namespace board_test {

FrontPanel front_panel() {
    board::Guard guard(board::lock());
    return board::the().front.panel();
}

// Returned by value, so the caller can use the list after the lock is released.
std::vector<uint64_t> front_transfer_starts() {
    board::Guard guard(board::lock());
    return board::the().front.transfer_starts();
}

uint64_t front_scan_start_ns() {
    board::Guard guard(board::lock());
    return board::the().front.tim5.start_ns();
}

uint64_t front_line_ns() {
    board::Guard guard(board::lock());
    return board::the().front.tim5.line_ns();
}

uint64_t front_compare1_offset_ns() {
    board::Guard guard(board::lock());
    return board::the().front.tim5.compare1_offset_ns();
}

// With bulk off, transfer_end() moves the data beat by beat, which allows comparing both ways.
void front_bulk(bool on) {
    board::Guard guard(board::lock());
    board::the().front.set_bulk(on);
}

uint64_t front_link_bytes() {
    board::Guard guard(board::lock());
    return board::the().front.octospi.bytes();
}

uint64_t front_link_dropped() {
    board::Guard guard(board::lock());
    return board::the().front.octospi.dropped();
}

// A power curve lifts the low values: 0 stays 0, 65535 becomes 255, and 6554, a tenth of full
// scale, becomes 114.
uint8_t front_pwm_to_8bit(uint16_t pwm) {
    return static_cast<uint8_t>(std::lround(255.0 * std::pow(pwm / 65535.0, 0.35)));
}

} // namespace board_test
