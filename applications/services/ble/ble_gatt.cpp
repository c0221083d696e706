// The five GATT services whose data this side owns: device information, battery, the Nordic and
// HM10 UART services and the device events; and the UART access of other parts.
#include "ble_i.h"

#include <services/power/power.h>
#include <vuxo_hal/vuxo_hal_info.h>

#include <stdlib.h>
#include <string.h>
#include <vuxo/core/check.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>

namespace {

constexpr const char* kTagEvents = "BleDeviceEvents";
// How long events_run leaves a written value unconfirmed before events_expired puts its flags
// back.
constexpr uint32_t kEventsConfirmMs = 500;
constexpr uint32_t kEventFlagDeviceName = 1u << 0;

// ---- Device information ----

struct InfoWalk {
    BleServiceObject* service;
};

// The walk in device_information_init calls this with key and value pairs. A key that matches a
// row of kRows has its value written to that row's characteristic; other keys fall through without
// effect.
void info_pair(const char* key, const char* value, bool last, void* context) {
    (void)last;
    auto* walk = static_cast<InfoWalk*>(context);
    static constexpr struct {
        const char* key;
        uint8_t index;
    } kRows[] = {{"u5_hardware_uid", 0}, {"u5_firmware_target", 1}, {"u5_firmware_commit", 2}};
    for(const auto& row : kRows) {
        if(strcmp(key, row.key) != 0) continue;
        size_t n = strlen(value);
        // A longer value is cut at the HM10 limit rather than refused, so the phone gets its
        // beginning.
        if(n > BLE_UART_HM10_MAX) n = BLE_UART_HM10_MAX;
        ble_service_write_data(walk->service, row.index, value, n);
    }
}

bool device_information_init(BleServiceObject* s) {
    InfoWalk walk{s};
    vuxo_hal_info_get(info_pair, '_', &walk);
    // A fact the board lacks is sent empty rather than never.
    for(uint8_t i = 0; i < s->config->char_count; i++) {
        if(!s->chars[i].data) ble_service_write_data(s, i, "", 0);
    }
    return true;
}

// ---- Battery ----

struct BatteryContext {
    Power* power;
    // Without these flags a first charge of 0 would equal the zeroed level and not be written.
    bool level_sent, status_sent;
    uint8_t level;
    uint16_t status;
};

// Packs the state into 16 bits from is_charging alone, so two results exist. Charging gives 1 + 2
// + 32 + 128 + 1024 = 0x04A3, discharging gives 1 + 64 + 128 + 1024 = 0x04C1.
uint16_t power_state(const PowerInfo& info) {
    uint16_t s = 1;                         // battery present
    if(info.is_charging) s |= 1u << 1;      // wired source present
    s |= (info.is_charging ? 1u : 2u) << 5; // charging, else discharging
    s |= 1u << 7;                           // charge level good
    s |= 2u << 9;                           // charging type
    return s;
}

// The message is not read: the queued battery_run asks the power service for the current state
// itself, so several events in a row do no harm.
void battery_event(const void* message, void* context) {
    (void)message;
    ble_service_enqueue_message(static_cast<BleServiceObject*>(context));
}

// Writes just what differs from the last values kept in the context. With the charge still at 80
// and charging begun, the status is written and the level is not.
bool battery_run(BleServiceObject* s) {
    auto* b = static_cast<BatteryContext*>(s->context);
    PowerInfo info;
    power_get_info(b->power, &info);
    if(!b->level_sent || info.charge != b->level) {
        b->level = info.charge;
        b->level_sent = true;
        ble_service_write_data(s, 0, &b->level, 1);
    }
    const uint16_t state = power_state(info);
    if(!b->status_sent || state != b->status) {
        b->status = state;
        b->status_sent = true;
        // A leading zero byte, then the state with its low byte first: 0x04A3 becomes 00 A3 04.
        const uint8_t value[3] = {0, static_cast<uint8_t>(state & 0xff), static_cast<uint8_t>(state >> 8)};
        ble_service_write_data(s, 1, value, sizeof value);
    }
    return true;
}

bool battery_init(BleServiceObject* s) {
    auto* b = static_cast<BatteryContext*>(s->context);
    // A repeated init keeps the existing context, so the power record is not opened again and
    // battery_event is not subscribed twice.
    if(!b) {
        b = static_cast<BatteryContext*>(calloc(1, sizeof(BatteryContext)));
        b->power = static_cast<Power*>(vuxo_record_open(RECORD_POWER));
        // Must be set before the subscription, since an event leads to battery_run, which reads
        // the context.
        s->context = b;
        vuxo_pubsub_subscribe(power_get_pubsub(b->power), battery_event, s);
    }
    return battery_run(s);
}

// ---- Device events ----

struct EventsContext {
    VuxoMutex* lock; // the device-name hub calls in the setter's thread
    // pending holds flags not yet written; sent keeps the last written ones, so that a missing
    // confirmation can bring them back.
    uint32_t pending, sent;
    // awaited means a written value is still unconfirmed; run_queued means a Run is on its way.
    // Either one keeps a name change from queueing another.
    bool awaited, run_queued;
    VuxoEventLoopTimer* timer;
};

// Queues the Run; a Run that could not be queued is not waited for.
void events_queue_run(BleServiceObject* s, EventsContext* e) {
    if(ble_service_enqueue_message(s)) return;
    vuxo_mutex_acquire(e->lock, VuxoWaitForever);
    e->run_queued = false;
    vuxo_mutex_release(e->lock);
}

// The flag is recorded in any case. If a value is awaited, events_sent queues the next Run, so
// several quick renames merge into one notification.
void events_name_changed(const void* message, void* context) {
    (void)message;
    auto* s = static_cast<BleServiceObject*>(context);
    auto* e = static_cast<EventsContext*>(s->context);
    vuxo_mutex_acquire(e->lock, VuxoWaitForever);
    e->pending |= kEventFlagDeviceName;
    const bool queue = !e->awaited && !e->run_queued;
    if(queue) e->run_queued = true;
    vuxo_mutex_release(e->lock);
    if(queue) events_queue_run(s, e);
}

bool events_run(BleServiceObject* s) {
    auto* e = static_cast<EventsContext*>(s->context);
    vuxo_mutex_acquire(e->lock, VuxoWaitForever);
    e->run_queued = false;
    // One value is in flight at a time. A change arriving after this step sets pending again and
    // goes out once the current value is confirmed.
    if(e->pending && !e->awaited) {
        const uint32_t flags = e->pending;
        ble_service_write_data(s, 0, &flags, sizeof flags);
        e->sent = flags;
        e->pending = 0;
        e->awaited = true;
        vuxo_event_loop_timer_start(e->timer, kEventsConfirmMs);
    }
    vuxo_mutex_release(e->lock);
    return true;
}

void events_sent(void* context) {
    auto* s = static_cast<BleServiceObject*>(context);
    auto* e = static_cast<EventsContext*>(s->context);
    // Stopped first, so that the timer does not put back flags that were just confirmed.
    vuxo_event_loop_timer_stop(e->timer);
    vuxo_mutex_acquire(e->lock, VuxoWaitForever);
    e->awaited = false;
    const bool queue = e->pending && !e->run_queued;
    if(queue) e->run_queued = true;
    vuxo_mutex_release(e->lock);
    if(queue) events_queue_run(s, e);
}

void events_expired(void* context) {
    auto* s = static_cast<BleServiceObject*>(context);
    auto* e = static_cast<EventsContext*>(s->context);
    vuxo_mutex_acquire(e->lock, VuxoWaitForever);
    e->awaited = false;
    // Merged with OR, so flags that arrived during the wait survive. No Run is queued here: the
    // restored flags leave with the next one, for example after another name change.
    e->pending |= e->sent;
    vuxo_mutex_release(e->lock);
    VUXO_LOG_W(kTagEvents, "Events restored");
}

bool events_init(BleServiceObject* s) {
    if(s->context) return true;
    auto* e = static_cast<EventsContext*>(calloc(1, sizeof(EventsContext)));
    e->lock = vuxo_mutex_alloc(VuxoMutexTypeNormal);
    e->timer = vuxo_event_loop_timer_alloc(s->ble->event_loop, events_expired, VuxoEventLoopTimerTypeOnce, s);
    // Both callbacks registered below read s->context, so it must be complete by now.
    s->context = e;
    ble_service_register_transmission_done_callback(s, 0, events_sent, s);
    vuxo_pubsub_subscribe(device_name_get_pubsub(s->ble->device_name), events_name_changed, s);
    return true;
}

// ---- The table ----

constexpr uint8_t kSecure = BleSecurityEncryptedBonded;

// The indexes must agree with those in kRows.
const BleCharacteristicDescriptor kInfoChars[] = {
    {0, 0, BleSecurityOpen, "Serial Number"},
    {1, 0, BleSecurityOpen, "Hardware Revision"},
    {2, 0, BleSecurityOpen, "Software Revision"},
};
const BleCharacteristicDescriptor kBatteryChars[] = {
    {0, 1, BleSecurityOpen, "Battery Level"},
    {1, 3, BleSecurityOpen, "Battery Status"},
};
// The UART functions below address these by fixed index: 0 for Rx, 1 for Tx and 2 for the counter.
// HM10 shares the first two.
const BleCharacteristicDescriptor kNordicChars[] = {
    {0, BLE_UART_NORDIC_MAX, kSecure, "Uart Rx"},
    {1, BLE_UART_NORDIC_MAX, kSecure, "Uart Tx"},
    {2, 4, kSecure, "Uart Cnt"},
};
const BleCharacteristicDescriptor kHm10Chars[] = {
    {0, BLE_UART_HM10_MAX, kSecure, "HM10 Rx"},
    {1, BLE_UART_HM10_MAX, kSecure, "HM10 Tx"},
};
const BleCharacteristicDescriptor kEventChars[] = {
    {0, 4, BleSecurityOpen, "Event Flags"},
};

BleServiceObject* uart_service(Ble* ble, BleUartChannel channel) {
    vuxo_check(ble);
    // After this check just two channels remain, so the choice below needs no third case. A
    // channel added beyond HM10 would crash here until it is handled.
    if(channel > BleUartChannelHm10) vuxo_crash("Invalid BLE UART channel");
    return ble->services[channel == BleUartChannelNordic ? BleServiceIndexNordicUart : BleServiceIndexHm10Uart];
}

} // namespace

extern "C" {

// The UART services have neither an init nor a run function, as their values come from the callers
// of the functions below. Device information is filled at init and needs no run.
const BleServiceDescriptor ble_service_descriptors[BLE_SERVICE_COUNT] = {
    {BleServiceIndexDeviceInformation, 3, 1, kInfoChars, "Device Information", device_information_init, nullptr},
    {BleServiceIndexBattery, 2, 0, kBatteryChars, "Battery Service", battery_init, battery_run},
    {BleServiceIndexNordicUart, 3, 1, kNordicChars, "Nordic UART", nullptr, nullptr},
    {BleServiceIndexHm10Uart, 2, 1, kHm10Chars, "HM10 UART", nullptr, nullptr},
    {BleServiceIndexDeviceEvents, 1, 1, kEventChars, "Device Events", events_init, events_run},
};

// The data is not split here: callers cut it to the channel's limit, as the HTTP repeater does. A
// null pointer is accepted with size 0.
void ble_uart_tx_data(Ble* ble, BleUartChannel channel, const uint8_t* data, size_t data_size) {
    BleServiceObject* s = uart_service(ble, channel);
    vuxo_check(data || !data_size);
    ble_service_write_data(s, 1, data, data_size);
    ble_service_enqueue_message(s);
}

void ble_uart_set_rx_callback(Ble* ble, BleUartChannel channel, BleDataUpdatedCallback callback, void* context) {
    ble_service_register_update_callback(uart_service(ble, channel), 0, callback, context);
}

void ble_uart_set_tx_done_callback(Ble* ble, BleUartChannel channel, BleDataTransmitDoneCallback callback,
                                   void* context) {
    ble_service_register_transmission_done_callback(uart_service(ble, channel), 1, callback, context);
}

void ble_uart_set_session_callback(Ble* ble, BleDataUpdatedCallback callback, void* context) {
    // Unlike the Rx and Tx setters, this one refuses null. To remove the callback, the repeater's
    // stop registers null on the service directly.
    vuxo_check(callback && context);
    ble_service_register_update_callback(uart_service(ble, BleUartChannelNordic), 2, callback, context);
}

void ble_uart_session_set_value(Ble* ble, uint32_t value) {
    BleServiceObject* s = uart_service(ble, BleUartChannelNordic);
    // Low byte first whatever the processor's byte order, matching how session_written reads it:
    // 258 becomes 02 01 00 00.
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    ble_service_write_data(s, 2, bytes, sizeof bytes);
    ble_service_enqueue_message(s);
}

} // extern "C"
