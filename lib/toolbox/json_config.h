/* Small JSON key-value files. Missing or damaged content falls back to defaults, and the file is
 * rewritten (safely, see safe_file.h) when the config is freed after a change. */
#pragma once

#include <services/storage/storage.h>
#include <vuxo/core/string.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define JSON_CONFIG_MAX_FILE_SIZE (32 * 1024)

typedef enum {
    JsonConfigStatusOk = 0,
    JsonConfigStatusMissing = 1,
    JsonConfigStatusError = 2,
} JsonConfigStatus;

typedef struct JsonConfig JsonConfig;

JsonConfig* json_config_alloc(void);
/* A missing, empty, damaged or oversized file gives an empty object and Missing; the file is not
 * created until something is written. A storage failure gives Error. Opening twice halts. */
JsonConfigStatus json_config_open(JsonConfig* config, const char* path);
JsonConfigStatus json_config_read_int(JsonConfig* config, const char* key, int32_t* out, const int32_t* default_value);
JsonConfigStatus json_config_read_number(JsonConfig* config, const char* key, float* out, const float* default_value);
JsonConfigStatus json_config_read_str(JsonConfig* config, const char* key, VuxoString* out, const char* default_value);
void json_config_write_int(JsonConfig* config, const char* key, int32_t value);
void json_config_write_number(JsonConfig* config, const char* key, float value);
void json_config_write_bool(JsonConfig* config, const char* key, bool value);
void json_config_write_str(JsonConfig* config, const char* key, const char* value);
/* Writes the file if anything changed, then frees everything. */
JsonConfigStatus json_config_free(JsonConfig* config);

JsonConfigStatus json_config_read_single_number(const char* path, const char* key, float* out,
                                                const float* default_value);
JsonConfigStatus json_config_write_single_int(const char* path, const char* key, int32_t value);
JsonConfigStatus json_config_write_single_number(const char* path, const char* key, float value);
JsonConfigStatus json_config_write_single_str(const char* path, const char* key, const char* value);

#ifdef __cplusplus
}
#endif
