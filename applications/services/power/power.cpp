// The power service: the charger once a second and on its interrupt, the battery states and
// events, current limits, the USB-PD reports, power-off and the reboot modes.
#include "power_i.h"

#include <services/storage/storage.h>
#include <stdlib.h>
#include <string.h>
#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>
#include <vuxo_hal/drivers/bq25798.h>
#include <vuxo_hal/vuxo_hal.h>
#include <vuxo_hal/vuxo_hal_cortex.h>
#include <vuxo_hal/vuxo_hal_gpio.h>
#include <vuxo_hal/vuxo_hal_i2c.h>
#include <vuxo_hal/vuxo_hal_nvm.h>
#include <vuxo_hal/vuxo_hal_power.h>
#include <vuxo_hal/vuxo_hal_resources.h>

// Keeps the charger, the battery state and the USB-PD results in one Power object that is worked
// on by a single service thread. Its event loop has four sources: the message queue of the public
// calls, the sink's queue, the periodic tick and the semaphore released by the charger's
// interrupt. Because the handlers run one after another there, the fields need no lock. The tick
// reads the charger, stores a snapshot and publishes changes; a public getter posts a message and
// waits until that snapshot, or a part of it, has been copied out.
static_assert(sizeof(PowerInfo) == 44, "PowerInfo keeps its 44 bytes");
// A head of 16 bytes (three single bytes, one of padding, three words) and 7 capabilities of 16
// bytes: 16 + 112 = 128.
static_assert(sizeof(PowerPdInfo) == 128, "PowerPdInfo keeps its 128 bytes");
static_assert(sizeof(PowerUsbPdCapability) == 124, "PowerUsbPdCapability keeps its 124 bytes");

namespace {

constexpr const char* kTag = "PowerSrv";
const VuxoHalI2cBusHandle* const kBus = &vuxo_hal_i2c_handle_1;
constexpr uint32_t kChargeVoltageMv = 4200;
// How long the charger gets to cut the power before do_power_off takes it as failed and resets.
constexpr uint32_t kShipModeWaitMs = 100;

// Values of the charge status field, as charge_state extracts it. 5 has no name here and so counts
// as neither charging nor full.
enum : uint8_t { kChgNot = 0, kChgTrickle = 1, kChgPre = 2, kChgFast = 3, kChgTaper = 4, kChgTopOff = 6, kChgTerm = 7 };

// REG22-REG25 as one word (REG22 in the low byte): the flag names, bit by bit.
struct FlagName {
    uint32_t bit;
    const char* text;
};
// Bit n stands in register REG22 + n / 8 at position n % 8: bit 9, "Battery present", is bit 1 of
// REG23. The table only serves the debug log; the one flag acted upon is bit 0.
constexpr FlagName kFlags[] = {
    {0, "\tVbus present"},
    {1, "\tVAC1 present"},
    {2, "\tVAC2 present"},
    {3, "\tPower good"},
    {4, "\tPoor source"},
    {5, "\tWatchdog"},
    {6, "\tVINDPM/VOTG"},
    {7, "\tIINDPM/IOTG"},
    {8, "\tBC1.2 detection done"},
    {9, "\tBattery present"},
    {10, "\tTS cold"},
    {11, "\tTS cool"},
    {12, "\tTS warm"},
    {13, "\tTS hot"},
    {14, "\tVBAT too low"},
    {15, "\tPrecharge timer"},
    {16, "\tTrickle timer"},
    {17, "\tFast charge timer"},
    {18, "\tVSYS min regulation"},
    {19, "\tADC conversion done"},
    {20, "\tDPDM done"},
    {21, "\tCharge status"},
    {22, "\tVBUS status"},
    {23, "\tIC thermal regulation"},
    {24, "\tVBAT OTG low"},
};

// The top three bits of REG1C: 0x60 gives 3, fast charge, and 0xE0 gives 7, terminated. It reads
// the stored copy, so update_info must store the new status before asking.
uint8_t charge_state(const Power* p) {
    return static_cast<uint8_t>(p->info.debug.status[1] >> 5);
}

bool vbus_present(const Bq25798ChargerStatus& s) {
    return s.reg[0] & 1; // REG1B bit 0
}

// Subscribers are called here, in the service thread, so a blocking power call from one of them
// would halt in call().
void publish(Power* p, PowerEventType type) {
    PowerEvent e{type};
    vuxo_pubsub_publish(p->event_pubsub, &e);
}

// Waits without limit while the queue is full, so a failed post is not an overload but an error,
// and halts.
void check_message(Power* p, PowerMessage* m) {
    vuxo_check(vuxo_message_queue_put(p->message_queue, m, VuxoWaitForever) == VuxoStatusOk);
}

// A blocking call: posted and waited for. From the service thread itself it would wait for ever.
void call(Power* p, PowerMessage* m) {
    vuxo_check(p);
    if(vuxo_thread_get_current_id() == p->thread) vuxo_crash("Power call from its own thread");
    // The lock is created before the post, since the service may handle the message before this
    // thread runs again. The service only unlocks it; the waiter frees it.
    m->lock = api_lock_alloc_locked();
    VuxoApiLock lock = m->lock;
    check_message(p, m);
    api_lock_wait_unlock_and_free(lock);
}

// Zeroing leaves lock null, which handle_message reads as nobody waiting.
PowerMessage message(PowerMessageType type) {
    PowerMessage m;
    memset(&m, 0, sizeof m);
    m.type = type;
    return m;
}

void storage_shutdown() {
    // Without the storage service (tests of this service alone) there is nothing to sync.
    if(!vuxo_record_exists(RECORD_STORAGE)) return;
    // The record is not closed again, as the callers all go on to a power-off or a reset.
    storage_common_shutdown(static_cast<Storage*>(vuxo_record_open(RECORD_STORAGE)));
}

// ---- Power-off and reboots ----

void do_power_off(Power* p) {
    vuxo_hal_i2c_acquire(kBus);
    Bq25798ChargerStatus status{};
    // Only a successful read that shows USB cancels. If the charger cannot be read, the power-off
    // goes ahead. Cancelling is the one way this function returns; otherwise the power goes or the
    // chip resets.
    const bool read = bq25798_get_charger_status(kBus, &status);
    vuxo_hal_i2c_release(kBus);
    // USB may have come back since power_off looked: ship mode would not hold then, and storage
    // would be shut down for nothing.
    if(read && vbus_present(status)) {
        VUXO_LOG_W(kTag, "USB is connected: power-off cancelled");
        return;
    }
    storage_shutdown();
    vuxo_hal_i2c_acquire(kBus);
    const bool ok = bq25798_power_switch(kBus, Bq25798PowerOff);
    vuxo_hal_i2c_release(kBus);
    vuxo_delay_ms(kShipModeWaitMs);
    // Still running with storage stopped: a reset brings the device back whole.
    VUXO_LOG_E(kTag, ok ? "Ship mode did not cut the power, resetting" : "Charger refused ship mode, resetting");
    (void)p;
    vuxo_hal_cortex_system_reset();
}

// The modes that reset this chip have no break and rely on the last call of their case not
// returning, so a caller waiting in power_reboot is never released. The two co-processor modes
// return, and handle_message then releases the caller. Storage is shut down before this chip loses
// power, resets or jumps, since nothing can be written afterwards.
void do_reboot(PowerRebootMode mode) {
    switch(mode) {
    case PowerRebootHardware:
        storage_shutdown();
        vuxo_hal_i2c_acquire(kBus);
        bq25798_power_switch(kBus, Bq25798PowerReset);
        vuxo_hal_i2c_release(kBus);
        vuxo_delay_ms(100);
        // Reached only if the charger has not cycled the power within 100 ms.
        vuxo_crash("Should never happen");
    case PowerRebootNormal:
        vuxo_hal_power_reset_917(false);
        storage_shutdown();
        vuxo_hal_cortex_system_reset();
    case PowerRebootNormalU5: storage_shutdown(); vuxo_hal_cortex_system_reset();
    case PowerRebootNormal917: vuxo_hal_power_reset_917(false); return;
    case PowerRebootDfuU5:
        storage_shutdown();
        vuxo_hal_deinit_early();
        vuxo_hal_cortex_jump(VuxoHalCortexJumpDFU);
    case PowerRebootDfu917: vuxo_hal_power_reset_917(true); return;
    }
}

// ---- The sink's reports ----

void pd_update(Power* p, uint32_t mv, uint32_t ma) {
    // Takes over a new supply contract: logs it, copies the source's offer into pd_info for
    // power_get_pd_info, may ask for more voltage, and sets the charger's input limit to the
    // current granted.
    VUXO_LOG_I(kTag, "USB PD Mode: %.3fV %.3fA", mv / 1000.0, ma / 1000.0);
    PowerUsbPdCapability caps;
    power_usb_pd_get_capabilities(p->usb_pd, &caps);
    VUXO_LOG_I(kTag, "PD Capabilities: %u (default %.3fA)", static_cast<unsigned>(caps.cap_number),
               caps.passive_mode_current / 1000.0);
    for(uint32_t i = 0; i < caps.cap_number && i < POWER_PD_CAPS_MAX; i++) {
        const PowerPdCapability& c = caps.cap[i];
        if(c.is_fixed)
            VUXO_LOG_I(kTag, "[%u] fixed %.3fV %.3fA", c.pdo_id, c.voltage_max / 1000.0, c.current_max / 1000.0);
        else
            VUXO_LOG_I(kTag, "[%u] PPS %.3f-%.3fV %.3fA", c.pdo_id, c.voltage_min / 1000.0, c.voltage_max / 1000.0,
                       c.current_max / 1000.0);
    }
    p->pd_info.voltage_set = mv;
    p->pd_info.current_max = ma;
    p->pd_info.cc_line = caps.cc_line;
    p->pd_info.cap_id = caps.cap_id_current;
    p->pd_info.passive_mode_current = caps.passive_mode_current;
    p->pd_info.cap_number = static_cast<uint8_t>(caps.cap_number);
    memcpy(p->pd_info.cap, caps.cap, sizeof p->pd_info.cap);
    // Asks for 9 V when the contract is 5 V and the source offers more than one capability. A
    // source offering 5 V and 9 V first reports 5000 and is asked; its next report of 9000 no
    // longer matches, so the asking ends. A source with a single capability is left at 5 V.
    if(mv == 5000 && caps.cap_number > 1 && p->state.pd_initialized) power_usb_pd_request_power(p->usb_pd, 9000, 0);
    // Kept as well as written, because on_interrupt writes it again at the next plug-in and
    // update_info reports it.
    p->input_current_limit = ma;
    vuxo_hal_i2c_acquire(kBus);
    bq25798_set_input_current_limit(kBus, ma);
    vuxo_hal_i2c_release(kBus);
}

// ---- Messages ----

void handle_message(Power* p, PowerMessage* m) {
    switch(m->type) {
    case PowerMessageTypeOff: do_power_off(p); break;
    case PowerMessageTypeReboot: do_reboot(m->reboot_mode); break;
    // Copies what the last tick stored, without reading the charger. Before the first tick the
    // snapshot is still zero, apart from nothing having been measured.
    case PowerMessageTypeGetInfo: memcpy(m->out, &p->info, sizeof p->info); break;
    case PowerMessageTypeIsUsbConnected: *static_cast<bool*>(m->out) = p->state.usb_connected; break;
    case PowerMessageTypeIsBatteryReady: *static_cast<bool*>(m->out) = p->state.battery_ready; break;
    case PowerMessageTypeChargeEnable:
        // The choice is remembered here but reaches info.charge_enabled only with the next tick,
        // so a power_get_info right after the call can still show the old value. The charge
        // current below behaves the same way.
        p->charger_enabled = m->enable;
        vuxo_hal_i2c_acquire(kBus);
        bq25798_charge_enable(kBus, m->enable);
        vuxo_hal_i2c_release(kBus);
        break;
    case PowerMessageTypeSetChargeCurrent:
        p->charger_current_limit = m->current_ma;
        vuxo_hal_i2c_acquire(kBus);
        bq25798_set_charge_current_limit(kBus, m->current_ma);
        vuxo_hal_i2c_release(kBus);
        break;
    case PowerMessageTypePdGetInfo: memcpy(m->out, &p->pd_info, sizeof p->pd_info); break;
    case PowerMessageTypePdRequest:
        // Without a battery or a started sink the request is dropped silently, and the caller is
        // released all the same.
        if(p->state.battery_ready && p->state.pd_initialized)
            power_usb_pd_request_power(p->usb_pd, m->pd.voltage_mv, 0);
        break;
    case PowerMessageTypeUsbPdUpdate: pd_update(p, m->pd.voltage_mv, m->pd.current_ma); break;
    default: vuxo_crash("Invalid power message");
    }
    // This must come last: m->out points into the waiting caller's memory, which may be gone once
    // the caller runs on. The lock is null for messages posted without waiting, such as
    // power_off's.
    if(m->lock) api_lock_unlock(m->lock);
}

void on_message(void* queue, void* context) {
    PowerMessage m;
    // Timeout 0 keeps the event loop from blocking here; one message is taken per call.
    if(vuxo_message_queue_get(static_cast<VuxoMessageQueue*>(queue), &m, 0) != VuxoStatusOk) return;
    handle_message(static_cast<Power*>(context), &m);
}

// ---- The charger ----

void battery_state_machine(Power* p, uint32_t mv, bool charging) {
    const PowerBatteryState next = power_battery_next_state(p->battery_state, mv, charging);
    if(next == p->battery_state) return;
    VUXO_LOG_D(kTag, "Battery state transition: %s -> %s", power_battery_state_text(p->battery_state),
               power_battery_state_text(next));
    // Relies on the order of PowerEventType, where each battery state has its Start and Stop side
    // by side. From Normal (0) to Low (1) this publishes 1 + 2 * 0 = 1, NormalStop, and then 0 + 2
    // * 1 = 2, LowStart. Reordering either enum breaks the sum.
    publish(p, static_cast<PowerEventType>(PowerEventBatteryNormalStop + 2 * p->battery_state));
    p->battery_state = next;
    publish(p, static_cast<PowerEventType>(PowerEventBatteryNormalStart + 2 * next));
}

// The periodic tick. It reads everything under one hold of the bus and then works on the copies,
// with the bus free for the power-off path and the sink, which may need it.
void update_info(void* context) {
    auto* p = static_cast<Power*>(context);
    Bq25798ChargerStatus status{};
    Bq25798ChargerFault fault{};
    Bq25798AdcValues adc{};
    vuxo_hal_i2c_acquire(kBus);
    const bool ok = bq25798_get_charger_status(kBus, &status) && bq25798_get_charger_fault(kBus, &fault) &&
        bq25798_get_adc_values(kBus, &adc);
    vuxo_hal_i2c_release(kBus);
    // If any of the three reads fails the device halts, so nothing below works on partly read
    // values.
    if(!ok) vuxo_crash("Charger read failed");
    memcpy(p->info.debug.status, status.reg, sizeof status.reg);
    memcpy(p->info.debug.fault, fault.reg, sizeof fault.reg);
    const bool vbus = vbus_present(status);
    // Set at start-up when ship mode was asked for with USB still plugged in. If USB returns
    // before do_power_off looks again, that call returns, the flag stays set and a later tick
    // tries again.
    if(p->shipping_mode_wait && !vbus) {
        VUXO_LOG_I(kTag, "Entering shipping mode...");
        do_power_off(p);
    }
    const bool battery = status.reg[2] & 1; // REG1D bit 0
    // Published on a change only; power_alloc has set the starting value.
    if(battery != p->state.battery_ready) {
        p->state.battery_ready = battery;
        publish(p, battery ? PowerEventBatteryPresent : PowerEventBatteryNotPresent);
        VUXO_LOG_I(kTag, battery ? "Battery is ready" : "Battery is not present");
    }
    p->state.usb_connected = vbus;
    const float reading = adc.bat_v;
    // Smooths the voltage: with 4000 mV stored, a reading of 3900 gives 3600 + 390 = 3990, and
    // about 22 ticks cover nine tenths of a step. Below 2500 mV the reading is taken as it is, so
    // the initial 0 does not have to climb slowly to a real value.
    p->voltage_filtered = p->voltage_filtered < 2500.0f ? reading : 0.9f * p->voltage_filtered + 0.1f * reading;
    const uint8_t chg = charge_state(p);
    const bool charging =
        chg == kChgTrickle || chg == kChgPre || chg == kChgFast || chg == kChgTaper || chg == kChgTopOff;
    if(charging != p->info.is_charging) {
        p->info.is_charging = charging;
        publish(p, PowerEventChargingStateUpdate);
    }
    if(power_get_battery_charge(reading, adc.bat_i, charging) != p->info.charge) {
        publish(p, PowerEventChargeAmountUpdate);
    }
    p->info.is_full_charged = chg == kChgTerm;
    p->info.current_battery = adc.bat_i;
    p->info.current_usb = adc.usb_i;
    p->info.voltage_usb = adc.usb_v;
    p->info.voltage_battery = p->voltage_filtered;
    p->info.temperature_charger = adc.temp_charger;
    p->info.temperature_battery = adc.temp_bat_pct;
    // Uses the filtered voltage, so a short dip under load moves the percentage only a little.
    p->info.charge = power_get_battery_charge(p->voltage_filtered, adc.bat_i, charging);
    p->info.charge_ilim_usb = p->input_current_limit;
    p->info.charge_ilim_battery = p->charger_current_limit;
    p->info.charge_enabled = p->charger_enabled;
    // Starts the sink once, at the first tick that finds the charger in fast charge or a later
    // stage; trickle and precharge do not count. The flag is set before the start because
    // pd_update tests it and could be called by the sink's first report.
    if((chg == kChgFast || chg == kChgTaper || chg == kChgTopOff || chg == kChgTerm) && !p->state.pd_initialized) {
        VUXO_LOG_I(kTag, "Initializing USB PD");
        p->state.pd_initialized = true;
        power_usb_pd_start(p->usb_pd);
    }
    // Gets the filtered voltage cut to whole millivolts, so one low reading does not switch the
    // state by itself.
    battery_state_machine(p, static_cast<uint32_t>(p->voltage_filtered), charging);
}

void on_interrupt(void* semaphore, void* context) {
    auto* p = static_cast<Power*>(context);
    // The loop calls this only when the semaphore has been released, so taking it without waiting
    // must succeed.
    vuxo_check(vuxo_semaphore_acquire(static_cast<VuxoSemaphore*>(semaphore), 0) == VuxoStatusOk);
    vuxo_hal_i2c_acquire(kBus);
    uint32_t flags = 0;
    Bq25798ChargerStatus status{};
    if(bq25798_get_charger_irq_flags(kBus, &flags)) {
        VUXO_LOG_D(kTag, "Charger Interrupt flags: %08lX", static_cast<unsigned long>(flags));
        for(const FlagName& f : kFlags)
            if(flags & (1u << f.bit)) VUXO_LOG_D(kTag, "%s", f.text);
    }
    // flags stays 0 if its read failed, and the USB part is then skipped. Bit 0 says that VBUS
    // changed; the status says which way.
    if(bq25798_get_charger_status(kBus, &status) && (flags & 1)) {
        const bool vbus = vbus_present(status);
        if(vbus) bq25798_set_input_current_limit(kBus, p->input_current_limit);
        // The flag alone does not publish: a bounce that ends in the state already stored passes
        // without an event.
        if(vbus != p->state.usb_connected) {
            p->state.usb_connected = vbus;
            publish(p, PowerEventUsbConnectionStateUpdate);
        }
    }
    bq25798_adc_enable(kBus, true);
    vuxo_hal_i2c_release(kBus);
}

// Runs in interrupt context, where the I2C bus cannot be waited for, so it only wakes
// on_interrupt.
void charger_isr(void* context) {
    vuxo_semaphore_release(static_cast<Power*>(context)->gpio_semaphore);
}

} // namespace

// Must run in the service's own thread: the thread id taken here is what call() and
// power_on_usb_pd_update compare with. The handlers subscribed below do not run until power_run
// starts the loop.
Power* power_alloc(void) {
    auto* p = static_cast<Power*>(calloc(1, sizeof(Power)));
    p->thread = vuxo_thread_get_current_id();
    p->event_loop = vuxo_event_loop_alloc();
    p->message_queue = vuxo_message_queue_alloc(POWER_QUEUE_LENGTH, sizeof(PowerMessage));
    p->gpio_semaphore = vuxo_semaphore_alloc(1, 0);
    p->usb_pd = power_usb_pd_alloc(p, &p->usb_pd_queue);
    p->event_pubsub = vuxo_pubsub_alloc();
    // The input limit assumed until the sink reports a contract: 500 mA, what a USB 2.0 port
    // grants a configured device.
    p->input_current_limit = 500;
    p->charger_current_limit = POWER_CHARGE_CURRENT_MAX_MA;
    p->charger_enabled = true;
    p->battery_state = PowerBatteryStateNormal;
    vuxo_event_loop_subscribe_message_queue(p->event_loop, p->message_queue, VuxoEventLoopEventIn, on_message, p);
    vuxo_event_loop_subscribe_message_queue(p->event_loop, p->usb_pd_queue, VuxoEventLoopEventIn,
                                            power_usb_pd_msg_handler, p->usb_pd);
    vuxo_event_loop_tick_set(p->event_loop, POWER_UPDATE_MS, update_info, p);

    VUXO_LOG_I(kTag, "Configuring interrupt source");
    vuxo_event_loop_subscribe_semaphore(p->event_loop, p->gpio_semaphore, VuxoEventLoopEventIn, on_interrupt, p);
    vuxo_hal_gpio_init(&gpio_bq25798_irq, GpioModeInterruptFall, GpioPullNo, GpioSpeedLow);
    // Attached after the semaphore exists and is subscribed, since the first edge may come at
    // once.
    vuxo_hal_gpio_add_int_callback(&gpio_bq25798_irq, charger_isr, p);

    VUXO_LOG_I(kTag, "Initializing charger");
    vuxo_hal_i2c_acquire(kBus);
    if(bq25798_init(kBus)) {
        p->state.charger_alive = true;
        VUXO_LOG_I(kTag, "Charger is ready");
        bq25798_reset(kBus);
        bq25798_set_cfg(kBus);
    } else {
        VUXO_LOG_E(kTag, "Charger is absent");
    }
    Bq25798ChargerStatus status{};
    // If this read fails, both states stay false from calloc: no USB and no battery.
    if(bq25798_get_charger_status(kBus, &status)) {
        p->state.usb_connected = vbus_present(status);
        p->state.battery_ready = status.reg[2] & 1;
    }
    publish(p, p->state.battery_ready ? PowerEventBatteryPresent : PowerEventBatteryNotPresent);
    VUXO_LOG_I(kTag, p->state.battery_ready ? "Battery is present" : "Battery is not present");
    p->state.pd_initialized = false;
    p->voltage_filtered = 0;
    p->charger_current_limit = POWER_CHARGE_CURRENT_MAX_MA;
    if(p->state.charger_alive) {
        bq25798_set_charge_current_limit(kBus, POWER_CHARGE_CURRENT_MAX_MA);
        bq25798_set_charge_voltage_limit(kBus, kChargeVoltageMv);
    }
    vuxo_hal_i2c_release(kBus);

    if(vuxo_hal_nvm_is_flag_set(VuxoHalNvmFlagRebootIntoShippingMode)) {
        // Cleared before acting on it, so the next start is a normal one even if ship mode fails
        // and do_power_off ends in a reset.
        vuxo_hal_nvm_reset_flag(VuxoHalNvmFlagRebootIntoShippingMode);
        p->shipping_mode_wait = true;
        if(p->state.usb_connected) {
            VUXO_LOG_I(kTag, "Awaiting for USB to be disconnected to enter shipping mode...");
        } else {
            VUXO_LOG_I(kTag, "Entering shipping mode...");
            // Returns only if USB has appeared meanwhile; shipping_mode_wait is already set, so
            // update_info carries on from there.
            do_power_off(p);
        }
    } else {
        p->shipping_mode_wait = false;
    }
    return p;
}

void power_run(Power* p) {
    // Published only now, so whoever opens the record finds a complete object. Calls made before
    // the loop runs wait in the queue.
    vuxo_record_create(RECORD_POWER, p);
    VUXO_LOG_I(kTag, "Running event loop");
    vuxo_event_loop_run(p->event_loop);
}

// From the sink, in the service thread (its reports come from its handler, which runs there):
// handled at once, never posted to the queue this very thread drains.
void power_on_usb_pd_update(Power* p, uint32_t voltage_mv, uint32_t current_ma) {
    if(vuxo_thread_get_current_id() == p->thread) {
        pd_update(p, voltage_mv, current_ma);
        return;
    }
    PowerMessage m = message(PowerMessageTypeUsbPdUpdate);
    // Both values are cut to 16 bits, which holds up to 65535 mV or mA.
    m.pd.voltage_mv = static_cast<uint16_t>(voltage_mv);
    m.pd.current_ma = static_cast<uint16_t>(current_ma);
    check_message(p, &m);
}

extern "C" {

int32_t power_srv_app(void* context) {
    (void)context;
    power_run(power_alloc());
    return 0;
}

void power_get_info(Power* power, PowerInfo* info) {
    vuxo_check(info);
    PowerMessage m = message(PowerMessageTypeGetInfo);
    m.out = info;
    call(power, &m);
}

void power_get_pd_info(Power* power, PowerPdInfo* info) {
    vuxo_check(info);
    PowerMessage m = message(PowerMessageTypePdGetInfo);
    m.out = info;
    call(power, &m);
}

bool power_is_usb_connected(Power* power) {
    bool answer = false;
    PowerMessage m = message(PowerMessageTypeIsUsbConnected);
    // Pointing at a local is sound because call() returns only after the service has written it.
    m.out = &answer;
    call(power, &m);
    return answer;
}

bool power_is_battery_ready(Power* power) {
    bool answer = false;
    PowerMessage m = message(PowerMessageTypeIsBatteryReady);
    m.out = &answer;
    call(power, &m);
    return answer;
}

void power_charge_enable(Power* power, bool enable) {
    PowerMessage m = message(PowerMessageTypeChargeEnable);
    m.enable = enable;
    call(power, &m);
}

void power_set_charge_current(Power* power, uint32_t current_ma) {
    if(current_ma > POWER_CHARGE_CURRENT_MAX_MA) vuxo_crash("Charge current above 1500 mA");
    PowerMessage m = message(PowerMessageTypeSetChargeCurrent);
    m.current_ma = current_ma;
    call(power, &m);
}

void power_set_pd_mode(Power* power, uint32_t voltage_mv) {
    PowerMessage m = message(PowerMessageTypePdRequest);
    // Clamped, because a plain cast would wrap: 70000 would become a request for 4464 mV.
    m.pd.voltage_mv = static_cast<uint16_t>(voltage_mv > 0xFFFF ? 0xFFFF : voltage_mv);
    call(power, &m);
}

void power_reboot(Power* power, PowerRebootMode mode) {
    PowerMessage m = message(PowerMessageTypeReboot);
    m.reboot_mode = mode;
    call(power, &m);
}

// True means that the power-off has been posted, not that it is done. Nobody waits for it, and
// do_power_off checks USB once more before it acts.
bool power_off(Power* power) {
    if(power_is_usb_connected(power)) return false;
    PowerMessage m = message(PowerMessageTypeOff);
    check_message(power, &m);
    return true;
}

VuxoPubSub* power_get_pubsub(Power* power) {
    vuxo_check(power);
    // Needs no message: the pointer is set in power_alloc and does not change afterwards.
    return power->event_pubsub;
}

} // extern "C"
