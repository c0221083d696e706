// The stored switch, "/data/settings.json" of the service: whether BLE comes back on at start.
#include "ble_i.h"

#include <setting_provider/setting_provider.h>
#include <vuxo/core/base.h>
#include <vuxo/core/log.h>

#include <stddef.h>

namespace {

// Loads and saves one flag through a setting provider that lives only for the call, so nothing is
// cached between calls. The constant tables describe this struct to the provider, which finds the
// field by its offset.
struct BleSettingsV1 {
    bool enabled;
};

const SettingProviderBoolInterface kEnabled{false};
// A further setting needs a field in the struct and an entry here.
const SettingProviderSetting kMembers[] = {
    {"enabled", &kEnabled, nullptr, offsetof(BleSettingsV1, enabled), SettingProviderSettingTypeBool},
};
const SettingProviderStructInterface kRoot{nullptr, kMembers, VUXO_COUNT_OF(kMembers)};
const SettingProviderSetting kRootSetting{nullptr, &kRoot, nullptr, 0, SettingProviderSettingTypeStruct};

} // namespace

extern "C" {

bool ble_settings_load_enabled(void) {
    BleSettingsV1 s{kEnabled.default_value};
    SettingProvider* provider = setting_provider_alloc(BLE_SETTINGS_PATH, BLE_SETTINGS_VERSION, nullptr, 0);
    // The default is set again on failure, so a partly filled struct cannot decide the result: BLE
    // then stays off.
    if(!setting_provider_load(provider, &kRootSetting, &s)) s.enabled = kEnabled.default_value;
    setting_provider_free(provider);
    return s.enabled;
}

void ble_settings_save_enabled(bool enabled) {
    const BleSettingsV1 s{enabled};
    SettingProvider* provider = setting_provider_alloc(BLE_SETTINGS_PATH, BLE_SETTINGS_VERSION, nullptr, 0);
    if(!setting_provider_save(provider, &kRootSetting, &s)) VUXO_LOG_E("BLE", "Failed to save settings");
    setting_provider_free(provider);
}

} // extern "C"
