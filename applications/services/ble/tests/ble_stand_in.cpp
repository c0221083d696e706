// The BLE API without a radio: every command is refused.
#include <services/ble/ble.h>

#include <string.h>

extern "C" {

bool ble_get_state(Ble*, BleState* output) {
    memset(output, 0, sizeof *output);
    return false;
}

bool ble_start(Ble*) {
    return false;
}

bool ble_stop(Ble*) {
    return false;
}

bool ble_forget(Ble*) {
    return false;
}

const char* ble_status_get_text(BleServiceStatus) {
    return "Unknown";
}

} // extern "C"
