/* Who may use the device's remote interfaces. The HTTP API and the TCP shell follow one policy:
 * callers on the USB cable and the firmware's own connections are always let in; others get what
 * the API's access mode allows, and in mode KeyRequired they must present the access key. The
 * settings and the count of failed keys are shared by every interface, so a wrong key on one
 * counts towards the back-off of all. Any thread. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    ApiAccessDisabled = 0,
    ApiAccessEnabled = 1,
    ApiAccessKeyRequired = 2,
} ApiAccessMode;

typedef enum {
    WebAccessVerdictAllow = 0,
    WebAccessVerdictRefuse = 1,
    WebAccessVerdictAskKey = 2,
} WebAccessVerdict;

/* Trust by interface, never by address: netif is the name of the interface the connection
 * arrived on ("EX" the USB cable, "WL" Wi-Fi, "lo" the loopback; "" unknown), in_process whether
 * it is the far end of one of this firmware's own connections. */
bool web_access_is_trusted_peer(const char* netif, bool in_process);
/* What such a caller gets under the current mode. */
WebAccessVerdict web_access_verdict(const char* netif, bool in_process);
/* A presented key against the stored one: false for a wrong key (counted) and while the back-off
 * after repeated failures lasts. Takes as long as the key derivation, whatever the key. */
bool web_access_check_key(const char* key, size_t length);

#ifdef __cplusplus
}
#endif
