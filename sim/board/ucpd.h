// UCPD1: the Type-C detectors and the Power Delivery PHY, with its two DMA requests. Host code.
#pragma once

#include "model.h"

#include <cstdint>
#include <vector>

namespace board {

// What sits at the far end of the cable (pd_source.h).
class UcpdPartner {
public:
    virtual ~UcpdPartner() = default;
    // The Rp level the far end shows on each CC line (0 none, 1 default USB, 2 1.5 A, 3 3 A).
    virtual uint8_t cc_level(uint32_t line) const = 0;
    // A message the sink sent on `line` (1 CC1, 2 CC2): header first.
    virtual void on_message(uint32_t line, const std::vector<uint8_t>& bytes) = 0;
    virtual void on_hard_reset() = 0;
};

// Register and flag level. Choices: the detectors raise a Type-C event when the CC lines are
// enabled and whenever a line's level differs from the one they last reported while they are on
// (a change while they are off is raised when they are switched on again). A transmission moves
// its bytes through DMA request 90 at once when sent and ends with "sent", or with "discarded"
// when nothing is attached to the PHY's line or the DMA gives fewer bytes than the payload size.
// A received message is delivered only while the PHY receiver, the receive DMA (request 91) and
// the message's ordered set are enabled and the previous message's end is cleared; it sets
// "ordered set", then "message end" (an overrun too when the DMA stopped taking bytes). The
// interrupt (line 106) pends when an unmasked flag rises.
class Ucpd : public RegisterFile {
public:
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void attach(UcpdPartner* partner) { partner_ = partner; }

    enum class Delivery { Taken, Busy, Dropped };
    // From the partner, under the model lock.
    Delivery deliver(const std::vector<uint8_t>& bytes);
    bool hard_reset_to_sink(); // false when the receiver would not see it
    bool corrupt_to_sink();    // a message with a bad CRC: false when the receiver would not see it
    void cc_changed();         // the partner's CC levels changed
    uint32_t phy_line() const; // 1 or 2, 0 while the receiver is off
    bool receiving() const;

private:
    void raise(uint32_t bits);
    void detect();
    void transmit();
    void update_irq(uint32_t before);
    UcpdPartner* partner_ = nullptr;
    std::vector<uint8_t> tx_;
    uint8_t rx_byte_ = 0;
    uint8_t seen_[2] = {0xFF, 0xFF}; // the levels last reported, per line
};

} // namespace board
