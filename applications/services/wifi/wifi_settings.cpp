// The stored network, "/data/settings.json" of the service: the credentials (the passphrase kept
// sealed by the secret store) and the address plan.
#include "wifi_i.h"

#include <string.h>
#include <vuxo/core/base.h>

namespace {

using Setting = SettingProviderSetting;

// Keeps the network settings in a JSON file by describing the layout of WifiSettingsV1 to the
// settings provider as a tree of tables: leaf entries pair a key with a conversion and an offset,
// and struct entries nest further tables up to kRootSetting. Load, save and reset follow one
// pattern: open a provider, hand it that root, free it. Load lays down defaults first, so its
// caller gets a complete structure even when reading fails. The IPv4 parser serves the tables and
// is also callable from outside.
constexpr const char* kSecurityNames[] = {
    "open", "wpa", "wpa2", "wep", "wpa_wpa2_mixed", "wpa3", "wpa3_transition", "unsupported"};
constexpr const char* kManagementNames[] = {"static", "dhcp"};
constexpr const char* kTypeNames[] = {"v4", "v6"};

const WifiSecurityMode kDefaultSecurity = WifiSecurityModeOpen;
const WifiIpManagement kDefaultManagement = WifiIpManagementDynamic;
const WifiIpType kDefaultType = WifiIpTypeV4;
// The addresses default to zero here and, separately, through the memset in
// wifi_settings_defaults; a different default has to be set in both.
const WifiIpv4 kDefaultIpv4{};
const uint8_t kDefaultIpv6[16] = {};

bool ipv4_serialize(const Setting*, const void* value, VuxoString* out) {
    const uint8_t* b = static_cast<const WifiIpv4*>(value)->bytes;
    vuxo_string_printf(out, "%hhu.%hhu.%hhu.%hhu", b[0], b[1], b[2], b[3]);
    return true;
}

bool ipv4_deserialize(const Setting*, const char* text, void* value) {
    return wifi_settings_parse_ipv4(text, static_cast<WifiIpv4*>(value));
}

bool ipv6_serialize(const Setting*, const void*, VuxoString* out) {
    vuxo_string_set_str(out, "not implemented");
    return true;
}

bool ipv6_deserialize(const Setting*, const char*, void*) {
    return true;
}

const SettingProviderStringInterface kSsid{nullptr, "", WIFI_SSID_SIZE, false};
const SettingProviderStringInterface kPassphrase{nullptr, "", WIFI_PASSPHRASE_SIZE, true};
const SettingProviderEnumInterface kSecurity{kSecurityNames, VUXO_COUNT_OF(kSecurityNames), 1, &kDefaultSecurity};
const SettingProviderEnumInterface kManagement{kManagementNames, VUXO_COUNT_OF(kManagementNames), 1,
                                               &kDefaultManagement};
const SettingProviderEnumInterface kType{kTypeNames, VUXO_COUNT_OF(kTypeNames), 1, &kDefaultType};
// One descriptor serves address, mask and gateway, which differ only in key and offset.
const SettingProviderCustomInterface kIpv4{nullptr, ipv4_serialize, ipv4_deserialize, &kDefaultIpv4, sizeof(WifiIpv4)};
const SettingProviderCustomInterface kIpv6{nullptr, ipv6_serialize, ipv6_deserialize, kDefaultIpv6,
                                           sizeof kDefaultIpv6};

// These offsets count from the start of WifiCredentials; the "credentials" entry of kMembers adds
// where that structure lies in the root. The keys are the names used in the stored file, so
// renaming one parts it from files already saved.
const Setting kCredentialMembers[] = {
    {"ssid", &kSsid, nullptr, offsetof(WifiCredentials, ssid), SettingProviderSettingTypeString},
    {"passphrase", &kPassphrase, nullptr, offsetof(WifiCredentials, passphrase), SettingProviderSettingTypeString},
    {"security", &kSecurity, nullptr, offsetof(WifiCredentials, security_mode), SettingProviderSettingTypeEnum},
};
const SettingProviderStructInterface kCredentials{nullptr, kCredentialMembers, VUXO_COUNT_OF(kCredentialMembers)};

const Setting kIpv4Members[] = {
    {"address", &kIpv4, nullptr, offsetof(WifiIpv4Settings, address), SettingProviderSettingTypeCustom},
    {"mask", &kIpv4, nullptr, offsetof(WifiIpv4Settings, mask), SettingProviderSettingTypeCustom},
    {"gateway", &kIpv4, nullptr, offsetof(WifiIpv4Settings, gateway), SettingProviderSettingTypeCustom},
};
const SettingProviderStructInterface kIpv4Settings{nullptr, kIpv4Members, VUXO_COUNT_OF(kIpv4Members)};

const Setting kIpv6Members[] = {
    {"local", &kIpv6, nullptr, offsetof(WifiIpv6Settings, local), SettingProviderSettingTypeCustom},
    {"global", &kIpv6, nullptr, offsetof(WifiIpv6Settings, global), SettingProviderSettingTypeCustom},
    {"gateway", &kIpv6, nullptr, offsetof(WifiIpv6Settings, gateway), SettingProviderSettingTypeCustom},
};
const SettingProviderStructInterface kIpv6Settings{nullptr, kIpv6Members, VUXO_COUNT_OF(kIpv6Members)};

const Setting kIpConfigMembers[] = {
    {"management", &kManagement, nullptr, offsetof(WifiIpConfig, mgmt), SettingProviderSettingTypeEnum},
    {"type", &kType, nullptr, offsetof(WifiIpConfig, type), SettingProviderSettingTypeEnum},
    {"ipv4", &kIpv4Settings, nullptr, offsetof(WifiIpConfig, ip4), SettingProviderSettingTypeStruct},
    {"ipv6", &kIpv6Settings, nullptr, offsetof(WifiIpConfig, ip6), SettingProviderSettingTypeStruct},
};
const SettingProviderStructInterface kIpConfig{nullptr, kIpConfigMembers, VUXO_COUNT_OF(kIpConfigMembers)};

const Setting kMembers[] = {
    {"credentials", &kCredentials, nullptr, offsetof(WifiSettingsV1, credentials), SettingProviderSettingTypeStruct},
    {"ip_config", &kIpConfig, nullptr, offsetof(WifiSettingsV1, ip_config), SettingProviderSettingTypeStruct},
};
const SettingProviderStructInterface kRoot{nullptr, kMembers, VUXO_COUNT_OF(kMembers)};
// The root has no key and offset 0 because it stands for the whole WifiSettingsV1 given to load,
// save and reset.
const Setting kRootSetting{nullptr, &kRoot, nullptr, 0, SettingProviderSettingTypeStruct};

// The caller owns the provider and must free it, as the three functions below do.
SettingProvider* open_file() {
    return setting_provider_alloc(WIFI_SETTINGS_PATH, WIFI_SETTINGS_VERSION, nullptr, 0);
}

} // namespace

extern "C" {

bool wifi_settings_parse_ipv4(const char* text, WifiIpv4* out) {
    uint8_t bytes[4];
    const char* at = text;
    for(int i = 0; i < 4; i++) {
        // The first number has no dot before it. If the text ends here, the return comes before
        // the advanced pointer is read again.
        if(i > 0 && *at++ != '.') return false;
        unsigned value = 0;
        int digits = 0;
        while(*at >= '0' && *at <= '9') {
            value = value * 10 + static_cast<unsigned>(*at++ - '0');
            // A fourth digit ends the parse, which also keeps the value far from overflow. Leading
            // zeros within three digits stay decimal: "010" is 10.
            if(++digits > 3) return false;
        }
        if(digits == 0 || value > 255) return false;
        bytes[i] = static_cast<uint8_t>(value);
    }
    if(*at != '\0') return false;
    // The output is written only after the whole text has passed, so a failed parse leaves the
    // caller's address as it was.
    memcpy(out->bytes, bytes, 4);
    return true;
}

void wifi_settings_defaults(WifiSettingsV1* settings) {
    memset(settings, 0, sizeof *settings);
    // The enums are set by name after the memset, so the defaults do not depend on which
    // enumerator happens to be zero.
    settings->credentials.security_mode = kDefaultSecurity;
    settings->ip_config.mgmt = kDefaultManagement;
    settings->ip_config.type = kDefaultType;
}

void wifi_settings_load(WifiSettingsV1* settings) {
    wifi_settings_defaults(settings);
    SettingProvider* provider = open_file();
    // A failed load may already have filled some members, so the defaults are laid down again
    // rather than leaving a mixture.
    if(!setting_provider_load(provider, &kRootSetting, settings)) wifi_settings_defaults(settings);
    setting_provider_free(provider);
}

bool wifi_settings_save(const WifiSettingsV1* settings) {
    SettingProvider* provider = open_file();
    const bool saved = setting_provider_save(provider, &kRootSetting, settings);
    setting_provider_free(provider);
    return saved;
}

// Works on a local structure, so settings a caller loaded earlier are not changed and need a fresh
// load.
void wifi_settings_reset(void) {
    WifiSettingsV1 settings;
    SettingProvider* provider = open_file();
    setting_provider_reset(provider, &kRootSetting, &settings);
    setting_provider_free(provider);
}

} // extern "C"
