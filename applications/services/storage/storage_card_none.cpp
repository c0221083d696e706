// Until the card driver is in the build the firmware runs without a card: the start fails and
// both volumes stay unmounted. storage_card_sdmmc.cpp replaces this file when the driver lands.
#include "storage_card.h"

namespace {

bool no_card_init(void*) {
    return false;
}

bool no_card_alive(void*) {
    return false;
}

bool no_card_info(void*, StorageCardId*) {
    return false;
}

const FatBlockDevice* no_card_device(void*, uint8_t unit, char path[4]) {
    path[0] = char('0' + unit);
    path[1] = ':';
    path[2] = '/';
    path[3] = '\0';
    return nullptr;
}

const StorageCard no_card = {nullptr, no_card_init, no_card_alive, no_card_info, no_card_device};

} // namespace

extern "C" const StorageCard* storage_card_default(void) {
    return &no_card;
}
