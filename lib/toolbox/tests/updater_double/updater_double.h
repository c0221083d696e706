/* Records what factory reset asks of the updater and the boot flags, for its unit test only. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t prepare_calls;
    char prepare_path[64];
    bool prepare_waited;
    uint32_t apply_calls;
    bool apply_waited;
    uint8_t prepare_result;
} UpdaterDouble;

UpdaterDouble* updater_double_get(void);
void updater_double_reset(uint8_t prepare_result);

#ifdef __cplusplus
}
#endif
