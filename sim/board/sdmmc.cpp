// The SDMMC1 host controller: command path at once, data path in time at the rate the clock
// settings give, internal DMA into firmware memory, the FIFO for polled register reads, flags,
// masks and the interrupt on line 78.
#include "sdmmc.h"

#include "board.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace board {

namespace {

constexpr uint32_t kLine = 78;
constexpr uint32_t kFifoWords = 16; // what the FIFO holds without flow control
constexpr uint32_t kAf = 12;

const uint32_t kPower = BOARD_OFF(ChipSdmmc, power);
const uint32_t kClock = BOARD_OFF(ChipSdmmc, clock);
const uint32_t kArgument = BOARD_OFF(ChipSdmmc, argument);
const uint32_t kCommand = BOARD_OFF(ChipSdmmc, command);
const uint32_t kResponseCommand = BOARD_OFF(ChipSdmmc, response_command);
const uint32_t kResponse = BOARD_OFF(ChipSdmmc, response);
const uint32_t kDataTimer = BOARD_OFF(ChipSdmmc, data_timer);
const uint32_t kDataLength = BOARD_OFF(ChipSdmmc, data_length);
const uint32_t kDataControl = BOARD_OFF(ChipSdmmc, data_control);
const uint32_t kDataCount = BOARD_OFF(ChipSdmmc, data_count);
const uint32_t kStatus = BOARD_OFF(ChipSdmmc, status);
const uint32_t kClear = BOARD_OFF(ChipSdmmc, clear);
const uint32_t kMask = BOARD_OFF(ChipSdmmc, mask);
const uint32_t kFifo = BOARD_OFF(ChipSdmmc, fifo);
const uint32_t kIdmaControl = BOARD_OFF(ChipSdmmc, idma_control);
const uint32_t kIdmaBase = BOARD_OFF(ChipSdmmc, idma_base);

// Memory the internal DMA may reach: nothing lives in the lowest megabyte, and words are aligned.
// The memory behind an internal DMA transfer, or NULL for the addresses the controller refuses.
uint8_t* dma_memory(uint32_t address, uint32_t size) {
    // The sum is taken in 64 bits so that a block running past the top of the 32-bit address space
    // is refused instead of wrapping to a low address; one ending exactly at 0x100000000 still
    // passes.
    if((address & 3u) != 0 || static_cast<uint64_t>(address) + size > 0x100000000ull) return nullptr;
    auto* at = static_cast<uint8_t*>(chip_bus_pointer(address, size));
    return at && !chip::in_space(reinterpret_cast<uintptr_t>(at)) ? at : nullptr;
}

} // namespace

// Pacing stays on when the variable is unset or empty; a value starting with '0' turns it off, and
// blocks and command busy times then take no host time.
Sdmmc::Sdmmc() {
    const char* pacing = getenv("TAZU_CARD_PACING");
    pacing_ = !(pacing && *pacing == '0');
}

// The stored times and sizes need no reset: they count only while active_ or busy_pending_ is set,
// and both are cleared here.
void Sdmmc::reset_model() {
    clear();
    status_ = 0;
    asserted_ = 0;
    active_ = false;
    waiting_timeout_ = false;
    fifo_.clear();
    busy_pending_ = false;
    card_.end_data();
}

// Worked out from the registers at each call, so a new divider applies from the next time
// computed. Divider 0 passes the kernel clock through; otherwise it is divided by twice the value:
// 48 MHz with divider 60 gives 400 kHz.
uint32_t Sdmmc::card_clock_hz() {
    Rcc& rcc = the().rcc;
    const uint32_t select = chip_get(rcc.at(BOARD_OFF(ChipRcc, kernel_clock2)), ChipRcc::Kernel2SdmmcShift, 2);
    const uint32_t kernel = select == ChipRcc::Kernel2SdmmcPll1P ? rcc.pll1_p() : 48000000u;
    const uint32_t divider = chip_get(at(kClock), ChipSdmmc::ClockDividerShift, ChipSdmmc::ClockDividerWidth);
    return divider == 0 ? kernel : kernel / (2 * divider);
}

uint32_t Sdmmc::width_bits() {
    const uint32_t w = chip_get(at(kClock), ChipSdmmc::ClockWidthShift, 2);
    return w == ChipSdmmc::ClockWidth4 ? 4 : w == ChipSdmmc::ClockWidth8 ? 8 : 1;
}

// Counts data bits only. 512 bytes over 4 lines at 24 MHz take 4096 / 4 = 1024 clocks, 42666 ns;
// double data rate halves that. A result of 0 makes the block due at once.
uint64_t Sdmmc::block_ns(uint32_t size) {
    const uint64_t clock = card_clock_hz();
    if(!pacing_ || clock == 0) return 0;
    const uint64_t bits_per_clock = width_bits() * ((at(kClock) & ChipSdmmc::ClockDdr) ? 2u : 1u);
    return static_cast<uint64_t>(size) * 8u * 1000000000ull / (bits_per_clock * clock);
}

bool Sdmmc::pins_connected(bool data) {
    Gpio& g = the().gpio;
    if(!g.connected(2, 12, kAf) || !g.connected(3, 2, kAf)) return false;
    if(!data) return true;
    const uint32_t lines = width_bits() >= 4 ? 4 : 1;
    for(uint32_t i = 0; i < lines; i++) {
        if(!g.connected(2, 8 + i, kAf)) return false;
    }
    return true;
}

// The line is a level: it pends when an unmasked flag rises, not again while it stays up.
void Sdmmc::raise() {
    // Only bits missing from asserted_ pend the line: with 1 reported and level 3, bit 2 is new.
    // Storing the whole level also forgets masked flags, so unmasking one that is still set pends
    // again.
    const uint32_t level = status_ & at(kMask);
    if(level & ~asserted_) the().nvic.pend_line(kLine);
    asserted_ = level;
}

// Registers that depend on the data path first catch up to the present, so firmware that polls
// sees progress without relying on the thread.
uint32_t Sdmmc::read(uint32_t offset) {
    const uint64_t now = now_ns();
    if(offset == kStatus) {
        advance(now);
        uint32_t s = status_;
        // Receive-data and busy are derived at each read and never stored in status_, so the clear
        // register does not affect them and they raise no interrupt.
        if(!fifo_.empty()) s |= ChipSdmmc::StatusRxData;
        if(busy_pending_) s |= ChipSdmmc::StatusBusy;
        return s;
    }
    if(offset == kFifo) {
        advance(now);
        if(fifo_.empty()) return 0;
        const uint32_t word = fifo_.front();
        fifo_.pop_front();
        return word;
    }
    if(offset == kDataCount) {
        advance(now);
        // Bytes still to move; it reads 0 as soon as the transfer is inactive, also when it was
        // stopped early.
        return active_ ? total_ - done_ : 0;
    }
    return RegisterFile::read(offset);
}

void Sdmmc::write(uint32_t offset, uint32_t value) {
    const uint64_t now = now_ns();
    // Blocks already due complete under the old settings before the write can change the clock,
    // stop the transfer or clear flags.
    advance(now);
    if(offset == kClear) {
        status_ &= ~(value & ChipSdmmc::StatusStaticFlags);
        // A cleared flag is dropped from the reported set too; otherwise its next rise would not
        // pend the line.
        asserted_ &= status_;
        return;
    }
    if(offset == kStatus || offset == kDataCount || offset == kFifo || offset == kResponseCommand ||
       (offset >= kResponse && offset < kResponse + 16)) {
        return; // read-only
    }
    // The value is stored before it is acted on, because the handlers below read the registers
    // back through at().
    RegisterFile::write(offset, value);
    if(offset == kCommand && (value & ChipSdmmc::CommandEnable)) {
        run_command(value);
    } else if(offset == kMask) {
        raise();
    } else if(offset == kDataControl) {
        if(value & ChipSdmmc::DataFifoReset) {
            fifo_.clear();
            // The reset ends only a FIFO transfer; one through the internal DMA keeps running.
            if(active_ && !use_idma_) stop_data();
        }
    } else if(offset == kIdmaControl) {
        if(active_ && use_idma_ && !(value & ChipSdmmc::IdmaEnable)) stop_data(); // no block lands afterwards
    } else if(offset == kDataLength) {
        if(active_ && value == 0) stop_data();
    } else if(offset == kPower) {
        if((value & 3) != ChipSdmmc::PowerOn) {
            stop_data();
            fifo_.clear();
        }
    }
    // sdmmc_main may be asleep until an old deadline, or with none at all, so it has to look at
    // the next event again.
    cv_.notify_all();
}

// Sets no flag, so a caller that stops on an error sets its own first. Words already received stay
// in the FIFO and a pending busy phase goes on.
void Sdmmc::stop_data() {
    active_ = false;
    waiting_timeout_ = false;
    card_.end_data();
}

// The command finishes within this call. Argument, clock, data length, data control and DMA
// registers must therefore be written before the command register.
void Sdmmc::run_command(uint32_t value) {
    const uint64_t now = now_ns();
    const uint32_t index = chip_get(value, ChipSdmmc::CommandIndexShift, ChipSdmmc::CommandIndexWidth);
    const uint32_t response = chip_get(value, ChipSdmmc::CommandResponseShift, 2);
    const uint32_t argument = at(kArgument);
    const uint32_t clock = card_clock_hz();
    const bool powered = (at(kPower) & 3) == ChipSdmmc::PowerOn;
    // The running transfer ends before the card sees the stop command.
    if(value & ChipSdmmc::CommandStop) stop_data();

    CardReply reply;
    const bool reaches_card = powered && clock != 0 && pins_connected(false);
    if(reaches_card) {
        reply = card_.command(index, argument, clock, width_bits(), (at(kClock) & ChipSdmmc::ClockDdr) != 0);
    }
    if(response == ChipSdmmc::ResponseNone) {
        if(reaches_card)
            status_ |= ChipSdmmc::StatusCommandSent;
        else
            status_ |= ChipSdmmc::StatusCommandTimeout;
    } else if(!reply.answered) {
        status_ |= ChipSdmmc::StatusCommandTimeout;
    } else {
        // A short response fills the first word and zeroes the other three, so nothing of an
        // earlier long response remains.
        for(uint32_t i = 0; i < 4; i++)
            at(kResponse + 4 * i) = reply.long_response ? reply.r[i] : (i == 0 ? reply.r[0] : 0);
        at(kResponseCommand) = reply.long_response ? 0x3F : index;
        // Some short responses carry no valid CRC; for that response type a CRC error still counts
        // as a normal end.
        const bool crc_checked = response != ChipSdmmc::ResponseShortNoCrc;
        status_ |=
            reply.crc_error && crc_checked ? ChipSdmmc::StatusCommandCrcFail : ChipSdmmc::StatusCommandResponseEnd;
        if(reply.busy_ns) {
            busy_until_ = now + (pacing_ ? reply.busy_ns : 0);
            busy_pending_ = true;
        }
    }

    if(value & ChipSdmmc::CommandTransfer) {
        // The transfer works on a copy of these settings. Later register writes can stop it but
        // not change its direction, size or address. A size field of 9 means 512-byte blocks, and
        // a length of 0 starts nothing.
        const uint32_t control = at(kDataControl);
        to_host_ = (control & ChipSdmmc::DataToController) != 0;
        block_size_ = 1u << chip_get(control, ChipSdmmc::DataBlockSizeShift, ChipSdmmc::DataBlockSizeWidth);
        total_ = at(kDataLength);
        done_ = 0;
        use_idma_ = (at(kIdmaControl) & ChipSdmmc::IdmaEnable) != 0;
        base_ = at(kIdmaBase);
        active_ = total_ > 0;
        fifo_.clear();
        // The data timer counts card clocks: 24000000 at 24 MHz is one second. Without a clock one
        // second is used, which also avoids dividing by zero.
        const uint64_t timer_ns = clock ? static_cast<uint64_t>(at(kDataTimer)) * 1000000000ull / clock : 1000000000ull;
        if(!reply.data || reply.to_host != to_host_ || !pins_connected(true)) {
            // The card sends nothing (or the lines do not carry it): the data timer runs out.
            waiting_timeout_ = true;
            timeout_at_ = now + timer_ns;
        } else {
            waiting_timeout_ = false;
            const uint64_t delay = card_.start_delay();
            // The first block lands after the card's start delay plus its own transfer time; a
            // total below the block size, such as 8 bytes, is timed as 8 bytes.
            next_at_ = now + delay + block_ns(std::min(block_size_, total_));
        }
    }
    raise();
    cv_.notify_all();
}

// Handles everything due by now in one call, however late it comes. Register accesses and
// sdmmc_main both call it, and flags gathered on the way are reported once at the end.
void Sdmmc::advance(uint64_t now) {
    const uint32_t before = status_;
    // Both the controller's and the card's own busy times must have passed.
    if(busy_pending_ && now >= busy_until_ && now >= card_.busy_until()) {
        busy_pending_ = false;
        status_ |= ChipSdmmc::StatusBusyEnd;
    }
    while(active_) {
        if(waiting_timeout_) {
            if(now < timeout_at_) break;
            status_ |= ChipSdmmc::StatusDataTimeout;
            stop_data();
            break;
        }
        if(now < next_at_ || done_ >= total_) break;
        const uint32_t size = std::min(block_size_, total_ - done_);
        const uint32_t clock = card_clock_hz();
        const uint64_t timer_ns = clock ? static_cast<uint64_t>(at(kDataTimer)) * 1000000000ull / clock : 1000000000ull;
        uint8_t block[4096];
        if(size > sizeof block) {
            status_ |= ChipSdmmc::StatusDataCrcFail; // block sizes above 4 KiB are not modelled
            stop_data();
            break;
        }
        CardData result;
        if(to_host_) {
            result = card_.read_block(block, size);
            if(result == CardData::Ok) {
                if(use_idma_) {
                    // The address is checked block by block, so blocks before a refused one have
                    // already landed in memory.
                    uint8_t* memory = dma_memory(base_ + done_, size);
                    if(!memory) {
                        status_ |= ChipSdmmc::StatusIdmaError;
                        stop_data();
                        break;
                    }
                    memcpy(memory, block, size);
                } else {
                    // The FIFO holds words; a tail shorter than four bytes is padded with zeros,
                    // so 6 bytes give two words.
                    for(uint32_t i = 0; i < size; i += 4) {
                        uint32_t word = 0;
                        memcpy(&word, block + i, std::min<uint32_t>(4, size - i));
                        fifo_.push_back(word);
                    }
                    // A block arrives whole, so without flow control an empty FIFO takes at most
                    // 64 bytes of it. With flow control the queue has no limit here.
                    if(!(at(kClock) & ChipSdmmc::ClockFlowControl) && fifo_.size() > kFifoWords) {
                        status_ |= ChipSdmmc::StatusRxOverrun;
                        stop_data();
                        break;
                    }
                }
            }
        } else {
            if(!use_idma_) {
                status_ |= ChipSdmmc::StatusTxUnderrun; // writes go through the internal DMA only
                stop_data();
                break;
            }
            const uint8_t* memory = dma_memory(base_ + done_, size);
            if(!memory) {
                status_ |= ChipSdmmc::StatusIdmaError;
                stop_data();
                break;
            }
            memcpy(block, memory, size);
            result = card_.write_block(block, size);
        }
        if(result == CardData::Timeout) {
            waiting_timeout_ = true;
            // The time-out runs from the moment the block was due, not from this call; if that has
            // passed too, the next turn of the loop reports it.
            timeout_at_ = next_at_ + timer_ns;
            continue;
        }
        if(result == CardData::CrcError) {
            status_ |= ChipSdmmc::StatusDataCrcFail;
            stop_data();
            break;
        }
        done_ += size;
        status_ |= ChipSdmmc::StatusDataBlockEnd;
        if(done_ >= total_) {
            status_ |= ChipSdmmc::StatusDataEnd;
            // Unlike stop_data, this does not tell the card that the data phase is over.
            active_ = false;
            if(!to_host_) {
                // After the last written block the card may still be busy; the busy-end flag
                // follows once that time has passed.
                busy_until_ = card_.busy_until();
                busy_pending_ = true;
            }
            break;
        }
        // Added to the due time rather than to now, so a late call catches up on several blocks
        // without slowing the transfer.
        next_at_ += block_ns(std::min(block_size_, total_ - done_));
    }
    if(status_ != before) raise();
}

uint64_t Sdmmc::next_event_ns() const {
    uint64_t next = 0;
    auto consider = [&next](uint64_t t) {
        if(next == 0 || t < next) next = t;
    };
    // The later of the two times, matching the test in advance(); the earlier one would wake the
    // thread with nothing to do and make it spin.
    if(busy_pending_) consider(std::max(busy_until_, card_.busy_until()));
    if(active_) consider(waiting_timeout_ ? timeout_at_ : next_at_);
    return next;
}

void sdmmc_main() {
    prepare_thread();
    Sdmmc& s = the().sdmmc1;
    // The waits below release one level of this recursive lock, so it must be held just once here
    // for register accesses to get in.
    std::unique_lock<std::recursive_mutex> l(lock());
    for(;;) {
        s.advance(now_ns());
        const uint64_t next = s.next_event_ns();
        if(next == 0) {
            // With nothing scheduled, only a notify from a register write ends this sleep; a
            // spurious wake-up just goes round the loop again.
            s.cv_.wait(l);
        } else {
            const uint64_t now = now_ns();
            if(next > now) s.cv_.wait_for(l, std::chrono::nanoseconds(next - now));
        }
    }
}

} // namespace board
