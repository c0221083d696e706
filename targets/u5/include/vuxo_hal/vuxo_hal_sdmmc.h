/* The storage card on SDMMC1 (an eMMC, or a microSD card when no eMMC answers) and the disk
 * driver through which the file system reaches its two logical drives. */
#pragma once

#include <fat/fat.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VuxoHalSdVersion1 = 0, /* SD 1.x */
    VuxoHalSdVersion2 = 1, /* SD 2.x or later */
} VuxoHalSdVersion;

typedef enum {
    VuxoHalSdTypeSC = 0,
    VuxoHalSdTypeHCXC = 1,
    VuxoHalSdTypeMMCLowCapacity = 2,
    VuxoHalSdTypeMMCHighCapacity = 3,
} VuxoHalSdType;

typedef enum {
    VuxoHalSdSpeedNormal = 0,
    VuxoHalSdSpeedHigh = 1,
    VuxoHalSdSpeedUltraHigh = 2,
} VuxoHalSdSpeed;

typedef struct {
    uint32_t logical_block_count;
    uint32_t logical_block_size; /* always 512 */
    VuxoHalSdVersion version;
    VuxoHalSdType type;
    VuxoHalSdSpeed speed;
    uint8_t manufacturer_id;
    char oem_id[3];       /* SD: two characters; eMMC: the one-byte OEM id as two hex digits */
    char product_name[6]; /* five characters (an eMMC's sixth does not fit) */
    uint8_t product_revision_major;
    uint8_t product_revision_minor;
    uint32_t product_serial_number;
    uint8_t manufacturing_month;
    uint16_t manufacturing_year;
} VuxoHalSdInfo;

/* Error bits of a card operation. */
typedef enum {
    VuxoHalSdErrorNone = 0,
    VuxoHalSdErrorCmdCrcFail = 1u << 0,
    VuxoHalSdErrorDataCrcFail = 1u << 1,
    VuxoHalSdErrorCmdRspTimeout = 1u << 2,
    VuxoHalSdErrorDataTimeout = 1u << 3,
    VuxoHalSdErrorTxUnderrun = 1u << 4,
    VuxoHalSdErrorRxOverrun = 1u << 5,
    VuxoHalSdErrorAddrMisaligned = 1u << 6,
    VuxoHalSdErrorBlockLenErr = 1u << 7,
    VuxoHalSdErrorEraseSeqErr = 1u << 8,
    VuxoHalSdErrorBadEraseParam = 1u << 9,
    VuxoHalSdErrorWriteProtViolation = 1u << 10,
    VuxoHalSdErrorLockUnlockFailed = 1u << 11,
    VuxoHalSdErrorComCrcFailed = 1u << 12,
    VuxoHalSdErrorIllegalCmd = 1u << 13,
    VuxoHalSdErrorCardEccFailed = 1u << 14,
    VuxoHalSdErrorCcErr = 1u << 15,
    VuxoHalSdErrorGeneralUnknownErr = 1u << 16,
    VuxoHalSdErrorCidCsdOverwrite = 1u << 19,
    VuxoHalSdErrorWpEraseSkip = 1u << 20,
    VuxoHalSdErrorCardEccDisabled = 1u << 21,
    VuxoHalSdErrorEraseReset = 1u << 22,
    VuxoHalSdErrorAkeSeqErr = 1u << 23,
    VuxoHalSdErrorInvalidVoltRange = 1u << 24,
    VuxoHalSdErrorAddrOutOfRange = 1u << 25,
    VuxoHalSdErrorRequestNotApplicable = 1u << 26,
    VuxoHalSdErrorInvalidParameter = 1u << 27,
    VuxoHalSdErrorUnsupportedFeature = 1u << 28,
    VuxoHalSdErrorBusy = 1u << 29,
    VuxoHalSdErrorDma = 1u << 30,
    VuxoHalSdErrorTimeout = 1u << 31,
} VuxoHalSdError;

/* With have_rtos, DMA completion is signalled through a kernel event flag; without, it is polled. */
void vuxo_hal_sdmmc_init(bool have_rtos);
/* Powers and initialises the card: eMMC first, then an SD card. */
bool vuxo_hal_sdmmc_init_card(void);
/* Address and count in 512-byte blocks; any buffer alignment. */
bool vuxo_hal_sdmmc_read_blocks(void* buffer, uint32_t address, uint32_t count, uint32_t timeout_ms);
bool vuxo_hal_sdmmc_write_blocks(const void* buffer, uint32_t address, uint32_t count, uint32_t timeout_ms);
bool vuxo_hal_sdmmc_get_card_info(VuxoHalSdInfo* info);
bool vuxo_hal_sd_alive(void);

/* The disk driver, with the file system's disk-interface codes: status 1 = not initialised;
 * results 0 ok, 1 error, 3 not ready, 4 parameter error. */
enum {
    SdDiskStatusNotInitialised = 1,
    SdDiskResultOk = 0,
    SdDiskResultError = 1,
    SdDiskResultNotReady = 3,
    SdDiskResultParameterError = 4,
    SdDiskIoctlSync = 0,
    SdDiskIoctlSectorCount = 1,
    SdDiskIoctlSectorSize = 2,
    SdDiskIoctlEraseBlockSize = 3,
};
uint8_t sd_disk_initialize(uint8_t unit);
uint8_t sd_disk_status(uint8_t unit);
uint8_t sd_disk_read(uint8_t unit, void* buffer, uint32_t sector, uint32_t count);
uint8_t sd_disk_write(uint8_t unit, const void* buffer, uint32_t sector, uint32_t count);
uint8_t sd_disk_ioctl(uint8_t unit, uint8_t command, void* buffer);

/* Links the disk driver for logical unit 0 or 1 and writes that drive's path ("0:/" or "1:/")
 * into path (4 bytes). The device is the whole card; the FAT layer's partition 1 or 2 is the
 * unit's drive. */
const FatBlockDevice* fatfs_init(char* path, uint8_t unit);

#ifdef __cplusplus
}
#endif
