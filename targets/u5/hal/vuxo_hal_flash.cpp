// Flash operations: option bytes, OTP and the reserved page, through the flash interface's key
// sequences, the write buffer and its flags. Every wait is 1 s at most and halts after.
#include <vuxo_hal/vuxo_hal_flash.h>

#include <chip/chip.h>
#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo_hal/vuxo_hal_cortex.h>

#include <string.h>

namespace {

// Limit for a single wait, not for a whole call: programming several quad-words starts a new
// one-second timer at each wait.
constexpr uint32_t kTimeoutUs = 1000000;
// Used both as the mask that clears old errors and as the mask tested after an operation, so a
// flag left by earlier work is not blamed on the new one.
constexpr uint32_t kErrorFlags = ChipFlash::StatusOperationError | ChipFlash::StatusProgrammingError |
    ChipFlash::StatusWriteProtectionError | ChipFlash::StatusAlignmentError | ChipFlash::StatusSizeError |
    ChipFlash::StatusSequenceError;

// Polls until every bit in `flag` reads clear. A timeout does not return to the caller, so code
// after a wait may rely on the flag being down.
void wait_while(uint32_t flag) {
    const VuxoHalCortexTimer timeout = vuxo_hal_cortex_timer_get(kTimeoutUs);
    if(!vuxo_hal_cortex_timer_wait_for(timeout, [flag] { return !(CHIP_FLASH.status & flag); }))
        vuxo_crash("Flash operation timeout");
}

void wait_idle() {
    wait_while(ChipFlash::StatusBusy);
}

// The two keys must be written in this order. The first check halts if the controller is already
// unlocked, so each unlock has to be paired with lock_flash() before the next one.
void unlock_flash() {
    vuxo_check(CHIP_FLASH.control & ChipFlash::ControlLock);
    CHIP_FLASH.key = ChipFlash::Key1;
    CHIP_FLASH.key = ChipFlash::Key2;
    vuxo_check(!(CHIP_FLASH.control & ChipFlash::ControlLock));
}

void lock_flash() {
    CHIP_FLASH.control |= ChipFlash::ControlLock;
}

// One quad-word at `address`: the write buffer takes the four words, then the flash programs them.
void program_quad_word(uintptr_t address, const uint32_t words[4]) {
    wait_idle();
    // Data still waiting in the write buffer would mix with the four words below, so the flags are
    // cleared and the buffer must drain first.
    if(CHIP_FLASH.status & ChipFlash::StatusWaitData) {
        CHIP_FLASH.status = ChipFlash::StatusEndOfOperation | kErrorFlags;
        wait_while(ChipFlash::StatusWaitData);
    }
    // Status flags clear by writing 1, hence a plain assignment: it touches only the bits named in
    // the mask.
    CHIP_FLASH.status = kErrorFlags;
    CHIP_FLASH.control |= ChipFlash::ControlProgram;
    // The words go to offsets 0, 4, 8 and 12; programming starts once the fourth completes the
    // quad-word.
    for(uint32_t i = 0; i < 4; i++) chip_flash_program_word(address + 4 * i, words[i]);
    wait_while(ChipFlash::StatusWaitData);
    wait_idle();
    // Clearing end-of-operation leaves the error bits as they are, so the next line still sees a
    // failure.
    CHIP_FLASH.status = ChipFlash::StatusEndOfOperation;
    if(CHIP_FLASH.status & kErrorFlags) vuxo_crash("Flash programming error");
    CHIP_FLASH.control &= ~ChipFlash::ControlProgram;
}

// Reads through a volatile pointer so that each word really comes from memory. A zero length
// counts as erased.
bool all_erased(uintptr_t base, size_t length) {
    for(size_t i = 0; i < length; i += 4) {
        if(*reinterpret_cast<const volatile uint32_t*>(base + i) != 0xFFFFFFFFu) return false;
    }
    return true;
}

// Programs `length` bytes from `base` in quad-words padded with 0xFF.
bool program_range(uintptr_t base, const void* data, size_t length) {
    // Checked before unlocking: flash that already holds data gives false and is left untouched,
    // while a hardware error later halts instead.
    if(!all_erased(base, length)) return false;
    vuxo::CriticalSection critical;
    unlock_flash();
    CHIP_FLASH.control &= ~ChipFlash::ControlBurst;
    const auto* bytes = static_cast<const uint8_t*>(data);
    // With 20 bytes the loop runs twice: the first quad-word is full, the second carries 4 data
    // bytes and 12 bytes of 0xFF.
    for(size_t done = 0; done < length; done += ChipFlash::QuadWord) {
        uint8_t chunk[ChipFlash::QuadWord];
        memset(chunk, 0xFF, sizeof chunk);
        const size_t n = length - done < sizeof chunk ? length - done : sizeof chunk;
        memcpy(chunk, bytes + done, n);
        uint32_t words[4];
        // Copying through `chunk` means the caller's data needs no word alignment.
        memcpy(words, chunk, sizeof words);
        program_quad_word(base + done, words);
    }
    CHIP_FLASH.control &= ~(ChipFlash::ControlProgram | ChipFlash::ControlBurst);
    lock_flash();
    return true;
}

} // namespace

// Clears the PA15 pull-up option once. On later boots the bit already reads clear and the function
// returns at once, which also stops the reset from repeating.
void vuxo_hal_flash_init(void) {
    if(!(CHIP_FLASH.option & ChipFlash::OptionPa15PullUp)) return;
    {
        vuxo::CriticalSection critical;
        wait_idle();
        unlock_flash();
        // The option bytes have a second lock with its own key pair, which opens only after the
        // main flash lock.
        vuxo_check(CHIP_FLASH.control & ChipFlash::ControlOptionLock);
        CHIP_FLASH.option_key = ChipFlash::OptionKey1;
        CHIP_FLASH.option_key = ChipFlash::OptionKey2;
        vuxo_check(!(CHIP_FLASH.control & ChipFlash::ControlOptionLock));
        CHIP_FLASH.option &= ~ChipFlash::OptionPa15PullUp;
        CHIP_FLASH.control |= ChipFlash::ControlOptionStart;
        wait_idle();
        if(CHIP_FLASH.status & (ChipFlash::StatusOptionWriteError | ChipFlash::StatusSequenceError)) {
            vuxo_crash("Option bytes programming failed");
        }
        // The reload resets the chip; after the restart the bit reads clear.
        CHIP_FLASH.control |= ChipFlash::ControlOptionLaunch;
    }
    // Halts if execution gets here with the bit still set, meaning the reload did not take effect.
    vuxo_check(!(CHIP_FLASH.option & ChipFlash::OptionPa15PullUp));
}

uintptr_t vuxo_hal_flash_otp_base(void) {
    return chip_otp_base();
}

uintptr_t vuxo_hal_flash_otp_get_block_address(VuxoHalFlashOtpBlock block) {
    const uint32_t number = static_cast<uint32_t>(block);
    // Blocks are numbered from 1, so block 3 starts two block sizes after the OTP base.
    vuxo_check(number >= VuxoHalOtpBlockOtp1 && number <= VuxoHalOtpBlockOtp4);
    return chip_otp_base() + (number - 1) * VUXO_HAL_FLASH_OTP_BLOCK_SIZE;
}

bool vuxo_hal_flash_otp_program(VuxoHalFlashOtpBlock block, const void* data, size_t length) {
    return vuxo_hal_flash_program_otp_block(vuxo_hal_flash_otp_get_block_address(block), data, length);
}

bool vuxo_hal_flash_program_otp_block(uintptr_t base, const void* data, size_t length) {
    const uintptr_t start = chip_otp_base();
    vuxo_check(base >= start && base % ChipFlash::QuadWord == 0 && data);
    // Length is tested first so the subtraction cannot wrap; comparing against the remaining space
    // also avoids overflow in `base + length`.
    vuxo_check(length <= VUXO_HAL_FLASH_OTP_SIZE && base - start <= VUXO_HAL_FLASH_OTP_SIZE - length);
    return program_range(base, data, length);
}

// The reserved page is memory-mapped, so reading is a plain copy and needs neither unlock nor
// alignment.
void vuxo_hal_flash_reserved_read(size_t offset, void* data, size_t length) {
    vuxo_check(data && length <= VUXO_HAL_FLASH_RESERVED_SIZE && offset <= VUXO_HAL_FLASH_RESERVED_SIZE - length);
    memcpy(data, reinterpret_cast<const void*>(chip_flash_reserved_base() + offset), length);
}

// Erases the whole page. Callers need this before programming a range again, because
// program_range() refuses words that are not 0xFFFFFFFF.
void vuxo_hal_flash_reserved_erase(void) {
    vuxo::CriticalSection critical;
    wait_idle();
    unlock_flash();
    CHIP_FLASH.status = kErrorFlags;
    // Page number, bank and erase mode are set together, and the old page number is masked out
    // first; the start bit follows separately once they are in place.
    CHIP_FLASH.control.modify(
        ChipFlash::ControlPageErase | ChipFlash::ControlBank2 |
            chip_mask(ChipFlash::ControlPageShift, ChipFlash::ControlPageWidth),
        ChipFlash::ControlPageErase | ChipFlash::ControlBank2 |
            chip_field(ChipFlash::ReservedPage, ChipFlash::ControlPageShift, ChipFlash::ControlPageWidth));
    CHIP_FLASH.control |= ChipFlash::ControlStart;
    wait_idle();
    CHIP_FLASH.status = ChipFlash::StatusEndOfOperation;
    if(CHIP_FLASH.status & kErrorFlags) vuxo_crash("Flash erase error");
    CHIP_FLASH.control &= ~(ChipFlash::ControlPageErase | ChipFlash::ControlBank2);
    lock_flash();
}

bool vuxo_hal_flash_reserved_program(size_t offset, const void* data, size_t length) {
    // The offset must sit on a quad-word boundary, but the length may be any size since the tail
    // is padded.
    vuxo_check(data && offset % ChipFlash::QuadWord == 0);
    vuxo_check(length <= VUXO_HAL_FLASH_RESERVED_SIZE && offset <= VUXO_HAL_FLASH_RESERVED_SIZE - length);
    return program_range(chip_flash_reserved_base() + offset, data, length);
}
