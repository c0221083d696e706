// The status bar's sources for its tests: the power, audio, Wi-Fi and BLE records with hubs the
// test publishes on, and the power reads counted.
#pragma once

#include <services/ble/ble.h>
#include <services/power/power.h>
#include <services/wifi/wifi.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void sources_double_start(void);
void sources_double_set_power(const PowerInfo* info, bool usb);
void sources_double_set_volume(float volume);
void sources_double_publish_power(PowerEventType type);
void sources_double_publish_volume(void);
void sources_double_set_wifi(WifiState state);
void sources_double_publish_ble(BleServiceStatus status);
uint32_t sources_double_power_reads(void);

#ifdef __cplusplus
}
#endif
