// Identity blocks in OTP, the device-information tree and flash programming.
#include "hal_test.h"

#include <board/host.h>
#include <board/test.h>
#include <chip/chip.h>
#include <version/version.h>
#include <vuxo_hal/vuxo_hal_flash.h>
#include <vuxo_hal/vuxo_hal_info.h>
#include <vuxo_hal/vuxo_hal_version.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// Twelve different bytes, so a copy that is reversed or shifted by one cannot pass a comparison.
// load hands them out as the chip's own id, and provisioned stores the same bytes in block 4.
const std::vector<uint8_t> kUid = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B};

// Blocks count from 1, so block 3 starts at byte (3 - 1) * 128 = 256. The index byte is a separate
// argument, which lets a test write a header that names another block. The vector must already
// hold the whole block, as the indexing is not checked.
void put_header(std::vector<uint8_t>& otp, int block, uint8_t index) {
    uint8_t* b = &otp[(block - 1) * 128];
    b[0] = 0x13;
    b[1] = 0x37;
    b[2] = index;
    b[3] = 1;
}

// All four blocks of a provisioned device.
std::vector<uint8_t> provisioned() {
    // 0xFF is what erased OTP reads as, so bytes that no line below sets look unprogrammed, for
    // example bytes 26 to 127 of block 1.
    std::vector<uint8_t> otp(512, 0xFF);
    for(int b = 1; b <= 4; b++) put_header(otp, b, static_cast<uint8_t>(b));
    uint8_t* b1 = &otp[0];
    // Midnight UTC on 1 January 2026. The stamp in block 2 is 3600 seconds later, so mixing up the
    // two blocks would show.
    const uint32_t made = 1767225600;
    memcpy(b1 + 4, &made, 4);
    const uint8_t mac[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    memcpy(b1 + 8, mac, 6);
    // The eight letters fill bytes 14 to 21 with no terminator after them; the next byte is
    // already the 3 of the version. A reader has to end the string itself.
    memcpy(b1 + 14, "TAZUSIM1", 8);
    // These four bytes come back as "3.F21.B2.C1", and the 21 is also the target in the
    // information tree.
    b1[22] = 3, b1[23] = 21, b1[24] = 2, b1[25] = 1;
    uint8_t* b2 = &otp[128];
    const uint32_t qc = 1767229200;
    memcpy(b2 + 4, &qc, 4);
    b2[8] = 1, b2[9] = 7;
    otp[256 + 4] = 1;
    // Each key byte holds its own position, so reading 55 at index 55 shows that the 56-byte key
    // starts at the right offset and is complete.
    for(int i = 0; i < 56; i++) otp[256 + 5 + i] = static_cast<uint8_t>(i);
    memcpy(&otp[384 + 4], kUid.data(), 12);
    // 16 + 112 = 128, so the signature runs exactly to the end of the block.
    for(int i = 0; i < 112; i++) otp[384 + 16 + i] = static_cast<uint8_t>(0xA0 + i % 16);
    return otp;
}

// The OTP image and the chip id go in before vuxo_hal_version_init, so that it starts from the new
// contents. Tests call this again in mid-test to switch to another device.
void load(const std::vector<uint8_t>& otp) {
    board_test::otp_load(otp);
    board_test::uid_set(kUid);
    vuxo_hal_version_init();
}

// The lambda captures nothing, because the callback is passed with a separate context pointer; the
// results travel through that pointer to the local struct. The flags are handed over only when the
// caller gives a vector for them.
std::vector<std::pair<std::string, std::string>> info(char sep, std::vector<bool>* lasts = nullptr) {
    struct Out {
        std::vector<std::pair<std::string, std::string>> pairs;
        std::vector<bool> lasts;
    } out;
    vuxo_hal_info_get(
        [](const char* key, const char* value, bool last, void* context) {
            auto* o = static_cast<Out*>(context);
            // Building strings here copies both texts, so the pairs do not depend on how long the
            // callback's pointers stay valid.
            o->pairs.emplace_back(key, value);
            o->lasts.push_back(last);
        },
        sep, &out);
    if(lasts) *lasts = out.lasts;
    return out.pairs;
}

// A key that is not found gives a text naming it instead of an empty string, so the failed
// comparison says which entry was absent. With duplicate keys the first one wins.
std::string value_of(const std::vector<std::pair<std::string, std::string>>& pairs, const std::string& key) {
    for(const auto& [k, v] : pairs) {
        if(k == key) return v;
    }
    return "<missing " + key + ">";
}

} // namespace

TEST(Identity, ProvisionedBlocks) {
    load(provisioned());
    for(int b = 1; b <= 4; b++) EXPECT_TRUE(vuxo_hal_version_is_otp_valid(static_cast<VuxoHalFlashOtpBlock>(b))) << b;
    // 0 and 5 are the nearest numbers outside blocks 1 to 4; the query answers false for them and
    // does not halt.
    EXPECT_FALSE(vuxo_hal_version_is_otp_valid(static_cast<VuxoHalFlashOtpBlock>(0)));
    EXPECT_FALSE(vuxo_hal_version_is_otp_valid(static_cast<VuxoHalFlashOtpBlock>(5)));
    EXPECT_STREQ(vuxo_hal_version_get_model_code(), "TAZUSIM1");
    EXPECT_STREQ(vuxo_hal_version_get_hw_version_code(), "3.F21.B2.C1");
    EXPECT_EQ(vuxo_hal_version_get_hw_timestamp(), 1767225600u);
    EXPECT_EQ(vuxo_hal_version_get_hw_region(), 7);
    EXPECT_EQ(vuxo_hal_version_get_sign_curve(), VuxoHalVersionKeyCurveSecp224r1);
    EXPECT_EQ(vuxo_hal_version_get_sign_pubkey()[55], 55);
    EXPECT_EQ(memcmp(vuxo_hal_version_get_otp_mcu_uid(), kUid.data(), 12), 0);
    const uint8_t mac[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    EXPECT_EQ(memcmp(vuxo_hal_version_get_usb_mac(), mac, 6), 0);
    // The unique id is kept in reverse order.
    EXPECT_EQ(vuxo_hal_version_uid()[0], 0x1B);
    EXPECT_EQ(vuxo_hal_version_uid()[11], 0x10);
}

TEST(Identity, InvalidAndEmptyBlocks) {
    std::vector<uint8_t> otp = provisioned();
    put_header(otp, 1, 2); // right magic, wrong index
    // OTP2 erased over its 10 bytes, with data further on.
    memset(&otp[128], 0xFF, 10);
    // Block 2 is thus not blank as a whole, and a test for emptiness over all 128 bytes would miss
    // it. The log line checked below still has to call it empty, and block 1 with its wrong index
    // as well.
    otp[128 + 20] = 0x00;
    load(otp);
    EXPECT_FALSE(vuxo_hal_version_is_otp_valid(VuxoHalOtpBlockOtp1));
    EXPECT_FALSE(vuxo_hal_version_is_otp_valid(VuxoHalOtpBlockOtp2));
    // Blocks are judged one by one: two bad ones before it do not spoil block 3.
    EXPECT_TRUE(vuxo_hal_version_is_otp_valid(VuxoHalOtpBlockOtp3));
    EXPECT_STREQ(vuxo_hal_version_get_model_code(), "Unknown");
    EXPECT_STREQ(vuxo_hal_version_get_hw_version_code(), "Unknown");
    EXPECT_EQ(vuxo_hal_version_get_hw_color(), 0);
    // Without OTP1: the firmware's target for the updater, 0 for the device information, and
    // the fallback MAC from the id area's bytes 2, 0 and 6.
    EXPECT_EQ(vuxo_hal_version_get_hw_target(), version_get_target(nullptr));
    EXPECT_EQ(vuxo_hal_version_get_hw_target_otp(), 0);
    // The last three bytes are kUid[2], kUid[0] and kUid[6]. The leading 0x02 marks a locally
    // administered address.
    const uint8_t mac[6] = {0x02, 0x54, 0x5A, 0x12, 0x10, 0x16};
    EXPECT_EQ(memcmp(vuxo_hal_version_get_usb_mac(), mac, 6), 0);
    EXPECT_EQ(value_of(info('.'), "u5.otp1.target"), "0");
    // Just the newest captured line is searched, so the calls since the summary was logged must
    // not log anything themselves.
    EXPECT_NE(hal_test::log_lines.back().find("OTP1: empty, OTP2: empty, OTP3: valid, OTP4: valid"), std::string::npos);

    load(std::vector<uint8_t>(512, 0xFF));
    // For a blank device these getters return a null pointer, so callers have to check before
    // reading through it.
    EXPECT_EQ(vuxo_hal_version_get_sign_pubkey(), nullptr);
    EXPECT_EQ(vuxo_hal_version_get_otp1_signature(), nullptr);
}

TEST(Identity, InformationTree) {
    load(provisioned());
    std::vector<bool> lasts;
    const auto dotted = info('.', &lasts);
    const auto flat = info('_');
    // An entry added to or removed from the tree changes this number. The check is an ASSERT
    // because the lines below index into both lists.
    ASSERT_EQ(dotted.size(), 31u);
    ASSERT_EQ(flat.size(), dotted.size());
    EXPECT_EQ(dotted[0].first, "u5.firmware.commit.hash");
    EXPECT_EQ(dotted[1].first, "u5.firmware.branch.name");
    // The separator changes more than the punctuation: with '_' the key ends at "commit", while
    // with '.' it goes on to "commit.hash". Replacing dots in one list therefore does not give the
    // other.
    EXPECT_EQ(flat[0].first, "u5_firmware_commit");
    EXPECT_EQ(flat[1].first, "u5_firmware_branch");
    EXPECT_EQ(flat[2].first, "u5_firmware_commit_dirty");
    EXPECT_EQ(dotted.back().first, "u5.otp4.otp2_sig");
    // The last flag must be true for entry 30 of the 31 and false for the others.
    for(size_t i = 0; i < lasts.size(); i++) EXPECT_EQ(lasts[i], i + 1 == lasts.size()) << dotted[i].first;
    EXPECT_EQ(value_of(dotted, "u5.usb.mac"), "02:aa:bb:cc:dd:ee");
    EXPECT_EQ(value_of(dotted, "u5.hardware.uid"), "1b1a19181716151413121110");
    EXPECT_EQ(value_of(dotted, "u5.otp1.target"), "21");
    EXPECT_EQ(value_of(dotted, "u5.otp1.timestamp"), "1767225600");
    EXPECT_EQ(value_of(dotted, "u5.otp2.region"), "7");
    // This id comes from block 4 in stored order, whereas the hardware uid above is printed
    // reversed.
    EXPECT_EQ(value_of(dotted, "u5.otp4.mcu_uid"), "101112131415161718191a1b");
    EXPECT_EQ(value_of(dotted, "u5.firmware.api.major"), "0");
    EXPECT_EQ(value_of(dotted, "u5.firmware.target"), std::to_string(version_get_target(nullptr)));
    load(std::vector<uint8_t>(512, 0xFF));
    // The entry stays in the tree on a blank device, with the text "null" in place of the null key
    // pointer.
    EXPECT_EQ(value_of(info('.'), "u5.otp3.pubkey"), "null");
}

TEST(Flash, OtpIsWrittenOnceInQuadWords) {
    board_test::otp_load({});
    // 20 bytes are one quad-word of 16 and 4 bytes of a second, so the write must be padded to 32.
    uint8_t data[20];
    for(int i = 0; i < 20; i++) data[i] = static_cast<uint8_t>(i);
    ASSERT_TRUE(vuxo_hal_flash_otp_program(VuxoHalOtpBlockOtp2, data, sizeof data));
    const std::vector<uint8_t> otp = board_test::otp_contents();
    EXPECT_EQ(memcmp(&otp[128], data, 20), 0);
    // Bytes 148 to 159 are the padding (128 + 20 up to 128 + 32), which has to read as 0xFF.
    EXPECT_EQ(std::vector<uint8_t>(otp.begin() + 148, otp.begin() + 160), std::vector<uint8_t>(12, 0xFF));
    // Programmed words are never written again, even with the same data; the padding of the
    // second quad-word was programmed too.
    EXPECT_FALSE(vuxo_hal_flash_otp_program(VuxoHalOtpBlockOtp2, data, sizeof data));
    const uintptr_t otp2 = vuxo_hal_flash_otp_get_block_address(VuxoHalOtpBlockOtp2);
    EXPECT_FALSE(vuxo_hal_flash_program_otp_block(otp2 + 16, data, 4));
    EXPECT_TRUE(vuxo_hal_flash_program_otp_block(otp2 + 32, data, 4));
    // Comparing the whole area shows that the two refused writes changed nothing and that the
    // accepted one touched bytes 160 to 163 alone.
    EXPECT_EQ(board_test::otp_contents(), [&] {
        std::vector<uint8_t> expected = otp;
        memcpy(&expected[160], data, 4);
        return expected;
    }());
    // Refused writes must also leave the controller locked and without pending error flags.
    EXPECT_TRUE(CHIP_FLASH.control & ChipFlash::ControlLock);
    EXPECT_EQ(CHIP_FLASH.status & ChipFlash::StatusErrors, 0u);

    const uintptr_t base = vuxo_hal_flash_otp_base();
    EXPECT_EQ(vuxo_hal_flash_otp_get_block_address(VuxoHalOtpBlockOtp4), base + 0x180);
    EXPECT_DEATH(vuxo_hal_flash_otp_get_block_address(static_cast<VuxoHalFlashOtpBlock>(5)), "vuxo_check failed");
    // 0x1F0 is 496, and 496 + 20 = 516 runs past the 512 bytes. The next cases are a start that is
    // not a multiple of 16, an address below the area and a null source.
    EXPECT_DEATH(vuxo_hal_flash_program_otp_block(base + 0x1F0, data, 20), "vuxo_check failed");
    EXPECT_DEATH(vuxo_hal_flash_program_otp_block(base + 8, data, 4), "vuxo_check failed");
    EXPECT_DEATH(vuxo_hal_flash_program_otp_block(base - 16, data, 4), "vuxo_check failed");
    EXPECT_DEATH(vuxo_hal_flash_program_otp_block(base, nullptr, 4), "vuxo_check failed");
}

TEST(Flash, ReservedPageEraseAndProgram) {
    // The page has to be blank first, since programming a written quad-word is refused.
    vuxo_hal_flash_reserved_erase();
    uint8_t secret[32];
    for(int i = 0; i < 32; i++) secret[i] = static_cast<uint8_t>(0x80 + i);
    ASSERT_TRUE(vuxo_hal_flash_reserved_program(0, secret, sizeof secret));
    EXPECT_FALSE(vuxo_hal_flash_reserved_program(16, secret, 16));
    // Eight bytes longer than the secret, so byte 32 shows that programming stopped where the data
    // ended.
    uint8_t back[40];
    vuxo_hal_flash_reserved_read(0, back, sizeof back);
    EXPECT_EQ(memcmp(back, secret, 32), 0);
    EXPECT_EQ(back[32], 0xFF);
    vuxo_hal_flash_reserved_erase();
    vuxo_hal_flash_reserved_read(0, back, sizeof back);
    EXPECT_EQ(back[0], 0xFF);
    EXPECT_DEATH(vuxo_hal_flash_reserved_program(8, secret, 16), "vuxo_check failed");
    // 8176 + 32 = 8208, which is past the page's 8192 bytes; the case before it fails on
    // alignment, 8 not being a multiple of 16.
    EXPECT_DEATH(vuxo_hal_flash_reserved_program(8192 - 16, secret, 32), "vuxo_check failed");
}

TEST(Flash, OptionBytesClearThePa15PullUpWithOneReset) {
    vuxo_hal_flash_init(); // clear: returns at once
    EXPECT_TRUE(CHIP_FLASH.control & ChipFlash::ControlLock);
    // The block runs in a child process, so the reset ends that child and its exit code can be
    // checked while the test program carries on.
    EXPECT_EXIT(
        {
            board_test::option_bytes_set(0xAAu | ChipFlash::OptionPa15PullUp);
            vuxo_hal_flash_init();
        },
        testing::ExitedWithCode(BOARD_EXIT_RESET), "option bytes reloaded");
}
