/*
 * Maps names to data pointers in one global linked list, and lets a thread open a record before
 * another has created it. Open and create both go through find_or_make: whichever comes first adds
 * the entry, and the kCreated flag tells when its data is there. The registry mutex, held through
 * Locked, covers the list and the holder counts, while open waits for the flag outside it so that
 * create can get in. Init must run once before the rest, or Locked crashes.
 */
#include "record.h"

#include "check.h"
#include "event_flag.h"
#include "mutex.h"

#include <stdlib.h>
#include <string.h>

namespace {

constexpr uint32_t kCreated = 1;

struct VuxoRecordData {
    VuxoEventFlag* flags;
    void* data;
    size_t holders_count;
};

struct Entry {
    char* name;
    VuxoRecordData record;
    Entry* next;
};

struct VuxoRecord {
    VuxoMutex* mutex;
    Entry* records;
};

VuxoRecord* vuxo_record = nullptr;

class Locked {
public:
    Locked() {
        vuxo_check(vuxo_record);
        vuxo_check(vuxo_mutex_acquire(vuxo_record->mutex, VuxoWaitForever) == VuxoStatusOk);
    }
    ~Locked() { vuxo_check(vuxo_mutex_release(vuxo_record->mutex) == VuxoStatusOk); }
};

// Call this and find_or_make only with the registry lock held, as both walk a list that other
// threads change.
Entry* find(const char* name) {
    for(Entry* entry = vuxo_record->records; entry; entry = entry->next) {
        if(strcmp(entry->name, name) == 0) return entry;
    }
    return nullptr;
}

Entry* find_or_make(const char* name) {
    Entry* entry = find(name);
    if(entry) return entry;
    entry = static_cast<Entry*>(calloc(1, sizeof(Entry)));
    // A private copy, so the caller's string need not outlive the call; destroy frees it.
    entry->name = strdup(name);
    entry->record.flags = vuxo_event_flag_alloc();
    entry->next = vuxo_record->records;
    vuxo_record->records = entry;
    return entry;
}

} // namespace

void vuxo_record_init(void) {
    vuxo_check(vuxo_record == nullptr);
    vuxo_record = static_cast<VuxoRecord*>(calloc(1, sizeof(VuxoRecord)));
    vuxo_record->mutex = vuxo_mutex_alloc(VuxoMutexTypeNormal);
}

void vuxo_record_create(const char* name, void* data) {
    vuxo_check(name);
    Locked lock;
    Entry* entry = find_or_make(name);
    // The flag is tested as well as the pointer, because a record may be created with null data.
    vuxo_check(entry->record.data == nullptr && !(vuxo_event_flag_get(entry->record.flags) & kCreated));
    entry->record.data = data;
    // Set after data is stored: an opener reads data without the lock once it sees this flag.
    vuxo_event_flag_set(entry->record.flags, kCreated);
}

bool vuxo_record_destroy(const char* name) {
    vuxo_check(name);
    Locked lock;
    Entry** at = &vuxo_record->records;
    while(*at && strcmp((*at)->name, name) != 0) at = &(*at)->next;
    vuxo_check(*at);
    Entry* entry = *at;
    // After two opens and one close the count is 1, so the entry stays.
    if(entry->record.holders_count != 0) return false;
    *at = entry->next;
    vuxo_event_flag_free(entry->record.flags);
    free(entry->name);
    free(entry);
    return true;
}

bool vuxo_record_exists(const char* name) {
    vuxo_check(name);
    Locked lock;
    Entry* entry = find(name);
    // An entry made by an opener that is still waiting does not count as existing.
    return entry && (vuxo_event_flag_get(entry->record.flags) & kCreated);
}

void* vuxo_record_open(const char* name) {
    vuxo_check(name);
    VuxoRecordData* record;
    {
        Locked lock;
        Entry* entry = find_or_make(name);
        entry->record.holders_count++;
        record = &entry->record;
    }
    // Waits outside the registry lock; the entry cannot go while it has a holder.
    uint32_t result = vuxo_event_flag_wait(record->flags, kCreated, VuxoFlagWaitAny | VuxoFlagNoClear, VuxoWaitForever);
    vuxo_check(result != VuxoFlagErrorTimeout && (result & VuxoFlagError) == 0 && (result & kCreated));
    return record->data;
}

void vuxo_record_close(const char* name) {
    vuxo_check(name);
    Locked lock;
    Entry* entry = find(name);
    vuxo_check(entry);
    // Closing more often than opening would make the record impossible to destroy.
    vuxo_check(entry->record.holders_count > 0);
    entry->record.holders_count--;
}
