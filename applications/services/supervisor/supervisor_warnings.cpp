// The supervisor's warning table and the decisions taken from it.
#include "supervisor_i.h"

#include <vuxo/core/check.h>

extern "C" {

// One row per warning type, in type order.
const SupervisorWarning supervisor_warnings[SupervisorWarningTypeMax] = {
    /* BatteryNotReady */ {"Battery not present\nConnect battery", "Battery not present\nPlease connect battery\n>_<",
                           true, SupervisorOkActionNone},
    /* BatteryCritical */
    {"Connect charger\nPower off in 30 sec.", "Battery critical\nPlease connect charger\nPower off in 30 sec.", false,
     SupervisorOkActionNone},
    /* StorageNoPartitions */
    {"No partitions\nPress OK to format", "Incorrect partitions\nPress OK to format\nDevice will reboot", true,
     SupervisorOkActionMakeFilesystem},
    /* StorageNoBackup */
    {"Backup corrupted\nPress OK to format", "Backup partition corrupted\nPress OK to format\nDevice will reboot", true,
     SupervisorOkActionFormatBackup},
    /* StorageNoExternal */
    {"Partition corrupted\nPress OK to format", "Main partition corrupted\nPress OK to format\nDevice will reboot",
     true, SupervisorOkActionFormatExternal},
    /* BatteryLow */ {"Battery low", "Battery low", false, SupervisorOkActionNone},
    /* IntercomError */
    {"Intercom error\nReboot device", "Intercom error\nPlease reboot the device", true, SupervisorOkActionNone},
};

// Scans upwards from bit 0, so the lowest type number wins and the table's row order is also the
// priority order. With bits 1 and 5 set (mask 0x22) it returns type 1, critical battery, before
// type 5, low battery. Bits from SupervisorWarningTypeMax up are not examined; with no known bit
// set the result is SupervisorWarningTypeMax.
SupervisorWarningType supervisor_shown_warning(uint32_t warnings) {
    for(uint32_t type = 0; type < SupervisorWarningTypeMax; type++)
        if(warnings & (1u << type)) return static_cast<SupervisorWarningType>(type);
    return SupervisorWarningTypeMax;
}

uint32_t supervisor_warnings_update(uint32_t warnings, SupervisorWarningType type, bool enable) {
    // The unsigned cast turns a negative value into a large one, so one comparison covers both
    // ends. It has to come before the shift, which is undefined for 32 or more.
    if(static_cast<unsigned>(type) >= SupervisorWarningTypeMax) vuxo_crash("Invalid warning type");
    // Setting a set bit or clearing a clear one gives the same mask back, so repeated events do no
    // harm.
    return enable ? warnings | (1u << type) : warnings & ~(1u << type);
}

// On false, *event keeps its old value, so callers may read it only after true.
bool supervisor_event_from_power(PowerEventType type, SupervisorEventType* event) {
    vuxo_check(event);
    switch(type) {
    case PowerEventBatteryLowStart: *event = SupervisorEventTypeBatteryLowStart; return true;
    case PowerEventBatteryLowStop: *event = SupervisorEventTypeBatteryLowStop; return true;
    case PowerEventBatteryCriticalStart: *event = SupervisorEventTypeBatteryCriticalStart; return true;
    case PowerEventBatteryCriticalStop: *event = SupervisorEventTypeBatteryCriticalStop; return true;
    case PowerEventBatteryNotPresent: *event = SupervisorEventTypeBatteryNotPresent; return true;
    case PowerEventBatteryPresent: *event = SupervisorEventTypeBatteryPresent; return true;
    default: return false;
    }
}

bool supervisor_event_from_intercom(uint8_t status, SupervisorEventType* event) {
    vuxo_check(event);
    // Relies on the numeric order of the status values: those up to Unknown are no error, those
    // above it are.
    if(status <= IntercomStatusUnknown) return false;
    *event = SupervisorEventTypeIntercomError;
    return true;
}

SupervisorKeyVerdict supervisor_key_verdict(SupervisorWarningType shown, const InputEvent* event) {
    vuxo_check(event);
    // The Max value means nothing is shown. The test also keeps the table index below in range.
    if(static_cast<unsigned>(shown) >= SupervisorWarningTypeMax) return SupervisorKeyPass;
    const SupervisorWarning& warning = supervisor_warnings[shown];
    // Only the press triggers the action. The release of the same key falls through to the lock
    // rule below, so one push cannot ask twice.
    if(event->key == InputKeyOk && event->type == InputTypePress && warning.ok_action != SupervisorOkActionNone)
        return SupervisorKeyOk;
    return warning.input_locked ? SupervisorKeyConsume : SupervisorKeyPass;
}

SupervisorWarningType supervisor_storage_warning(bool backup_ok, bool external_ok) {
    // Must come first: tested later, a double failure would be reported as a backup failure alone.
    if(!backup_ok && !external_ok) return SupervisorWarningTypeStorageNoPartitions;
    if(!backup_ok) return SupervisorWarningTypeStorageNoBackup;
    if(!external_ok) return SupervisorWarningTypeStorageNoExternal;
    return SupervisorWarningTypeMax;
}

size_t supervisor_countdown_left(uint32_t ticks) {
    // Compared before subtracting because the operands are unsigned: with 30 seconds, tick 31
    // would otherwise wrap to a huge number.
    return ticks >= SUPERVISOR_CRITICAL_COUNTDOWN_S ? 0 : SUPERVISOR_CRITICAL_COUNTDOWN_S - ticks;
}

} // extern "C"
