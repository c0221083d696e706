/* The device information as key-value pairs (the shell's "device_info", BLE device information). */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* key and value are valid only during the call; last is true for the final pair. */
typedef void (*VuxoHalInfoOutput)(const char* key, const char* value, bool last, void* context);

/* Every pair, key parts joined with `sep` ('.' or '_'); nothing without a version record. */
void vuxo_hal_info_get(VuxoHalInfoOutput out, char sep, void* context);
void vuxo_hal_info_get_api_version(uint8_t* major, uint8_t* minor);

#ifdef __cplusplus
}
#endif
