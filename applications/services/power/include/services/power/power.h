/*
 * The power service: the battery charger and the USB Power Delivery sink. Once a second it reads
 * the charger, filters the battery voltage, derives the charge and runs the battery state machine
 * (Normal, Low, Critical), publishing events on its hub; it follows the charger's interrupt (USB
 * plugged or unplugged), applies current limits, and carries out power-off (ship mode) and the
 * reboot modes of both chips.
 *
 * The blocking calls post a message to the service thread and wait until it has been handled:
 * never call them from the service thread itself (nor from a subscriber of its hub, which runs
 * there). A failed post and misuse (NULL, a charge current above 1500 mA) halt.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <toolbox/pipe.h>
#include <vuxo/core/pubsub.h>
#include <vuxo/core/string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_POWER "power"

typedef struct Power Power;

typedef struct {
    bool is_charging;
    bool is_full_charged;
    bool charge_enabled;
    uint8_t charge;               /* percent */
    int32_t current_battery;      /* mA, negative when discharging */
    uint32_t current_usb;         /* mA */
    float voltage_battery;        /* mV, filtered */
    float voltage_usb;            /* mV */
    float temperature_charger;    /* C, the charger's die */
    float temperature_battery;    /* the thermistor's voltage in percent of its bias */
    uint32_t charge_ilim_usb;     /* mA, the input limit */
    uint32_t charge_ilim_battery; /* mA */
    struct {
        uint8_t status[5]; /* REG1B-REG1F */
        uint8_t fault[2];  /* REG20-REG21 */
    } debug;
} PowerInfo;

#define POWER_PD_CAPS_MAX 7

typedef struct {
    uint32_t voltage_min; /* mV */
    uint32_t voltage_max; /* mV */
    uint32_t current_max; /* mA */
    uint8_t pdo_id;       /* position in the source's list, from 1 */
    bool is_fixed;
} PowerPdCapability;

typedef struct {
    uint8_t cap_number;
    uint8_t cc_line;               /* 0 none, 1 CC1, 2 CC2 */
    uint8_t cap_id;                /* the capability in force, 0 none */
    uint32_t voltage_set;          /* mV */
    uint32_t current_max;          /* mA */
    uint32_t passive_mode_current; /* mA */
    PowerPdCapability cap[POWER_PD_CAPS_MAX];
} PowerPdInfo;

typedef enum {
    PowerBatteryStateNormal = 0,
    PowerBatteryStateLow = 1,
    PowerBatteryStateCritical = 2,
} PowerBatteryState;

typedef enum {
    PowerEventBatteryNormalStart = 0,
    PowerEventBatteryNormalStop = 1,
    PowerEventBatteryLowStart = 2,
    PowerEventBatteryLowStop = 3,
    PowerEventBatteryCriticalStart = 4,
    PowerEventBatteryCriticalStop = 5,
    PowerEventBatteryNotPresent = 6,
    PowerEventBatteryPresent = 7,
    PowerEventChargingStateUpdate = 8,
    PowerEventChargeAmountUpdate = 9,
    PowerEventUsbConnectionStateUpdate = 10,
} PowerEventType;

/* Events carry no data: subscribers ask power_get_info (from their own thread). */
typedef struct {
    PowerEventType type;
} PowerEvent;

typedef enum {
    PowerRebootHardware = 0,  /* the charger cycles the system power */
    PowerRebootNormal = 1,    /* both chips */
    PowerRebootNormalU5 = 2,  /* this chip */
    PowerRebootNormal917 = 3, /* the co-processor only; returns */
    PowerRebootDfuU5 = 4,     /* this chip's bootloader */
    PowerRebootDfu917 = 5,    /* the co-processor's bootloader; returns */
} PowerRebootMode;

void power_get_info(Power* power, PowerInfo* info);
void power_get_pd_info(Power* power, PowerPdInfo* info);
bool power_is_usb_connected(Power* power);
bool power_is_battery_ready(Power* power);
void power_charge_enable(Power* power, bool enable);
void power_set_charge_current(Power* power, uint32_t current_ma);
/* With a battery and USB-PD started: asks the source for that voltage; otherwise nothing. */
void power_set_pd_mode(Power* power, uint32_t voltage_mv);
/* Modes that reset this chip do not return. */
void power_reboot(Power* power, PowerRebootMode mode);
/* False (and nothing else) while USB is connected; otherwise the power goes off. */
bool power_off(Power* power);
VuxoPubSub* power_get_pubsub(Power* power);

/* The charge in percent from a battery voltage and current (the device's tables). */
uint8_t power_get_battery_charge(float voltage_mv, int32_t current_ma, bool is_charging);
/* The battery's temperature in C from the thermistor percent. */
float power_get_temperature_battery_celsius(float percent);
const char* power_battery_state_text(PowerBatteryState state);

/* The service's entry (services table). */
int32_t power_srv_app(void* p);
/* The "power" shell command. */
void power_cli_command(PipeSide* pipe, VuxoString* args, void* context);

#ifdef __cplusplus
}
#endif
