/* The one place where the storage back end meets the card driver: start, liveness, identity and
 * the block device of each logical unit. Test programs put a RAM or file card behind it. */
#pragma once

#include <fat/fat.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The card's identity register, as the card driver reads it. */
typedef struct {
    uint8_t manufacturer_id;
    char oem_id[3];
    char product_name[6];
    uint8_t product_revision_major;
    uint8_t product_revision_minor;
    uint32_t product_serial_number;
    uint8_t manufacturing_month;
    uint16_t manufacturing_year;
} StorageCardId;

typedef struct {
    void* context;
    /* Starts the card; false when it does not answer. */
    bool (*init)(void* context);
    bool (*alive)(void* context);
    /* false when the card's identity cannot be read */
    bool (*info)(void* context, StorageCardId* id);
    /* Links a logical unit: writes its drive path ("0:/", "1:/") into path and returns the block
     * device the unit's partition lies on (the whole card). */
    const FatBlockDevice* (*device)(void* context, uint8_t unit, char path[4]);
} StorageCard;

/* The binding in use: the one set last, else the firmware's default (storage_card_default). */
const StorageCard* storage_card_get(void);
/* NULL goes back to the default. Only while the storage service does not run. */
void storage_card_set(const StorageCard* card);
/* The firmware's own binding on the card driver. */
const StorageCard* storage_card_default(void);

#ifdef __cplusplus
}
#endif
