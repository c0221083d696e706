/*
 * Keeps one pointer to the card binding in use and returns the default while it is null.
 */
#include <services/storage/storage_card.h>

namespace {
const StorageCard* current_card = nullptr;
} // namespace

extern "C" const StorageCard* storage_card_get(void) {
    return current_card ? current_card : storage_card_default();
}

extern "C" void storage_card_set(const StorageCard* card) {
    current_card = card;
}
