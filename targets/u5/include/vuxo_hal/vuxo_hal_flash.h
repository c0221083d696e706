/* The internal flash: option bytes at start, the one-time-programmable identity blocks, and the
 * reserved page that keeps the device secret. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VuxoHalOtpBlockOtp1 = 1,
    VuxoHalOtpBlockOtp2 = 2,
    VuxoHalOtpBlockOtp3 = 3,
    VuxoHalOtpBlockOtp4 = 4,
} VuxoHalFlashOtpBlock;

#define VUXO_HAL_FLASH_OTP_SIZE 512u
#define VUXO_HAL_FLASH_OTP_BLOCK_SIZE 128u
#define VUXO_HAL_FLASH_UID_OFFSET 0x700u
#define VUXO_HAL_FLASH_RESERVED_SIZE 8192u

/* Clears the PA15 pull-up option bit if it is set (the chip then resets once). */
void vuxo_hal_flash_init(void);
/* Start of the OTP area (0x0BFA0000 on the device); the unique id is at offset 0x700. */
uintptr_t vuxo_hal_flash_otp_base(void);
/* Address of a block; any other value halts. */
uintptr_t vuxo_hal_flash_otp_get_block_address(VuxoHalFlashOtpBlock block);
/* Programs `length` bytes at the start of the block; false if any word there is programmed
 * already. Irreversible. */
bool vuxo_hal_flash_otp_program(VuxoHalFlashOtpBlock block, const void* data, size_t length);
/* Programs OTP from `base` (16-byte aligned, inside the area; else halts) in quad-words padded
 * with 0xFF; false without writing if any word in the range is not erased. */
bool vuxo_hal_flash_program_otp_block(uintptr_t base, const void* data, size_t length);

/* The reserved page (8 KiB, erased to 0xFF): read, erase whole, program whole quad-words. */
void vuxo_hal_flash_reserved_read(size_t offset, void* data, size_t length);
void vuxo_hal_flash_reserved_erase(void);
/* offset a multiple of 16 and the range inside the page (else halts); false without writing if
 * any word in the range is not erased. */
bool vuxo_hal_flash_reserved_program(size_t offset, const void* data, size_t length);

#ifdef __cplusplus
}
#endif
