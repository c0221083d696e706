/*
 * Moves a settings record between memory and a JSON document that holds a "version" number and a
 * "values" object, guided by a tree of setting descriptors. A public call opens a document in the
 * provider and dispatches through setting_type_actions by setting type; struct and union rows call
 * back into the setting_provider_internal functions for their members. Loading repairs as it goes:
 * a setting that fails is reset to its default in both the document and the record, and the file
 * is then rewritten. Outside a migration the document is closed before the call returns. While a
 * migration callback runs it stays open, so the callback's own load, save and reset calls work on
 * it.
 */
#include "setting_provider.h"

#include <toolbox/safe_file.h>
#include <toolbox/secret.h>
#include <vuxo/core/check.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define TAG "SettingProvider"

namespace {

using Setting = SettingProviderSetting;

// A null name is legal for Struct and Union settings, so log lines about those go through here; a
// null argument for %s would be undefined behaviour.
const char* display_name(const Setting* s) {
    return s->name ? s->name : "<anonymous>";
}

// The cast is unchecked. It is right only because the row chosen by s->type asks for the interface
// that belongs to that type.
template <typename T> const T* iface(const Setting* s) {
    return static_cast<const T*>(s->interface);
}

// A leaf value: changed in place when the key holds the right kind, else replaced at the end.
void place(cJSON* parent, const char* key, cJSON* item) {
    // cJSON appends without looking for an existing key, so adding alone would leave two items of
    // the same name. Deleting a missing key does nothing. The old item is freed here, so pointers
    // to it are dead once this returns, while item now belongs to parent.
    cJSON_DeleteItemFromObjectCaseSensitive(parent, key);
    cJSON_AddItemToObject(parent, key, item);
}

void place_number(cJSON* parent, const char* key, double v) {
    cJSON* item = cJSON_GetObjectItemCaseSensitive(parent, key);
    if(cJSON_IsNumber(item)) {
        // Sets the integer and the double copy that cJSON keeps in a number item, which assigning
        // one field by hand would not.
        cJSON_SetNumberValue(item, v);
    } else {
        place(parent, key, cJSON_CreateNumber(v));
    }
}

void place_string(cJSON* parent, const char* key, const char* v) {
    cJSON* item = cJSON_GetObjectItemCaseSensitive(parent, key);
    // A null return means cJSON could not change the string, in which case the item is replaced as
    // if it had the wrong kind.
    if(cJSON_IsString(item) && cJSON_SetValuestring(item, v)) return;
    place(parent, key, cJSON_CreateString(v));
}

void place_bool(cJSON* parent, const char* key, bool v) {
    cJSON* item = cJSON_GetObjectItemCaseSensitive(parent, key);
    if(cJSON_IsBool(item)) {
        // In cJSON true and false are two item types, so changing the value means changing the
        // type. The kind sits in the low byte; the mask keeps the flag bits above it.
        item->type = (item->type & ~0xFF) | (v ? cJSON_True : cJSON_False);
    } else {
        place(parent, key, cJSON_CreateBool(v));
    }
}

// Members of an anonymous Struct or Union replace same-named items of the parent.
void merge(cJSON* parent, cJSON* object) {
    // Taking the first child each time keeps the members in order and leaves an empty shell for
    // the delete below. The loop ends at once for an object with no members.
    while(object->child) {
        cJSON* item = cJSON_DetachItemViaPointer(object, object->child);
        if(cJSON_GetObjectItemCaseSensitive(parent, item->string)) {
            cJSON_ReplaceItemInObjectCaseSensitive(parent, item->string, item);
        } else {
            cJSON_AddItemToObject(parent, item->string, item);
        }
    }
    cJSON_Delete(object);
}

// Stores a finished object under the setting's key, or merges it for an anonymous one.
void put_object(cJSON* parent, const Setting* s, cJSON* object) {
    // Ownership of object passes on in both branches: it becomes a child of parent, or is emptied
    // and freed. The caller must not touch it afterwards.
    if(s->name) {
        place(parent, s->name, object);
    } else {
        merge(parent, object);
    }
}

/* ---- Bool ---- */

bool bool_validate(const Setting*, const void*) {
    return true;
}

bool bool_save(cJSON* parent, const Setting* s, const void* field) {
    place_bool(parent, s->name, *static_cast<const bool*>(field));
    return true;
}

// Like the int, float, string and enum loaders, this writes the field only once the item has
// passed its checks. A Failure therefore leaves the old value in place until the caller runs the
// matching reset.
SettingLoadResult bool_load(cJSON* parent, const Setting* s, void* field) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(parent, s->name);
    // cJSON's type tests return false for null, so a missing key and an item of the wrong kind
    // take the same path.
    if(!cJSON_IsBool(item)) {
        VUXO_LOG_W(TAG, "Failed to load \"%s\" as bool.", s->name);
        return SettingLoadResultFailure;
    }
    *static_cast<bool*>(field) = cJSON_IsTrue(item);
    return SettingLoadResultOk;
}

void bool_reset(cJSON* parent, const Setting* s, void* field) {
    const bool v = iface<SettingProviderBoolInterface>(s)->default_value;
    VUXO_LOG_T(TAG, "Loading default for \"%s\" bool: \"%s\"...", s->name, v ? "true" : "false");
    place_bool(parent, s->name, v);
    // Field is null when only the document is to get its defaults; the other reset functions
    // follow the same rule.
    if(field) *static_cast<bool*>(field) = v;
}

/* ---- Int ---- */

bool int_valid(const Setting* s, int v) {
    const auto* i = iface<SettingProviderIntInterface>(s);
    // Without a callback any int is accepted.
    return !i->is_valid_callback || i->is_valid_callback(s, v);
}

bool int_validate(const Setting* s, const void* field) {
    return int_valid(s, *static_cast<const int*>(field));
}

bool int_save(cJSON* parent, const Setting* s, const void* field) {
    const int v = *static_cast<const int*>(field);
    // Refusing here aborts the whole save: false travels up through enclosing structs and unions,
    // which drop their half-built objects, and setting_provider_save then leaves the file
    // unwritten.
    if(!int_valid(s, v)) {
        VUXO_LOG_W(TAG, "Invalid \"%s\" int save attempt with value: \"%d\".", s->name, v);
        return false;
    }
    place_number(parent, s->name, v);
    return true;
}

SettingLoadResult int_load(cJSON* parent, const Setting* s, void* field) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(parent, s->name);
    // NaN needs its own test. It compares false against both limits further down and would reach
    // the cast to int.
    if(!cJSON_IsNumber(item) || std::isnan(item->valuedouble)) {
        VUXO_LOG_W(TAG, "Failed to load \"%s\" as int.", s->name);
        return SettingLoadResultFailure;
    }
    // Fractions are dropped toward zero before the range test, so 3.9 loads as 3 and 2147483647.5
    // still fits as 2147483647. The callback judges the truncated value, which is the one stored.
    const double d = std::trunc(item->valuedouble);
    // Beyond the int range the conversion itself would be undefined.
    if(d < INT_MIN || d > INT_MAX || !int_valid(s, static_cast<int>(d))) {
        // The value is clamped for the log for the same reason that it is range-checked:
        // 3000000000 is reported as 2147483647.
        VUXO_LOG_W(TAG, "Invalid \"%s\" int value: \"%d\".", s->name,
                   d < INT_MIN       ? INT_MIN
                       : d > INT_MAX ? INT_MAX
                                     : static_cast<int>(d));
        return SettingLoadResultFailure;
    }
    *static_cast<int*>(field) = static_cast<int>(d);
    return SettingLoadResultOk;
}

void int_reset(cJSON* parent, const Setting* s, void* field) {
    const int v = iface<SettingProviderIntInterface>(s)->default_value;
    // A default that failed its own validator would be rejected at the next load and reset again,
    // every time, so it has to be valid before it goes into the document.
    vuxo_check(int_valid(s, v));
    VUXO_LOG_T(TAG, "Loading default for \"%s\" int: \"%d\"...", s->name, v);
    place_number(parent, s->name, v);
    if(field) *static_cast<int*>(field) = v;
}

/* ---- Float ---- */

bool float_valid(const Setting* s, float v) {
    const auto* i = iface<SettingProviderFloatInterface>(s);
    return !i->is_valid_callback || i->is_valid_callback(s, v);
}

bool float_validate(const Setting* s, const void* field) {
    return float_valid(s, *static_cast<const float*>(field));
}

bool float_save(cJSON* parent, const Setting* s, const void* field) {
    const float v = *static_cast<const float*>(field);
    if(!float_valid(s, v)) {
        VUXO_LOG_W(TAG, "Invalid \"%s\" float save attempt with value: \"%.2f\".", s->name, static_cast<double>(v));
        return false;
    }
    // The float is widened to double without loss: 0.1f goes in as 0.10000000149..., which narrows
    // back to the same float on load.
    place_number(parent, s->name, v);
    return true;
}

SettingLoadResult float_load(cJSON* parent, const Setting* s, void* field) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(parent, s->name);
    if(!cJSON_IsNumber(item)) {
        VUXO_LOG_W(TAG, "Failed to load \"%s\" as float.", s->name);
        return SettingLoadResultFailure;
    }
    // Narrowed before validation, so that the callback sees the exact value the field will hold
    // and not a more precise one that might fall on the other side of a limit.
    const float v = static_cast<float>(item->valuedouble);
    if(!float_valid(s, v)) {
        VUXO_LOG_W(TAG, "Invalid \"%s\" float value: \"%.2f\".", s->name, static_cast<double>(v));
        return SettingLoadResultFailure;
    }
    *static_cast<float*>(field) = v;
    return SettingLoadResultOk;
}

void float_reset(cJSON* parent, const Setting* s, void* field) {
    const float v = iface<SettingProviderFloatInterface>(s)->default_value;
    vuxo_check(float_valid(s, v));
    VUXO_LOG_T(TAG, "Loading default for \"%s\" float: \"%.2f\"...", s->name, static_cast<double>(v));
    place_number(parent, s->name, v);
    if(field) *static_cast<float*>(field) = v;
}

/* ---- String ---- */

bool string_valid(const Setting* s, const char* v) {
    const auto* i = iface<SettingProviderStringInterface>(s);
    // max_size counts the terminator: with max_size 8 up to 7 characters pass. The strcpy calls
    // into the field rely on this bound. The length is tested first, so the callback is not handed
    // text that is too long.
    return strlen(v) < i->max_size && (!i->is_valid_callback || i->is_valid_callback(s, v));
}

bool string_validate(const Setting* s, const void* field) {
    // The field is read as a terminated string, so the record must hold a terminator even when its
    // contents are otherwise invalid.
    return string_valid(s, static_cast<const char*>(field));
}

bool is_secret(const Setting* s) {
    return iface<SettingProviderStringInterface>(s)->is_secret;
}

// A secret is kept in the file as {"sealed": "<hex>"}, sealed for its key on this device.
constexpr char kSealedKey[] = "sealed";

// Sealing and opening both build their purpose here, because the two must agree. For a setting
// named "pin" it is "setting.pin". The buffer has room for 63 characters, 8 of them the prefix, so
// a name is cut after 55. Taking the array by reference keeps sizeof at 64; a plain pointer would
// give the size of the pointer.
void secret_purpose(const Setting* s, char (&purpose)[64]) {
    snprintf(purpose, sizeof purpose, "setting.%s", s->name);
}

bool place_secret(cJSON* parent, const Setting* s, const char* v) {
    char purpose[64];
    secret_purpose(s, purpose);
    VuxoString* sealed = vuxo_string_alloc();
    // The value is sealed before parent is touched, so a failure leaves the item already stored
    // under this key as it was.
    const SecretStatus status = secret_seal_text(purpose, v, sealed);
    if(status == SecretStatusOk) {
        cJSON* object = cJSON_CreateObject();
        cJSON_AddStringToObject(object, kSealedKey, vuxo_string_get_cstr(sealed));
        place(parent, s->name, object);
    } else {
        VUXO_LOG_E(TAG, "Failed to seal \"%s\": %s.", s->name, secret_status_get_text(status));
    }
    vuxo_string_free(sealed);
    return status == SecretStatusOk;
}

bool string_save(cJSON* parent, const Setting* s, const void* field) {
    const char* v = static_cast<const char*>(field);
    if(!string_valid(s, v)) {
        // The text of a secret is kept out of the log even when it is rejected; the load and reset
        // paths do the same.
        if(is_secret(s)) {
            VUXO_LOG_W(TAG, "Invalid \"%s\" string save attempt.", s->name);
        } else {
            VUXO_LOG_W(TAG, "Invalid \"%s\" string save attempt with value: \"%s\".", s->name, v);
        }
        return false;
    }
    if(is_secret(s)) return place_secret(parent, s, v);
    place_string(parent, s->name, v);
    return true;
}

// A sealed secret opened into the field; a secret still in clear (hand-written, or from before it
// was sealed) is taken once and reported as a fallback, so the file is rewritten sealed.
SettingLoadResult secret_load(cJSON* parent, const cJSON* item, const Setting* s, void* field) {
    const auto* i = iface<SettingProviderStringInterface>(s);
    if(cJSON_IsString(item)) {
        // The text is checked before it is copied, so clear text that is too long or refused by
        // the callback is not sealed, and the setting falls back to its default.
        if(!string_valid(s, item->valuestring)) {
            VUXO_LOG_W(TAG, "Invalid \"%s\" string value.", s->name);
            return SettingLoadResultFailure;
        }
        VUXO_LOG_I(TAG, "Sealing \"%s\", found in clear.", s->name);
        strcpy(static_cast<char*>(field), item->valuestring);
        place_secret(parent, s, static_cast<const char*>(field)); // frees item
        return SettingLoadResultFallback;
    }
    // The lookup may come before the kind test because cJSON returns null for a null item. A
    // missing key thus ends in the same failure as an item of the wrong kind.
    const cJSON* sealed = cJSON_GetObjectItemCaseSensitive(item, kSealedKey);
    if(!cJSON_IsObject(item) || !cJSON_IsString(sealed)) {
        VUXO_LOG_W(TAG, "Failed to load \"%s\" as string.", s->name);
        return SettingLoadResultFailure;
    }
    char purpose[64];
    secret_purpose(s, purpose);
    // The secret is opened into a scratch buffer as large as the field, so text that cannot be
    // opened or fails validation does not overwrite the record.
    char* text = static_cast<char*>(malloc(i->max_size));
    const SecretStatus status = secret_open_text(purpose, sealed->valuestring, text, i->max_size);
    SettingLoadResult result = SettingLoadResultOk;
    if(status != SecretStatusOk) {
        VUXO_LOG_W(TAG, "Invalid \"%s\" string value: %s.", s->name, secret_status_get_text(status));
        result = SettingLoadResultFailure;
    } else if(!string_valid(s, text)) {
        VUXO_LOG_W(TAG, "Invalid \"%s\" string value.", s->name);
        result = SettingLoadResultFailure;
    } else {
        strcpy(static_cast<char*>(field), text);
    }
    // Runs on all three outcomes, since the buffer may hold clear text even when the value was
    // refused. It has to come before free, after which the memory may no longer be touched.
    secret_wipe(text, i->max_size);
    free(text);
    return result;
}

SettingLoadResult string_load(cJSON* parent, const Setting* s, void* field) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(parent, s->name);
    // Secrets must branch off before the string test below, because a sealed one is stored as an
    // object and would be refused there.
    if(is_secret(s)) return secret_load(parent, item, s, field);
    if(!cJSON_IsString(item)) {
        VUXO_LOG_W(TAG, "Failed to load \"%s\" as string.", s->name);
        return SettingLoadResultFailure;
    }
    if(!string_valid(s, item->valuestring)) {
        VUXO_LOG_W(TAG, "Invalid \"%s\" string value: \"%s\".", s->name, item->valuestring);
        return SettingLoadResultFailure;
    }
    strcpy(static_cast<char*>(field), item->valuestring);
    return SettingLoadResultOk;
}

void string_reset(cJSON* parent, const Setting* s, void* field) {
    const auto* i = iface<SettingProviderStringInterface>(s);
    // The null test has to come first, as string_valid measures the text with strlen. Passing the
    // length test also guarantees that the copy into the field fits.
    vuxo_check(i->default_value && string_valid(s, i->default_value));
    VUXO_LOG_T(TAG, "Loading default for \"%s\" string: \"%s\"...", s->name, i->is_secret ? "***" : i->default_value);
    if(i->is_secret) {
        vuxo_check(place_secret(parent, s, i->default_value));
    } else {
        place_string(parent, s->name, i->default_value);
    }
    if(field) strcpy(static_cast<char*>(field), i->default_value);
}

/* ---- Custom ---- */

bool custom_validate(const Setting* s, const void* field) {
    const auto* i = iface<SettingProviderCustomInterface>(s);
    return !i->is_valid_callback || i->is_valid_callback(s, field);
}

bool custom_save(cJSON* parent, const Setting* s, const void* field) {
    const auto* i = iface<SettingProviderCustomInterface>(s);
    VuxoString* text = vuxo_string_alloc();
    // The serializer's result decides whether the save goes ahead; for custom settings
    // is_valid_callback is consulted by custom_validate alone. The text is placed in the document
    // only on success, and cJSON keeps its own copy, so the string can be freed below.
    const bool ok = i->serialize_callback(s, field, text);
    if(ok) {
        place_string(parent, s->name, vuxo_string_get_cstr(text));
    } else {
        VUXO_LOG_W(TAG, "Invalid \"%s\" custom value save attempt.", s->name);
    }
    vuxo_string_free(text);
    return ok;
}

SettingLoadResult custom_load(cJSON* parent, const Setting* s, void* field) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(parent, s->name);
    if(!cJSON_IsString(item)) {
        VUXO_LOG_W(TAG, "Failed to load \"%s\" as custom.", s->name);
        return SettingLoadResultFailure;
    }
    // The callback writes straight into the field, so what a rejected text leaves there depends on
    // the callback. The reset that follows a Failure overwrites default_value_size bytes of it.
    if(!iface<SettingProviderCustomInterface>(s)->deserialize_callback(s, item->valuestring, field)) {
        VUXO_LOG_W(TAG, "Invalid \"%s\" custom value.", s->name);
        return SettingLoadResultFailure;
    }
    return SettingLoadResultOk;
}

void custom_reset(cJSON* parent, const Setting* s, void* field) {
    const auto* i = iface<SettingProviderCustomInterface>(s);
    // The document receives the serialized default while the field receives its raw bytes, so both
    // the value and its size are needed.
    vuxo_check(i->default_value && i->default_value_size && i->serialize_callback && i->deserialize_callback);
    VuxoString* text = vuxo_string_alloc();
    vuxo_check(i->serialize_callback(s, i->default_value, text));
    VUXO_LOG_T(TAG, "Loading default for \"%s\" custom: \"%s\"...", s->name, vuxo_string_get_cstr(text));
    place_string(parent, s->name, vuxo_string_get_cstr(text));
    vuxo_string_free(text);
    // This is a plain byte copy, so default_value_size must not exceed the field, and pointers
    // inside the default end up shared with the record.
    if(field) memcpy(field, i->default_value, i->default_value_size);
}

/* ---- Enum ---- */

void enum_check(const Setting* s) {
    const auto* i = iface<SettingProviderEnumInterface>(s);
    // Enum values travel as uint32_t, which limits the width to four bytes. union_load relies on
    // the same limit for its scratch tag.
    vuxo_check(i->type_size >= 1 && i->type_size <= 4);
    vuxo_check(i->string_map && i->string_map_length >= 1);
}

uint32_t enum_read(const Setting* s, const void* field) {
    // The width of the enum is known only at run time, so it is put together byte by byte, lowest
    // first: with type_size 2 the bytes 02 01 give 0x0102, or 258. The result is unsigned, so a
    // four-byte -1 becomes 4294967295 and fails the range test in enum_validate.
    const auto* p = static_cast<const uint8_t*>(field);
    uint32_t v = 0;
    for(uint8_t b = 0; b < iface<SettingProviderEnumInterface>(s)->type_size; b++)
        v |= static_cast<uint32_t>(p[b]) << (8 * b);
    return v;
}

void enum_write(const Setting* s, void* field, uint32_t v) {
    // The mirror of enum_read: 258 with type_size 2 is stored as 02 01. Only type_size bytes are
    // written, so neighbouring fields in the record are left alone.
    auto* p = static_cast<uint8_t*>(field);
    for(uint8_t b = 0; b < iface<SettingProviderEnumInterface>(s)->type_size; b++)
        p[b] = static_cast<uint8_t>(v >> (8 * b));
}

bool enum_validate(const Setting* s, const void* field) {
    enum_check(s);
    // The value is used directly as an index into string_map, so the enum must count up from zero
    // without gaps. A map of three strings admits 0, 1 and 2.
    return enum_read(s, field) < static_cast<uint32_t>(iface<SettingProviderEnumInterface>(s)->string_map_length);
}

bool enum_save(cJSON* parent, const Setting* s, const void* field) {
    if(!enum_validate(s, field)) {
        VUXO_LOG_W(TAG, "Invalid \"%s\" enum save attempt with value: \"%d\".", s->name,
                   static_cast<int>(enum_read(s, field)));
        return false;
    }
    // The file holds the string and not the number. Reordering the enum along with its map keeps
    // old files readable, whereas renaming a string makes stored values fail to load.
    place_string(parent, s->name, iface<SettingProviderEnumInterface>(s)->string_map[enum_read(s, field)]);
    return true;
}

SettingLoadResult enum_load(cJSON* parent, const Setting* s, void* field) {
    enum_check(s);
    const auto* i = iface<SettingProviderEnumInterface>(s);
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(parent, s->name);
    if(!cJSON_IsString(item)) {
        VUXO_LOG_W(TAG, "Failed to load \"%s\" as enum.", s->name);
        return SettingLoadResultFailure;
    }
    // The position of the match is the enum value: with the map "off", "on" the text "on" stores
    // 1. The comparison is case-sensitive, and if a string occurs twice the lower index wins.
    for(int k = 0; k < i->string_map_length; k++) {
        if(strcmp(i->string_map[k], item->valuestring) == 0) {
            enum_write(s, field, static_cast<uint32_t>(k));
            return SettingLoadResultOk;
        }
    }
    VUXO_LOG_W(TAG, "Invalid \"%s\" enum value: \"%s\".", s->name, item->valuestring);
    return SettingLoadResultFailure;
}

void enum_reset(cJSON* parent, const Setting* s, void* field) {
    enum_check(s);
    const auto* i = iface<SettingProviderEnumInterface>(s);
    // default_value points at type_size bytes laid out like the field itself, which is why
    // enum_validate and enum_read can be applied to it directly.
    vuxo_check(i->default_value && enum_validate(s, i->default_value));
    const uint32_t v = enum_read(s, i->default_value);
    VUXO_LOG_T(TAG, "Loading default for \"%s\" enum: \"%s\"...", s->name, i->string_map[v]);
    place_string(parent, s->name, i->string_map[v]);
    if(field) enum_write(s, field, v);
}

/* ---- Raw ---- */

bool raw_validate(const Setting* s, const void* field) {
    const auto* i = iface<SettingProviderRawInterface>(s);
    return !i->is_valid_callback || i->is_valid_callback(s, field);
}

bool raw_save(cJSON* parent, const Setting* s, const void* field) {
    cJSON* object = cJSON_CreateObject();
    // The callback fills a separate object, so if it gives up halfway the partial result is
    // deleted and parent keeps its previous item.
    if(!iface<SettingProviderRawInterface>(s)->serialize_callback(s, field, object)) {
        VUXO_LOG_W(TAG, "Invalid \"%s\" raw value save attempt.", s->name);
        cJSON_Delete(object);
        return false;
    }
    place(parent, s->name, object);
    return true;
}

SettingLoadResult raw_load(cJSON* parent, const Setting* s, void* field) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(parent, s->name);
    // Only presence is tested here; judging the kind and contents of the item is left to the
    // deserializer.
    if(!item) {
        VUXO_LOG_W(TAG, "Failed to load \"%s\" as raw.", s->name);
        return SettingLoadResultFailure;
    }
    if(!iface<SettingProviderRawInterface>(s)->deserialize_callback(s, item, field)) {
        VUXO_LOG_W(TAG, "Invalid \"%s\" raw value.", s->name);
        return SettingLoadResultFailure;
    }
    return SettingLoadResultOk;
}

void raw_reset(cJSON* parent, const Setting* s, void* field) {
    const auto* i = iface<SettingProviderRawInterface>(s);
    vuxo_check(i->default_value && i->default_value_size && i->serialize_callback && i->deserialize_callback);
    VUXO_LOG_T(TAG, "Loading default for \"%s\" raw...", s->name);
    cJSON* object = cJSON_CreateObject();
    vuxo_check(i->serialize_callback(s, i->default_value, object));
    place(parent, s->name, object);
    if(field) memcpy(field, i->default_value, i->default_value_size);
}

/* ---- Struct ---- */

const SettingProviderStructInterface* struct_iface(const Setting* s) {
    const auto* i = iface<SettingProviderStructInterface>(s);
    // A null array is acceptable only for a struct without members.
    vuxo_check(i->inner_settings || i->inner_settings_count == 0);
    return i;
}

bool struct_validate(const Setting* s, const void* field) {
    const auto* i = struct_iface(s);
    // Members receive the start of this struct as their base, so their offsets count from the
    // struct and not from the outermost record. A member at offset 4 in a struct at offset 16 sits
    // 20 bytes into the record. Members are checked first, so the struct's own callback can rely
    // on each of them being valid.
    for(size_t k = 0; k < i->inner_settings_count; k++) {
        if(!setting_provider_internal_validate(&i->inner_settings[k], field)) return false;
    }
    return !i->is_valid_callback || i->is_valid_callback(s, field);
}

bool struct_save(cJSON* parent, const Setting* s, const void* field) {
    const auto* i = struct_iface(s);
    // Here the struct's callback runs before the members are checked, the reverse of
    // struct_validate, so it may see a member value that its own setting would refuse.
    if(i->is_valid_callback && !i->is_valid_callback(s, field)) {
        VUXO_LOG_W(TAG, "Invalid \"%s\" struct save attempt.", display_name(s));
        return false;
    }
    // Members are gathered in an object of their own. If a later one fails, those already saved
    // are discarded with it and parent is unchanged.
    cJSON* object = cJSON_CreateObject();
    for(size_t k = 0; k < i->inner_settings_count; k++) {
        if(!setting_provider_internal_save(object, &i->inner_settings[k], field)) {
            cJSON_Delete(object);
            return false;
        }
    }
    put_object(parent, s, object);
    return true;
}

// Loads every member from obj; a failing member is reset alone.
bool load_members(cJSON* obj, const Setting* members, size_t count, void* field) {
    bool repaired = false;
    for(size_t k = 0; k < count; k++) {
        // Fallback means the member is usable but the document was changed on the way, so it
        // counts as repaired without a reset. With results Ok, Failure, Fallback only the second
        // member is reset, and the function returns true.
        const SettingLoadResult r = setting_provider_internal_load(obj, &members[k], field);
        if(r == SettingLoadResultFailure) setting_provider_internal_reset(obj, &members[k], field);
        if(r != SettingLoadResultOk) repaired = true;
    }
    return repaired;
}

SettingLoadResult struct_load(cJSON* parent, const Setting* s, void* field) {
    const auto* i = struct_iface(s);
    // An anonymous struct has no object of its own; its members lie directly among the parent's
    // items.
    cJSON* obj = parent;
    if(s->name) {
        obj = cJSON_GetObjectItemCaseSensitive(parent, s->name);
        if(!cJSON_IsObject(obj)) {
            VUXO_LOG_W(TAG, "Failed to load \"%s\" as struct.", s->name);
            return SettingLoadResultFailure;
        }
    }
    const bool repaired = load_members(obj, i->inner_settings, i->inner_settings_count, field);
    // The members are already in the record by now. If their combination is refused, Failure makes
    // the caller reset the whole struct, including members that were fine by themselves.
    if(i->is_valid_callback && !i->is_valid_callback(s, field)) {
        VUXO_LOG_W(TAG, "Invalid \"%s\" struct value.", display_name(s));
        return SettingLoadResultFailure;
    }
    return repaired ? SettingLoadResultFallback : SettingLoadResultOk;
}

void struct_reset(cJSON* parent, const Setting* s, void* field) {
    const auto* i = struct_iface(s);
    VUXO_LOG_T(TAG, "Loading default for \"%s\" struct...", display_name(s));
    cJSON* obj = parent;
    if(s->name) {
        // A named struct starts again from an empty object, which also drops keys that no member
        // describes. It is attached first and filled afterwards; the pointer stays valid because
        // parent takes the object itself. An anonymous struct resets its members in place, leaving
        // the parent's other items alone.
        obj = cJSON_CreateObject();
        place(parent, s->name, obj);
    }
    for(size_t k = 0; k < i->inner_settings_count; k++)
        setting_provider_internal_reset(obj, &i->inner_settings[k], field);
}

/* ---- Union ---- */

const SettingProviderUnionInterface* union_iface(const Setting* s) {
    const auto* i = iface<SettingProviderUnionInterface>(s);
    // The tag must be an Enum because enum_read and enum_write interpret its interface as one.
    vuxo_check(i->tag_setting && i->tag_setting->type == SettingProviderSettingTypeEnum && i->inner_settings);
    return i;
}

const Setting* union_branch(const SettingProviderUnionInterface* i, uint32_t tag) {
    // The tag value is the index of the branch, so inner_settings needs an entry for each string
    // in the tag's map. Callers make sure the tag is valid before the branch is used.
    return &i->inner_settings[tag];
}

uint32_t union_tag(const SettingProviderUnionInterface* i, const void* field) {
    // The tag's offset counts from the start of the union's field, like that of the branches.
    return enum_read(i->tag_setting, static_cast<const uint8_t*>(field) + i->tag_setting->field_offset);
}

bool union_validate(const Setting* s, const void* field) {
    const auto* i = union_iface(s);
    // Must come first: an unchecked tag could pick a branch past the end of inner_settings.
    if(!setting_provider_internal_validate(i->tag_setting, field)) return false;
    return setting_provider_internal_validate(union_branch(i, union_tag(i, field)), field);
}

bool union_save(cJSON* parent, const Setting* s, const void* field) {
    const auto* i = union_iface(s);
    cJSON* object = cJSON_CreateObject();
    // The order matters. Saving the tag refuses a value outside its map, and the short circuit
    // then keeps union_branch from indexing with it.
    if(!setting_provider_internal_save(object, i->tag_setting, field) ||
       !setting_provider_internal_save(object, union_branch(i, union_tag(i, field)), field)) {
        cJSON_Delete(object);
        return false;
    }
    put_object(parent, s, object);
    return true;
}

SettingLoadResult union_load(cJSON* parent, const Setting* s, void* field) {
    const auto* i = union_iface(s);
    cJSON* obj = parent;
    if(s->name) {
        obj = cJSON_GetObjectItemCaseSensitive(parent, s->name);
        if(!cJSON_IsObject(obj)) {
            VUXO_LOG_W(TAG, "Failed to load \"%s\" as union.", s->name);
            return SettingLoadResultFailure;
        }
    }
    uint8_t tag_value[4] = {};
    // The tag is read into a scratch value: the record keeps its tag until the branch is known.
    Setting tag = *i->tag_setting;
    // The copied descriptor gets offset 0 so that the ordinary enum loader writes to the start of
    // tag_value instead of the tag's place in the record.
    tag.field_offset = 0;
    // Without a readable tag there is no telling which branch the stored items belong to, so the
    // whole union fails and the caller resets it.
    if(setting_provider_internal_load(obj, &tag, tag_value) != SettingLoadResultOk) return SettingLoadResultFailure;
    const uint32_t t = enum_read(&tag, tag_value);
    const Setting* branch = union_branch(i, t);
    // The branch is passed as a list of one member. If it fails, only its own values go back to
    // defaults and the stored tag is kept.
    const bool repaired = load_members(obj, branch, 1, field);
    enum_write(i->tag_setting, static_cast<uint8_t*>(field) + i->tag_setting->field_offset, t);
    return repaired ? SettingLoadResultFallback : SettingLoadResultOk;
}

void union_reset(cJSON* parent, const Setting* s, void* field) {
    const auto* i = union_iface(s);
    VUXO_LOG_T(TAG, "Loading default for \"%s\" union...", display_name(s));
    cJSON* obj = parent;
    if(s->name) {
        obj = cJSON_CreateObject();
        place(parent, s->name, obj);
    }
    // Resetting the tag comes first because it also checks that default_value is present and in
    // range, which the read below depends on. The branch is chosen from that default and not from
    // the record, since field may be null.
    setting_provider_internal_reset(obj, i->tag_setting, field);
    const auto* tag_iface = iface<SettingProviderEnumInterface>(i->tag_setting);
    setting_provider_internal_reset(obj, union_branch(i, enum_read(i->tag_setting, tag_iface->default_value)), field);
}

void check_descriptor(const Setting* s) {
    // The type indexes setting_type_actions and must be in range. Other settings use their name as
    // the JSON key, so just Struct and Union may go without one.
    vuxo_check(s);
    vuxo_check(s->interface);
    vuxo_check(s->type < SettingProviderSettingTypesCount);
    vuxo_check(s->name || s->type == SettingProviderSettingTypeStruct || s->type == SettingProviderSettingTypeUnion);
}

/* ---- Documents ---- */

void document_free(SettingProvider* p) {
    // Version and values are children of the root and are freed with it, so all three pointers are
    // cleared together. A null json_root is how the provider marks that no document is open, and
    // freeing again in that state is harmless.
    cJSON_Delete(p->json_root);
    p->json_root = p->json_version = p->json_values = nullptr;
}

void document_fresh(SettingProvider* p) {
    // Discards the open document, if there is one. For version 3 the new one reads {"version": 3,
    // "values": {}}.
    document_free(p);
    p->json_root = cJSON_CreateObject();
    p->json_version = cJSON_AddNumberToObject(p->json_root, "version", p->settings_version);
    p->json_values = cJSON_AddObjectToObject(p->json_root, "values");
}

// Adopts root when it has the file's shape; logs why not (when loud).
bool document_adopt(SettingProvider* p, cJSON* root, bool loud) {
    // Ownership of root ends here in either case: it is kept by the provider or deleted. A null
    // root is accepted and counts as a missing object. The open document is released only after
    // the new one has passed the shape test.
    const char* problem = nullptr;
    cJSON* version = nullptr;
    cJSON* values = nullptr;
    if(!cJSON_IsObject(root)) {
        problem = "Missing or invalid JSON root object.";
    } else if(!cJSON_IsNumber(version = cJSON_GetObjectItemCaseSensitive(root, "version"))) {
        problem = "Missing or invalid \"version\" field.";
    } else if(!cJSON_IsObject(values = cJSON_GetObjectItemCaseSensitive(root, "values"))) {
        problem = "Missing or invalid \"values\" field.";
    }
    if(problem) {
        if(loud) VUXO_LOG_W(TAG, "%s", problem);
        cJSON_Delete(root);
        return false;
    }
    document_free(p);
    p->json_root = root;
    p->json_version = version;
    p->json_values = values;
    return true;
}

cJSON* parse_file(SettingProvider* p, const char* path, bool loud) {
    char* data = nullptr;
    const SafeFileReadStatus status =
        safe_file_read_alloc(p->storage, path, SETTING_PROVIDER_MAX_FILE_SIZE, &data, nullptr);
    if(loud) {
        switch(status) {
        case SafeFileReadOpenFailed: VUXO_LOG_W(TAG, "Failed to open file for read: \"%s\".", path); break;
        case SafeFileReadEmpty: VUXO_LOG_W(TAG, "File is empty: \"%s\".", path); break;
        case SafeFileReadFailed: VUXO_LOG_W(TAG, "Failed to read file: \"%s\".", path); break;
        case SafeFileReadTooLarge: VUXO_LOG_W(TAG, "File is too large: \"%s\".", path); break;
        case SafeFileReadOk: break;
        }
    }
    // Both an unreadable file and invalid JSON come back as null. The parsed tree holds its own
    // copies of the strings, so the text can be freed right away.
    cJSON* root = data ? cJSON_Parse(data) : nullptr;
    free(data);
    return root;
}

// The stored document, or the side copy of an interrupted save; false when neither is usable.
bool document_read(SettingProvider* p, bool& recovered) {
    recovered = false;
    const char* path = vuxo_string_get_cstr(p->file_path);
    cJSON* root = parse_file(p, path, true);
    if(root || !storage_file_exists(p->storage, path)) {
        // A main file that parses but lacks the expected shape does not end the search; the side
        // copy is still tried.
        if(document_adopt(p, root, root != nullptr)) return true;
    }
    VuxoString* side = vuxo_string_alloc();
    safe_file_side_path(path, side);
    bool ok = false;
    if(storage_file_exists(p->storage, vuxo_string_get_cstr(side))) {
        // Handing over an unparsed null is fine, as document_adopt turns it down. Both steps are
        // quiet because failing here just leads to a fresh document.
        ok = document_adopt(p, parse_file(p, vuxo_string_get_cstr(side), false), false);
        if(ok) {
            VUXO_LOG_I(TAG, "Recovered \"%s\" from an interrupted save.", path);
            recovered = true;
        }
    }
    vuxo_string_free(side);
    return ok;
}

bool document_write(SettingProvider* p) {
    char* text = cJSON_Print(p->json_root);
    const char* path = vuxo_string_get_cstr(p->file_path);
    const SafeFileWriteStatus status = safe_file_write_status(p->storage, path, text, strlen(text));
    if(status == SafeFileWriteOpenFailed) {
        VUXO_LOG_E(TAG, "Failed to open file for write: \"%s\".", path);
    } else if(status != SafeFileWriteOk) {
        VUXO_LOG_E(TAG, "Failed to write file: \"%s\".", path);
    }
    const bool ok = status == SafeFileWriteOk;
    // The text came from cJSON's allocator and has to go back through cJSON_free. The document is
    // closed whether or not the write worked, so the provider is ready for the next call.
    cJSON_free(text);
    document_free(p);
    return ok;
}

// Skipped means the stored version is current and needs no rewrite, Ok that the document was
// upgraded and must be written, and Failure that the caller should start over with a fresh
// document.
enum class Migration { Skipped, Ok, Failure };

Migration migrate(SettingProvider* p) {
    const double stored = p->json_version->valuedouble;
    // Casting a double outside the int range is undefined, so such a version becomes INT_MIN and
    // is turned down as negative below. That includes huge positive numbers, which are therefore
    // not reported as newer. A fraction is dropped, so 2.9 counts as 2.
    const int v = stored >= INT_MIN && stored <= INT_MAX ? static_cast<int>(stored) : INT_MIN;
    if(v == p->settings_version) {
        VUXO_LOG_T(TAG, "Version is up to date: v.%d...", v);
        return Migration::Skipped;
    }
    if(v > p->settings_version) {
        VUXO_LOG_W(TAG, "Stored version: v%d is newer than supported: v.%d.", v, p->settings_version);
        return Migration::Failure;
    }
    if(v < 0) return Migration::Failure;
    // Versions are climbed one at a time: from stored version 2 to supported version 4 the steps
    // with targets 3 and 4 run in that order. The rows may be listed in any order, and the first
    // with a matching target is used. A gap fails the migration even if earlier steps have
    // succeeded.
    for(int t = v + 1; t <= p->settings_version; t++) {
        const SettingProviderMigration* row = nullptr;
        for(size_t k = 0; k < p->migrations_count; k++) {
            if(p->migrations[k].target_version == t) {
                row = &p->migrations[k];
                break;
            }
        }
        if(!row) {
            VUXO_LOG_W(TAG, "Missing migration from: v.%d to: v.%d.", t - 1, t);
            return Migration::Failure;
        }
        VUXO_LOG_D(TAG, "Migrating from: v.%d to: v.%d...", t - 1, t);
        // While this is set, setting_provider_save and setting_provider_reset leave their new
        // document open and skip the file, so that the next step and the final load can go on with
        // it.
        p->migrating = true;
        const bool ok = row->migrate_callback && row->migrate_callback(p);
        p->migrating = false;
        if(!ok || !p->json_root) {
            VUXO_LOG_W(TAG, "Migration from: v.%d to: v.%d failed.", t - 1, t);
            return Migration::Failure;
        }
    }
    // The pointer is read from the provider again because a callback that saved or reset has
    // replaced the document. The file has not been written during the steps, so an interruption
    // leaves the old version and its values on disk to be migrated again.
    cJSON_SetNumberValue(p->json_version, p->settings_version);
    return Migration::Ok;
}

} // namespace

extern "C" {

// The setting type is used as the index, so the rows must follow the numeric order of the types. A
// row out of place would read another type's interface. In each row the order is validate, save,
// load, reset.
const SettingTypeActions setting_type_actions[SettingProviderSettingTypesCount] = {
    {bool_validate, bool_save, bool_load, bool_reset},
    {int_validate, int_save, int_load, int_reset},
    {float_validate, float_save, float_load, float_reset},
    {string_validate, string_save, string_load, string_reset},
    {custom_validate, custom_save, custom_load, custom_reset},
    {enum_validate, enum_save, enum_load, enum_reset},
    {union_validate, union_save, union_load, union_reset},
    {struct_validate, struct_save, struct_load, struct_reset},
    {raw_validate, raw_save, raw_load, raw_reset},
};

bool setting_provider_internal_validate(const SettingProviderSetting* setting, const void* base) {
    check_descriptor(setting);
    vuxo_check(base);
    // Base is the start of the enclosing record or struct. The offset is added here, once per
    // level, so the type functions receive the address of their own field.
    return setting_type_actions[setting->type].validate(setting,
                                                        static_cast<const uint8_t*>(base) + setting->field_offset);
}

bool setting_provider_internal_save(cJSON* parent, const SettingProviderSetting* setting, const void* base) {
    check_descriptor(setting);
    vuxo_check(parent && base);
    return setting_type_actions[setting->type].save(parent, setting,
                                                    static_cast<const uint8_t*>(base) + setting->field_offset);
}

// On Failure the caller is expected to reset the same setting with the same parent and base, as
// load_members and setting_provider_load do.
SettingLoadResult setting_provider_internal_load(cJSON* parent, const SettingProviderSetting* setting, void* base) {
    check_descriptor(setting);
    vuxo_check(parent && base);
    return setting_type_actions[setting->type].load(parent, setting,
                                                    static_cast<uint8_t*>(base) + setting->field_offset);
}

void setting_provider_internal_reset(cJSON* parent, const SettingProviderSetting* setting, void* base) {
    check_descriptor(setting);
    vuxo_check(parent);
    setting_type_actions[setting->type].reset(parent, setting,
                                              base ? static_cast<uint8_t*>(base) + setting->field_offset : nullptr);
}

SettingProvider* setting_provider_alloc(const char* file_path, int settings_version,
                                        const SettingProviderMigration* migrations, size_t migrations_count) {
    vuxo_check(file_path);
    vuxo_check(settings_version >= 1);
    // The migration table is kept by pointer and not copied, so it must outlive the provider.
    vuxo_check(migrations || migrations_count == 0);
    // Zeroed memory gives the provider its starting state: no open document and no migration
    // running.
    auto* p = static_cast<SettingProvider*>(calloc(1, sizeof(SettingProvider)));
    p->storage = static_cast<Storage*>(vuxo_record_open(RECORD_STORAGE));
    p->file_path = vuxo_string_alloc_set_str(file_path);
    storage_common_resolve_path_and_ensure_app_directory(p->storage, p->file_path);
    p->migrations = migrations;
    p->migrations_count = migrations_count;
    p->settings_version = settings_version;
    return p;
}

void setting_provider_free(SettingProvider* provider) {
    vuxo_check(provider);
    // Also covers a provider freed while a document is still open. Closing the storage record
    // pairs with the open in setting_provider_alloc.
    document_free(provider);
    vuxo_record_close(RECORD_STORAGE);
    vuxo_string_free(provider->file_path);
    free(provider);
}

bool setting_provider_load(SettingProvider* provider, const SettingProviderSetting* setting, void* value) {
    vuxo_check(provider && value);
    VUXO_LOG_T(TAG, "Loading, file: \"%s\"...", vuxo_string_get_cstr(provider->file_path));
    if(provider->json_root) {
        // From a migration callback: read the open document.
        if(setting_provider_internal_load(provider->json_values, setting, value) == SettingLoadResultFailure) {
            setting_provider_internal_reset(provider->json_values, setting, value);
        }
        return true;
    }
    bool rewrite = false;
    bool recovered = false;
    if(!document_read(provider, recovered)) {
        VUXO_LOG_T(TAG, "Resetting settings JSON structure...");
        document_fresh(provider);
        rewrite = true;
    } else {
        rewrite = recovered; // puts the main file back in place
        switch(migrate(provider)) {
        case Migration::Skipped: break;
        case Migration::Ok: rewrite = true; break;
        case Migration::Failure:
            VUXO_LOG_T(TAG, "Resetting settings JSON structure...");
            document_fresh(provider);
            rewrite = true;
            break;
        }
    }
    const SettingLoadResult r = setting_provider_internal_load(provider->json_values, setting, value);
    // This reset handles a failure of the outermost setting; failing members further down have
    // already been reset by load_members.
    if(r == SettingLoadResultFailure) setting_provider_internal_reset(provider->json_values, setting, value);
    if(r != SettingLoadResultOk) rewrite = true;
    // The value is filled in by now either way, so false means that the file could not be written
    // and not that value is unusable.
    if(rewrite) return document_write(provider);
    document_free(provider);
    return true;
}

bool setting_provider_save(SettingProvider* provider, const SettingProviderSetting* setting, const void* value) {
    vuxo_check(provider && value);
    VUXO_LOG_T(TAG, "Saving, file: \"%s\"...", vuxo_string_get_cstr(provider->file_path));
    // Saving starts from an empty document and not from the stored one, so keys in the old file
    // that setting does not describe are dropped.
    document_fresh(provider);
    const bool ok = setting_provider_internal_save(provider->json_values, setting, value);
    // Inside a migration the document stays open even if the save was refused; the callback learns
    // of it from the result.
    if(provider->migrating) return ok;
    if(!ok) {
        // Nothing has been written at this point, so a refused value leaves the previous file
        // intact.
        document_free(provider);
        return false;
    }
    return document_write(provider);
}

bool setting_provider_reset(SettingProvider* provider, const SettingProviderSetting* setting, void* value) {
    vuxo_check(provider);
    VUXO_LOG_T(TAG, "Resetting, file: \"%s\"...", vuxo_string_get_cstr(provider->file_path));
    document_fresh(provider);
    // A null value is allowed here, unlike in load and save: the defaults then go into the
    // document alone.
    setting_provider_internal_reset(provider->json_values, setting, value);
    if(provider->migrating) return true;
    return document_write(provider);
}

} // extern "C"
