/* The identity blocks read from OTP at start: hardware version, model, MAC, keys, unique id. */
#pragma once

#include <vuxo_hal/vuxo_hal_flash.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VuxoHalVersionColorUnknown = 0,
    VuxoHalVersionColorWhite = 1,
} VuxoHalVersionColor;

typedef enum {
    VuxoHalVersionKeyCurveNone = 0,
    VuxoHalVersionKeyCurveSecp224r1 = 1,
} VuxoHalVersionKeyCurve;

/* Reads and validates the blocks; part of the early init. */
void vuxo_hal_version_init(void);
bool vuxo_hal_version_is_otp_valid(VuxoHalFlashOtpBlock block); /* false for any value but 1-4 */

/* OTP1, or 0 / "Unknown" without a valid OTP1. */
uint8_t vuxo_hal_version_get_hw_version(void);
uint8_t vuxo_hal_version_get_hw_body(void);
uint8_t vuxo_hal_version_get_hw_connect(void);
uint8_t vuxo_hal_version_get_hw_target(void);     /* falls back to the firmware's build target */
uint8_t vuxo_hal_version_get_hw_target_otp(void); /* 0 without OTP1 */
uint32_t vuxo_hal_version_get_hw_timestamp(void);
const char* vuxo_hal_version_get_hw_version_code(void); /* "version.Ftarget.Bbody.Cconnect" */
const char* vuxo_hal_version_get_name_ptr(void);
const char* vuxo_hal_version_get_model_code(void);

/* OTP2 and OTP3, or 0 / NULL. */
uint32_t vuxo_hal_version_get_hw_timestamp_qc(void);
uint8_t vuxo_hal_version_get_hw_color(void);
uint8_t vuxo_hal_version_get_hw_region(void);
uint8_t vuxo_hal_version_get_sign_curve(void);
const uint8_t* vuxo_hal_version_get_sign_pubkey(void);
size_t vuxo_hal_version_get_sign_pubkey_size(void); /* 56 */

/* OTP4, or NULL. */
const uint8_t* vuxo_hal_version_get_otp_mcu_uid(void);
const uint8_t* vuxo_hal_version_get_otp1_signature(void);
const uint8_t* vuxo_hal_version_get_otp2_signature(void);
size_t vuxo_hal_version_get_signature_size(void); /* 56 */

/* OTP1's MAC, or a fixed locally administered prefix and three bytes of the unique id. */
const uint8_t* vuxo_hal_version_get_usb_mac(void);
/* The chip's unique id, in reverse order of the id area. */
const uint8_t* vuxo_hal_version_uid(void);
size_t vuxo_hal_version_uid_size(void); /* 12 */

/* Regulatory identifiers (FCC, ISED) of this simulated device. */
const char* vuxo_hal_version_get_fcc_id(void);
const char* vuxo_hal_version_get_ic_id(void);

#ifdef __cplusplus
}
#endif
