/* Inside the device-name service. */
#pragma once

#include <services/device_name/device_name.h>
#include <services/storage/storage.h>

#include <vuxo/core/mutex.h>

#ifdef __cplusplus
extern "C" {
#endif

struct DeviceName {
    VuxoMutex* lock; /* the file and its reads */
    /* Taken under `lock` and held while the hub runs, so announcements keep the order of the
     * writes; recursive: a subscriber may set a name itself. */
    VuxoMutex* announce_lock;
    VuxoPubSub* on_change;
    Storage* storage;
};

/* On the record "storage"; publishes nothing. */
DeviceName* device_name_alloc(void);
void device_name_free(DeviceName* dn);

/* The file's name (its first 20 bytes at most), if it passes the rules. Caller holds the lock. */
bool device_name_read_config(DeviceName* dn, VuxoString* name);
/* Writes the name's bytes, making the folder when missing. Caller holds the lock. */
bool device_name_save_config(DeviceName* dn, const char* name);

#ifdef __cplusplus
}
#endif
