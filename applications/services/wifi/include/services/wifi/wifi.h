/* The Wi-Fi service: drives the co-processor's Wi-Fi station over the intercom and makes it the
 * default IP interface ("WL"). Callers open the record "wifi"; one request runs at a time, and a
 * blocking call returns its result, or WifiStatusTimeout when the co-processor never answered
 * (the request is then abandoned: later calls get Timeout until it answers). The state value
 * holds a WifiInfo; its subscribers are called in the service thread on every change. */
#pragma once

#include <stdint.h>
#include <vuxo/core/state.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_WIFI "wifi"

#define WIFI_SSID_SIZE 34       /* terminator included */
#define WIFI_PASSPHRASE_SIZE 64 /* terminator included */
#define WIFI_SCAN_RESULTS_MAX 28
#define WIFI_RSSI_CLEARED (-99)

typedef enum {
    WifiStatusOk = 0,
    WifiStatusError = 1,
    WifiStatusTimeout = 2,
    WifiStatusAlreadyConnected = 3,
    WifiStatusAlreadyDisconnected = 4,
    WifiStatusScanNotPossible = 5,
    WifiStatusAccessPointNotFound = 6,
    WifiStatusAuthenticationFailed = 7,
    WifiStatusConfigurationFailed = 8,
    WifiStatusMax = 9, /* no result yet */
} WifiStatusValues;
typedef uint8_t WifiStatus;

typedef enum {
    WifiStateUnknown = 0,
    WifiStateDisconnected = 1,
    WifiStateConnected = 2,
    WifiStateConnecting = 3,
    WifiStateDisconnecting = 4,
    WifiStateReconnecting = 5,
} WifiStateValues;
typedef uint8_t WifiState;

typedef enum {
    WifiSecurityModeOpen = 0,
    WifiSecurityModeWpa = 1,
    WifiSecurityModeWpa2 = 2,
    WifiSecurityModeWep = 3,
    WifiSecurityModeWpaWpa2Mixed = 4,
    WifiSecurityModeWpa3 = 5,
    WifiSecurityModeWpa3Transition = 6,
    WifiSecurityModeUnsupported = 7,
} WifiSecurityModeValues;
typedef uint8_t WifiSecurityMode;

typedef enum {
    WifiIpManagementStatic = 0,
    WifiIpManagementDynamic = 1,
} WifiIpManagementValues;
typedef uint8_t WifiIpManagement;

typedef enum {
    WifiIpTypeV4 = 0,
    WifiIpTypeV6 = 1,
} WifiIpTypeValues;
typedef uint8_t WifiIpType;

typedef struct {
    uint8_t bytes[4]; /* network order */
} WifiIpv4;

typedef struct {
    WifiIpv4 address;
    WifiIpv4 gateway;
    WifiIpv4 mask;
} WifiIpv4Settings;

typedef struct {
    uint8_t local[16];
    uint8_t global[16];
    uint8_t gateway[16];
} WifiIpv6Settings;

typedef struct {
    WifiIpManagement mgmt;
    WifiIpType type;
    uint8_t reserved[2];
    WifiIpv4Settings ip4;
    WifiIpv6Settings ip6; /* not used */
} WifiIpConfig;

typedef struct __attribute__((packed)) {
    char ssid[WIFI_SSID_SIZE];
    char passphrase[WIFI_PASSPHRASE_SIZE];
    WifiSecurityMode security_mode;
} WifiCredentials;

typedef struct __attribute__((packed)) {
    char ssid[WIFI_SSID_SIZE];
    WifiSecurityMode security_mode;
    uint8_t rssi; /* as the co-processor reports it */
} WifiScanResult;

typedef struct {
    char ssid[WIFI_SSID_SIZE];
    uint8_t bssid[6];
    int32_t rssi;
    uint16_t channel;
    WifiSecurityMode security_mode;
    WifiIpConfig ip_config;
    WifiState state;
} WifiInfo;

typedef struct Wifi Wifi;

/* The service's entry (thread "WifiSrv"). */
int32_t wifi_srv(void* p);

/* The WifiInfo state value. */
VuxoState* wifi_get_state(Wifi* instance);
/* Copies the current info; always Ok. */
WifiStatus wifi_get_info(Wifi* instance, WifiInfo* info);
/* Scans (only while Disconnected); on Ok fills at most max_count records (1 or more) and sets *count. */
WifiStatus wifi_scan(Wifi* instance, WifiScanResult* results, uint8_t* count, uint8_t max_count);
/* Joins a network with the address plan; on Ok it is stored as the network joined at start. */
WifiStatus wifi_connect(Wifi* instance, const WifiCredentials* credentials, const WifiIpConfig* ip_config);
/* Leaves the network; on Ok the stored network is forgotten. */
WifiStatus wifi_disconnect(Wifi* instance);

const char* wifi_status_get_text(WifiStatus status);
const char* wifi_state_get_text(WifiState state);

#ifdef __cplusplus
}
#endif
