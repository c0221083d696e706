/* Typed settings files: one record of a component in one versioned JSON file,
 * {"version": n, "values": {...}}, described by a constant table of setting descriptors. Missing
 * or invalid values are replaced by defaults and the file is repaired; a save is atomic (see
 * toolbox/safe_file.h). */
#pragma once

#include <services/storage/storage.h>
#include <toolbox/json.h>
#include <vuxo/core/string.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Larger files are treated as damaged: a planted file must not exhaust the heap at every boot. */
#define SETTING_PROVIDER_MAX_FILE_SIZE (64 * 1024)

typedef enum {
    SettingProviderSettingTypeBool = 0,
    SettingProviderSettingTypeInt = 1,
    SettingProviderSettingTypeFloat = 2,
    SettingProviderSettingTypeString = 3,
    SettingProviderSettingTypeCustom = 4,
    SettingProviderSettingTypeEnum = 5,
    SettingProviderSettingTypeUnion = 6,
    SettingProviderSettingTypeStruct = 7,
    SettingProviderSettingTypeRaw = 8,
    SettingProviderSettingTypesCount = 9,
} SettingProviderSettingTypeValues;
typedef uint8_t SettingProviderSettingType;

typedef enum {
    SettingLoadResultOk = 0,
    SettingLoadResultFallback = 1,
    SettingLoadResultFailure = 2,
} SettingLoadResult;

typedef struct SettingProviderSetting {
    const char* name; /* NULL only for Struct and Union: members merge into the parent */
    const void* interface;
    const void* context;
    size_t field_offset;
    SettingProviderSettingType type;
} SettingProviderSetting;

typedef struct {
    bool default_value;
} SettingProviderBoolInterface;

typedef struct {
    bool (*is_valid_callback)(const SettingProviderSetting* setting, int value);
    int default_value;
} SettingProviderIntInterface;

typedef struct {
    bool (*is_valid_callback)(const SettingProviderSetting* setting, float value);
    float default_value;
} SettingProviderFloatInterface;

typedef struct {
    bool (*is_valid_callback)(const SettingProviderSetting* setting, const char* value);
    const char* default_value;
    size_t max_size; /* of the char array in the record, terminator included */
    bool is_secret;  /* never logged, also when rejected; kept sealed in the file as
                       {"sealed": "<hex>"} (toolbox/secret.h), bound to the key and the device */
} SettingProviderStringInterface;

typedef struct {
    bool (*is_valid_callback)(const SettingProviderSetting* setting, const void* value);
    bool (*serialize_callback)(const SettingProviderSetting* setting, const void* value, VuxoString* out);
    bool (*deserialize_callback)(const SettingProviderSetting* setting, const char* text, void* value);
    const void* default_value;
    size_t default_value_size;
} SettingProviderCustomInterface;

typedef struct {
    const char* const* string_map;
    int string_map_length;
    uint8_t type_size; /* 1 to 4 bytes */
    const void* default_value;
} SettingProviderEnumInterface;

typedef struct {
    bool (*is_valid_callback)(const SettingProviderSetting* setting, const void* value);
    bool (*serialize_callback)(const SettingProviderSetting* setting, const void* value, cJSON* object);
    bool (*deserialize_callback)(const SettingProviderSetting* setting, const cJSON* item, void* value);
    const void* default_value;
    size_t default_value_size;
} SettingProviderRawInterface;

typedef struct {
    bool (*is_valid_callback)(const SettingProviderSetting* setting, const void* value);
    const SettingProviderSetting* inner_settings;
    size_t inner_settings_count;
} SettingProviderStructInterface;

typedef struct {
    const SettingProviderSetting* tag_setting;    /* an Enum */
    const SettingProviderSetting* inner_settings; /* one branch per enumerator */
} SettingProviderUnionInterface;

typedef struct SettingProvider SettingProvider;

typedef struct {
    int target_version;
    bool (*migrate_callback)(SettingProvider* provider);
} SettingProviderMigration;

struct SettingProvider {
    Storage* storage;
    VuxoString* file_path;
    const SettingProviderMigration* migrations;
    size_t migrations_count;
    int settings_version;
    cJSON* json_root;
    cJSON* json_version;
    cJSON* json_values;
    bool migrating; /* inside a migration callback: loads and saves work on the open document */
};

typedef struct {
    bool (*validate)(const SettingProviderSetting* setting, const void* field);
    bool (*save)(cJSON* parent, const SettingProviderSetting* setting, const void* field);
    SettingLoadResult (*load)(cJSON* parent, const SettingProviderSetting* setting, void* field);
    void (*reset)(cJSON* parent, const SettingProviderSetting* setting, void* field);
} SettingTypeActions;

extern const SettingTypeActions setting_type_actions[SettingProviderSettingTypesCount];

SettingProvider* setting_provider_alloc(const char* file_path, int settings_version,
                                        const SettingProviderMigration* migrations, size_t migrations_count);
void setting_provider_free(SettingProvider* provider);
bool setting_provider_load(SettingProvider* provider, const SettingProviderSetting* setting, void* value);
bool setting_provider_save(SettingProvider* provider, const SettingProviderSetting* setting, const void* value);
bool setting_provider_reset(SettingProvider* provider, const SettingProviderSetting* setting, void* value);

bool setting_provider_internal_validate(const SettingProviderSetting* setting, const void* base);
bool setting_provider_internal_save(cJSON* parent, const SettingProviderSetting* setting, const void* base);
SettingLoadResult setting_provider_internal_load(cJSON* parent, const SettingProviderSetting* setting, void* base);
void setting_provider_internal_reset(cJSON* parent, const SettingProviderSetting* setting, void* base);

#ifdef __cplusplus
}
#endif
