// The broker profile ("/data/settings.json") and the saved account state ("/data/state.json",
// the token kept sealed by the secret store).
#include "mqtt_i.h"

#include <setting_provider/setting_provider.h>
#include <toolbox/secret.h>
#include <vuxo/core/base.h>
#include <vuxo_hal/vuxo_hal_random.h>

#include <stdio.h>
#include <string.h>

namespace {

using Setting = SettingProviderSetting;

// Ties two plain structs to their JSON files through tables of settings: each row pairs a file key
// with a struct offset and with the rules for its value. The public load and save functions only
// choose path, version and root, then pass through the shared templates load and save. Loading
// reports no failure: a file that can't be loaded ends in a reset struct. The account state has
// two more steps: mqtt_state_is_valid tells whether it is complete, and mqtt_state_reset wipes it,
// draws a new client_id and saves it.
constexpr const char* kProfileNames[] = {"development", "production", "local", "custom"};
const MqttProfileId kDefaultProfile = MqttProfileIdDevelopment;

// Adapter to the provider's callback form, so the settings and other callers of
// mqtt_custom_url_is_valid share one rule.
bool custom_url_valid(const Setting*, const char* value) {
    return mqtt_custom_url_is_valid(value);
}

const SettingProviderEnumInterface kProfile{kProfileNames, VUXO_COUNT_OF(kProfileNames), 1, &kDefaultProfile};
const SettingProviderStringInterface kCustomUrl{custom_url_valid, "", MQTT_CUSTOM_URL_SIZE, false};

// A struct field without a row here is neither read nor written: load leaves it zero and save
// omits it.
const Setting kSettingsMembers[] = {
    {"profile", &kProfile, nullptr, offsetof(MqttSettingsV1, profile), SettingProviderSettingTypeEnum},
    {"custom_url", &kCustomUrl, nullptr, offsetof(MqttSettingsV1, custom_url), SettingProviderSettingTypeString},
};
const SettingProviderStructInterface kSettingsRoot{nullptr, kSettingsMembers, VUXO_COUNT_OF(kSettingsMembers)};
const Setting kSettingsSetting{nullptr, &kSettingsRoot, nullptr, 0, SettingProviderSettingTypeStruct};

const SettingProviderStringInterface kText{nullptr, "", MQTT_STATE_TEXT_SIZE, false};
// Unlike kText it has the last flag set, and it has its own size.
const SettingProviderStringInterface kToken{nullptr, "", MQTT_TOKEN_SIZE, true};

const Setting kStateMembers[] = {
    {"client_id", &kText, nullptr, offsetof(MqttSavedStateV1, client_id), SettingProviderSettingTypeString},
    {"session_id", &kText, nullptr, offsetof(MqttSavedStateV1, session_id), SettingProviderSettingTypeString},
    {"user_id", &kText, nullptr, offsetof(MqttSavedStateV1, user_id), SettingProviderSettingTypeString},
    {"email", &kText, nullptr, offsetof(MqttSavedStateV1, email), SettingProviderSettingTypeString},
    {"token", &kToken, nullptr, offsetof(MqttSavedStateV1, token), SettingProviderSettingTypeString},
};
const SettingProviderStructInterface kStateRoot{nullptr, kStateMembers, VUXO_COUNT_OF(kStateMembers)};
const Setting kStateSetting{nullptr, &kStateRoot, nullptr, 0, SettingProviderSettingTypeStruct};

template <typename T> void load(const char* path, int version, const Setting* root, T* value) {
    // Clears padding and fields without a row too, so no stale bytes of the caller's struct
    // survive.
    memset(value, 0, sizeof(*value));
    SettingProvider* provider = setting_provider_alloc(path, version, nullptr, 0);
    // The caller isn't told which of the two happened; it gets a filled struct either way.
    if(!setting_provider_load(provider, root, value)) setting_provider_reset(provider, root, value);
    setting_provider_free(provider);
}

template <typename T> bool save(const char* path, int version, const Setting* root, const T* value) {
    SettingProvider* provider = setting_provider_alloc(path, version, nullptr, 0);
    const bool saved = setting_provider_save(provider, root, value);
    setting_provider_free(provider);
    return saved;
}

} // namespace

extern "C" {

// Development and Production reach the maker's broker; Local a broker on the local network.
const MqttProfile mqtt_profile_table[MqttProfileIdCount] = {
    {"mqtts://broker.zadidiz.sim:8883", true},
    {"mqtts://broker.zadidiz.sim:8883", true},
    {"mqtt://broker.local.sim:1883", false},
    {nullptr, false}, // the setting "custom_url"
};

bool mqtt_custom_url_is_valid(const char* url) {
    return url[0] == '\0' || strncmp(url, "mqtts://", 8) == 0 || strncmp(url, "mqtt://", 7) == 0;
}

void mqtt_settings_load(MqttSettingsV1* settings) {
    load(MQTT_SETTINGS_PATH, MQTT_SETTINGS_VERSION, &kSettingsSetting, settings);
}

bool mqtt_settings_save(const MqttSettingsV1* settings) {
    return save(MQTT_SETTINGS_PATH, MQTT_SETTINGS_VERSION, &kSettingsSetting, settings);
}

void mqtt_state_load(MqttSavedStateV1* state) {
    load(MQTT_STATE_PATH, MQTT_STATE_VERSION, &kStateSetting, state);
}

bool mqtt_state_save(const MqttSavedStateV1* state) {
    return save(MQTT_STATE_PATH, MQTT_STATE_VERSION, &kStateSetting, state);
}

// Right after mqtt_state_reset this is false, as only client_id is filled then.
bool mqtt_state_is_valid(const MqttSavedStateV1* s) {
    return s->client_id[0] && s->session_id[0] && s->user_id[0] && s->email[0] && s->token[0];
}

void mqtt_state_reset(MqttSavedStateV1* state) {
    // The wipe covers client_id as well, so it has to come before the new one is written.
    secret_wipe(state, sizeof(*state));
    const uint32_t a = vuxo_hal_random_get();
    const uint32_t b = vuxo_hal_random_get();
    // Eight hex digits for each number, zero-padded, keep the length fixed: 8 + 16 = 24 characters
    // and the terminator. A first number of 0x1f gives "zadidiz-0000001f" and then the second.
    snprintf(state->client_id, sizeof(state->client_id), "zadidiz-%08lx%08lx", static_cast<unsigned long>(a),
             static_cast<unsigned long>(b));
    mqtt_state_save(state);
}

} // extern "C"
