// The power service's answer in the front display's tests: whether the battery is ready.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void front_display_test_set_battery_ready(bool ready);

#ifdef __cplusplus
}
#endif
