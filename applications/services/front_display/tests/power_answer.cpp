// The power service's answer for the front display's tests: the battery is ready unless a test
// says otherwise.
#include "power_answer.h"

#include <services/power/power.h>

namespace {
bool battery_ready = true;
}

extern "C" void front_display_test_set_battery_ready(bool ready) {
    __atomic_store_n(&battery_ready, ready, __ATOMIC_RELEASE);
}

bool power_is_battery_ready(Power*) {
    return __atomic_load_n(&battery_ready, __ATOMIC_ACQUIRE);
}
