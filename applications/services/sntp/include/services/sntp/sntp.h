/* The SNTP service: keeps the real-time clock on UTC from a time server (a while after boot, then
 * periodically, sooner again after a failure) and owns the time settings the rest of the system
 * shows time with: the time zone and the 12/24-hour format. Clients reach it through the record
 * "sntp"; every call waits for the service thread "SntpSrv". */
#pragma once

#include <datetime/datetime.h>
#include <tz/tz.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_SNTP "sntp"

/* "udp://" host ":123", terminator included. */
#define SNTP_SERVER_ADDRESS_SIZE 64

/* Ranges of the intervals, in seconds. */
#define SNTP_BOOT_DELAY_MIN 60
#define SNTP_BOOT_DELAY_MAX 600
#define SNTP_BACKGROUND_SYNC_INTERVAL_MIN 7200
#define SNTP_BACKGROUND_SYNC_INTERVAL_MAX 172800
#define SNTP_RETRY_SYNC_INTERVAL_MIN 300
#define SNTP_RETRY_SYNC_INTERVAL_MAX 3600

typedef enum : uint8_t {
    SntpSettingTimeFormat24h = 0,
    SntpSettingTimeFormat12h = 1,
    SntpSettingTimeFormatMax = 2,
} SntpSettingTimeFormat;

typedef struct {
    bool is_enabled;
    char server_address[SNTP_SERVER_ADDRESS_SIZE];
    const TzZone* timezone;       /* a zone of the zone table, never NULL */
    int boot_delay;               /* seconds */
    int background_sync_interval; /* seconds */
    int retry_sync_interval;      /* seconds */
    SntpSettingTimeFormat time_format;
} SntpSettingsV1;

typedef SntpSettingsV1 SntpSettings;

typedef struct Sntp Sntp;

/* Copies the current settings. */
void sntp_get_settings(Sntp* instance, SntpSettings* settings);
/* Stores the settings in the service's file; false (nothing changed) when they are out of range
 * or cannot be stored. Once stored they are in force: enabled, a synchronisation starts at once
 * (unless one runs); disabled, none is scheduled. */
bool sntp_set_settings(Sntp* instance, const SntpSettings* settings);
/* The clock's UTC date and time plus the offset the configured zone has at that moment. */
LocalTime sntp_get_local_time(Sntp* instance);

/* The service thread's entry. */
int32_t sntp_srv(void* context);

#ifdef __cplusplus
}
#endif
