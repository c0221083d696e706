// The storage back end on the card driver (SDMMC hardware layer and its disk driver).
#include <services/storage/storage_card.h>

#include <string.h>
#include <vuxo_hal/vuxo_hal_sdmmc.h>

namespace {

bool sdmmc_init(void*) {
    return vuxo_hal_sdmmc_init_card();
}

bool sdmmc_alive(void*) {
    return vuxo_hal_sd_alive();
}

bool sdmmc_info(void*, StorageCardId* id) {
    VuxoHalSdInfo info;
    if(!vuxo_hal_sdmmc_get_card_info(&info)) return false;
    id->manufacturer_id = info.manufacturer_id;
    memcpy(id->oem_id, info.oem_id, sizeof(id->oem_id));
    memcpy(id->product_name, info.product_name, sizeof(id->product_name));
    id->product_revision_major = info.product_revision_major;
    id->product_revision_minor = info.product_revision_minor;
    id->product_serial_number = info.product_serial_number;
    id->manufacturing_month = info.manufacturing_month;
    id->manufacturing_year = info.manufacturing_year;
    return true;
}

// Both logical units lie on the one card: the disk driver links each and writes its drive path.
const FatBlockDevice* sdmmc_device(void*, uint8_t unit, char path[4]) {
    return fatfs_init(path, unit);
}

const StorageCard sdmmc_card = {nullptr, sdmmc_init, sdmmc_alive, sdmmc_info, sdmmc_device};

} // namespace

extern "C" const StorageCard* storage_card_default(void) {
    return &sdmmc_card;
}
