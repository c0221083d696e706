/* Inside the BLE service: the Ble channel's frames, the service object, the GATT service objects
 * it drives (ble_service.cpp), the five services' own parts (ble_gatt.cpp) and the HTTP repeater
 * (ble_http.cpp). */
#pragma once

#include <services/ble/ble.h>

#include <services/device_name/device_name.h>
#include <services/intercom/intercom.h>
#include <vuxo/core/event_flag.h>
#include <vuxo/core/event_loop.h>
#include <vuxo/core/message_queue.h>
#include <vuxo/core/mutex.h>
#include <vuxo/core/semaphore.h>
#include <vuxo/core/string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BLE_SETTINGS_PATH "/data/settings.json"
#define BLE_SETTINGS_VERSION 1

#define BLE_FRAME_HEADER_SIZE 12u
/* Frames from the co-processor are below this size; the mailbox holds the header and 500 bytes. */
#define BLE_FRAME_LIMIT 500u
#define BLE_MAILBOX_DATA_SIZE 500u
/* The largest frame either side builds. */
#define BLE_FRAME_MAX 499u
#define BLE_SERVICE_COUNT 5u
#define BLE_QUEUE_SIZE 5u

/* Internal waits, all bounded: the receive thread for the mailbox and a service's frame, the BLE
 * thread for the command lock of its own commands and for a queue slot. */
#define BLE_MAILBOX_WAIT_MS 100u
#define BLE_FRAME_LOCK_WAIT_MS 500u
#define BLE_INTERNAL_LOCK_WAIT_MS 100u
#define BLE_QUEUE_WAIT_MS 100u
/* A sent command whose response has not come this long after is answered false. */
#define BLE_COMMAND_TIMEOUT_MS 4000u
/* Longest a frame waits for room on the link. */
#define BLE_TX_TIMEOUT_MS 1000u

typedef enum {
    BleIntercomFrameSourceUnknown = 0,
    BleIntercomFrameSourceSystem = 1,
    BleIntercomFrameSourceService = 2,
} BleIntercomFrameSourceValues;

typedef enum {
    BleIntercomFrameTypeUnknown = 0,
    BleIntercomFrameTypeRequest = 1,
    BleIntercomFrameTypeResponse = 2,
} BleIntercomFrameTypeValues;

typedef enum {
    BleCommandInit = 1,
    BleCommandEnable = 2,
    BleCommandDisable = 3,
    BleCommandGetStatus = 4,
    BleCommandSetStatus = 5,
    BleCommandForgetPairing = 6,
    BleCommandSetDeviceName = 7,
    BleCommandMax = 8,
} BleSystemCommandValues;
typedef uint8_t BleSystemCommand;

typedef enum {
    BleServiceCommandInit = 1,
    BleServiceCommandRun = 2, /* this side's own, never sent */
    BleServiceCommandUpdate = 3,
} BleServiceCommandValues;

typedef enum {
    BleServiceIndexDeviceInformation = 0,
    BleServiceIndexBattery = 1,
    BleServiceIndexNordicUart = 2,
    BleServiceIndexHm10Uart = 3,
    BleServiceIndexDeviceEvents = 4,
} BleServiceIndexValues;

typedef struct __attribute__((packed)) {
    uint8_t source;
    uint8_t frame_type;
    uint8_t command;
    uint8_t padding;
    uint16_t service_index;
    uint8_t result;
    uint8_t padding2;
    uint32_t data_size;
} BleIntercomFrameHeader;

typedef struct __attribute__((packed)) {
    BleIntercomFrameHeader header;
    uint8_t data[BLE_MAILBOX_DATA_SIZE];
} BleIntercomFrameGeneric;

typedef enum {
    BleEventInitOnStart = 1,
    BleEventEnableOnStart = 2,
    BleEventIncomingMessage = 4,
    BleEventFrameReceived = 8,
    BleEventDeviceNameChanged = 16,
} BleEventType;

/* ---- GATT services ---- */

typedef struct BleServiceObject BleServiceObject;

/* The characteristics of the UART services ask for a bonded, encrypted link (the co-processor's
 * GATT server enforces it); the others are open. */
typedef enum {
    BleSecurityOpen = 0,
    BleSecurityEncryptedBonded = 1,
} BleSecurityValues;

typedef struct {
    uint8_t intercom_index;
    uint8_t initial_data_size; /* 0: sized by its first value */
    uint8_t security_permissions;
    const char* name;
} BleCharacteristicDescriptor;

typedef bool (*BleServiceInitCallback)(BleServiceObject* service);
typedef bool (*BleServiceRunCallback)(BleServiceObject* service);

typedef struct {
    uint16_t index;
    uint8_t char_count;
    uint8_t init_method; /* 0 local, 1 remote: the co-processor's business */
    const BleCharacteristicDescriptor* chars;
    const char* name;
    BleServiceInitCallback init;
    BleServiceRunCallback run;
} BleServiceDescriptor;

typedef struct {
    bool modified;
    uint8_t max_data_size;
    uint8_t data_size;
    uint16_t cccd_value, cccd_handle, handle; /* the co-processor's; not set here */
    uint8_t* data;
    BleDataUpdatedCallback update_cb;
    void* update_ctx;
    BleDataTransmitDoneCallback tx_done_cb;
    void* tx_done_ctx;
    const BleCharacteristicDescriptor* descriptor;
} BleCharacteristicObject;

struct BleServiceObject {
    bool ready;
    const BleServiceDescriptor* config;
    BleCharacteristicObject* chars;
    VuxoMessageQueue* message_queue;
    VuxoMutex* service_lock;
    IntercomChannel* intercom_ch;
    VuxoSemaphore* frame_lock; /* taken: frame_buf holds an input frame not yet processed */
    bool frame_pending;
    uint8_t frame_buf[BLE_FRAME_MAX];
    uint8_t tx_buf[BLE_FRAME_MAX]; /* the frame being built, apart from the one received */
    VuxoString* error;
    void* context;
    Ble* ble;
};

/* What a processing step did: only an Init step or an error frame can fail the service. */
typedef enum {
    BleServiceStepIdle = 0,
    BleServiceStepOk = 1,
    BleServiceStepFailed = 2,
} BleServiceStep;

extern const BleServiceDescriptor ble_service_descriptors[BLE_SERVICE_COUNT];

BleServiceObject* ble_service_alloc(Ble* ble, const BleServiceDescriptor* config, VuxoMessageQueue* queue,
                                    IntercomChannel* channel);
/* The link's channel, once it is open (before any frame). */
void ble_service_set_channel(BleServiceObject* service, IntercomChannel* channel);
void ble_service_enqueue_init(BleServiceObject* service);
/* False when the queue stayed full (logged): the step is not queued. */
bool ble_service_enqueue_message(BleServiceObject* service);
BleServiceStep ble_service_process(BleServiceObject* service);
/* In the intercom's receive thread: a Service frame of `size` bytes, header checked. */
void ble_service_process_mailbox(BleServiceObject* service, const uint8_t* frame, size_t size);
bool ble_service_is_ready(BleServiceObject* service);
const char* ble_service_get_name(const BleServiceObject* service);
const char* ble_service_get_error(BleServiceObject* service);
/* Sets a value (halts above the characteristic's maximum) and marks it for sending. */
void ble_service_write_data(BleServiceObject* service, uint8_t index, const void* data, size_t size);
void ble_service_register_update_callback(BleServiceObject* service, uint8_t index, BleDataUpdatedCallback cb,
                                          void* context);
void ble_service_register_transmission_done_callback(BleServiceObject* service, uint8_t index,
                                                     BleDataTransmitDoneCallback cb, void* context);
/* The characteristic data pack: count, then (index, size, value) items; its size. */
size_t ble_service_pack_size(const BleServiceObject* service, bool modified_only);

/* ---- The service object ---- */

typedef enum {
    BleLockFree = 0,
    BleLockApi = 1,      /* a caller's command */
    BleLockApiGone = 2,  /* a caller that gave up: the BLE thread gives the lock back */
    BleLockInternal = 3, /* the BLE thread's own command */
} BleLockHolder;

/* The waiting caller, guarded by waiter_mutex; cleared when it is answered or gives up. */
typedef struct {
    VuxoEventFlag* flag;
    bool* result;
    uint8_t* data;
    uint32_t data_size;
} BleWaiter;

typedef void (*BleServicePostProcess)(Ble* ble, BleServiceObject* service, BleServiceStep step);

struct Ble {
    BleServiceStatus status;
    VuxoMutex* ble_lock;
    VuxoSemaphore* mailbox_lock;
    BleIntercomFrameGeneric mailbox;
    VuxoMessageQueue* message_queue;
    VuxoEventLoop* event_loop;
    Intercom* intercom;
    IntercomChannel* intercom_ch;
    VuxoString* error;
    BleServiceObject* services[BLE_SERVICE_COUNT];
    char remote_device_address[BLE_ADDRESS_SIZE];
    VuxoPubSub* on_status_change;
    VuxoSemaphore* command_lock; /* one command at a time; any thread gives it back */
    VuxoMutex* waiter_mutex;
    BleWaiter waiter;
    BleLockHolder holder;
    uint8_t* current_command;
    uint32_t current_command_size;
    BleSystemCommand in_flight; /* sent, its response awaited; 0 none */
    bool name_pending;          /* a SetDeviceName sent beside the Init */
    VuxoEventLoopTimer* watchdog;
    BleServicePostProcess service_post_process_callback;
    DeviceName* device_name;
    VuxoPubSubSubscription* device_name_subscription;
};

Ble* ble_alloc(void);

/* The stored "enabled" flag. */
bool ble_settings_load_enabled(void);
void ble_settings_save_enabled(bool enabled);

/* ---- The HTTP repeater ---- */
void ble_http_repeater_init(void);
void ble_http_repeater_start(Ble* ble);
void ble_http_repeater_stop(void);

#ifdef __cplusplus
}
#endif
