// I2C1 and SPI1 at flag level, paced by their clocks, with byte-level devices behind them.
#include "buses.h"

#include "board.h"

#include <algorithm>

namespace board {

namespace {
constexpr uint32_t kI2cControl1 = BOARD_OFF(ChipI2c, control1);
constexpr uint32_t kI2cControl2 = BOARD_OFF(ChipI2c, control2);
constexpr uint32_t kI2cTiming = BOARD_OFF(ChipI2c, timing);
constexpr uint32_t kI2cStatus = BOARD_OFF(ChipI2c, status);
constexpr uint32_t kI2cClear = BOARD_OFF(ChipI2c, clear);
constexpr uint32_t kI2cReceive = BOARD_OFF(ChipI2c, receive);
constexpr uint32_t kI2cTransmit = BOARD_OFF(ChipI2c, transmit);
constexpr uint32_t kPortB = 1;
constexpr uint32_t kI2cAf = 4;
// Lies beyond any time the clock reaches. In the I2C model due_ == kNever also marks a read that
// is stretched, so the exact value matters.
constexpr uint64_t kNever = UINT64_MAX / 2;
} // namespace

// ---- I2C ----

uint64_t I2c::bit_ns() {
    // The fields hold one less than they mean. With a 64 MHz clock, a prescaler field of 3 and
    // both periods at 79, a bit takes 160 * 4 / 64 MHz = 10000 ns, which is 100 kHz.
    const uint32_t t = at(kI2cTiming);
    const uint64_t presc = chip_get(t, 28, 4) + 1, high = chip_get(t, 8, 8) + 1, low = chip_get(t, 0, 8) + 1;
    const uint64_t clk = the().rcc.i2c1_kernel_clock();
    if(clk == 0) return kNever;
    return std::max<uint64_t>(1, (low + high) * presc * 1000000000ull / clk);
}

bool I2c::lines_connected() {
    Gpio& g = the().gpio;
    // A device holding SDA or SCL low (a stuck bus) looks the same: busy, no START goes out.
    return g.connected(kPortB, 8, kI2cAf) && g.connected(kPortB, 9, kI2cAf) && g.net_level(kPortB, 8) &&
        g.net_level(kPortB, 9);
}

void I2c::reset_model() {
    // The device hears of the stop while slave_ still points to it. Attached devices, the journal
    // and the stored registers outlive the reset.
    if(slave_ && phase_ != Phase::Idle) slave_->stop();
    phase_ = Phase::Idle;
    in_flight_ = txdr_full_ = rxdr_full_ = busy_ = false;
    flags_ = 0;
    remaining_ = to_provide_ = 0;
    slave_ = nullptr;
}

// Also serves as a repeated START from Complete or Reload; the device then gets a new start() with
// no stop() in between.
void I2c::start_transfer(uint64_t now) {
    const uint32_t c2 = at(kI2cControl2);
    reading_ = (c2 & ChipI2c::Control2Read) != 0;
    remaining_ = to_provide_ = chip_get(c2, ChipI2c::Control2CountShift, 8);
    // Bit 0 is cleared because devices are attached under their 8-bit write address: 0xD7 finds
    // 0xD6. An unknown address leaves slave_ null, which advance() turns into a NACK once the
    // address byte has been sent.
    auto it = slaves_.find(static_cast<uint8_t>(chip_get(c2, ChipI2c::Control2AddressShift, 10) & 0xFE));
    slave_ = it == slaves_.end() ? nullptr : it->second;
    busy_ = true;
    phase_ = Phase::Address;
    flags_ &= ~(ChipI2c::StatusComplete | ChipI2c::StatusCompleteReload);
    txdr_full_ = false;
    in_flight_ = true;
    due_ = now + 10 * bit_ns(); // START and the address byte with its acknowledge
}

// Reload is tested before AutoEnd and wins when both are set. Reload and Complete leave in_flight_
// false, so the transfer stands still until the firmware writes control2.
void I2c::end_of_count(uint64_t t) {
    const uint32_t c2 = at(kI2cControl2);
    if(c2 & ChipI2c::Control2Reload) {
        phase_ = Phase::Reload;
    } else if(c2 & ChipI2c::Control2AutoEnd) {
        phase_ = Phase::Stopping;
        in_flight_ = true;
        due_ = t + bit_ns();
    } else {
        phase_ = Phase::Complete;
    }
}

void I2c::nack(uint64_t t) {
    // A refused byte: the controller sends STOP by itself, with neither complete flag.
    flags_ |= ChipI2c::StatusNack;
    txdr_full_ = false;
    // With nothing left to provide, later writes to the transmit register are ignored.
    to_provide_ = 0;
    phase_ = Phase::Stopping;
    in_flight_ = true;
    due_ = t + bit_ns();
}

// No timer runs: register accesses call this to catch up. Each event is handled at its own due
// time t, so a late poll replays the same sequence as frequent ones. At 10 us a bit, a two-byte
// read has its address done at 100 us and its first byte at 190 us; if that byte is still unread
// at 280 us, the clock stretches.
void I2c::advance(uint64_t now) {
    const uint64_t byte = 9 * bit_ns();
    while(in_flight_ && now >= due_) {
        const uint64_t t = due_;
        in_flight_ = false;
        switch(phase_) {
        case Phase::Address:
            if(!slave_ || !slave_->start(reading_)) {
                nack(t);
                break;
            }
            phase_ = Phase::Data;
            // A count of zero ends right after the acknowledged address, which is how a bus probe
            // works.
            if(remaining_ == 0) {
                end_of_count(t);
            } else if(reading_) {
                in_flight_ = true;
                due_ = t + byte;
            }
            break;
        case Phase::Data:
            if(reading_) {
                if(rxdr_full_) {
                    in_flight_ = true; // clock stretched until the last byte is read
                    due_ = kNever;
                    return;
                }
                rxdr_ = slave_->read();
                rxdr_full_ = true;
                if(--remaining_ > 0) {
                    in_flight_ = true;
                    due_ = t + byte;
                } else {
                    end_of_count(t);
                }
            } else {
                // The device sees a byte when its ninth bit is over, not when the firmware writes
                // it. Its answer is checked before the count, so a refused last byte ends as a
                // NACK and not as a completed transfer.
                const bool ack = slave_->write(tx_byte_);
                --remaining_;
                if(!ack) {
                    nack(t);
                } else if(remaining_ == 0) {
                    // If no further byte is waiting, in_flight_ stays false and the clock rests
                    // until the transmit register is written.
                    end_of_count(t);
                } else if(txdr_full_) {
                    tx_byte_ = txdr_;
                    txdr_full_ = false;
                    in_flight_ = true;
                    due_ = t + byte;
                }
            }
            break;
        case Phase::Stopping:
            flags_ |= ChipI2c::StatusStop;
            busy_ = false;
            phase_ = Phase::Idle;
            // Called for a device that refused its address or a byte as well, since nack() also
            // ends in this phase.
            if(slave_) slave_->stop();
            slave_ = nullptr;
            break;
        default: break;
        }
    }
}

uint32_t I2c::read(uint32_t offset) {
    const uint64_t now = now_ns();
    advance(now);
    if(offset == kI2cStatus) {
        // flags_ holds what stays set until cleared by the firmware (stop and NACK). The other
        // bits are derived from the current phase and buffers at each read.
        uint32_t s = flags_;
        if(!txdr_full_) s |= ChipI2c::StatusTransmitEmpty;
        if(phase_ == Phase::Data && !reading_ && !txdr_full_ && to_provide_ > 0) s |= ChipI2c::StatusTransmitReady;
        if(rxdr_full_) s |= ChipI2c::StatusReceiveReady;
        if(phase_ == Phase::Complete) s |= ChipI2c::StatusComplete;
        if(phase_ == Phase::Reload) s |= ChipI2c::StatusCompleteReload;
        // Lines not handed to the controller read low: the bus looks busy.
        if(busy_ || !lines_connected()) s |= ChipI2c::StatusBusy;
        return s;
    }
    if(offset == kI2cReceive) {
        const uint8_t value = rxdr_;
        if(rxdr_full_) {
            rxdr_full_ = false;
            // The stretched byte starts over from now and takes a full nine bits. Reading an empty
            // register just returns the last byte again.
            if(in_flight_ && due_ == kNever) due_ = now + 9 * bit_ns();
        }
        return value;
    }
    return RegisterFile::read(offset);
}

void I2c::write(uint32_t offset, uint32_t value) {
    const uint64_t now = now_ns();
    advance(now);
    const bool enabled = at(kI2cControl1) & ChipI2c::Control1Enable;
    switch(offset) {
    case kI2cControl1:
        at(offset) = value;
        if(!(value & ChipI2c::Control1Enable)) reset_model();
        return;
    case kI2cControl2: {
        control_journal_.push_back(value);
        // START and STOP are requests and are not stored, so they read back as zero. The rest is
        // stored before the phases below run, because start_transfer() and end_of_count() take
        // their settings from the register.
        at(offset) = value & ~(ChipI2c::Control2Start | ChipI2c::Control2Stop);
        if(!enabled) return;
        if(value & ChipI2c::Control2Start) {
            if(phase_ == Phase::Idle && !lines_connected()) return; // SCL held low: no START
            if(phase_ == Phase::Idle || phase_ == Phase::Complete || phase_ == Phase::Reload) start_transfer(now);
            return;
        }
        // A write without START continues the same transfer with a new count. 300 bytes go as 255
        // with Reload set, then 45 with AutoEnd.
        if(phase_ == Phase::Reload) {
            remaining_ = to_provide_ = chip_get(value, ChipI2c::Control2CountShift, 8);
            phase_ = Phase::Data;
            if(remaining_ == 0) {
                end_of_count(now);
            } else if(reading_) {
                in_flight_ = true;
                due_ = now + 9 * bit_ns();
            }
            return;
        }
        if((value & ChipI2c::Control2Stop) && phase_ == Phase::Complete) {
            phase_ = Phase::Stopping;
            in_flight_ = true;
            due_ = now + bit_ns();
        }
        return;
    }
    case kI2cClear:
        flags_ &= ~(value &
                    (ChipI2c::ClearStop | ChipI2c::ClearNack | ChipI2c::ClearBusError | ChipI2c::ClearArbitrationLost |
                     ChipI2c::ClearOverrun));
        return;
    case kI2cTransmit:
        // to_provide_ drops when a byte is accepted, remaining_ when the device has taken it. They
        // can differ by two: one byte shifting and one waiting in txdr_.
        if(phase_ != Phase::Data || reading_ || to_provide_ == 0 || txdr_full_) return;
        to_provide_--;
        if(!in_flight_) {
            tx_byte_ = static_cast<uint8_t>(value);
            in_flight_ = true;
            due_ = now + 9 * bit_ns();
        } else {
            txdr_ = static_cast<uint8_t>(value);
            txdr_full_ = true;
        }
        return;
    case kI2cStatus: return; // read only
    default: RegisterFile::write(offset, value);
    }
}

// ---- SPI ----

namespace {
constexpr uint32_t kSpiControl1 = BOARD_OFF(ChipSpi, control1);
constexpr uint32_t kSpiConfig1 = BOARD_OFF(ChipSpi, config1);
constexpr uint32_t kSpiConfig2 = BOARD_OFF(ChipSpi, config2);
constexpr uint32_t kSpiStatus = BOARD_OFF(ChipSpi, status);
constexpr uint32_t kSpiClear = BOARD_OFF(ChipSpi, flag_clear);
constexpr uint32_t kSpiTransmit = BOARD_OFF(ChipSpi, transmit);
constexpr uint32_t kSpiFifo = 16; // bytes
constexpr uint32_t kPortA = 0, kSpiAf = 5;
} // namespace

uint64_t Spi::byte_ns() {
    const uint32_t clk = the().rcc.spi1_kernel_clock();
    if(clk == 0) return kNever;
    // A prescaler field of n divides by 2^(n+1), and the size field holds bits minus one. At 64
    // MHz, fields 2 and 7 give 8 bits * 8 / 64 MHz = 1000 ns.
    const uint64_t div =
        2u << chip_get(at(kSpiConfig1), ChipSpi::Config1PrescalerShift, ChipSpi::Config1PrescalerWidth);
    const uint64_t bits = chip_get(at(kSpiConfig1), ChipSpi::Config1DataSizeShift, ChipSpi::Config1DataSizeWidth) + 1;
    return std::max<uint64_t>(1, bits * div * 1000000000ull / clk);
}

void Spi::advance(uint64_t now) {
    while(!ends_.empty() && ends_.front() <= now) ends_.pop_front();
}

void Spi::reset_model() {
    ends_.clear();
    overrun_ = false;
}

uint32_t Spi::read(uint32_t offset) {
    advance(now_ns());
    if(offset == kSpiStatus) {
        // Room and completion come from the queue length. EndOfTransfer also needs MasterStart, so
        // a controller that has not been started does not report one.
        const uint32_t c1 = at(kSpiControl1);
        uint32_t s = overrun_ ? ChipSpi::StatusOverrun : 0;
        if((c1 & ChipSpi::Control1Enable) && ends_.size() < kSpiFifo) s |= ChipSpi::StatusTransmitRoom;
        if(ends_.empty()) s |= ChipSpi::StatusTransmitComplete;
        if(ends_.empty() && (c1 & ChipSpi::Control1MasterStart)) s |= ChipSpi::StatusEndOfTransfer;
        return s;
    }
    return RegisterFile::read(offset);
}

void Spi::write(uint32_t offset, uint32_t value) {
    const uint64_t now = now_ns();
    advance(now);
    const bool enabled = at(kSpiControl1) & ChipSpi::Control1Enable;
    switch(offset) {
    case kSpiConfig1:
    case kSpiConfig2:
        if(enabled) return; // configuration is locked while the controller runs
        at(offset) = value;
        return;
    case kSpiControl1:
        at(offset) = value;
        if(!(value & ChipSpi::Control1Enable)) {
            // Switching the controller off drops the queue and the start bit; the next transfer
            // needs a new MasterStart.
            at(offset) &= ~ChipSpi::Control1MasterStart;
            ends_.clear();
        }
        return;
    case kSpiClear:
        if(value & ChipSpi::ClearOverrun) overrun_ = false;
        return;
    case kSpiTransmit: {
        const uint32_t c1 = at(kSpiControl1);
        if(!(c1 & ChipSpi::Control1Enable) || ends_.size() >= kSpiFifo) return;
        const bool running = (c1 & ChipSpi::Control1MasterStart) && (at(kSpiConfig2) & ChipSpi::Config2Master);
        // Bytes run back to back: three written at time 0 with 1000 ns each end at 1000, 2000 and
        // 3000.
        const uint64_t start = ends_.empty() ? now : ends_.back();
        ends_.push_back(running ? start + byte_ns() : kNever);
        Gpio& g = the().gpio;
        // The device gets the byte at the write itself; the queue only paces the flags. Without
        // PA5 and PA7 on their SPI function the timing still runs, but the device sees nothing.
        if(running && device_ && g.connected(kPortA, 7, kSpiAf) && g.connected(kPortA, 5, kSpiAf)) {
            device_->byte(static_cast<uint8_t>(value));
        }
        return;
    }
    case kSpiStatus: return;
    default: RegisterFile::write(offset, value);
    }
}

} // namespace board
