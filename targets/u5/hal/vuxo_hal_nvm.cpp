// The non-volatile record: 24 bytes at the start of the backup SRAM, written in place (no copy),
// so every change is there after any reset.
#include <vuxo_hal/vuxo_hal_nvm.h>

#include <chip/chip.h>
#include <vuxo/core/check.h>
#include <vuxo/core/log.h>
#include <vuxo_hal/vuxo_hal_bus.h>
#include <vuxo_hal/vuxo_hal_debug.h>

#include <stddef.h>

namespace {

constexpr const char* TAG = "VuxoHalNvm";
constexpr uint32_t kMagic = 0xB00B0005u;
// Raise this when the layout of NvmData changes; vuxo_hal_nvm_init_early then resets a record kept
// from the old layout instead of misreading it.
constexpr uint32_t kVersion = 1;

struct NvmHeader {
    uint32_t magic;
    uint32_t version;
};

struct NvmData {
    NvmHeader header;
    uint32_t flags;
    uint8_t boot_mode;
    uint8_t reserved[3];
    uint32_t fault_data;
    uint32_t switch_pos;
};
static_assert(sizeof(NvmData) == 24, "the record is 24 bytes");
static_assert(offsetof(NvmData, boot_mode) == 12, "boot mode at offset 12");

volatile NvmData* record() {
    return reinterpret_cast<volatile NvmData*>(chip_backup_sram_base());
}

// No shift by 32 or more: such a flag names no bit.
uint32_t flag_bit(uint32_t flag) {
    return flag < 32 ? 1u << flag : 0u;
}

} // namespace

void vuxo_hal_nvm_init_early(void) {
    vuxo_hal_bus_enable(VuxoHalBusPWR);
    CHIP_PWR.backup_protection |= ChipPwr::BackupWriteAccess;
    // The record cannot be written until the access bit reads back as set, and the reset below may
    // write it at once.
    while(!(CHIP_PWR.backup_protection & ChipPwr::BackupWriteAccess)) {}
    volatile NvmData* nvm = record();
    if(nvm->header.magic != kMagic || nvm->header.version != kVersion) vuxo_hal_nvm_reset();
    if(vuxo_hal_nvm_is_flag_set(VuxoHalNvmFlagDebug)) {
        vuxo_hal_debug_enable();
        vuxo_log_set_level(VuxoLogLevelDebug);
    } else {
        vuxo_hal_debug_disable();
        vuxo_log_set_level(VuxoLogLevelDefault);
    }
}

void vuxo_hal_nvm_init(void) {
    VUXO_LOG_I(TAG, "Init OK");
}

// Clears from the first byte on, so the magic is broken straight away and both header words return
// only after the whole record is zero. A restart midway through the clearing finds no valid header
// and resets the record again.
void vuxo_hal_nvm_reset(void) {
    volatile uint8_t* bytes = reinterpret_cast<volatile uint8_t*>(record());
    for(size_t i = 0; i < sizeof(NvmData); i++) bytes[i] = 0;
    volatile NvmData* nvm = record();
    nvm->header.magic = kMagic;
    nvm->header.version = kVersion;
    nvm->flags = 0;
    nvm->boot_mode = VuxoHalNvmBootModeNormal;
}

// A flag of 32 or more has no bit and reads as not set.
bool vuxo_hal_nvm_is_flag_set(uint32_t flag) {
    const uint32_t bit = flag_bit(flag);
    return bit != 0 && (record()->flags & bit) != 0;
}

// Flag 3 sets bit value 8. A flag of 32 or more changes nothing and then fails the check.
void vuxo_hal_nvm_set_flag(uint32_t flag) {
    record()->flags = record()->flags | flag_bit(flag);
    vuxo_check(vuxo_hal_nvm_is_flag_set(flag));
}

void vuxo_hal_nvm_reset_flag(uint32_t flag) {
    record()->flags = record()->flags & ~flag_bit(flag);
    // The range test is needed here: vuxo_hal_nvm_is_flag_set returns false for flag 32, so the
    // second half alone would pass.
    vuxo_check(flag < 32 && !vuxo_hal_nvm_is_flag_set(flag));
}

VuxoHalNvmBootMode vuxo_hal_nvm_get_boot_mode(void) {
    return static_cast<VuxoHalNvmBootMode>(record()->boot_mode);
}

void vuxo_hal_nvm_set_boot_mode(VuxoHalNvmBootMode mode) {
    // The record keeps the mode in a single byte, so its values must stay within 0 to 255.
    record()->boot_mode = static_cast<uint8_t>(mode);
}
