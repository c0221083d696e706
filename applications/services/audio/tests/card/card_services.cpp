// Firmware side of the card test: the storage and audio services started as the firmware's
// services table starts them, storage first.
#include "card_services.h"

#include <services/storage/storage.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>

extern "C" int32_t storage_srv(void* context);

namespace {

void start(const char* name, const char* appid, uint32_t stack, int32_t (*entry)(void*), const char* record) {
    VuxoThread* thread = vuxo_thread_alloc_ex(name, stack, entry, nullptr);
    vuxo_thread_set_appid(thread, appid);
    vuxo_thread_start(thread);
    // Each publishes its record once it is up (the storage service after mounting the card).
    vuxo_record_open(record);
    vuxo_record_close(record);
}

} // namespace

Audio* audio_card_services_start(void) {
    start("StorageSrv", "storage", 8192, storage_srv, RECORD_STORAGE);
    start("AudioSrv", "audio", 2048, audio_srv, RECORD_AUDIO);
    return static_cast<Audio*>(vuxo_record_open(RECORD_AUDIO));
}
