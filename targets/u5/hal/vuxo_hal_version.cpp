// The identity blocks: four 128-byte OTP blocks written in the factory, read once at start.
#include <vuxo_hal/vuxo_hal_version.h>

#include <version/version.h>
#include <vuxo/core/check.h>
#include <vuxo/core/log.h>

#include <stdio.h>
#include <string.h>

namespace {

constexpr const char* TAG = "VuxoHalVersion";
// Stored little-endian, so a written block begins with the bytes 0x13, 0x37.
constexpr uint16_t kOtpMagic = 0x3713;
// Shared by the public key in block 3 and both signatures in block 4.
constexpr size_t kKeySize = 56;
constexpr size_t kUidSize = 12;
// The fallback MAC's prefix: locally administered, unicast (a simulated device's own).
constexpr uint8_t kFallbackMacPrefix[3] = {0x02, 0x54, 0x5A};

// Layouts in OTP: packed, little-endian.
struct __attribute__((packed)) VuxoHalFlashOtpHeader {
    uint16_t magic;
    // Repeats the block's own number, 1 to 4; block_valid compares the two.
    uint8_t index;
    uint8_t version;
};

struct __attribute__((packed)) Otp1Data {
    VuxoHalFlashOtpHeader header;
    uint32_t hw_timestamp;
    uint8_t u5_usb_mac[6];
    char hw_model[8];
    uint8_t hw_version;
    uint8_t hw_target;
    uint8_t hw_body;
    uint8_t hw_connect;
};

struct __attribute__((packed)) Otp2Data {
    VuxoHalFlashOtpHeader header;
    uint32_t hw_timestamp_qc;
    uint8_t hw_color;
    uint8_t hw_region;
};

struct __attribute__((packed)) Otp3Data {
    VuxoHalFlashOtpHeader header;
    uint8_t hw_otp3_curve;
    uint8_t hw_otp3_pkey[kKeySize];
};

struct __attribute__((packed)) Otp4Data {
    VuxoHalFlashOtpHeader header;
    uint8_t hw_otp4_mcu_uid[kUidSize];
    uint8_t hw_otp1_signature[kKeySize];
    uint8_t hw_otp2_signature[kKeySize];
};

// With the 4-byte header: 4+4+6+8+4 = 26, 4+4+1+1 = 10, 4+1+56 = 61 and 4+12+56+56 = 128, which
// fills the last block completely.
static_assert(sizeof(Otp1Data) == 26 && sizeof(Otp2Data) == 10 && sizeof(Otp3Data) == 61 && sizeof(Otp4Data) == 128,
              "the blocks' sizes are fixed in OTP");

// Filled once by vuxo_hal_version_init; the getters test the valid flags here before they touch
// OTP.
struct VuxoHalVersionState {
    bool otp1_valid, otp2_valid, otp3_valid, otp4_valid;
    // Eight characters from OTP and the terminator.
    char model_code[9];
    // The longest text, "255.F255.B255.C255", takes 18 characters and the terminator.
    char hw_version_code[20];
    uint8_t usb_mac[6];
    uint8_t hw_uid[kUidSize];
};

VuxoHalVersionState state;

const uint8_t* block(uint32_t number) {
    return reinterpret_cast<const uint8_t*>(
        vuxo_hal_flash_otp_get_block_address(static_cast<VuxoHalFlashOtpBlock>(number)));
}

// Copies the block out, so the caller works on an ordinary value and not on flash through a cast
// pointer. It checks nothing: callers look at the valid flag first.
template <class T> T read_block(uint32_t number) {
    T value;
    memcpy(&value, block(number), sizeof value);
    return value;
}

// A block counts as valid when its first size bytes are not all 0xFF and its header has the magic
// and the right number. The header's version is not compared.
bool block_valid(uint32_t number, size_t size) {
    const uint8_t* bytes = block(number);
    bool erased = true;
    for(size_t i = 0; i < size && erased; i++) erased = bytes[i] == 0xFF;
    if(erased) return false;
    VuxoHalFlashOtpHeader header;
    memcpy(&header, bytes, sizeof header);
    return header.magic == kOtpMagic && header.index == number;
}

const char* valid_text(bool valid) {
    // "empty" also covers a block that is written but has a wrong header.
    return valid ? "valid" : "empty";
}

} // namespace

// Must run before the getters. Until then the flags are false and the texts are empty strings.
void vuxo_hal_version_init(void) {
    memset(&state, 0, sizeof state);
    const uint8_t* uid_area = reinterpret_cast<const uint8_t*>(vuxo_hal_flash_otp_base() + VUXO_HAL_FLASH_UID_OFFSET);
    // Reversed: hw_uid[0] is the last byte of the area, uid_area[11], and hw_uid[11] is
    // uid_area[0].
    for(size_t i = 0; i < kUidSize; i++) state.hw_uid[i] = uid_area[kUidSize - 1 - i];

    state.otp1_valid = block_valid(1, sizeof(Otp1Data));
    state.otp2_valid = block_valid(2, sizeof(Otp2Data));
    state.otp3_valid = block_valid(3, sizeof(Otp3Data));
    state.otp4_valid = block_valid(4, sizeof(Otp4Data));

    if(state.otp1_valid) {
        const Otp1Data otp1 = read_block<Otp1Data>(1);
        memcpy(state.model_code, otp1.hw_model, sizeof otp1.hw_model);
        // hw_model may use all eight characters and then has no terminator of its own.
        state.model_code[8] = '\0';
        snprintf(state.hw_version_code, sizeof state.hw_version_code, "%hhu.F%hhu.B%hhu.C%hhu", otp1.hw_version,
                 otp1.hw_target, otp1.hw_body, otp1.hw_connect);
        memcpy(state.usb_mac, otp1.u5_usb_mac, sizeof state.usb_mac);
    } else {
        strcpy(state.model_code, "Unknown");
        strcpy(state.hw_version_code, "Unknown");
        memcpy(state.usb_mac, kFallbackMacPrefix, sizeof kFallbackMacPrefix);
        // Taken from the area in its stored order, not from the reversed copy; these three bytes
        // are hw_uid[9], hw_uid[11] and hw_uid[5].
        state.usb_mac[3] = uid_area[2];
        state.usb_mac[4] = uid_area[0];
        state.usb_mac[5] = uid_area[6];
    }
    VUXO_LOG_I(TAG, "OTP1: %s, OTP2: %s, OTP3: %s, OTP4: %s", valid_text(state.otp1_valid),
               valid_text(state.otp2_valid), valid_text(state.otp3_valid), valid_text(state.otp4_valid));
}

// Answers from the flags found at start, without reading OTP again; any other block number gives
// false.
bool vuxo_hal_version_is_otp_valid(VuxoHalFlashOtpBlock otp_block) {
    switch(static_cast<uint32_t>(otp_block)) {
    case VuxoHalOtpBlockOtp1: return state.otp1_valid;
    case VuxoHalOtpBlockOtp2: return state.otp2_valid;
    case VuxoHalOtpBlockOtp3: return state.otp3_valid;
    case VuxoHalOtpBlockOtp4: return state.otp4_valid;
    }
    return false;
}

// Like the getters below, reads the block anew at each call and returns 0 when it is not valid,
// which a caller cannot tell from a stored 0.
uint8_t vuxo_hal_version_get_hw_version(void) {
    return state.otp1_valid ? read_block<Otp1Data>(1).hw_version : 0;
}
uint8_t vuxo_hal_version_get_hw_body(void) {
    return state.otp1_valid ? read_block<Otp1Data>(1).hw_body : 0;
}
uint8_t vuxo_hal_version_get_hw_connect(void) {
    return state.otp1_valid ? read_block<Otp1Data>(1).hw_connect : 0;
}
uint8_t vuxo_hal_version_get_hw_target_otp(void) {
    return state.otp1_valid ? read_block<Otp1Data>(1).hw_target : 0;
}
// Falls back to the target the firmware was built with, where vuxo_hal_version_get_hw_target_otp
// returns 0.
uint8_t vuxo_hal_version_get_hw_target(void) {
    return state.otp1_valid ? read_block<Otp1Data>(1).hw_target : version_get_target(nullptr);
}
uint32_t vuxo_hal_version_get_hw_timestamp(void) {
    return state.otp1_valid ? read_block<Otp1Data>(1).hw_timestamp : 0;
}
const char* vuxo_hal_version_get_hw_version_code(void) {
    return state.hw_version_code;
}
// There is no separate name: this is the model code, or "Unknown" without a valid block 1.
const char* vuxo_hal_version_get_name_ptr(void) {
    return state.model_code;
}
const char* vuxo_hal_version_get_model_code(void) {
    return state.model_code;
}

uint32_t vuxo_hal_version_get_hw_timestamp_qc(void) {
    return state.otp2_valid ? read_block<Otp2Data>(2).hw_timestamp_qc : 0;
}
uint8_t vuxo_hal_version_get_hw_color(void) {
    return state.otp2_valid ? read_block<Otp2Data>(2).hw_color : 0;
}
uint8_t vuxo_hal_version_get_hw_region(void) {
    return state.otp2_valid ? read_block<Otp2Data>(2).hw_region : 0;
}
uint8_t vuxo_hal_version_get_sign_curve(void) {
    return state.otp3_valid ? read_block<Otp3Data>(3).hw_otp3_curve : 0;
}
// Points straight into OTP, at byte 5 of block 3, after the header and the curve. Null when the
// block is not valid, so check before use.
const uint8_t* vuxo_hal_version_get_sign_pubkey(void) {
    return state.otp3_valid ? block(3) + offsetof(Otp3Data, hw_otp3_pkey) : nullptr;
}
// Constant, even when the key itself is null.
size_t vuxo_hal_version_get_sign_pubkey_size(void) {
    return kKeySize;
}

const uint8_t* vuxo_hal_version_get_otp_mcu_uid(void) {
    return state.otp4_valid ? block(4) + offsetof(Otp4Data, hw_otp4_mcu_uid) : nullptr;
}
// In block 4 the chip's UID starts at byte 4, this signature at 16 and the second at 72. All three
// pointers are null when the block is not valid.
const uint8_t* vuxo_hal_version_get_otp1_signature(void) {
    return state.otp4_valid ? block(4) + offsetof(Otp4Data, hw_otp1_signature) : nullptr;
}
const uint8_t* vuxo_hal_version_get_otp2_signature(void) {
    return state.otp4_valid ? block(4) + offsetof(Otp4Data, hw_otp2_signature) : nullptr;
}
size_t vuxo_hal_version_get_signature_size(void) {
    return kKeySize;
}

// Six bytes, from OTP or made up by vuxo_hal_version_init; never null.
const uint8_t* vuxo_hal_version_get_usb_mac(void) {
    return state.usb_mac;
}
// The reversed copy, so its byte order is opposite to the chip's own area.
const uint8_t* vuxo_hal_version_uid(void) {
    return state.hw_uid;
}
size_t vuxo_hal_version_uid_size(void) {
    return kUidSize;
}

const char* vuxo_hal_version_get_fcc_id(void) {
    return "SIM-TAZUBAR-FCC0";
}
const char* vuxo_hal_version_get_ic_id(void) {
    return "00000-TAZUSIM0";
}
