// UCPD1: detectors, PHY transmit and receive through the DMA engine, the interrupt line.
#include "ucpd.h"

#include "board.h"

#include <chip/chip.h>

namespace board {

namespace {
constexpr uint32_t kLine = 106;
constexpr uint32_t kTxRequest = 90, kRxRequest = 91;
using U = ChipUcpd;
const uint32_t kControl = BOARD_OFF(ChipUcpd, control), kStatus = BOARD_OFF(ChipUcpd, status),
               kClear = BOARD_OFF(ChipUcpd, interrupt_clear), kMask = BOARD_OFF(ChipUcpd, interrupt_mask),
               kTxData = BOARD_OFF(ChipUcpd, tx_data), kRxData = BOARD_OFF(ChipUcpd, rx_data),
               kConfig1 = BOARD_OFF(ChipUcpd, config1), kTxSize = BOARD_OFF(ChipUcpd, tx_payload_size),
               kRxSize = BOARD_OFF(ChipUcpd, rx_payload_size), kRxOrderedSet = BOARD_OFF(ChipUcpd, rx_ordered_set);
// Two-bit level fields that read() fills from the partner on each access. Clearing flags leaves
// them out.
constexpr uint32_t kLevelBits = (3u << U::StatusCc1LevelShift) | (3u << U::StatusCc2LevelShift);
} // namespace

uint32_t Ucpd::read(uint32_t offset) {
    if(offset == kStatus) {
        // The levels are worked out here and not taken from the stored word, so a status read
        // follows the partner even when no event was raised. With a CC enable field of 2, only
        // CC2's level is shown and CC1's field reads 0.
        uint32_t s = at(kStatus) & ~kLevelBits;
        if((at(kConfig1) & U::Config1Enable) && partner_) {
            const uint32_t cc = chip_get(at(kControl), U::ControlCcEnableShift, 2);
            if(cc & 1) s |= static_cast<uint32_t>(partner_->cc_level(1)) << U::StatusCc1LevelShift;
            if(cc & 2) s |= static_cast<uint32_t>(partner_->cc_level(2)) << U::StatusCc2LevelShift;
        }
        return s;
    }
    if(offset == kRxData) return rx_byte_;
    return RegisterFile::read(offset);
}

// Pends the line only for unmasked flags that were clear in `before`. With mask 3, going from 1 to
// 3 pends for bit 1, while raising bit 0 again pends nothing.
void Ucpd::update_irq(uint32_t before) {
    const uint32_t masked = at(kStatus) & at(kMask);
    if(masked & ~(before & at(kMask))) the().nvic.pend_line(kLine);
}

void Ucpd::raise(uint32_t bits) {
    const uint32_t before = at(kStatus);
    at(kStatus) |= bits;
    update_irq(before);
}

// The detectors report a level that differs from the last one they reported.
void Ucpd::detect() {
    if(!(at(kConfig1) & U::Config1Enable) || !partner_) return;
    const uint32_t control = at(kControl);
    const uint32_t cc = chip_get(control, U::ControlCcEnableShift, 2);
    const uint32_t off[2] = {U::ControlCc1DetectorOff, U::ControlCc2DetectorOff};
    const uint32_t event[2] = {U::StatusTypeCEvent1, U::StatusTypeCEvent2};
    uint32_t bits = 0;
    for(uint32_t i = 0; i < 2; i++) {
        // A skipped line keeps its seen_ value, so a change made while its detector is off is
        // reported by a later pass, once the detector is on.
        if(!(cc & (1u << i)) || (control & off[i])) continue;
        const uint8_t level = partner_->cc_level(i + 1);
        if(level != seen_[i]) {
            seen_[i] = level;
            bits |= event[i];
        }
    }
    // Changes on both lines go into one raise, so they pend the interrupt together.
    if(bits) raise(bits);
}

void Ucpd::cc_changed() {
    detect();
}

uint32_t Ucpd::phy_line() const {
    // Offsets are in bytes and regs_ holds 32-bit words, hence the division by 4.
    const uint32_t control = regs_[kControl / 4];
    if(!(regs_[kConfig1 / 4] & U::Config1Enable) || !(control & U::ControlPhyRxEnable)) return 0;
    return (control & U::ControlPhyCc2) ? 2 : 1;
}

bool Ucpd::receiving() const {
    return phy_line() != 0 && (regs_[kConfig1 / 4] & U::Config1RxDma);
}

void Ucpd::transmit() {
    const uint32_t size = at(kTxSize) & 0x3FF;
    // Each granted request is expected to come back through write() at the transmit data register,
    // which appends to tx_. Clearing first makes the size check below count this message alone.
    tx_.clear();
    Dma& dma = the().dma;
    if(at(kConfig1) & U::Config1TxDma)
        for(uint32_t i = 0; i < size; i++)
            if(!dma.request(kTxRequest)) break;
    const uint32_t line = (at(kControl) & U::ControlPhyCc2) ? 2 : 1;
    if(tx_.size() != size || !partner_ || partner_->cc_level(line) == 0) {
        raise(U::StatusTxDiscarded);
        return;
    }
    raise(U::StatusTxSent);
    // A copy, because a transmission started from within on_message would clear tx_ while the
    // partner still reads the bytes.
    const std::vector<uint8_t> bytes = tx_;
    partner_->on_message(line, bytes);
}

void Ucpd::write(uint32_t offset, uint32_t value) {
    if(offset == kStatus || offset == kRxData || offset == kRxSize || offset == kRxOrderedSet) return;
    if(offset == kClear) {
        at(kStatus) &= ~(value & ~kLevelBits);
        update_irq(at(kStatus)); // whatever is left and unmasked stays pending
        return;
    }
    if(offset == kTxData) {
        tx_.push_back(static_cast<uint8_t>(value));
        return;
    }
    if(offset == kMask) {
        const uint32_t before_mask = at(kMask);
        at(kMask) = value;
        // update_irq() applies the current mask to both states and so can't see a mask change. A
        // flag already set pends here when its mask bit goes from 0 to 1.
        if(at(kStatus) & value & ~before_mask) the().nvic.pend_line(kLine);
        return;
    }
    const uint32_t before = at(offset);
    at(offset) = value;
    if(offset == kConfig1 && !(value & U::Config1Enable)) {
        at(kStatus) = 0;
        // 0xFF matches no real level (0 to 3), so the first detection after enabling reports even
        // a level of 0.
        seen_[0] = seen_[1] = 0xFF;
    }
    if(offset != kControl) {
        if(offset == kConfig1) detect();
        return;
    }
    // Switching a line's CC on always gives one event: the first report of its level.
    const uint32_t cc_on = chip_get(value, U::ControlCcEnableShift, 2) & ~chip_get(before, U::ControlCcEnableShift, 2);
    // Going from 1 to 3 gives cc_on 2: only CC2 forgets its level, and CC1 does not repeat its
    // event.
    for(uint32_t i = 0; i < 2; i++)
        if(cc_on & (1u << i)) seen_[i] = 0xFF;
    if(value & U::ControlTxHardReset) {
        // The command bits clear themselves, so firmware reading the register back finds the
        // command taken.
        at(kControl) &= ~U::ControlTxHardReset;
        raise(U::StatusHardResetSent);
        if(partner_) partner_->on_hard_reset();
    }
    if(value & U::ControlTxSend) {
        at(kControl) &= ~U::ControlTxSend;
        transmit();
    }
    detect();
}

Ucpd::Delivery Ucpd::deliver(const std::vector<uint8_t>& bytes) {
    if(!receiving() || !(at(kConfig1) & (U::OrderedSetSop << U::Config1OrderedSetsShift))) return Delivery::Dropped;
    // Firmware must clear both flags before the next message is accepted. Until then the partner
    // gets Busy and nothing is changed.
    if(at(kStatus) & (U::StatusRxMessageEnd | U::StatusRxOrderedSet)) return Delivery::Busy;
    if(the().dma.remaining(kRxRequest) == 0) return Delivery::Busy; // the sink is re-arming its DMA
    at(kRxOrderedSet) = U::RxOrderedSetSop;
    raise(U::StatusRxOrderedSet);
    uint32_t overrun = 0;
    for(uint8_t byte : bytes) {
        // Set before the request, since a read of the receive data register returns this byte.
        rx_byte_ = byte;
        if(!the().dma.request(kRxRequest)) overrun = U::StatusRxOverrun;
    }
    // The size counts refused bytes too: if the DMA takes 4 of 6, it reads 6 and the overrun flag
    // is set.
    at(kRxSize) = static_cast<uint32_t>(bytes.size());
    raise(U::StatusRxMessageEnd | overrun);
    return Delivery::Taken;
}

bool Ucpd::corrupt_to_sink() {
    if(!receiving() || (at(kStatus) & (U::StatusRxMessageEnd | U::StatusRxOrderedSet))) return false;
    at(kRxOrderedSet) = U::RxOrderedSetSop;
    at(kRxSize) = 0;
    // No byte goes through the DMA, so the armed reception keeps its place for the next message.
    raise(U::StatusRxOrderedSet | U::StatusRxError | U::StatusRxMessageEnd);
    return true;
}

bool Ucpd::hard_reset_to_sink() {
    // Needs the receiver on but not the receive DMA, as a hard reset carries no bytes here.
    if(phy_line() == 0 || !(at(kConfig1) & (U::OrderedSetHardReset << U::Config1OrderedSetsShift))) return false;
    raise(U::StatusRxHardReset);
    return true;
}

} // namespace board
