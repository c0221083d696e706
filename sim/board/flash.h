// The flash interface with OTP, the unique id, the option bytes and the reserved page, each
// kept in the state directory. Host code.
#pragma once

#include "backup.h"

#include <chip/host.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace board {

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
