/* Facts the co-processor reports once after start (firmware versions, device identity), looked up
 * by key. sl_info_on_system_start (a start-up hook) creates the record "sl_info"; the lookups
 * answer NotReady until the co-processor's last record has arrived. */
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SL_INFO_RECORD "sl_info"

typedef enum {
    SlInfoStatusOk = 0,
    SlInfoStatusNotReady = 1,
    SlInfoStatusNotFound = 2,
} SlInfoStatus;

typedef struct SlInfo SlInfo;

typedef void (*SlInfoValueCallback)(const char* key, const char* value, bool is_last, void* context);

void sl_info_on_system_start(void);

/* The first value reported for key; the pointer stays valid for good. */
SlInfoStatus sl_info_get_value(const SlInfo* instance, const char* key, const char** value);
/* Every item in arrival order (is_last for the final one), in the caller's thread. */
SlInfoStatus sl_info_get_values(const SlInfo* instance, SlInfoValueCallback value_callback, void* context);

#ifdef __cplusplus
}
#endif
