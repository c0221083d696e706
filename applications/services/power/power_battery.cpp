// Battery arithmetic: the charge from the voltage tables, the thermistor, the battery states.
#include "power_i.h"

#include <math.h>
#include <stdlib.h>

namespace {

using Table = float[21];
// Battery voltages (mV) for 0, 5, ... 100 %: discharging and charging, at 2500 mA and 300 mA.
constexpr Table kLoadHigh = {2600, 2852, 3003, 3104, 3199, 3282, 3347, 3405, 3459, 3511, 3563,
                             3614, 3662, 3706, 3749, 3798, 3853, 3899, 3933, 3969, 4200};
constexpr Table kLoadLow = {2600, 2973, 3117, 3213, 3309, 3394, 3462, 3528, 3575, 3644, 3707,
                            3757, 3799, 3835, 3872, 3929, 3989, 4036, 4061, 4086, 4200};
constexpr Table kChargeHigh = {3000, 3465, 3533, 3578, 3621, 3666, 3714, 3759, 3799, 3845, 3892,
                               3937, 3980, 4020, 4063, 4116, 4175, 4200, 4300, 4300, 4300};
constexpr Table kChargeLow = {3000, 3335, 3418, 3475, 3513, 3560, 3609, 3657, 3697, 3736, 3777,
                              3820, 3868, 3911, 3947, 3990, 4043, 4086, 4110, 4146, 4240};

// Finds the 5 % step that holds v and interpolates linearly inside it. 3800 mV in kLoadLow lies
// between 3799 (60 %) and 3835 (65 %), which gives 60 + 5 x 1/36 = 60.14.
float percent(const Table& t, float v) {
    if(v <= t[0]) return 0;
    // The strict comparison only picks a step whose ends differ, so the repeated 4300 entries of
    // kChargeHigh cannot cause a division by zero: 4300 mV passes them all and returns 100.
    for(int i = 0; i < 20; i++)
        if(v < t[i + 1]) return 5.0f * static_cast<float>(i) + 5.0f * (v - t[i]) / (t[i + 1] - t[i]);
    return 100;
}

constexpr const char* kStateText[] = {"Normal", "Low", "Critical"};

} // namespace

extern "C" {

uint8_t power_get_battery_charge(float voltage_mv, int32_t current_ma, bool is_charging) {
    const bool charge = is_charging && current_ma > 0;
    const float low = percent(charge ? kChargeLow : kLoadLow, voltage_mv);
    const float high = percent(charge ? kChargeHigh : kLoadHigh, voltage_mv);
    const float current = static_cast<float>(labs(static_cast<long>(current_ma)));
    // The weight is 0 at 300 mA and 1 at 2500 mA. Currents outside that range extrapolate, so p
    // can leave 0-100 and must be clamped before the narrowing cast.
    float p = low + (high - low) * (current - 300.0f) / 2200.0f;
    if(p > 100) p = 100;
    if(p < 0) p = 0;
    return static_cast<uint8_t>(p);
}

float power_get_temperature_battery_celsius(float pct) {
    const double t = pct / 100.0;
    // Solves a divider with 5230 ohm on one side and 31600 ohm parallel to the thermistor: 59.22 %
    // gives about 10000 ohm, which the Beta equation below turns into 25 C.
    const double r = 1.0 / ((1.0 - t) / (5230.0 * t) - 1.0 / 31600.0);
    return static_cast<float>(1.0 / (log(r / 10000.0) / 3380.0 + 1.0 / 298.15) - 273.15);
}

const char* power_battery_state_text(PowerBatteryState state) {
    return static_cast<unsigned>(state) < 3 ? kStateText[state] : "Unknown";
}

} // extern "C"

// The thresholds overlap so that a wavering voltage does not flip the state: Low starts at 3299 mV
// but ends only above 3500, so 3400 leaves both Normal and Low as they are.
PowerBatteryState power_battery_next_state(PowerBatteryState state, uint32_t v, bool is_charging) {
    if(is_charging) return PowerBatteryStateNormal;
    switch(state) {
    case PowerBatteryStateNormal:
        if(v <= 3099) return PowerBatteryStateCritical;
        if(v <= 3299) return PowerBatteryStateLow;
        return state;
    case PowerBatteryStateLow:
        if(v > 3500) return PowerBatteryStateNormal;
        if(v <= 3099) return PowerBatteryStateCritical;
        return state;
    case PowerBatteryStateCritical:
        if(v > 3500) return PowerBatteryStateNormal;
        if(v > 3300) return PowerBatteryStateLow;
        return state;
    }
    return state;
}
