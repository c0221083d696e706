// The updater's settings, "/data/settings.json" of the service.
#include "updater_i.h"

#include <setting_provider/setting_provider.h>

#include <stddef.h>
#include <string.h>
#include <vuxo/core/base.h>

#ifndef UPDATER_DEFAULT_CHECK_URL
// Describes the settings as a table of names, struct offsets, validators and defaults, and lets
// the setting provider move values between the JSON file and the struct by that table. Loading
// fills in the defaults first and then runs the provider over them; saving runs the same table the
// other way. A new setting therefore needs a row in kMembers and a line in
// updater_settings_defaults.
#define UPDATER_DEFAULT_CHECK_URL "https://update.sim/zadidiz-firmware/directory.json"
#endif

namespace {

using Setting = SettingProviderSetting;

struct IntMinMaxValidationContext {
    int min;
    int max;
};

// Both ends of the range are allowed. The context is used without a null check, so a row with this
// validator must also name a range.
bool int_min_max_validate(const Setting* setting, int value) {
    const auto* range = static_cast<const IntMinMaxValidationContext*>(setting->context);
    return value >= range->min && value <= range->max;
}

// The directory decides what gets installed: it is only fetched over TLS.
bool check_url_valid(const Setting*, const char* value) {
    return value && strncmp(value, "https://", 8) == 0 && strlen(value) < UPDATER_CHECK_URL_SIZE;
}

bool channel_valid(const Setting*, const char* value) {
    return value && strlen(value) < UPDATER_CHANNEL_ID_SIZE;
}

constexpr IntMinMaxValidationContext kStartupRange{60000, 1200000};
constexpr IntMinMaxValidationContext kIntervalRange{3600000, 72000000};
// Minutes of a day, 0 to 1439: the defaults below, 120 and 300, are 02:00 and 05:00. Nothing here
// requires the start to come before the end.
constexpr IntMinMaxValidationContext kMinuteRange{0, 1439};

const SettingProviderStringInterface kCheckUrl{check_url_valid, UPDATER_DEFAULT_CHECK_URL, UPDATER_CHECK_URL_SIZE,
                                               false};
const SettingProviderStringInterface kChannel{channel_valid, "release", UPDATER_CHANNEL_ID_SIZE, false};
const SettingProviderIntInterface kStartup{int_min_max_validate, 600000};
const SettingProviderIntInterface kInterval{int_min_max_validate, 18000000};
const SettingProviderBoolInterface kAutoupdate{true};
const SettingProviderIntInterface kStart{int_min_max_validate, 120};
const SettingProviderIntInterface kEnd{int_min_max_validate, 300};

// The offsets are those of UpdaterSettingsV1, while load and save pass an UpdaterSettings, so the
// two must have the same layout.
const Setting kMembers[] = {
    {"check_url", &kCheckUrl, nullptr, offsetof(UpdaterSettingsV1, check_url), SettingProviderSettingTypeString},
    {"check_channel_id", &kChannel, nullptr, offsetof(UpdaterSettingsV1, check_channel_id),
     SettingProviderSettingTypeString},
    {"check_startup_interval", &kStartup, &kStartupRange, offsetof(UpdaterSettingsV1, check_startup_interval),
     SettingProviderSettingTypeInt},
    {"check_interval", &kInterval, &kIntervalRange, offsetof(UpdaterSettingsV1, check_interval),
     SettingProviderSettingTypeInt},
    {"autoupdate_enabled", &kAutoupdate, nullptr, offsetof(UpdaterSettingsV1, autoupdate_enabled),
     SettingProviderSettingTypeBool},
    {"autoupdate_interval_start", &kStart, &kMinuteRange, offsetof(UpdaterSettingsV1, autoupdate_interval_start),
     SettingProviderSettingTypeInt},
    {"autoupdate_interval_end", &kEnd, &kMinuteRange, offsetof(UpdaterSettingsV1, autoupdate_interval_end),
     SettingProviderSettingTypeInt},
};
const SettingProviderStructInterface kRoot{nullptr, kMembers, VUXO_COUNT_OF(kMembers)};
// The root has no name and offset 0, so the member offsets count from the start of the struct
// given to load or save.
const Setting kRootSetting{nullptr, &kRoot, nullptr, 0, SettingProviderSettingTypeStruct};

SettingProvider* open_file() {
    return setting_provider_alloc(UPDATER_SETTINGS_PATH, UPDATER_SETTINGS_VERSION, nullptr, 0);
}

} // namespace

void updater_settings_defaults(UpdaterSettings* s) {
    // Zeroing first matters for the strings: strncpy copies at most size - 1 characters, and the
    // last byte stays zero as the terminator.
    memset(s, 0, sizeof(*s));
    strncpy(s->check_url, UPDATER_DEFAULT_CHECK_URL, sizeof(s->check_url) - 1);
    // This text is also the default in kChannel; the two have to be changed together.
    strncpy(s->check_channel_id, "release", sizeof(s->check_channel_id) - 1);
    s->check_startup_interval = kStartup.default_value;
    s->check_interval = kInterval.default_value;
    s->autoupdate_enabled = kAutoupdate.default_value;
    s->autoupdate_interval_start = kStart.default_value;
    s->autoupdate_interval_end = kEnd.default_value;
}

bool updater_settings_load(UpdaterSettings* s) {
    // The struct holds usable values before the provider touches it, so no field is left
    // uninitialised if loading fails.
    updater_settings_defaults(s);
    SettingProvider* provider = open_file();
    const bool loaded = setting_provider_load(provider, &kRootSetting, s);
    setting_provider_free(provider);
    return loaded;
}

bool updater_settings_save(const UpdaterSettings* s) {
    SettingProvider* provider = open_file();
    const bool saved = setting_provider_save(provider, &kRootSetting, s);
    setting_provider_free(provider);
    return saved;
}
