/* Inside the supervisor: the warning table, the decisions that only read it (supervisor_warnings.cpp,
 * no service calls, so tests take them alone) and the service object. */
#pragma once

#include <services/supervisor/supervisor.h>

#include <services/input/input.h>
#include <services/intercom/intercom.h>
#include <services/power/power.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SUPERVISOR_QUEUE_SIZE 8U
#define SUPERVISOR_CRITICAL_TICK_MS 1000U
#define SUPERVISOR_CRITICAL_COUNTDOWN_S 30U
#define SUPERVISOR_LOW_SHOWN_MS 5000U
#define SUPERVISOR_REBOOT_DELAY_MS 100U
#define SUPERVISOR_RAISE_MS 500U
#define SUPERVISOR_BACKGROUND 0xE5000000U /* black at alpha 0xE5 */
#define SUPERVISOR_BACK_LINE_SPACING 4

/* Also the bit in the mask of current warnings, and the precedence: the lowest set bit shows. */
typedef enum {
    SupervisorWarningTypeBatteryNotReady = 0,
    SupervisorWarningTypeBatteryCritical = 1,
    SupervisorWarningTypeStorageNoPartitions = 2,
    SupervisorWarningTypeStorageNoBackup = 3,
    SupervisorWarningTypeStorageNoExternal = 4,
    SupervisorWarningTypeBatteryLow = 5,
    SupervisorWarningTypeIntercomError = 6,
    SupervisorWarningTypeMax = 7, /* none */
} SupervisorWarningType;

/* One byte per queue item. */
typedef enum : uint8_t {
    SupervisorEventTypeBatteryCriticalStart = 0,
    SupervisorEventTypeBatteryCriticalStop = 1,
    SupervisorEventTypeBatteryLowStart = 2,
    SupervisorEventTypeBatteryLowStop = 3,
    SupervisorEventTypeBatteryNotPresent = 4,
    SupervisorEventTypeBatteryPresent = 5,
    SupervisorEventTypeTickToDie = 6,
    SupervisorEventTypeIntercomError = 7,
    SupervisorEventTypeOKPressed = 8,
} SupervisorEventType;

/* What Ok does on a warning; each action ends in a reboot. */
typedef enum {
    SupervisorOkActionNone = 0,
    SupervisorOkActionMakeFilesystem = 1,
    SupervisorOkActionFormatBackup = 2,
    SupervisorOkActionFormatExternal = 3,
} SupervisorOkAction;

/* "\n" breaks lines. */
typedef struct {
    const char* front_text;
    const char* back_text;
    bool input_locked;
    SupervisorOkAction ok_action;
} SupervisorWarning;

extern const SupervisorWarning supervisor_warnings[SupervisorWarningTypeMax];

/* What the System layer's key callback does with a key while `shown` is the shown warning. */
typedef enum {
    SupervisorKeyPass = 0,    /* to the layers below */
    SupervisorKeyConsume = 1, /* swallowed */
    SupervisorKeyOk = 2,      /* swallowed, and the shown warning's Ok action is asked for */
} SupervisorKeyVerdict;

/* The warning shown for a mask of current warnings: its lowest set bit, or Max for none. */
SupervisorWarningType supervisor_shown_warning(uint32_t warnings);
/* The mask with `type` set or cleared; a type of Max or above halts. */
uint32_t supervisor_warnings_update(uint32_t warnings, SupervisorWarningType type, bool enable);
/* The event a power hub event stands for; false for the events the supervisor ignores. */
bool supervisor_event_from_power(PowerEventType type, SupervisorEventType* event);
/* True (and IntercomError) for every failed link. */
bool supervisor_event_from_intercom(uint8_t status, SupervisorEventType* event);
SupervisorKeyVerdict supervisor_key_verdict(SupervisorWarningType shown, const InputEvent* event);
/* The warning the card's partitions call for at start, or Max when both mounted. */
SupervisorWarningType supervisor_storage_warning(bool backup_ok, bool external_ok);
/* Seconds left on the critical countdown after `ticks` ticks (never below 0). */
size_t supervisor_countdown_left(uint32_t ticks);

typedef struct Supervisor Supervisor;

#ifdef __cplusplus
}
#endif
