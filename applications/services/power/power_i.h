// The power service's record, its messages and the battery arithmetic the service and its tests
// share.
#pragma once

#include "usb_pd.h"

#include <services/power/power.h>
#include <vuxo/core/api_lock.h>
#include <vuxo/core/event_loop.h>
#include <vuxo/core/message_queue.h>
#include <vuxo/core/pubsub.h>
#include <vuxo/core/semaphore.h>
#include <vuxo/core/thread.h>

#define POWER_QUEUE_LENGTH 4
#define POWER_UPDATE_MS 1000
#define POWER_CHARGE_CURRENT_MAX_MA 1500

typedef enum {
    PowerMessageTypeOff = 0,
    PowerMessageTypeReboot = 1,
    PowerMessageTypeGetInfo = 2,
    PowerMessageTypeIsUsbConnected = 3,
    PowerMessageTypeIsBatteryReady = 4,
    PowerMessageTypeChargeEnable = 5,
    PowerMessageTypeSetChargeCurrent = 6,
    PowerMessageTypePdGetInfo = 7,
    PowerMessageTypePdRequest = 8,
    PowerMessageTypeUsbPdUpdate = 9,
} PowerMessageType;

typedef struct {
    PowerMessageType type;
    VuxoApiLock lock; // NULL: nobody waits
    union {
        void* out; // GetInfo, PdGetInfo: where to copy; IsUsbConnected, IsBatteryReady: a bool
        PowerRebootMode reboot_mode;
        bool enable;
        uint32_t current_ma;
        struct {
            uint16_t voltage_mv, current_ma;
        } pd;
    };
} PowerMessage;

struct Power {
    VuxoEventLoop* event_loop;
    VuxoMessageQueue* message_queue;
    VuxoSemaphore* gpio_semaphore;
    PowerUsbPd* usb_pd;
    VuxoMessageQueue* usb_pd_queue;
    VuxoPubSub* event_pubsub;
    VuxoThreadId thread; // the service thread
    struct {
        bool charger_alive;
        bool battery_ready;
        bool usb_connected;
        bool pd_initialized;
    } state;
    PowerInfo info;
    PowerPdInfo pd_info;
    float voltage_filtered;         // mV
    uint32_t input_current_limit;   // mA
    uint32_t charger_current_limit; // mA
    bool charger_enabled;
    PowerBatteryState battery_state;
    bool shipping_mode_wait;
};

// The next battery state for a filtered voltage (whole mV) and the charging state.
PowerBatteryState power_battery_next_state(PowerBatteryState state, uint32_t voltage_mv, bool is_charging);

// In the service thread: allocation and the steps the event loop runs (the tests drive them).
Power* power_alloc(void);
void power_run(Power* power);
