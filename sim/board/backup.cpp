// The backup SRAM and the tamper block's backup registers, in state/backup.bin, and the
// state-directory files of the models. The backup SRAM is a shared mapping of the file, so
// every byte the firmware writes is kept at once, whatever ends the process; the firmware's view
// is read-only while the PWR's backup-domain write protection is on.
#include "backup.h"

#include "board.h"
#include "control.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace board {

// The temporary file stands beside the target because rename can swap a file in one step only
// within one filesystem. The target keeps its earlier contents until that last call.
bool save_atomic(const std::string& path, const void* data, size_t size) {
    const std::string temporary = path + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if(fd < 0) {
        fprintf(stderr, "board: cannot write %s: %s\n", temporary.c_str(), strerror(errno));
        return false;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    size_t left = size;
    // write may take fewer bytes than asked, so each pass goes on from where the last one stopped:
    // if 60 of 100 bytes are taken, the next call writes 40 from p + 60. A size of 0 skips the
    // loop and gives an empty file.
    while(left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if(n <= 0) {
            ::close(fd);
            unlink(temporary.c_str());
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fd);
    return rename(temporary.c_str(), path.c_str()) == 0;
}

// A missing file returns false without a message, while a wrong size or a failed read is reported.
// When a read fails part way, `data` may already be partly overwritten, so use it only after true.
bool load_exact(const std::string& path, void* data, size_t size) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if(fd < 0) return false;
    struct stat st {};
    // The size is compared before anything is read, so a file of another size leaves `data`
    // untouched.
    bool ok = fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) == size;
    size_t done = 0;
    while(ok && done < size) {
        const ssize_t n = ::read(fd, static_cast<uint8_t*>(data) + done, size - done);
        // A read of 0 bytes means the file ended early; it must count as failure, or the loop
        // would never finish.
        if(n <= 0)
            ok = false;
        else
            done += static_cast<size_t>(n);
    }
    ::close(fd);
    if(!ok) fprintf(stderr, "board: %s is not %zu bytes: ignored\n", path.c_str(), size);
    return ok;
}

// Failure aborts the process, so callers use both pointers without checking them.
void SharedMemory::open(const std::string& path, size_t bytes) {
    size = bytes;
    if(path.empty()) {
        // An anonymous file still has a descriptor, so it can be sized and mapped twice just like
        // a real one; its contents end with the process.
        fd = memfd_create("board", 0);
    } else {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    }
    struct stat st {};
    // The order matters: fstat needs a valid descriptor, and ftruncate runs only when the size
    // differs. A new file grows from 0 with zeros, and one of the right size keeps its contents.
    if(fd < 0 || fstat(fd, &st) != 0 ||
       (static_cast<size_t>(st.st_size) != size && ftruncate(fd, static_cast<off_t>(size)) != 0)) {
        fprintf(stderr, "board: cannot open %s: %s\n", path.empty() ? "memory" : path.c_str(), strerror(errno));
        abort();
    }
    // MAP_SHARED on both mappings makes them the same pages. With private ones, a store through
    // one view could not be relied on to show in the other or reach the file.
    void* rw = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    void* ro = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if(rw == MAP_FAILED || ro == MAP_FAILED) {
        perror("board: mmap");
        abort();
    }
    model = static_cast<uint8_t*>(rw);
    firmware = static_cast<uint8_t*>(ro);
}

// Only the firmware's view changes; the model's pointer stays writable throughout.
void SharedMemory::set_writable(bool writable) {
    mprotect(firmware, size, writable ? PROT_READ | PROT_WRITE : PROT_READ);
}

// This must run before sram() or registers() is used, as both build on a pointer that is null
// until then. The firmware's view starts read-only, in step with write_access_ being false.
void BackupDomain::power_on(const std::string& state_dir) {
    state_dir_ = state_dir;
    memory_.open(state_dir.empty() ? std::string() : state_dir + "/backup.bin", kFileSize);
}

// The flag guards register writes in Tamp::write and the page protection guards direct stores to
// the SRAM, so both must change together.
void BackupDomain::set_write_access(bool on) {
    write_access_ = on;
    memory_.set_writable(on);
}

// Clearing goes through the model's view, so it works even while the firmware's is read-only. It
// covers the SRAM and the backup registers, which is why Tamp::domain_reset has only its own four
// registers to restore.
void BackupDomain::domain_reset() {
    memset(memory_.model, 0, kFileSize);
    the().rtc.domain_reset();
    the().tamp.domain_reset();
}

// backup.bin is zeroed through its mapping and not unlinked: without its name, later writes would
// reach a file the next start could not find.
void BackupDomain::loss() {
    domain_reset();
    the().rcc.restore_backup_control(0);
    if(!state_dir_.empty()) unlink((state_dir_ + "/rtc.json").c_str());
}

uint32_t Tamp::read(uint32_t offset) {
    // Backup registers are 32-bit words held in the mapped file: 8 bytes past the first one gives
    // index 8 / 4 = 2.
    if(offset >= BOARD_OFF(ChipTamp, backup) && offset < BOARD_OFF(ChipTamp, backup) + 4 * ChipTamp::BackupRegisters) {
        return the().backup.registers()[(offset - BOARD_OFF(ChipTamp, backup)) / 4];
    }
    switch(offset) {
    case BOARD_OFF(ChipTamp, control1): return control1_;
    case BOARD_OFF(ChipTamp, control2): return control2_;
    case BOARD_OFF(ChipTamp, security_config): return security_;
    case BOARD_OFF(ChipTamp, privilege_config): return privilege_;
    }
    return 0;
}

void Tamp::write(uint32_t offset, uint32_t value) {
    if(!the().backup.write_access()) return; // the backup domain is write-protected
    if(offset >= BOARD_OFF(ChipTamp, backup) && offset < BOARD_OFF(ChipTamp, backup) + 4 * ChipTamp::BackupRegisters) {
        // The store lands in the shared mapping, so no separate save is needed.
        the().backup.registers()[(offset - BOARD_OFF(ChipTamp, backup)) / 4] = value;
        return;
    }
    switch(offset) {
    case BOARD_OFF(ChipTamp, control1): control1_ = value; break;
    case BOARD_OFF(ChipTamp, control2): control2_ = value; break;
    // Bits outside the mask are dropped and read back as 0.
    case BOARD_OFF(ChipTamp, security_config): security_ = value & ChipTamp::SecurityAll; break;
    case BOARD_OFF(ChipTamp, privilege_config): privilege_ = value & ChipTamp::PrivilegeAll; break;
    }
}

void Tamp::domain_reset() {
    control1_ = control2_ = 0;
    security_ = ChipTamp::SecurityAll;
    privilege_ = ChipTamp::PrivilegeAll;
}

// ---- Control commands ----

namespace {

// The high nibble comes first, so 0x3F becomes "3f"; from_hex reads the same order.
std::string to_hex(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for(size_t i = 0; i < size; i++) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0xF];
    }
    return out;
}

// Bytes are appended to `out`, and those decoded before a bad digit stay there on failure. Empty
// text is valid and adds nothing.
bool from_hex(const std::string& text, std::vector<uint8_t>* out) {
    if(text.size() % 2 != 0) return false;
    auto nibble = [](char c) {
        return c >= '0' && c <= '9' ? c - '0'
            : c >= 'a' && c <= 'f'  ? c - 'a' + 10
            : c >= 'A' && c <= 'F'  ? c - 'A' + 10
                                    : -1;
    };
    for(size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if(hi < 0 || lo < 0) return false;
        out->push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

// The battery taken out while the device is off: the domain is lost and the device starts again.
std::string backup_domain_loss(Board& b, const sim_json::Object&, sim_json::Object& reply) {
    b.backup.loss();
    // Only a flag is set here, so the reply can still be filled in. These handlers return an empty
    // string on success and the error text otherwise.
    b.reset_after_reply = true;
    reply.set("reset", true);
    return "";
}

constexpr sim_json::Member kSramMembers[] = {
    {nullptr, "offset", sim_json::kTakesNumber},
    {nullptr, "size", sim_json::kTakesNumber},
    {nullptr, "write", sim_json::kTakesString},
};

std::string backup_sram(Board& b, const sim_json::Object& request, sim_json::Object& reply) {
    const double offset = request.num("offset", 0), size = request.num("size", 24);
    // The negated comparisons also refuse NaN. The end may touch the limit: offset 2024 with size
    // 24 reaches 2048 and passes, offset 2025 does not.
    if(!(offset >= 0) || !(size >= 0) || offset + size > BackupDomain::kSramSize) return "outside the backup SRAM";
    if(request.has("write")) {
        std::vector<uint8_t> bytes;
        // The length written comes from the hex text, not from `size`, so it needs its own range
        // check. Nothing is copied unless both tests pass.
        if(!from_hex(request.str("write"), &bytes) || offset + bytes.size() > BackupDomain::kSramSize)
            return "write: hex bytes inside the backup SRAM";
        memcpy(b.backup.sram() + static_cast<size_t>(offset), bytes.data(), bytes.size());
    }
    // Reading after the write makes the reply show the new bytes as far as `size` covers them.
    reply.set("data", to_hex(b.backup.sram() + static_cast<size_t>(offset), static_cast<size_t>(size)));
    return "";
}

constexpr ControlCommand kCommands[] = {
    {"backup_domain_loss", {}, backup_domain_loss},
    {"backup_sram", kSramMembers, backup_sram},
};

} // namespace

// The span points at a table with static storage, so it stays valid after the return.
std::span<const ControlCommand> backup_control_commands() {
    return kCommands;
}

} // namespace board
