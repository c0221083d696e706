/*
 * Keeps a JSON object in memory between opening and freeing a config, and touches the file only at
 * those two ends. Reads look up a key in the tree and, when it is missing or of the wrong type,
 * can put a default there. Writes replace the key and mark the tree as pending, and freeing saves
 * a pending tree. A config is therefore allocated, opened once, used and freed, and the result of
 * the free tells whether the save worked. The single-value functions run that whole cycle in one
 * call.
 */
#include "json_config.h"

#include "safe_file.h"

#include <vuxo/core/check.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#define TAG "JsonConfig"

// The root is null until json_config_open and an object after it, even when opening fails. The
// config owns both the tree and the path.
struct JsonConfig {
    VuxoString* file_path;
    cJSON* root;
    bool write_pending;
};

namespace {

// The old item is deleted first because adding to a cJSON object appends without looking for the
// same key, which would leave duplicates. The tree takes ownership of the new item.
void replace(JsonConfig* config, const char* key, cJSON* item) {
    vuxo_check(config && config->root && key);
    cJSON_DeleteItemFromObjectCaseSensitive(config->root, key);
    cJSON_AddItemToObject(config->root, key, item);
    config->write_pending = true;
}

// The item still belongs to the tree and is gone once its key is replaced. A missing key gives
// null, which the cJSON type tests used by the readers treat as no match.
const cJSON* lookup(JsonConfig* config, const char* key) {
    vuxo_check(config && config->root && key);
    return cJSON_GetObjectItemCaseSensitive(config->root, key);
}

// After a failed open nothing is pending, so the free here leaves the file as it is, and the value
// is not written.
template <typename Write> JsonConfigStatus write_single(const char* path, Write write) {
    JsonConfig* config = json_config_alloc();
    if(json_config_open(config, path) == JsonConfigStatusError) {
        json_config_free(config);
        return JsonConfigStatusError;
    }
    write(config);
    return json_config_free(config);
}

} // namespace

extern "C" {

JsonConfig* json_config_alloc(void) {
    return static_cast<JsonConfig*>(calloc(1, sizeof(JsonConfig)));
}

// Error means the file could not be read and nothing was recovered. Missing means an empty object
// was set up instead. Both leave a usable tree, but after an error any write, including a stored
// default, makes json_config_free save over the file.
JsonConfigStatus json_config_open(JsonConfig* config, const char* path) {
    vuxo_check(config && path);
    vuxo_check(!config->root);
    config->file_path = vuxo_string_alloc_set_str(path);
    Storage* storage = static_cast<Storage*>(vuxo_record_open(RECORD_STORAGE));
    bool recovered = false;
    SafeFileReadStatus main_status;
    cJSON* root = safe_file_load_json(storage, path, JSON_CONFIG_MAX_FILE_SIZE, &recovered, &main_status);
    vuxo_record_close(RECORD_STORAGE);
    if(main_status == SafeFileReadFailed && !root) {
        config->root = cJSON_CreateObject();
        return JsonConfigStatusError;
    }
    // Valid JSON that is not an object, such as [1,2], is dropped below and replaced by an empty
    // object.
    if(root && cJSON_IsObject(root)) {
        config->root = root;
        // A recovered tree is marked as pending so that freeing the config writes it back to the
        // file.
        config->write_pending = recovered;
        return JsonConfigStatusOk;
    }
    cJSON_Delete(root);
    config->root = cJSON_CreateObject();
    // Damaged content is repaired on free; a file that does not exist is only made when a value
    // is written.
    config->write_pending = main_status != SafeFileReadOpenFailed;
    return JsonConfigStatusMissing;
}

JsonConfigStatus json_config_read_int(JsonConfig* config, const char* key, int32_t* out, const int32_t* default_value) {
    vuxo_check(out);
    const cJSON* item = lookup(config, key);
    // A number whose integer part does not fit is damaged content, not a value to clamp.
    const double whole = cJSON_IsNumber(item) ? std::trunc(item->valuedouble) : 0;
    // 7.9 is read as 7, while 3000000000 exceeds 2147483647 and is handled like a missing key.
    if(cJSON_IsNumber(item) && whole >= INT32_MIN && whole <= INT32_MAX) {
        *out = static_cast<int32_t>(whole);
        return JsonConfigStatusOk;
    }
    // The default also goes into the tree and is saved on free, yet the status stays Missing.
    // Without a default, out is left unchanged.
    if(default_value) {
        json_config_write_int(config, key, *default_value);
        *out = *default_value;
    }
    return JsonConfigStatusMissing;
}

JsonConfigStatus json_config_read_number(JsonConfig* config, const char* key, float* out, const float* default_value) {
    vuxo_check(out);
    const cJSON* item = lookup(config, key);
    // Narrowing to float can round: 16777217 is read as 16777216.
    if(cJSON_IsNumber(item)) {
        *out = static_cast<float>(item->valuedouble);
        return JsonConfigStatusOk;
    }
    if(default_value) {
        json_config_write_number(config, key, *default_value);
        *out = *default_value;
    }
    return JsonConfigStatusMissing;
}

JsonConfigStatus json_config_read_str(JsonConfig* config, const char* key, VuxoString* out, const char* default_value) {
    vuxo_check(out);
    const cJSON* item = lookup(config, key);
    if(cJSON_IsString(item)) {
        vuxo_string_set_str(out, item->valuestring);
        return JsonConfigStatusOk;
    }
    if(default_value) {
        json_config_write_str(config, key, default_value);
        vuxo_string_set_str(out, default_value);
    }
    return JsonConfigStatusMissing;
}

void json_config_write_int(JsonConfig* config, const char* key, int32_t value) {
    replace(config, key, cJSON_CreateNumber(value));
}

void json_config_write_number(JsonConfig* config, const char* key, float value) {
    replace(config, key, cJSON_CreateNumber(value));
}

void json_config_write_bool(JsonConfig* config, const char* key, bool value) {
    replace(config, key, cJSON_CreateBool(value));
}

void json_config_write_str(JsonConfig* config, const char* key, const char* value) {
    vuxo_check(value);
    replace(config, key, cJSON_CreateString(value));
}

// The only place where changes reach the file. When the save fails, the config is freed all the
// same and the changes are lost, so the status is the caller's one sign of it. A config that was
// never opened can be freed too.
JsonConfigStatus json_config_free(JsonConfig* config) {
    vuxo_check(config);
    JsonConfigStatus status = JsonConfigStatusOk;
    if(config->root && config->write_pending) {
        char* text = cJSON_Print(config->root);
        Storage* storage = static_cast<Storage*>(vuxo_record_open(RECORD_STORAGE));
        if(!safe_file_write(storage, vuxo_string_get_cstr(config->file_path), text, strlen(text))) {
            VUXO_LOG_E(TAG, "Failed to write \"%s\"", vuxo_string_get_cstr(config->file_path));
            status = JsonConfigStatusError;
        }
        vuxo_record_close(RECORD_STORAGE);
        cJSON_free(text);
    }
    cJSON_Delete(config->root);
    if(config->file_path) vuxo_string_free(config->file_path);
    free(config);
    return status;
}

// On an open error the default goes only to out, bypassing json_config_read_number, which would
// mark the tree as pending and overwrite the unreadable file. In the other cases a missing key is
// saved with its default. A failed save overrides the read status, although out may already hold a
// usable value.
JsonConfigStatus json_config_read_single_number(const char* path, const char* key, float* out,
                                                const float* default_value) {
    vuxo_check(out);
    JsonConfig* config = json_config_alloc();
    JsonConfigStatus status = json_config_open(config, path);
    if(status == JsonConfigStatusError) {
        if(default_value) *out = *default_value;
    } else {
        status = json_config_read_number(config, key, out, default_value);
    }
    const JsonConfigStatus freed = json_config_free(config);
    return freed == JsonConfigStatusError ? freed : status;
}

// Capturing by reference is fine because write_single calls the lambda before it returns.
JsonConfigStatus json_config_write_single_int(const char* path, const char* key, int32_t value) {
    return write_single(path, [&](JsonConfig* c) { json_config_write_int(c, key, value); });
}

JsonConfigStatus json_config_write_single_number(const char* path, const char* key, float value) {
    return write_single(path, [&](JsonConfig* c) { json_config_write_number(c, key, value); });
}

JsonConfigStatus json_config_write_single_str(const char* path, const char* key, const char* value) {
    return write_single(path, [&](JsonConfig* c) { json_config_write_str(c, key, value); });
}

} // extern "C"
