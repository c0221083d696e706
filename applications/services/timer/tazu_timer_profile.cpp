// Timer profiles and snapshots: JSON forms, validation and the two profile settings files. The
// JSON functions keep no state: the web server and the MQTT thread call them too.
#include <services/timer/tazu_timer.h>

#include <math.h>
#include <setting_provider/setting_provider.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <toolbox/json.h>
#include <vuxo/core/check.h>
#include <vuxo/core/log.h>

#include <string_view>

namespace {

// Tag passed to the log calls for the built-in fallback and for a failed save.
constexpr const char* kTag = "TazuTimer";

// Indexed by TazuTimerProfileId. Load and save both check the id against TazuTimerProfileIdMax
// before they index it, and the order here decides which profile lands in which file.
constexpr const char* kSettingsPaths[TazuTimerProfileIdMax] = {"/data/settings_tazu.json",
                                                               "/data/settings_custom.json"};

// Indexed by the mode when writing. parse_config and add_interval spell the same words out as
// literals, so a changed word has to change there too or the written JSON no longer reads back.
constexpr const char* kModeTypes[TazuTimerModeMax] = {"INFINITE", "SIMPLE", "INTERVAL"};
// Indexed by TazuTimerSnapshotType in both directions: the serializer looks a name up by type, and
// the parser turns the position of a matching name back into the type. Reordering this table
// without the enum would swap snapshot types silently.
constexpr const char* kSnapshotTypes[TazuTimerSnapshotTypeMax] = {"NOT_STARTED", "INFINITE", "SIMPLE", "INTERVAL"};

// Copies at most size - 1 bytes and never ends inside a UTF-8 sequence: a split character would
// be stored and re-published as invalid text that strict peers reject.
void copy_text(char* out, size_t size, const char* text) {
    // The count stops at size, so n equal to size means the text and its terminator do not fit. A
    // shorter text skips the trimming below and is copied whole.
    size_t n = strnlen(text, size);
    if(n >= size) {
        n = size - 1;
        // Step back over continuation bytes to the lead byte, and drop it if its sequence is cut.
        size_t lead = n;
        while(lead > 0 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) lead--;
        // text[n] is the first byte left out. If it is a continuation byte, the character before
        // it is cut, so the copy ends at its lead byte. With size 4 and the bytes 61 62 C3 A9, n
        // starts at 3, lead steps back to 2, and the result is "ab". If text[n] starts a new
        // character, n stays as it is.
        if(lead < n || (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n = lead;
    }
    memcpy(out, text, n);
    out[n] = '\0';
}

// A literal into a text field: checked at compile time.
template <size_t N, size_t M> void set_text(char (&out)[N], const char (&literal)[M]) {
    // M counts the literal's terminator, so the memcpy below writes it as well and a literal that
    // exactly fills the field still ends properly.
    static_assert(M <= N, "the literal fits");
    memcpy(out, literal, M);
}

// Out-of-range numbers are clamped (the conversion of such values is ours to choose; a cast of an
// out-of-range double is undefined).
uint32_t to_u32(double v) {
    // Written as a negated comparison so that NaN, which compares false with everything, takes
    // this exit along with zero and the negatives.
    if(!(v > 0)) return 0;
    // Examples of the whole mapping: -5 gives 0, 1.9 gives 1, and 5000000000 gives UINT32_MAX.
    if(v >= 4294967295.0) return UINT32_MAX;
    return static_cast<uint32_t>(v);
}

int32_t to_i32(double v) {
    // NaN would fail both limit tests below and reach the cast, so it is sorted out first.
    if(isnan(v)) return 0;
    if(v <= -2147483648.0) return INT32_MIN;
    if(v >= 2147483647.0) return INT32_MAX;
    return static_cast<int32_t>(v);
}

int64_t to_i64(double v) {
    // As in to_i32, NaN must leave before the limit tests, which it would slip through.
    if(isnan(v)) return 0;
    // INT64_MAX has no exact double: it rounds up to 2^63, which the cast cannot hold. The limits
    // therefore sit a little inside the range, and values beyond 9.2e18 in size go to the end of
    // the range.
    if(v <= -9.2e18) return INT64_MIN;
    if(v >= 9.2e18) return INT64_MAX;
    return static_cast<int64_t>(v);
}

// Keys match with case. A missing key and a null object both give null, which the cJSON_Is...
// tests treat as a wrong type, so the getters below need no separate test for absence.
const cJSON* get(const cJSON* object, const char* key) {
    return cJSON_GetObjectItemCaseSensitive(object, key);
}

// Accepts JSON numbers and nothing else: "5" in quotes is refused. On failure *out is left
// unwritten, so callers must look at the result before they use the value.
bool get_number(const cJSON* object, const char* key, double* out) {
    const cJSON* item = get(object, key);
    if(!cJSON_IsNumber(item)) return false;
    *out = item->valuedouble;
    return true;
}

// A wrong type fails, but a number outside the range does not: it is clamped by to_u32. Whether
// the value makes sense is left to the ..._is_valid functions.
bool get_u32(const cJSON* object, const char* key, uint32_t* out) {
    double v;
    if(!get_number(object, key, &v)) return false;
    *out = to_u32(v);
    return true;
}

// Takes true and false only; 0 and 1 are numbers in JSON and are refused.
bool get_bool(const cJSON* object, const char* key, bool* out) {
    const cJSON* item = get(object, key);
    if(!cJSON_IsBool(item)) return false;
    *out = cJSON_IsTrue(item);
    return true;
}

// The returned pointer belongs to the parsed tree. It must be copied out before the Json object
// that holds the tree is destroyed.
const char* get_string(const cJSON* object, const char* key) {
    const cJSON* item = get(object, key);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// A tree from text of a given length (MQTT payloads have no terminator).
struct Json {
    cJSON* root;
    // A null text leaves root null, the same state as a failed parse. The parsers test root with
    // cJSON_IsObject, which is false for null, so both cases end as an ordinary refusal.
    Json(const char* text, size_t length) : root(nullptr) {
        if(text) root = cJSON_ParseWithLength(text, length);
    }
    explicit Json(cJSON* r) : root(r) {}
    ~Json() { cJSON_Delete(root); }
    // The destructor deletes the tree, so a copied Json would delete it a second time.
    Json(const Json&) = delete;
    Json& operator=(const Json&) = delete;
};

// Takes ownership of the tree and deletes it whether or not printing worked, so callers must not
// touch root afterwards. The text is a separate heap block that passes to the caller; null means
// there was no tree or printing failed.
char* print(cJSON* root) {
    char* text = root ? cJSON_PrintUnformatted(root) : nullptr;
    cJSON_Delete(root);
    return text;
}

// Writes straight into *out and stops at the first bad field, so a failure can leave it half
// filled. Both callers pass a part of a local object that they drop on failure. The "type" key is
// not looked at here.
bool parse_interval(const cJSON* object, TazuTimerIntervalConfig* out) {
    return get_u32(object, "interval_work_ms", &out->work_time_ms) &&
        get_u32(object, "interval_rest_ms", &out->rest_time_ms) &&
        get_u32(object, "interval_work_cycles_count", &out->cycles_count) &&
        get_bool(object, "is_autostart_enabled", &out->is_autostart_enabled);
}

bool parse_config(const cJSON* object, TazuTimerConfig* out) {
    if(!cJSON_IsObject(object)) return false;
    const char* type = get_string(object, "type");
    if(!type) return false;
    // Built in a zero-filled local and copied at the end, so a refused text leaves the caller's
    // config as it was, and INFINITE, which has no further fields, carries no stray values.
    TazuTimerConfig config{};
    if(strcmp(type, "INFINITE") == 0) {
        config.mode = TazuTimerModeInfinite;
    } else if(strcmp(type, "SIMPLE") == 0) {
        config.mode = TazuTimerModeSimple;
        if(!get_u32(object, "total_time_ms", &config.simple.total_time_ms)) return false;
    } else if(strcmp(type, "INTERVAL") == 0) {
        config.mode = TazuTimerModeInterval;
        if(!parse_interval(object, &config.interval)) return false;
    } else {
        return false;
    }
    *out = config;
    return true;
}

// Writes "type" too, so the same fields serve as a whole timer config and as the
// "interval_settings" object of a snapshot, where the reader does not need the type.
void add_interval(cJSON* object, const TazuTimerIntervalConfig& c) {
    cJSON_AddStringToObject(object, "type", "INTERVAL");
    cJSON_AddNumberToObject(object, "interval_work_ms", c.work_time_ms);
    cJSON_AddNumberToObject(object, "interval_rest_ms", c.rest_time_ms);
    cJSON_AddNumberToObject(object, "interval_work_cycles_count", c.cycles_count);
    cJSON_AddBoolToObject(object, "is_autostart_enabled", c.is_autostart_enabled);
}

// Gives null for a mode that is not set, and callers have to handle that. Otherwise the fields
// follow the mode: INFINITE has the type alone, while a simple timer of 25 minutes becomes
// {"type":"SIMPLE","total_time_ms":1500000}.
cJSON* make_config(const TazuTimerConfig& c) {
    if(c.mode >= TazuTimerModeMax) return nullptr;
    cJSON* object = cJSON_CreateObject();
    if(c.mode == TazuTimerModeInterval) {
        add_interval(object, c.interval);
        return object;
    }
    cJSON_AddStringToObject(object, "type", kModeTypes[c.mode]);
    if(c.mode == TazuTimerModeSimple) cJSON_AddNumberToObject(object, "total_time_ms", c.simple.total_time_ms);
    return object;
}

// These key names are those of the exchanged JSON. The settings file stores the same fields under
// other names, listed in kAppConfigMembers, so the two forms cannot be read in place of each
// other.
cJSON* make_app_config(const TazuAppConfig& c) {
    cJSON* object = cJSON_CreateObject();
    cJSON_AddStringToObject(object, "theme", c.theme_name);
    cJSON_AddBoolToObject(object, "show_work_phase_only", c.is_show_work_only_enabled);
    cJSON_AddBoolToObject(object, "trigger_smart_home", c.is_smart_home_enabled);
    return object;
}

// All three keys are required, and *out is written once they have all been read. A theme name that
// is too long is shortened, not refused.
bool parse_app_config(const cJSON* object, TazuAppConfig* out) {
    if(!cJSON_IsObject(object)) return false;
    const char* theme = get_string(object, "theme");
    TazuAppConfig c{};
    if(!theme || !get_bool(object, "show_work_phase_only", &c.is_show_work_only_enabled) ||
       !get_bool(object, "trigger_smart_home", &c.is_smart_home_enabled))
        return false;
    copy_text(c.theme_name, sizeof(c.theme_name), theme);
    *out = c;
    return true;
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Both ends of each range are allowed. Work and rest share the same limits, and the cycle count
// has its own.
bool interval_config_is_valid(const TazuTimerIntervalConfig& c) {
    auto in_range = [](uint32_t ms) { return ms >= TAZU_TIMER_INTERVAL_MIN_MS && ms <= TAZU_TIMER_INTERVAL_MAX_MS; };
    return c.cycles_count >= TAZU_TIMER_CYCLES_MIN && c.cycles_count <= TAZU_TIMER_CYCLES_MAX &&
        in_range(c.work_time_ms) && in_range(c.rest_time_ms);
}

// ---- Settings file descriptors ----

bool config_serialize(const SettingProviderSetting*, const void* value, VuxoString* out) {
    const auto* config = static_cast<const TazuTimerConfig*>(value);
    // The shared serializer returns null for this mode, which would make the whole setting fail.
    // The "{}" written instead has no "type", so parse_config refuses it when it is read.
    if(config->mode >= TazuTimerModeMax) {
        // Mode not set: an object that reads back as not set.
        vuxo_string_set_str(out, "{}");
        return true;
    }
    char* text = tazu_timer_config_serialize(config);
    if(!text) return false;
    vuxo_string_set_str(out, text);
    // The serializer hands over a heap string. It is released here once its text has been given to
    // out.
    free(text);
    return true;
}

bool config_deserialize(const SettingProviderSetting*, const char* text, void* value) {
    return tazu_timer_config_deserialize(static_cast<TazuTimerConfig*>(value), text, strlen(text));
}

// Decimal text keeps all digits of a 64-bit value, whereas a JSON number handled as a double is
// exact only up to 2^53.
bool timestamp_serialize(const SettingProviderSetting*, const void* value, VuxoString* out) {
    vuxo_string_printf(out, "%lld", static_cast<long long>(*static_cast<const int64_t*>(value)));
    return true;
}

// Accepts an optional minus sign followed by digits up to the end of the text. An empty text, a
// lone "-", a plus sign and blanks are refused, and the value is written only on success. "-42"
// builds v as 4, then 42, and stores -42.
bool timestamp_deserialize(const SettingProviderSetting*, const char* text, void* value) {
    const bool negative = *text == '-';
    const char* p = text + (negative ? 1 : 0);
    if(*p == '\0') return false;
    uint64_t v = 0;
    for(; *p; p++) {
        if(*p < '0' || *p > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(*p - '0');
        // Tests before multiplying, so v * 10 + digit cannot pass INT64_MAX. With v at
        // 922337203685477580, a 7 is accepted and gives exactly INT64_MAX, while an 8 lowers the
        // limit to 922337203685477579 and is refused.
        if(v > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *static_cast<int64_t*>(value) = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    return true;
}

// The mode is deliberately out of range: tazu_timer_settings_load takes it as a sign that no
// config was stored and puts the built-in profile in place.
const TazuTimerConfig kConfigNotSet = {TazuTimerModeMax, {}};
const int64_t kTimestampZero = 0;

const SettingProviderStringInterface kThemeName{nullptr, "", TAZU_TIMER_THEME_NAME_SIZE, false};
const SettingProviderBoolInterface kTrue{true};
const SettingProviderBoolInterface kFalse{false};
// Each entry ties a key of the settings file to a field by its offset. Renaming a key means that
// values stored under the old one are no longer found.
const SettingProviderSetting kAppConfigMembers[] = {
    {"theme_name", &kThemeName, nullptr, offsetof(TazuAppConfig, theme_name), SettingProviderSettingTypeString},
    {"is_smart_home_enabled", &kTrue, nullptr, offsetof(TazuAppConfig, is_smart_home_enabled),
     SettingProviderSettingTypeBool},
    {"is_show_work_only_enabled", &kFalse, nullptr, offsetof(TazuAppConfig, is_show_work_only_enabled),
     SettingProviderSettingTypeBool},
};
const SettingProviderStructInterface kAppConfig{nullptr, kAppConfigMembers, VUXO_COUNT_OF(kAppConfigMembers)};

// Custom because the config is a union chosen by mode, which a fixed member list with offsets
// cannot describe.
const SettingProviderCustomInterface kTimerConfig{nullptr, config_serialize, config_deserialize, &kConfigNotSet,
                                                  sizeof(TazuTimerConfig)};

const SettingProviderIntInterface kSortOrder{nullptr, 0};
const SettingProviderStringInterface kTitle{nullptr, "", TAZU_TIMER_TITLE_SIZE, false};
const SettingProviderStringInterface kCardId{nullptr, "", TAZU_TIMER_CARD_ID_SIZE, false};
// In the file these fields sit in a "metadata" object. The exchanged JSON has them directly at the
// top level of the profile.
const SettingProviderSetting kMetadataMembers[] = {
    {"sort_order", &kSortOrder, nullptr, offsetof(TazuTimerMetadata, sort_order), SettingProviderSettingTypeInt},
    {"title", &kTitle, nullptr, offsetof(TazuTimerMetadata, title), SettingProviderSettingTypeString},
    {"id", &kCardId, nullptr, offsetof(TazuTimerMetadata, card_id), SettingProviderSettingTypeString},
};
const SettingProviderStructInterface kMetadata{nullptr, kMetadataMembers, VUXO_COUNT_OF(kMetadataMembers)};

// sizeof must match the type that the two functions cast to, here int64_t.
const SettingProviderCustomInterface kTimestamp{nullptr, timestamp_serialize, timestamp_deserialize, &kTimestampZero,
                                                sizeof(int64_t)};

const SettingProviderSetting kProfileMembers[] = {
    {"app_config", &kAppConfig, nullptr, offsetof(TazuTimerProfile, app_config), SettingProviderSettingTypeStruct},
    {"timer_config", &kTimerConfig, nullptr, offsetof(TazuTimerProfile, timer_config),
     SettingProviderSettingTypeCustom},
    {"metadata", &kMetadata, nullptr, offsetof(TazuTimerProfile, metadata), SettingProviderSettingTypeStruct},
    {"timestamp_ms", &kTimestamp, nullptr, offsetof(TazuTimerProfile, timestamp_ms), SettingProviderSettingTypeCustom},
};
const SettingProviderStructInterface kProfile{nullptr, kProfileMembers, VUXO_COUNT_OF(kProfileMembers)};

const SettingProviderSetting kSettingsMembers[] = {
    {"profile", &kProfile, nullptr, offsetof(TazuTimerSettings, profile), SettingProviderSettingTypeStruct},
    {"is_demo_mode_enabled", &kFalse, nullptr, offsetof(TazuTimerSettings, is_demo_mode_enabled),
     SettingProviderSettingTypeBool},
};
const SettingProviderStructInterface kSettings{nullptr, kSettingsMembers, VUXO_COUNT_OF(kSettingsMembers)};
// The root has no key and offset 0, so the pointer given to load or save must be the
// TazuTimerSettings object itself.
const SettingProviderSetting kSettingsRoot{nullptr, &kSettings, nullptr, 0, SettingProviderSettingTypeStruct};

} // namespace

extern "C" {

// Checks the form alone: hex digits in either case with dashes after 8, 4, 4 and 4 digits. The
// length count is bounded by the field size, so a field without a terminator is refused without
// reading past it. Null is refused as well.
bool tazu_timer_card_id_is_valid(const char* card_id) {
    if(!card_id || strnlen(card_id, TAZU_TIMER_CARD_ID_SIZE) != TAZU_TIMER_CARD_ID_LENGTH) return false;
    for(size_t i = 0; i < TAZU_TIMER_CARD_ID_LENGTH; i++) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if(dash ? card_id[i] != '-' : !is_hex(card_id[i])) return false;
    }
    return true;
}

// Checks the values, which the parser does not: a profile can parse well and still fail here. The
// mode picks the union member to look at, and a mode that is not set ends in default. A simple
// time of 0 passes. The theme name is not examined.
bool tazu_timer_profile_is_valid(const TazuTimerProfile* profile) {
    vuxo_check(profile);
    if(!tazu_timer_card_id_is_valid(profile->metadata.card_id)) return false;
    switch(profile->timer_config.mode) {
    case TazuTimerModeInfinite: return true;
    case TazuTimerModeSimple: return profile->timer_config.simple.total_time_ms <= TAZU_TIMER_SIMPLE_MAX_MS;
    case TazuTimerModeInterval: return interval_config_is_valid(profile->timer_config.interval);
    default: return false;
    }
}

bool tazu_timer_snapshot_is_valid(const TazuTimerSnapshot* snapshot) {
    vuxo_check(snapshot);
    switch(snapshot->type) {
    // Returns before the card id is tested, because a snapshot that is not started carries none;
    // the parser leaves it zero-filled.
    case TazuTimerSnapshotTypeNotStarted: return true;
    case TazuTimerSnapshotTypeInfinite: return tazu_timer_card_id_is_valid(snapshot->common.card_id);
    case TazuTimerSnapshotTypeSimple:
        return tazu_timer_card_id_is_valid(snapshot->common.card_id) &&
            snapshot->simple.time_left_ms <= TAZU_TIMER_SIMPLE_MAX_MS;
    case TazuTimerSnapshotTypeInterval: {
        const TazuTimerIntervalState& s = snapshot->interval.state;
        // Besides a usable config, the state has to agree with itself: the time left may equal the
        // interval's total but not exceed it. For example, 300000 left of 1200000 passes this
        // comparison, and the reverse does not.
        return tazu_timer_card_id_is_valid(snapshot->common.card_id) &&
            interval_config_is_valid(snapshot->interval.config) && s.index <= TAZU_TIMER_INTERVAL_INDEX_MAX &&
            s.time_total_ms >= s.time_left_ms && s.time_left_ms <= TAZU_TIMER_INTERVAL_MAX_MS;
    }
    default: return false;
    }
}

// The returned text is the caller's to free(). Null means the mode is not set or the text could
// not be made.
char* tazu_timer_config_serialize(const TazuTimerConfig* config) {
    vuxo_check(config);
    return print(make_config(*config));
}

// Reads exactly length bytes, so the text needs no terminator. False leaves *config unchanged.
// Ranges are not checked here.
bool tazu_timer_config_deserialize(TazuTimerConfig* config, const char* text, size_t length) {
    vuxo_check(config);
    Json json(text, length);
    return parse_config(json.root, config);
}

char* tazu_timer_profile_serialize(const TazuTimerProfile* profile) {
    vuxo_check(profile);
    // Made before the root object, so a mode that is not set can return at once with nothing to
    // release. Once added below, config belongs to root and is deleted with it in print.
    cJSON* config = make_config(profile->timer_config);
    if(!config) return nullptr;
    cJSON* root = cJSON_CreateObject();
    cJSON_AddNumberToObject(root, "sort_order", profile->metadata.sort_order);
    cJSON_AddStringToObject(root, "title", profile->metadata.title);
    cJSON_AddStringToObject(root, "id", profile->metadata.card_id);
    cJSON_AddItemToObject(root, "timer_settings", config);
    cJSON_AddItemToObject(root, "tazu_bar_settings", make_app_config(profile->app_config));
    // JSON numbers pass through a double here, which is exact for millisecond times up to 2^53.
    cJSON_AddNumberToObject(root, "profile_timestamp_ms", static_cast<double>(profile->timestamp_ms));
    return print(root);
}

// Replaces *profile as a whole or not at all. It checks that the fields exist and have the right
// types; callers that need usable values must also call tazu_timer_profile_is_valid.
bool tazu_timer_profile_deserialize(TazuTimerProfile* profile, const char* text, size_t length) {
    vuxo_check(profile);
    Json json(text, length);
    const cJSON* root = json.root;
    if(!cJSON_IsObject(root)) return false;
    TazuTimerProfile p{};
    // These start without a value. That holds because a failed get_number returns before either is
    // read.
    double sort_order, timestamp;
    const char* title = get_string(root, "title");
    const char* id = get_string(root, "id");
    if(!get_number(root, "sort_order", &sort_order) || !title || !id ||
       !parse_config(get(root, "timer_settings"), &p.timer_config) ||
       !get_number(root, "profile_timestamp_ms", &timestamp))
        return false;
    // A damaged options object makes the whole profile fail. The snapshot parser is more lenient
    // and falls back to defaults in that case.
    const cJSON* options = get(root, "tazu_bar_settings");
    // Absent or null: the options are all cleared (p is zero-filled).
    if(options && !cJSON_IsNull(options) && !parse_app_config(options, &p.app_config)) return false;
    // The conversions clamp and the copies shorten, so nothing from here on can fail. The strings
    // are copied while json still holds the tree they point into.
    p.metadata.sort_order = to_i32(sort_order);
    copy_text(p.metadata.title, sizeof(p.metadata.title), title);
    copy_text(p.metadata.card_id, sizeof(p.metadata.card_id), id);
    p.timestamp_ms = to_i64(timestamp);
    *profile = p;
    return true;
}

char* tazu_timer_snapshot_serialize(const TazuTimerSnapshot* snapshot) {
    vuxo_check(snapshot);
    // A bad type stops the program here, unlike a bad mode in the config and profile serializers,
    // which return null. It must be tested before kSnapshotTypes is indexed.
    if(snapshot->type >= TazuTimerSnapshotTypeMax) vuxo_crash("Invalid TazuTimerSnapshotType value");
    cJSON* root = cJSON_CreateObject();
    cJSON* inner = cJSON_AddObjectToObject(root, "snapshot");
    cJSON_AddStringToObject(inner, "type", kSnapshotTypes[snapshot->type]);
    // A snapshot that is not started has no card and no pause state, and the parser does not ask
    // for them. The app options and the timestamp are still written for it.
    if(snapshot->type != TazuTimerSnapshotTypeNotStarted) {
        cJSON_AddStringToObject(inner, "card_id", snapshot->common.card_id);
        cJSON_AddBoolToObject(inner, "is_paused", snapshot->common.is_paused);
    }
    if(snapshot->type == TazuTimerSnapshotTypeSimple) {
        cJSON_AddNumberToObject(inner, "time_left_ms", snapshot->simple.time_left_ms);
    } else if(snapshot->type == TazuTimerSnapshotTypeInterval) {
        const TazuTimerSnapshotInterval& s = snapshot->interval;
        cJSON_AddNumberToObject(inner, "current_interval", s.state.index);
        cJSON_AddNumberToObject(inner, "current_interval_time_total_ms", s.state.time_total_ms);
        cJSON_AddNumberToObject(inner, "current_interval_time_left_ms", s.state.time_left_ms);
        // The new object is already attached to inner when add_interval fills it, so print
        // releases it with the rest of the tree.
        add_interval(cJSON_AddObjectToObject(inner, "interval_settings"), s.config);
    }
    cJSON_AddItemToObject(inner, "tazu_bar_settings", make_app_config(snapshot->app_config));
    cJSON_AddNumberToObject(root, "snapshot_timestamp_ms", static_cast<double>(snapshot->timestamp_ms));
    return print(root);
}

// Replaces *snapshot only once every required field has been read. Which fields are required
// depends on the type, and values are not range-checked: tazu_timer_snapshot_is_valid does that.
bool tazu_timer_snapshot_deserialize(TazuTimerSnapshot* snapshot, const char* text, size_t length) {
    vuxo_check(snapshot);
    Json json(text, length);
    const cJSON* root = json.root;
    if(!cJSON_IsObject(root)) return false;
    const cJSON* inner = get(root, "snapshot");
    if(!cJSON_IsObject(inner)) return false;
    const char* type = get_string(inner, "type");
    if(!type) return false;
    TazuTimerSnapshot s{};
    // Looks the name up in kSnapshotTypes. "SIMPLE" stops at t = 2, which becomes the type, while
    // an unknown name runs on to TazuTimerSnapshotTypeMax and is refused.
    size_t t = 0;
    while(t < TazuTimerSnapshotTypeMax && strcmp(type, kSnapshotTypes[t]) != 0) t++;
    if(t == TazuTimerSnapshotTypeMax) return false;
    s.type = static_cast<TazuTimerSnapshotType>(t);
    if(s.type != TazuTimerSnapshotTypeNotStarted) {
        const char* card_id = get_string(inner, "card_id");
        // The length must match exactly: a longer id is refused, not shortened. This test also
        // lets the fixed-size copy below take the text together with its terminator.
        if(!card_id || strlen(card_id) != TAZU_TIMER_CARD_ID_LENGTH) return false;
        memcpy(s.common.card_id, card_id, TAZU_TIMER_CARD_ID_SIZE);
        if(!get_bool(inner, "is_paused", &s.common.is_paused)) return false;
    }
    if(s.type == TazuTimerSnapshotTypeSimple) {
        if(!get_u32(inner, "time_left_ms", &s.simple.time_left_ms)) return false;
    } else if(s.type == TazuTimerSnapshotTypeInterval) {
        TazuTimerSnapshotInterval& i = s.interval;
        const cJSON* settings = get(inner, "interval_settings");
        if(!get_u32(inner, "current_interval", &i.state.index) ||
           !get_u32(inner, "current_interval_time_total_ms", &i.state.time_total_ms) ||
           !get_u32(inner, "current_interval_time_left_ms", &i.state.time_left_ms) || !cJSON_IsObject(settings) ||
           !parse_interval(settings, &i.config))
            return false;
    }
    // Missing or damaged options do not cost the whole snapshot. The defaults replace them as a
    // set, so a single bad key also discards the others that were good.
    if(!parse_app_config(get(inner, "tazu_bar_settings"), &s.app_config)) {
        s.app_config = {};
        set_text(s.app_config.theme_name, "tazu");
        s.app_config.is_smart_home_enabled = true;
        s.app_config.is_show_work_only_enabled = false;
    }
    double timestamp;
    if(!get_number(root, "snapshot_timestamp_ms", &timestamp)) return false;
    s.timestamp_ms = to_i64(timestamp);
    *snapshot = s;
    return true;
}

// Fills the complete settings, not just the profile: demo mode and the timestamp come out as false
// and 0 from the zero-filled local. Any id other than TazuTimerProfileIdTazu gets the custom
// profile.
void tazu_timer_settings_get_default(TazuTimerSettings* settings, TazuTimerProfileId profile_id) {
    vuxo_check(settings);
    vuxo_check(profile_id < TazuTimerProfileIdMax);
    TazuTimerSettings s{};
    TazuTimerProfile& p = s.profile;
    p.app_config.is_smart_home_enabled = true;
    p.metadata.sort_order = -1;
    if(profile_id == TazuTimerProfileIdTazu) {
        set_text(p.app_config.theme_name, "tazu");
        p.app_config.is_show_work_only_enabled = false;
        p.timer_config.mode = TazuTimerModeInterval;
        // Work of 20 minutes, rest of 5 minutes, 3 cycles, no autostart.
        p.timer_config.interval = {1200000, 300000, 3, false};
        set_text(p.metadata.title, "tazu");
        set_text(p.metadata.card_id, "00000000-0000-0000-0000-000000000000");
    } else {
        set_text(p.app_config.theme_name, "keep_out");
        p.app_config.is_show_work_only_enabled = true;
        p.timer_config.mode = TazuTimerModeInfinite;
        set_text(p.metadata.title, "custom");
        set_text(p.metadata.card_id, "00000000-0000-0000-0000-000000000001");
    }
    *settings = s;
}

// Leaves settings usable in every case that returns: either the stored values pass the checks or
// the built-in ones replace them.
void tazu_timer_settings_load(TazuTimerSettings* settings, TazuTimerProfileId profile_id) {
    vuxo_check(settings);
    vuxo_check(profile_id < TazuTimerProfileIdMax);
    SettingProvider* provider = setting_provider_alloc(kSettingsPaths[profile_id], 1, nullptr, 0);
    // The result of the load is not used. What ended up in settings is examined below, so a
    // missing file and a damaged one take the same path.
    setting_provider_load(provider, &kSettingsRoot, settings);
    setting_provider_free(provider);
    const TazuTimerProfile& p = settings->profile;
    // A damaged file can hold a profile the run cannot use (cycles 0 would never end): such a
    // profile counts as not set, like a missing mode, theme or card id.
    if(p.timer_config.mode >= TazuTimerModeMax || p.app_config.theme_name[0] == '\0' || p.metadata.card_id[0] == '\0' ||
       !tazu_timer_profile_is_valid(&p)) {
        VUXO_LOG_I(kTag, "Using the built-in %s profile", profile_id == TazuTimerProfileIdTazu ? "tazu" : "custom");
        // Replaces everything that was read, including a demo mode flag that was stored correctly.
        tazu_timer_settings_get_default(settings, profile_id);
        // Writes the built-in values back, so the next start finds a usable file. If this fails,
        // the values in memory still stand.
        tazu_timer_settings_save(settings, profile_id);
    }
}

void tazu_timer_settings_save(const TazuTimerSettings* settings, TazuTimerProfileId profile_id) {
    vuxo_check(settings);
    vuxo_check(profile_id < TazuTimerProfileIdMax);
    SettingProvider* provider = setting_provider_alloc(kSettingsPaths[profile_id], 1, nullptr, 0);
    // A failure is logged and not reported to the caller, who cannot tell from this call whether
    // the change will survive a restart.
    if(!setting_provider_save(provider, &kSettingsRoot, settings)) {
        VUXO_LOG_E(kTag, "Failed to save %s", kSettingsPaths[profile_id]);
    }
    // Reached after success and failure alike, so the provider is released either way.
    setting_provider_free(provider);
}

} // extern "C"
