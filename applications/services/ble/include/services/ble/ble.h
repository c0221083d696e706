/* The BLE service: drives the co-processor's Bluetooth Low Energy radio and GATT server over the
 * intercom's Ble channel. It brings the radio up at start and tells it the device name, advertises
 * on request (and at start when it did before), reports the connection and the peer, forgets
 * pairings and publishes every status change. It owns the data of the GATT services (device
 * information, battery, the two UART services, device events) and tunnels HTTP to the device's
 * own API over the Nordic UART service for a bonded phone.
 *
 * Callers open the record "ble". One command runs at a time; a blocking call returns the
 * co-processor's answer, or false when it did not come within BLE_API_TIMEOUT_MS (the command is
 * then abandoned and a late answer is dropped). */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <vuxo/core/pubsub.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_BLE "ble"

/* Longest a caller waits for the command lock and for the co-processor's answer, each. */
#define BLE_API_TIMEOUT_MS 5000u
#define BLE_ADDRESS_SIZE 18

typedef enum {
    BleServiceStatusReset = 0,
    BleServiceStatusInitialization = 1,
    BleServiceStatusReady = 2,
    BleServiceStatusAdvertising = 3,
    BleServiceStatusConnectable = 4,
    BleServiceStatusConnected = 5,
    BleServiceStatusError = 6,
} BleServiceStatusValues;
typedef uint8_t BleServiceStatus;

/* The status and the peer as the co-processor reports them (the published message). */
typedef struct __attribute__((packed)) {
    BleServiceStatus status;
    char remote_device_address[BLE_ADDRESS_SIZE]; /* all zero when none */
} BleState;

typedef struct Ble Ble;

/* The service's entry (thread "BleSrv"). */
int32_t ble_srv(void* p);

/* The co-processor's status and peer; false when it failed or reports an error. */
bool ble_get_state(Ble* ble, BleState* output);
/* Starts advertising; true at once when already on. */
bool ble_start(Ble* ble);
bool ble_stop(Ble* ble);
/* Forgets the bonded phones; false while the radio is not up or in error. */
bool ble_forget(Ble* ble);
/* Status changes as BleState messages, in the BLE thread or the intercom's receive thread. */
VuxoPubSub* ble_get_pubsub(Ble* ble);
const char* ble_status_get_text(BleServiceStatus status);

/* ---- The UART services, for other parts ---- */
typedef enum {
    BleUartChannelNordic = 0,
    BleUartChannelHm10 = 1,
} BleUartChannelValues;
typedef uint8_t BleUartChannel;

#define BLE_UART_NORDIC_MAX 237u
#define BLE_UART_HM10_MAX 100u

/* A phone wrote the value (in the BLE thread). */
typedef void (*BleDataUpdatedCallback)(size_t data_size, const uint8_t* data, void* context);
/* The co-processor reports the value sent. */
typedef void (*BleDataTransmitDoneCallback)(void* context);

/* Sets the channel's Tx value (at most 237 bytes for Nordic, 100 for HM10) and sends it. */
void ble_uart_tx_data(Ble* ble, BleUartChannel channel, const uint8_t* data, size_t data_size);
void ble_uart_set_rx_callback(Ble* ble, BleUartChannel channel, BleDataUpdatedCallback callback, void* context);
void ble_uart_set_tx_done_callback(Ble* ble, BleUartChannel channel, BleDataTransmitDoneCallback callback,
                                   void* context);
/* Writes to the Nordic "Uart Cnt" characteristic. */
void ble_uart_set_session_callback(Ble* ble, BleDataUpdatedCallback callback, void* context);
void ble_uart_session_set_value(Ble* ble, uint32_t value);

#ifdef __cplusplus
}
#endif
