// The cell behind the charger and its thermistor: state of charge in host time. Host code.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <string>

namespace board {

// The charge in percent gives the cell's voltage through the device's 300 mA tables (discharging
// or charging), so the firmware's own reading of it gives that percent back. The cell draws or
// takes 300 mA. It runs down by `discharge_pct_per_s` while the charger does not charge it and
// fills by `charge_pct_per_s` while it does (both 0 unless set: the charge holds). The battery
// temperature sets the thermistor's percent of its bias (10 kOhm at 25 C, beta 3380, 5.23 kOhm
// pull-up, 31.6 kOhm in parallel). The charge and the rates are kept in battery.json in the state
// directory, so a powered-off device finds its battery as it left it.
class Battery {
public:
    void power_on(const std::string& state_dir);
    void activate(); // from now on the cell drives the charger
    void set_charge(double pct);
    void set_temperature(double celsius);
    void set_rates(double discharge_pct_per_s, double charge_pct_per_s);
    void step(); // advances the charge to now and tells the charger, under the model lock
    double charge() const { return charge_; }
    double temperature() const { return temperature_c_; }
    double discharge_rate() const { return discharge_; }
    double charge_rate() const { return charge_rate_; }
    static double millivolts(double pct, bool charging);
    static double thermistor_pct(double celsius);

private:
    void save();
    void publish(bool charging);
    std::string path_;
    double charge_ = 60, temperature_c_ = 25, discharge_ = 0, charge_rate_ = 0;
    double saved_ = -1;
    uint64_t last_ns_ = 0;
    bool started_ = false;
    bool active_ = false;                   // drives the charger once told to (a command or its file)
    std::condition_variable_any activated_; // the stepping thread waits for it, under the model lock
};

} // namespace board
