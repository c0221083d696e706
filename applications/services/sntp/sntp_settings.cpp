// The time settings, "/data/settings.json" of the service: the server, the schedule, the zone
// (stored by its name) and the clock format.
#include "sntp_i.h"

#include <setting_provider/setting_provider.h>

#include <stdlib.h>
#include <string.h>
#include <vuxo/core/base.h>

#ifndef SNTP_DEFAULT_SERVER_ADDRESS
// Describes the settings as a table that ties each key in the file to its check, its default and
// its offset in SntpSettingsV1, and lets the setting provider read and write the file by it.
// Loading starts from the defaults and returns to them if the provider reports failure; saving
// passes on the provider's verdict. Both open a provider for the one call and free it.
// sntp_settings_defaults takes its values from the same constants as the table, so the two cannot
// drift apart.
#define SNTP_DEFAULT_SERVER_ADDRESS "udp://time.sim:123"
#endif

namespace {

using Setting = SettingProviderSetting;

// The position is the enum value: "24h" is 0 and "12h" is 1. The assertion below catches a missing
// name but not a swapped order.
constexpr const char* kFormatNames[] = {"24h", "12h"};
static_assert(VUXO_COUNT_OF(kFormatNames) == SntpSettingTimeFormatMax);
const SntpSettingTimeFormat kDefaultFormat = SntpSettingTimeFormat24h;
const TzZone* const kDefaultZone = tz_zone_default();

bool server_valid(const Setting*, const char* value) {
    return sntp_settings_is_server_address_valid(value);
}

// Both bounds are allowed: for the boot delay 60 and 600 pass, 59 and 601 fail. The limits are
// template arguments because the callback's signature has no room for them.
template <int Min, int Max> bool in_range(const Setting*, int value) {
    return value >= Min && value <= Max;
}

// The field is itself a pointer to a zone, so value is a pointer to that pointer, here and in the
// two functions below.
bool zone_valid(const Setting*, const void* value) {
    return *static_cast<const TzZone* const*>(value) != nullptr;
}

bool zone_serialize(const Setting*, const void* value, VuxoString* out) {
    const TzZone* zone = *static_cast<const TzZone* const*>(value);
    if(!zone) return false;
    vuxo_string_set_str(out, tz_zone_get_name(zone));
    return true;
}

// An unknown name leaves the field as it was and reports failure; "Atlantis" in the file thus ends
// as the default zone.
bool zone_deserialize(const Setting*, const char* text, void* value) {
    const TzZone* zone = tz_zone_find(text);
    if(!zone) return false;
    *static_cast<const TzZone**>(value) = zone;
    return true;
}

const SettingProviderBoolInterface kEnabled{true};
const SettingProviderStringInterface kServer{server_valid, SNTP_DEFAULT_SERVER_ADDRESS, SNTP_SERVER_ADDRESS_SIZE,
                                             false};
// The default is passed as the address of the zone pointer, with a pointer's size, because the
// value kept in the settings is the pointer and not the zone.
const SettingProviderCustomInterface kZone{zone_valid, zone_serialize, zone_deserialize, &kDefaultZone,
                                           sizeof(kDefaultZone)};
const SettingProviderIntInterface kBootDelay{in_range<SNTP_BOOT_DELAY_MIN, SNTP_BOOT_DELAY_MAX>, 300};
const SettingProviderIntInterface kBackground{
    in_range<SNTP_BACKGROUND_SYNC_INTERVAL_MIN, SNTP_BACKGROUND_SYNC_INTERVAL_MAX>, 10800};
const SettingProviderIntInterface kRetry{in_range<SNTP_RETRY_SYNC_INTERVAL_MIN, SNTP_RETRY_SYNC_INTERVAL_MAX>, 600};
const SettingProviderEnumInterface kFormat{kFormatNames, VUXO_COUNT_OF(kFormatNames), 1, &kDefaultFormat};

// The names are the keys in the file: after a rename, the value stored under the old key is no
// longer found and the default applies.
const Setting kMembers[] = {
    {"is_enabled", &kEnabled, nullptr, offsetof(SntpSettingsV1, is_enabled), SettingProviderSettingTypeBool},
    {"server_address", &kServer, nullptr, offsetof(SntpSettingsV1, server_address), SettingProviderSettingTypeString},
    {"timezone", &kZone, nullptr, offsetof(SntpSettingsV1, timezone), SettingProviderSettingTypeCustom},
    {"boot_delay", &kBootDelay, nullptr, offsetof(SntpSettingsV1, boot_delay), SettingProviderSettingTypeInt},
    {"background_sync_interval", &kBackground, nullptr, offsetof(SntpSettingsV1, background_sync_interval),
     SettingProviderSettingTypeInt},
    {"retry_sync_interval", &kRetry, nullptr, offsetof(SntpSettingsV1, retry_sync_interval),
     SettingProviderSettingTypeInt},
    {"time_format", &kFormat, nullptr, offsetof(SntpSettingsV1, time_format), SettingProviderSettingTypeEnum},
};
// The root has no name and offset 0, so the members' offsets count from the start of the
// SntpSettings passed to load or save.
const SettingProviderStructInterface kRoot{nullptr, kMembers, VUXO_COUNT_OF(kMembers)};
const Setting kRootSetting{nullptr, &kRoot, nullptr, 0, SettingProviderSettingTypeStruct};

SettingProvider* open_file() {
    // The path is resolved under the calling thread's application id, so loading and saving belong
    // on a thread with the service's id.
    return setting_provider_alloc(SNTP_SETTINGS_PATH, SNTP_SETTINGS_VERSION, nullptr, 0);
}

} // namespace

extern "C" {

// "udp://" host ":" port: a host of letters, digits, '.', '-' and '_', a port of 1-65535. Anything
// else would reach the resolver or the socket layer as it stands.
bool sntp_settings_is_server_address_valid(const char* address) {
    constexpr char kScheme[] = "udp://";
    if(!address || strncmp(address, kScheme, sizeof(kScheme) - 1) != 0) return false;
    const char* host = address + sizeof(kScheme) - 1;
    const char* colon = strrchr(host, ':');
    if(!colon || colon == host) return false;
    for(const char* p = host; p < colon; p++) {
        const char ch = *p;
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
            ch == '-' || ch == '_';
        if(!ok) return false;
    }
    const char* port = colon + 1;
    // Five digits at most keep the sum below at 99999 or less, so it cannot overflow before the
    // range check. Leading zeros count as digits: "00123" passes, "000123" does not.
    if(*port == '\0' || strlen(port) > 5) return false;
    unsigned long value = 0;
    for(const char* p = port; *p; p++) {
        if(*p < '0' || *p > '9') return false;
        value = value * 10 + static_cast<unsigned long>(*p - '0');
    }
    return value >= 1 && value <= 65535;
}

void sntp_settings_defaults(SntpSettings* settings) {
    // Also supplies the terminator for the strncpy below, which copies at most 63 characters and
    // leaves the last byte alone.
    memset(settings, 0, sizeof(*settings));
    settings->is_enabled = kEnabled.default_value;
    strncpy(settings->server_address, SNTP_DEFAULT_SERVER_ADDRESS, sizeof(settings->server_address) - 1);
    settings->timezone = kDefaultZone;
    settings->boot_delay = kBootDelay.default_value;
    settings->background_sync_interval = kBackground.default_value;
    settings->retry_sync_interval = kRetry.default_value;
    settings->time_format = kDefaultFormat;
}

void sntp_settings_load(SntpSettings* settings) {
    sntp_settings_defaults(settings);
    SettingProvider* provider = open_file();
    // Filling in the defaults again discards whatever a failed load had already written.
    if(!setting_provider_load(provider, &kRootSetting, settings)) sntp_settings_defaults(settings);
    setting_provider_free(provider);
}

bool sntp_settings_save(const SntpSettings* settings) {
    SettingProvider* provider = open_file();
    // The result covers both a value refused by its check and a failed write; on_set_settings
    // relies on it before it adopts the new settings.
    const bool saved = setting_provider_save(provider, &kRootSetting, settings);
    setting_provider_free(provider);
    return saved;
}

} // extern "C"
