// The backup domain (RTC, tamper backup registers, backup SRAM, the RCC's backup-domain
// control) and the flash interface with OTP, unique id, option bytes and the reserved page:
// what persists in the state directory. Host code, included by board.h.
#pragma once

#include <chip/host.h>

#include <cstdint>
#include <string>

namespace board {

// Writes a file in the state directory atomically (temporary file, then rename).
bool save_atomic(const std::string& path, const void* data, size_t size);
// Reads a whole file of exactly `size` bytes; false if it is missing or has another size.
bool load_exact(const std::string& path, void* data, size_t size);

// Memory the firmware reads through a pointer while the model writes through a second view of
// the same pages; the firmware's view is read-only unless opened.
struct SharedMemory {
    int fd = -1;
    uint8_t* model = nullptr;    // read-write
    uint8_t* firmware = nullptr; // read-only unless set_writable(true)
    size_t size = 0;
    // Backed by `path` (created zero-filled at `size`), or anonymous when `path` is empty.
    void open(const std::string& path, size_t size);
    void set_writable(bool writable);
};

// The calendar in its registers' terms: seconds since 2000-01-01 of the two-digit year
// (2000-2099, then 00 again), the day of week as written, and the sub-second down-counter.
struct RtcCalendar {
    int64_t seconds = 0;
    uint32_t weekday = 1;
    int64_t ss = 255;
};

class Rtc : public chip::Model {
public:
    Rtc();
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;

    // Brings the count up to `now` (before anything that changes whether it counts).
    void advance(uint64_t now);
    void domain_reset();
    void load(const std::string& state_dir);
    void save();
    // Injections: epoch milliseconds (2000-2099), a jump forward, a stopped clock for tests.
    bool set_epoch_ms(int64_t epoch_ms);
    void advance_ms(int64_t ms);
    int64_t epoch_ms();
    void freeze(bool frozen);
    bool counting();      // the calendar advances with host time
    bool clock_running(); // LSE reaches it and it is out of initialisation mode
    uint32_t sync_prescaler() const;
    uint32_t async_prescaler() const;

    static int64_t days_from_civil(int64_t y, unsigned m, unsigned d);

private:
    void step(int64_t ticks);
    uint32_t time_register(const RtcCalendar& c) const;
    uint32_t date_register(const RtcCalendar& c) const;
    bool load_calendar_from_registers();
    bool unlocked() const { return unlock_stage_ == 2; }
    std::string path_;
    RtcCalendar cal_;
    RtcCalendar snapshot_;
    bool snapshot_held_ = false;
    uint64_t anchor_ns_ = 0;
    uint64_t rsf_at_ns_ = 0; // when the shadow registers are fresh again (0: they are)
    bool rsf_ = false;
    bool init_ = false;
    bool initialised_ = false;
    bool frozen_ = false;
    int unlock_stage_ = 0;
    uint32_t time_written_ = 0, date_written_ = 0;
    uint32_t prescaler_ = 0, control_ = 0, security_ = 0, privilege_ = 0;
    uint32_t ignored_writes_ = 0;
};

class Tamp : public chip::Model {
public:
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void domain_reset();

private:
    uint32_t control1_ = 0, control2_ = 0;
    uint32_t security_ = ChipTamp::SecurityAll, privilege_ = ChipTamp::PrivilegeAll;
};

// backup.bin: the backup SRAM (2 KiB) and, at 2048, the 32 tamper backup registers.
class BackupDomain {
public:
    static constexpr size_t kSramSize = 2048;
    static constexpr size_t kRegistersOffset = 2048;
    static constexpr size_t kFileSize = 4096;

    void power_on(const std::string& state_dir);
    uint8_t* sram() { return memory_.model; }
    uint8_t* sram_for_firmware() { return memory_.firmware; }
    uint32_t* registers() { return reinterpret_cast<uint32_t*>(memory_.model + kRegistersOffset); }
    // The PWR's backup-domain write protection.
    void set_write_access(bool on);
    bool write_access() const { return write_access_; }
    // The RCC's backup-domain reset: RTC, backup registers, backup SRAM and the domain control.
    void domain_reset();
    // Battery removed while off: everything in the domain is lost.
    void loss();
    const std::string& state_dir() const { return state_dir_; }

private:
    SharedMemory memory_;
    std::string state_dir_;
    bool write_access_ = false;
};

class Flash : public chip::Model {
public:
    static constexpr size_t kOtpSize = 512;
    static constexpr size_t kUidOffset = 0x700;
    static constexpr size_t kUidSize = 12;
    static constexpr size_t kAreaSize = 4096; // OTP, unique id, the rest reads 0xFF

    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;

    void power_on(const std::string& state_dir);
    uint8_t* otp_for_firmware() { return area_.firmware; }
    uint8_t* reserved_for_firmware() { return reserved_.firmware; }
    void program_word(uintptr_t address, uint32_t value);
    // Tests: replace the OTP area or the unique id, set the option bytes.
    void set_otp(const uint8_t* data, size_t size);
    void set_uid(const uint8_t* uid);
    void set_option(uint32_t value);
    uint32_t option() const { return option_; }
    const uint8_t* otp() const { return area_.model; }

private:
    void advance(uint64_t now);
    void finish_program();
    void save_otp();
    void save_reserved();
    bool in_otp(uintptr_t address) const;
    bool in_reserved(uintptr_t address) const;
    SharedMemory area_;
    SharedMemory reserved_;
    std::string state_dir_;
    uint32_t status_ = 0;
    uint32_t control_ = ChipFlash::ControlLock | ChipFlash::ControlOptionLock;
    uint32_t option_ = 0;         // as loaded at reset
    uint32_t option_written_ = 0; // what the next option programming stores
    int key_stage_ = 0, option_key_stage_ = 0;
    bool stuck_locked_ = false;
    uint64_t busy_until_ = 0;
    enum class Pending { None, Program, Erase, Option } pending_ = Pending::None;
    uintptr_t buffer_address_ = 0;
    uint32_t buffer_[4] = {};
    uint32_t buffered_ = 0;
    uint32_t access_control_ = 0;
};

} // namespace board
