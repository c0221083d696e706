// The co-processor information: the key/value records of the SlInfo channel, kept as copies in
// arrival order. Only the intercom receive thread writes, and only until the last record; the
// readers wait for is_ready, whose release store orders the two.
#include "sl_info_i.h"

#include <services/intercom/intercom.h>

#include <atomic>
#include <new>
#include <stdlib.h>
#include <string.h>
#include <vuxo/core/check.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>

#define TAG "SlInfo"

namespace {

struct SlInfoItem {
    char* key;
    char* value;
};

// The texts need not be terminated inside their field: copy at most the field.
char* copy_text(const char* text) {
    const size_t len = strnlen(text, SL_INFO_TEXT_SIZE);
    auto* copy = static_cast<char*>(malloc(len + 1));
    memcpy(copy, text, len);
    copy[len] = '\0';
    return copy;
}

} // namespace

struct SlInfo {
    SlInfoItem* items;
    size_t count, capacity;
    std::atomic<bool> is_ready;
};

SlInfo* sl_info_alloc(void) {
    auto* instance = static_cast<SlInfo*>(calloc(1, sizeof(SlInfo)));
    new(&instance->is_ready) std::atomic<bool>(false);
    return instance;
}

void sl_info_free(SlInfo* instance) {
    for(size_t i = 0; i < instance->count; i++) {
        free(instance->items[i].key);
        free(instance->items[i].value);
    }
    free(instance->items);
    instance->is_ready.~atomic();
    free(instance);
}

void sl_info_on_receive(const void* data, size_t data_size, void* context) {
    auto* instance = static_cast<SlInfo*>(context);
    // The co-processor's faults, which must not stop the device: the first whole set stands.
    if(data_size != sizeof(SlInfoIntercomFrame)) {
        VUXO_LOG_E(TAG, "Record of %u bytes dropped (a record is %u)", static_cast<unsigned>(data_size),
                   static_cast<unsigned>(sizeof(SlInfoIntercomFrame)));
        return;
    }
    if(instance->is_ready.load(std::memory_order_relaxed)) {
        VUXO_LOG_E(TAG, "Record after the last one dropped");
        return;
    }
    SlInfoIntercomFrame frame;
    memcpy(&frame, data, sizeof(frame));
    if(instance->count == instance->capacity) {
        instance->capacity = instance->capacity ? instance->capacity * 2 : 8;
        instance->items = static_cast<SlInfoItem*>(realloc(instance->items, instance->capacity * sizeof(SlInfoItem)));
    }
    instance->items[instance->count++] = SlInfoItem{copy_text(frame.key), copy_text(frame.value)};
    // Any non-zero byte is true.
    if(reinterpret_cast<const uint8_t*>(data)[offsetof(SlInfoIntercomFrame, is_last)] != 0) {
        VUXO_LOG_I(TAG, "Data ready");
        instance->is_ready.store(true, std::memory_order_release);
    }
}

extern "C" {

void sl_info_on_system_start(void) {
    SlInfo* instance = sl_info_alloc();
    vuxo_record_create(SL_INFO_RECORD, instance);
    VUXO_LOG_D(TAG, "Waiting for data...");
    auto* intercom = static_cast<Intercom*>(vuxo_record_open(INTERCOM_RECORD));
    intercom_channel_open(intercom, IntercomChannelIdSlInfo, sl_info_on_receive, instance);
}

SlInfoStatus sl_info_get_value(const SlInfo* instance, const char* key, const char** value) {
    vuxo_check(instance && key && value);
    if(!instance->is_ready.load(std::memory_order_acquire)) return SlInfoStatusNotReady;
    for(size_t i = 0; i < instance->count; i++) {
        if(strcmp(instance->items[i].key, key) == 0) {
            *value = instance->items[i].value;
            return SlInfoStatusOk;
        }
    }
    return SlInfoStatusNotFound;
}

SlInfoStatus sl_info_get_values(const SlInfo* instance, SlInfoValueCallback value_callback, void* context) {
    vuxo_check(instance && value_callback);
    if(!instance->is_ready.load(std::memory_order_acquire)) return SlInfoStatusNotReady;
    for(size_t i = 0; i < instance->count; i++) {
        value_callback(instance->items[i].key, instance->items[i].value, i + 1 == instance->count, context);
    }
    return SlInfoStatusOk;
}

} // extern "C"
