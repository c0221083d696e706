/* Inside the Wi-Fi service: the WifiControl wire formats, the service object and the parts of the
 * service (settings file, IP interface) that wifi.cpp drives. */
#pragma once

#include <services/wifi/wifi.h>

#include <services/intercom/intercom.h>
#include <setting_provider/setting_provider.h>
#include <vuxo/core/event_flag.h>
#include <vuxo/core/event_loop.h>
#include <vuxo/core/message_queue.h>
#include <vuxo/core/mutex.h>
#include <vuxo/core/semaphore.h>

#include <stddef.h>

struct netif;

#ifdef __cplusplus
extern "C" {
#endif

#define WIFI_REQUEST_SIZE 100u
#define WIFI_RESPONSE_SIZE 1016u
#define WIFI_SETTINGS_PATH "/data/settings.json"
#define WIFI_SETTINGS_VERSION 1
#define WIFI_MTU 1005u /* an Ethernet frame of 14 + 1005 bytes fills one intercom frame */
#define WIFI_DHCP_TIMEOUT_MS 30000u
#define WIFI_TX_TIMEOUT_MS 500u
/* Longest a caller waits: association, the DHCP wait and the disconnect after a failed one. */
#define WIFI_API_TIMEOUT_MS 75000u
/* Responses and link reports waiting for the service thread. The receive thread never waits for
 * room (every channel would stop); a full queue drops with a log line. */
#define WIFI_RESPONSE_QUEUE_SIZE 8u
/* A stored network that could not be joined automatically is tried again after this long, twice
 * as long after each further failure up to the longest, and again at the first once joined. */
#define WIFI_RETRY_INTERVAL_MS 10000u
#define WIFI_RETRY_INTERVAL_MAX_MS 320000u

typedef enum {
    WifiRequestTypeInit = 0,
    WifiRequestTypeScan = 1,
    WifiRequestTypeConnect = 2,
    WifiRequestTypeDisconnect = 3,
    WifiRequestTypeBackendInfo = 4,
    WifiRequestTypeMax = 5,
} WifiRequestTypeValues;
typedef uint8_t WifiRequestType;

typedef enum {
    WifiBackendStateDisconnected = 0,
    WifiBackendStateConnected = 1,
    WifiBackendStateReconnecting = 2,
} WifiBackendStateValues;

typedef struct __attribute__((packed)) {
    uint8_t type;
    WifiCredentials credentials; /* Connect; the others leave the last Connect's here */
} WifiRequest;

typedef struct __attribute__((packed)) {
    WifiScanResult results[WIFI_SCAN_RESULTS_MAX];
    uint8_t count;
} WifiScanResults;

typedef struct __attribute__((packed)) {
    uint8_t state;
    uint8_t bssid[6];
    uint8_t padding;
    int32_t rssi;
    uint16_t channel;
} WifiBackendInfo;

typedef struct __attribute__((packed)) {
    uint8_t type;
    uint8_t status;
    uint8_t padding[2];
    union {
        WifiScanResults scan;
        WifiBackendInfo backend;
        uint8_t hw_address[6];
        uint8_t raw[WIFI_RESPONSE_SIZE - 4];
    };
} WifiResponse;

typedef struct {
    WifiCredentials credentials;
    uint8_t padding;
    WifiIpConfig ip_config;
} WifiSettingsV1;

/* The request in progress. The waiting caller's pointers (result, scan buffers, info, lock) are
 * guarded by Wifi.waiter_mutex: a caller that gives up clears them. */
typedef struct {
    WifiRequestType request_type;
    WifiStatus* result;
    union {
        struct {
            WifiCredentials credentials;
            WifiIpConfig ip_config;
        } connect;
        struct {
            WifiScanResult* results;
            uint8_t* count;
            uint8_t max_count;
        } scan;
        struct {
            WifiInfo* info;
        } get_info;
    };
    VuxoEventFlag* lock; /* the caller's; NULL for the service's own requests */
    bool automatic;      /* a Connect from the stored settings: a failure keeps them */
    bool active;         /* taken by a request that has not finished */
} WifiMessage;

struct Wifi {
    VuxoEventLoop* event_loop;
    VuxoMessageQueue* response_queue;
    VuxoSemaphore* api_semaphore;
    VuxoSemaphore* dhcp_semaphore;
    VuxoMutex* waiter_mutex;
    VuxoState* state;
    Intercom* intercom;
    IntercomChannel* intercom_ch_control;
    IntercomChannel* intercom_ch_data;
    struct netif* netif;
    VuxoEventLoopTimer* retry_timer;
    uint32_t retry_interval_ms;
    WifiMessage api_message;
    WifiRequest request;
    WifiResponse response; /* the one being handled */
};

Wifi* wifi_alloc(void);

/* The state machine; halts on a pair it does not list. */
void wifi_state_transition(Wifi* wifi, WifiState to, const void* data);

/* ---- Stored settings (wifi_settings.cpp) ---- */
void wifi_settings_defaults(WifiSettingsV1* settings);
/* The stored network, or the defaults when there is none or the file is damaged. */
void wifi_settings_load(WifiSettingsV1* settings);
bool wifi_settings_save(const WifiSettingsV1* settings);
void wifi_settings_reset(void);
/* "%u.%u.%u.%u" with exactly four numbers of at most 255 (and nothing after). */
bool wifi_settings_parse_ipv4(const char* text, WifiIpv4* out);

/* ---- The IP interface "WL" (wifi_net.cpp) ---- */
/* Adds the interface (after the USB one), makes it the default and opens WifiData. */
void wifi_net_init(Wifi* wifi, const uint8_t mac[6]);
/* Brings it up with the plan; false when DHCP gave no address in time. */
bool wifi_net_up(Wifi* wifi, const WifiIpConfig* ip_config);
void wifi_net_down(Wifi* wifi);
/* The interface's address configuration. */
void wifi_net_read_config(Wifi* wifi, WifiIpConfig* out);

#ifdef __cplusplus
}
#endif
