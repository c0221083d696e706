// The flash interface: key-sequence locks of the flash and of the option bytes, quad-word
// programming through the write buffer, page erase of the reserved page, option programming
// and reload. Behind it: the OTP area (write-once) with the unique id (state/otp.bin,
// state/uid.bin), the reserved page (state/flash.bin) and the option bytes
// (state/option_bytes.bin, 4 bytes little-endian).
#include "flash.h"

#include "board.h"

#include <sim_wire/json.h>

#include <cstdio>
#include <cstring>
#include <sys/random.h>
#include <unistd.h>

namespace board {

namespace {

// A flash operation is only noted when it starts: pending_ says which one and busy_until_ when it
// ends. Its effect comes with the first access after that time, because read(), write() and
// program_word() all call advance() first. Words from program_word() gather in buffer_ until there
// are four, and finish_program() then checks and stores them. Contents change through the model
// mapping, while addresses are judged against the firmware mapping. power_on() has to come first,
// since it opens both areas; the set_ methods bypass the locks and the timing.
constexpr uint32_t kAccess = BOARD_OFF(ChipFlash, access_control);
constexpr uint32_t kKey = BOARD_OFF(ChipFlash, key);
constexpr uint32_t kOptionKey = BOARD_OFF(ChipFlash, option_key);
constexpr uint32_t kStatus = BOARD_OFF(ChipFlash, status);
constexpr uint32_t kControl = BOARD_OFF(ChipFlash, control);
constexpr uint32_t kOption = BOARD_OFF(ChipFlash, option);

// Our choices: a quad-word takes 10 us, a page erase 200 us, option programming 100 us.
constexpr uint64_t kProgramNs = 10000, kEraseNs = 200000, kOptionNs = 100000;
// Option bytes of a new chip: read-out protection level 0, the PA15 pull-up off.
constexpr uint32_t kDefaultOption = 0x000000AAu;

} // namespace

// Both areas start erased and the option bytes at their default, then the files of the state
// directory are laid over them. With an empty state_dir no file is read or written, so the
// contents last only as long as the process.
void Flash::power_on(const std::string& state_dir) {
    state_dir_ = state_dir;
    area_.open(std::string(), kAreaSize);
    reserved_.open(std::string(), ChipFlash::ReservedPageSize);
    memset(area_.model, 0xFF, kAreaSize);
    memset(reserved_.model, 0xFF, ChipFlash::ReservedPageSize);
    option_ = kDefaultOption;
    uint8_t uid[kUidSize];
    bool have_uid = false;
    if(!state_dir.empty()) {
        load_exact(state_dir + "/otp.bin", area_.model, kOtpSize);
        load_exact(state_dir + "/flash.bin", reserved_.model, ChipFlash::ReservedPageSize);
        uint8_t option[4];
        // The default stays in place when the file cannot be loaded. Bytes AA 00 00 00 give
        // 0x000000AA.
        if(load_exact(state_dir + "/option_bytes.bin", option, 4)) {
            option_ = static_cast<uint32_t>(option[0]) | (static_cast<uint32_t>(option[1]) << 8) |
                (static_cast<uint32_t>(option[2]) << 16) | (static_cast<uint32_t>(option[3]) << 24);
        }
        have_uid = load_exact(state_dir + "/uid.bin", uid, kUidSize);
    }
    // The fixed 0x5A pattern is only the fallback for a failed or short getrandom().
    if(!have_uid) {
        // Each chip has its own id: a random one for a new state directory, kept from then on.
        if(getrandom(uid, kUidSize, 0) != static_cast<ssize_t>(kUidSize)) memset(uid, 0x5A, kUidSize);
        if(!state_dir.empty()) save_atomic(state_dir + "/uid.bin", uid, kUidSize);
    }
    // The id lies at 0x700, beyond the 512 OTP bytes, so neither loading nor replacing the OTP
    // area touches it.
    memcpy(area_.model + kUidOffset, uid, kUidSize);
    option_written_ = option_;
}

// The address is one the firmware uses, so it is compared with the firmware mapping and not with
// the model's. The end is exclusive: base + 512 is already outside.
bool Flash::in_otp(uintptr_t address) const {
    const uintptr_t base = reinterpret_cast<uintptr_t>(area_.firmware);
    return address >= base && address < base + kOtpSize;
}

bool Flash::in_reserved(uintptr_t address) const {
    const uintptr_t base = reinterpret_cast<uintptr_t>(reserved_.firmware);
    return address >= base && address < base + ChipFlash::ReservedPageSize;
}

void Flash::save_otp() {
    if(!state_dir_.empty()) save_atomic(state_dir_ + "/otp.bin", area_.model, kOtpSize);
}

void Flash::save_reserved() {
    if(!state_dir_.empty()) save_atomic(state_dir_ + "/flash.bin", reserved_.model, ChipFlash::ReservedPageSize);
}

// Completes the pending operation once its time is over; before that, or with nothing pending, it
// changes nothing. Callers run it before they look at status_, pending_ or buffered_, which would
// otherwise still show an operation that has ended.
void Flash::advance(uint64_t now) {
    if(pending_ == Pending::None || now < busy_until_) return;
    const Pending done = pending_;
    pending_ = Pending::None;
    if(done == Pending::Program) {
        finish_program();
    } else if(done == Pending::Erase) {
        memset(reserved_.model, 0xFF, ChipFlash::ReservedPageSize);
        save_reserved();
    } else if(done == Pending::Option) {
        // Only here do the option bytes reach the file; a write to the option register alone
        // changes just option_written_.
        if(!state_dir_.empty()) {
            const uint8_t bytes[4] = {static_cast<uint8_t>(option_written_), static_cast<uint8_t>(option_written_ >> 8),
                                      static_cast<uint8_t>(option_written_ >> 16),
                                      static_cast<uint8_t>(option_written_ >> 24)};
            save_atomic(state_dir_ + "/option_bytes.bin", bytes, 4);
        }
    }
    status_ |= ChipFlash::StatusEndOfOperation;
}

// A full write buffer: flash bits only go from 1 to 0, and a word is programmed once: a
// quad-word over anything but erased words is refused whole.
void Flash::finish_program() {
    // The buffer address picks the area, and its distance from the firmware base is applied to the
    // model base. A quad-word at firmware base + 0x20 is written at model base + 0x20.
    const bool otp = in_otp(buffer_address_);
    uint8_t* base = otp ? area_.model : reserved_.model;
    const uintptr_t start = reinterpret_cast<uintptr_t>(otp ? area_.firmware : reserved_.firmware);
    uint8_t* target = base + (buffer_address_ - start);
    // All four words are checked before the copy, so a refusal leaves the target untouched. The
    // buffer is emptied either way, and the next word begins a new quad-word.
    for(uint32_t i = 0; i < 4; i++) {
        uint32_t word;
        memcpy(&word, target + 4 * i, 4);
        if(word != 0xFFFFFFFFu) {
            status_ |= ChipFlash::StatusProgrammingError;
            buffered_ = 0;
            return;
        }
    }
    memcpy(target, buffer_, sizeof buffer_);
    buffered_ = 0;
    if(otp)
        save_otp();
    else
        save_reserved();
}

// Takes one word the firmware stores into flash. The first must lie on a quad-word boundary and
// the others must follow in ascending order; the fourth starts the programming. Refusals are
// reported only as status bits.
void Flash::program_word(uintptr_t address, uint32_t value) {
    const uint64_t now = now_ns();
    advance(now);
    // Programming needs the interface unlocked, the program bit set and no operation under way.
    // This test comes first, so a locked interface reports a sequence error even for a misaligned
    // or foreign address.
    if((control_ & ChipFlash::ControlLock) || !(control_ & ChipFlash::ControlProgram) || pending_ != Pending::None) {
        status_ |= ChipFlash::StatusSequenceError;
        return;
    }
    if(address % 4 != 0) {
        status_ |= ChipFlash::StatusAlignmentError;
        return;
    }
    if(!in_otp(address) && !in_reserved(address)) {
        status_ |= ChipFlash::StatusWriteProtectionError; // the image's own pages
        return;
    }
    if(buffered_ == 0) {
        if(address % ChipFlash::QuadWord != 0) {
            status_ |= ChipFlash::StatusAlignmentError;
            return;
        }
        buffer_address_ = address;
    } else if(address != buffer_address_ + 4 * buffered_) {
        // The expected address is the start plus 4 for each word held: after words at base + 0x10
        // and base + 0x14 only base + 0x18 is accepted. A gap or a repeat throws the collected
        // words away, and the refused word is not taken as a new start.
        status_ |= ChipFlash::StatusAlignmentError;
        buffered_ = 0;
        return;
    }
    buffer_[buffered_++] = value;
    if(buffered_ == 4) {
        pending_ = Pending::Program;
        busy_until_ = now + kProgramNs;
    }
}

uint32_t Flash::read(uint32_t offset) {
    advance(now_ns());
    switch(offset) {
    case kAccess: return access_control_;
    case kStatus: {
        uint32_t v = status_;
        if(pending_ != Pending::None) v |= ChipFlash::StatusBusy;
        // Waiting for data is reported for one to three collected words; with the fourth the
        // programming is pending and the busy bit shows instead.
        if(buffered_ > 0 && buffered_ < 4) v |= ChipFlash::StatusWaitData;
        return v;
    }
    case kControl: return control_;
    // Reads back the value last written, which can differ from option_, the one option() reports.
    case kOption: return option_written_;
    }
    return 0;
}

void Flash::write(uint32_t offset, uint32_t value) {
    const uint64_t now = now_ns();
    advance(now);
    switch(offset) {
    case kAccess: access_control_ = value; return;
    case kKey:
        // Keys are ignored while the interface is already open. A repeated first key counts as a
        // wrong one, because stage 1 accepts nothing but Key2.
        if(!(control_ & ChipFlash::ControlLock) || stuck_locked_) return;
        if(key_stage_ == 0 && value == ChipFlash::Key1) {
            key_stage_ = 1;
        } else if(key_stage_ == 1 && value == ChipFlash::Key2) {
            key_stage_ = 0;
            control_ &= ~ChipFlash::ControlLock;
        } else {
            // A wrong key locks the interface until the next reset.
            stuck_locked_ = true;
            fprintf(stderr, "board: wrong flash key 0x%08x: locked until reset\n", value);
        }
        return;
    case kOptionKey:
        // The option lock can only be opened after the main lock.
        if(!(control_ & ChipFlash::ControlOptionLock) || (control_ & ChipFlash::ControlLock)) return;
        if(option_key_stage_ == 0 && value == ChipFlash::OptionKey1) {
            option_key_stage_ = 1;
        } else if(option_key_stage_ == 1 && value == ChipFlash::OptionKey2) {
            option_key_stage_ = 0;
            control_ &= ~ChipFlash::ControlOptionLock;
        } else {
            // A wrong option key merely restarts the sequence, unlike a wrong flash key. The wrong
            // value is not looked at again, so OptionKey1 has to be written anew even if it was
            // the value that failed.
            option_key_stage_ = 0;
        }
        return;
    // Writing 1 clears a bit and writing 0 leaves it. The busy and wait-data bits are not stored
    // here, since read() derives them.
    case kStatus: status_ &= ~(value & (ChipFlash::StatusEndOfOperation | ChipFlash::StatusErrors)); return;
    case kOption:
        if(control_ & ChipFlash::ControlOptionLock) {
            status_ |= ChipFlash::StatusOptionWriteError;
            return;
        }
        option_written_ = value;
        return;
    case kControl: break;
    default: return;
    }
    // control
    if(control_ & ChipFlash::ControlLock) {
        // Only the option lock bits may still be set while locked.
        control_ |= value & (ChipFlash::ControlLock | ChipFlash::ControlOptionLock);
        return;
    }
    // These bits follow the written value. The lock bits are left out, so writing them as 0 does
    // not unlock anything.
    const uint32_t keep = ChipFlash::ControlProgram | ChipFlash::ControlPageErase |
        chip_mask(ChipFlash::ControlPageShift, ChipFlash::ControlPageWidth) | ChipFlash::ControlBank2 |
        ChipFlash::ControlBurst | (1u << 24) | (1u << 25);
    // This compares the old control value with the new one and therefore has to run before
    // control_ is updated.
    if((control_ & ChipFlash::ControlProgram) && !(value & ChipFlash::ControlProgram) && buffered_ > 0) {
        buffered_ = 0; // an unfinished quad-word is dropped
        status_ |= ChipFlash::StatusSequenceError;
    }
    control_ = (control_ & ~keep) | (value & keep);
    if(value & ChipFlash::ControlOptionLock) control_ |= ChipFlash::ControlOptionLock;
    // Locking closes the option lock too and sends both key sequences back to their first key. An
    // option start in the same write then finds the option lock set and fails.
    if(value & ChipFlash::ControlLock) {
        control_ |= ChipFlash::ControlLock | ChipFlash::ControlOptionLock;
        key_stage_ = option_key_stage_ = 0;
    }
    if(value & ChipFlash::ControlStart) {
        // The reserved page of bank 2 is the only page that can be erased; the page number alone
        // is not enough, the bank bit must be set as well.
        const bool reserved = (value & ChipFlash::ControlPageErase) && (value & ChipFlash::ControlBank2) &&
            chip_get(value, ChipFlash::ControlPageShift, ChipFlash::ControlPageWidth) == ChipFlash::ReservedPage;
        if(pending_ != Pending::None || !(value & ChipFlash::ControlPageErase)) {
            status_ |= ChipFlash::StatusSequenceError;
        } else if(!reserved) {
            status_ |= ChipFlash::StatusWriteProtectionError;
        } else {
            pending_ = Pending::Erase;
            busy_until_ = now + kEraseNs;
        }
    }
    if(value & ChipFlash::ControlOptionStart) {
        if(control_ & ChipFlash::ControlOptionLock) {
            status_ |= ChipFlash::StatusOptionWriteError;
        } else {
            pending_ = Pending::Option;
            busy_until_ = now + kOptionNs;
        }
    }
    if((value & ChipFlash::ControlOptionLaunch) && !(control_ & ChipFlash::ControlOptionLock)) {
        // The reload takes the programmed option bytes and resets the chip.
        busy_until_ = 0;
        // With busy_until_ at 0 a pending operation completes at once. Option programming started
        // by this same write is thus saved before the reset.
        advance(now);
        fprintf(stderr, "board: option bytes reloaded (0x%08x): reset\n", option_written_);
        system_reset();
    }
}

// Input beyond 512 bytes is cut off and a shorter one leaves the rest erased: 600 bytes store the
// first 512, 100 bytes leave 412 at 0xFF. With size 0 data is not read and the area ends up blank.
void Flash::set_otp(const uint8_t* data, size_t size) {
    memset(area_.model, 0xFF, kOtpSize);
    if(size > 0) memcpy(area_.model, data, size < kOtpSize ? size : kOtpSize);
    save_otp();
}

// Reads exactly kUidSize bytes from uid.
void Flash::set_uid(const uint8_t* uid) {
    memcpy(area_.model + kUidOffset, uid, kUidSize);
    if(!state_dir_.empty()) save_atomic(state_dir_ + "/uid.bin", uid, kUidSize);
}

// Both copies change at once, without keys or programming time, and no file is written.
void Flash::set_option(uint32_t value) {
    option_ = option_written_ = value;
}

} // namespace board
