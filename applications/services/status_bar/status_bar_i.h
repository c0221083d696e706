/* Inside the status bar: its events, the indicator states and the five indicator view modules
 * (status_bar_indicators.cpp). Every indicator call is made under the GUI lock; a NULL indicator
 * or parent halts. */
#pragma once

#include <services/status_bar/status_bar.h>

#include <services/ble/ble.h>
#include <services/gui/widget.h>
#include <services/wifi/wifi.h>
#include <vuxo/core/event_loop.h>
#include <vuxo/core/message_queue.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Defines what passes between the service callbacks, the status bar's thread and the indicators. A
   service state arrives as a StatusBarEvent in a queue of 16 or as a StatusBarUpdateEvent bit on
   the event loop. Wi-Fi and BLE states are then translated to indicator states by the two mapping
   functions and handed to the setters, while volume, USB and battery values go to their setters
   directly. StatusBar ties the loop, the queue, the service handles and the indicators together. */
#define STATUS_BAR_QUEUE_SIZE 16u
/* A macro rather than a constant, so that a file name written after it joins into one string
   literal at compile time. */
#define STATUS_BAR_IMAGES "/ext/apps_assets/status_bar/images/"

typedef enum {
    StatusBarEventTypeWifi = 0,
    StatusBarEventTypeBle = 1,
    StatusBarEventTypeMax = 2,
} StatusBarEventTypeValues;
/* Narrows the type to one byte in the message; a field of the enum type itself would usually take
   more. */
typedef uint8_t StatusBarEventType;

typedef struct __attribute__((packed)) {
    WifiState state;
} StatusBarWifiEvent;

typedef struct __attribute__((packed)) {
    BleState state;
} StatusBarBleEvent;

/* Read only the union member that type names. Packing puts the payload at offset 1 with no
   padding, so avoid taking plain pointers to its fields. */
typedef struct __attribute__((packed)) {
    StatusBarEventType type;
    union {
        StatusBarWifiEvent wifi;
        StatusBarBleEvent ble;
    };
} StatusBarEvent;

/* Bits that can be raised together, so each new one needs a free power of two. AnyPower is a mask,
   1 | 2 = 3, used for testing and not raised by itself. */
typedef enum {
    StatusBarUpdateEventPowerChargingState = 1,
    StatusBarUpdateEventPowerChargeAmount = 2,
    StatusBarUpdateEventAnyPower = 3,
    StatusBarUpdateEventAudioVolume = 4,
    StatusBarUpdateEventUsbConnectionState = 8,
} StatusBarUpdateEvent;

/* The numbers matter: 0 hides the indicator, and 1 to 3 select picture number state - 1. Max is a
   bound, and passing it to the setter halts. */
typedef enum {
    WifiStatusIndicatorStateUnknown = 0,
    WifiStatusIndicatorStateDisconnected = 1,
    WifiStatusIndicatorStateConnecting = 2,
    WifiStatusIndicatorStateConnected = 3,
    WifiStatusIndicatorStateMax = 4,
} WifiStatusIndicatorState;

/* Same numbering rule as the Wi-Fi states, with Connectable in the place of Connecting. */
typedef enum {
    BleStatusIndicatorStateUnknown = 0,
    BleStatusIndicatorStateDisconnected = 1,
    BleStatusIndicatorStateConnectable = 2,
    BleStatusIndicatorStateConnected = 3,
    BleStatusIndicatorStateMax = 4,
} BleStatusIndicatorState;

typedef struct BleStatusIndicator BleStatusIndicator;
typedef struct WifiStatusIndicator WifiStatusIndicator;
typedef struct AudioStatusIndicator AudioStatusIndicator;
typedef struct UsbStatusIndicator UsbStatusIndicator;
typedef struct BatteryStatusIndicator BatteryStatusIndicator;
typedef struct Gui Gui;
typedef struct Power Power;
typedef struct Audio Audio;

/* Allocated once and kept while the service runs. It is also the context pointer of every
   callback, so it must not move or be freed while the subscriptions stand. */
typedef struct StatusBar {
    VuxoEventLoop* event_loop;
    VuxoMessageQueue* event_queue;
    Gui* gui;
    Power* power;
    Audio* audio;
    BleStatusIndicator* ble_status_indicator;
    WifiStatusIndicator* wifi_status_indicator;
    AudioStatusIndicator* audio_status_indicator;
    UsbStatusIndicator* usb_status_indicator;
    BatteryStatusIndicator* battery_status_indicator;
} StatusBar;

StatusBar* status_bar_alloc(void);

/* The services' states as the indicators show them. */
WifiStatusIndicatorState status_bar_wifi_indicator_state(WifiState state);
/* Error counts as disconnected; statuses without a case of their own become unknown, which hides
   the indicator. */
BleStatusIndicatorState status_bar_ble_indicator_state(BleServiceStatus status);

BleStatusIndicator* ble_status_indicator_alloc(Widget* parent);
void ble_status_indicator_set_state(BleStatusIndicator* indicator, BleStatusIndicatorState state);
WifiStatusIndicator* wifi_status_indicator_alloc(Widget* parent);
void wifi_status_indicator_set_state(WifiStatusIndicator* indicator, WifiStatusIndicatorState state);
AudioStatusIndicator* audio_status_indicator_alloc(Widget* parent);
void audio_status_indicator_set_volume(AudioStatusIndicator* indicator, float volume);
UsbStatusIndicator* usb_status_indicator_alloc(Widget* parent);
void usb_status_indicator_set_connection_state(UsbStatusIndicator* indicator, bool connected);
BatteryStatusIndicator* battery_status_indicator_alloc(Widget* parent);
/* Gives the widget itself, for placing the battery outside the column's flow. */
Widget* battery_status_indicator_get_base(BatteryStatusIndicator* indicator);
/* percent must be 0 to 100; a larger value halts, so limit it before the call. */
void battery_status_indicator_set_charge_amount(BatteryStatusIndicator* indicator, uint32_t percent);
void battery_status_indicator_set_charging_state(BatteryStatusIndicator* indicator, bool charging);
void battery_status_indicator_set_error_state(BatteryStatusIndicator* indicator, bool error);

#ifdef __cplusplus
}
#endif
