// The backup domain: the tamper backup registers and the backup SRAM in state/backup.bin,
// and the state directory's files the persistent models share. Host code.
#pragma once

#include <chip/host.h>

#include <cstddef>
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

} // namespace board
