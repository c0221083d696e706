// The backup domain and the flash interface at register level.
#include <board/test.h>
#include <chip/chip.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

// Drives the backup domain, the RTC and the one-time-programmable flash through their registers,
// and uses the test interface for what registers alone cannot show or control, such as a frozen
// clock. The two backup domain tests begin with this helper, which must open write access before
// it writes the domain control, because that register is itself protected. Each test goes through
// refused accesses as well as accepted ones, so the order of unlocking, writing and locking again
// is part of what is checked.
void backup_domain_on() {
    CHIP_RCC.enable[ChipRccGroupApb3] |= ChipRcc::Apb3RtcApb;
    CHIP_PWR.backup_protection = ChipPwr::BackupWriteAccess;
    CHIP_RCC.backup_control = ChipRcc::BackupLseOn |
        chip_field(ChipRcc::BackupRtcSelectLse, ChipRcc::BackupRtcSelectShift, 2) | ChipRcc::BackupRtcEnable;
}

} // namespace

TEST(BackupDomain, WriteProtectionAndDomainReset) {
    backup_domain_on();
    // The helper left write access open, so it is closed here for the refused write.
    CHIP_PWR.backup_protection = 0;
    CHIP_TAMP.backup[3] = 7; // protected: dropped
    EXPECT_EQ(CHIP_TAMP.backup[3].read(), 0u);
    CHIP_PWR.backup_protection = ChipPwr::BackupWriteAccess;
    CHIP_TAMP.backup[3] = 7;
    board_test::backup_sram_write(0, {1, 2, 3});
    EXPECT_EQ(CHIP_TAMP.backup[3].read(), 7u);
    // The domain reset bit clears the registers, the SRAM and the domain control.
    CHIP_RCC.backup_control |= ChipRcc::BackupDomainReset;
    // This writes back the other bits as it read them, so the zero clock selection below shows
    // that the reset had really cleared them.
    CHIP_RCC.backup_control &= ~ChipRcc::BackupDomainReset;
    EXPECT_EQ(CHIP_TAMP.backup[3].read(), 0u);
    EXPECT_EQ(board_test::backup_sram(0, 3), std::vector<uint8_t>(3, 0));
    EXPECT_EQ(chip_get(CHIP_RCC.backup_control, ChipRcc::BackupRtcSelectShift, 2), 0u);
}

TEST(BackupDomain, RtcKeysInitModeAndShift) {
    backup_domain_on();
    // With the clock frozen, the exact subsecond values below do not depend on how fast the host
    // runs.
    board_test::rtc_freeze(true);
    CHIP_RTC.init_status |= ChipRtc::StatusInit; // locked: ignored
    EXPECT_FALSE(CHIP_RTC.init_status & ChipRtc::StatusInitReady);
    CHIP_RTC.write_protection = ChipRtc::WriteKey1;
    CHIP_RTC.write_protection = ChipRtc::WriteKey2;
    CHIP_RTC.init_status |= ChipRtc::StatusInit;
    ASSERT_TRUE(CHIP_RTC.init_status & ChipRtc::StatusInitReady);
    CHIP_RTC.time = 0x235959;              // 23:59:59
    CHIP_RTC.date = 0x240229 | (4u << 13); // 2024-02-29, Thursday
    CHIP_RTC.init_status &= ~ChipRtc::StatusInit;
    // The loop is bounded, so a flag that never comes fails the assertion below instead of hanging
    // the test.
    for(int i = 0; i < 100000 && !(CHIP_RTC.init_status & ChipRtc::StatusSynchronised); i++) {}
    ASSERT_TRUE(CHIP_RTC.init_status & ChipRtc::StatusSynchronised);
    // The subsecond counter runs down from 255, 256 steps to a second, so 255 is the very start of
    // one.
    EXPECT_EQ(CHIP_RTC.subsecond.read(), 255u);
    // Add a second, take back 100 steps: the calendar is ahead while the counter is above 255.
    CHIP_RTC.shift = ChipRtc::ShiftAddOneSecond | 100u;
    // Taking back 100 steps raises the down-counter: 255 + 100 = 355.
    EXPECT_EQ(CHIP_RTC.subsecond.read(), 355u);
    EXPECT_EQ(CHIP_RTC.time.read(), 0x000000u);
    // One second after 23:59:59 on 29 February of a leap year is 1 March, and the weekday moves
    // from 4 to 5.
    EXPECT_EQ(CHIP_RTC.date.read(), 0x240301u | (5u << 13));
    // 400 ms x 256 / 1000 is 102 whole steps, and 355 - 102 = 253, still within the same second.
    board_test::rtc_advance_ms(400); // 102 steps
    EXPECT_EQ(CHIP_RTC.subsecond.read(), 253u);
    EXPECT_EQ(CHIP_RTC.time.read(), 0x000000u);
    (void)CHIP_RTC.date.read();
    // Locked again: the shift is ignored.
    CHIP_RTC.write_protection = ChipRtc::WriteLock;
    CHIP_RTC.shift = ChipRtc::ShiftAddOneSecond;
    // Had the shift been accepted, the time would read 00:00:01.
    EXPECT_EQ(CHIP_RTC.time.read(), 0x000000u);
    (void)CHIP_RTC.date.read();
    board_test::rtc_freeze(false);
}

TEST(FlashInterface, KeysWriteBufferAndWriteOnce) {
    const uintptr_t otp = chip_otp_base();
    board_test::otp_load({});
    // Programming while locked is a sequence error.
    chip_flash_program_word(otp, 0);
    EXPECT_TRUE(CHIP_FLASH.status & ChipFlash::StatusSequenceError);
    CHIP_FLASH.status = ChipFlash::StatusErrors;
    CHIP_FLASH.key = ChipFlash::Key1;
    CHIP_FLASH.key = ChipFlash::Key2;
    ASSERT_FALSE(CHIP_FLASH.control & ChipFlash::ControlLock);
    CHIP_FLASH.control |= ChipFlash::ControlProgram;
    chip_flash_program_word(otp + 4, 0); // not at a quad-word
    EXPECT_TRUE(CHIP_FLASH.status & ChipFlash::StatusAlignmentError);
    CHIP_FLASH.status = ChipFlash::StatusErrors;
    // Three of the four words only fill the write buffer; the fourth completes the 16 bytes and
    // starts the programming.
    for(uint32_t i = 0; i < 3; i++) chip_flash_program_word(otp + 4 * i, 0x11111111u * (i + 1));
    EXPECT_TRUE(CHIP_FLASH.status & ChipFlash::StatusWaitData);
    chip_flash_program_word(otp + 12, 0x44444444u);
    for(int i = 0; i < 1000000 && (CHIP_FLASH.status & ChipFlash::StatusBusy); i++) {}
    EXPECT_TRUE(CHIP_FLASH.status & ChipFlash::StatusEndOfOperation);
    // Byte 4 is the first byte of the second word, 0x22222222.
    EXPECT_EQ(board_test::otp_contents()[4], 0x22);
    // The same quad-word again: a programming error, nothing changes.
    for(uint32_t i = 0; i < 4; i++) chip_flash_program_word(otp + 4 * i, 0);
    for(int i = 0; i < 1000000 && (CHIP_FLASH.status & ChipFlash::StatusBusy); i++) {}
    EXPECT_TRUE(CHIP_FLASH.status & ChipFlash::StatusProgrammingError);
    EXPECT_EQ(board_test::otp_contents()[4], 0x22);
    // Outside OTP and the reserved page: write-protected.
    CHIP_FLASH.status = ChipFlash::StatusErrors | ChipFlash::StatusEndOfOperation;
    chip_flash_program_word(otp + 512, 0);
    EXPECT_TRUE(CHIP_FLASH.status & ChipFlash::StatusWriteProtectionError);
    CHIP_FLASH.control = ChipFlash::ControlLock;
    // The store above carried only the main lock bit, yet the option lock still reads as set.
    EXPECT_TRUE(CHIP_FLASH.control & ChipFlash::ControlOptionLock);
}
