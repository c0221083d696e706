// The cell: charge over host time, its voltage and thermistor, and the "battery" command.
#include "battery.h"

#include "board.h"
#include "control.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace board {

namespace {
// The device's tables at 300 mA, 0 to 100 % in steps of 5.
constexpr double kLoadLow[21] = {2600, 2973, 3117, 3213, 3309, 3394, 3462, 3528, 3575, 3644, 3707,
                                 3757, 3799, 3835, 3872, 3929, 3989, 4036, 4061, 4086, 4200};
// Each entry is above its counterpart in kLoadLow, so the voltage jumps when charging starts: at
// 60 % from 3799 to 3868 mV.
constexpr double kChargeLow[21] = {3000, 3335, 3418, 3475, 3513, 3560, 3609, 3657, 3697, 3736, 3777,
                                   3820, 3868, 3911, 3947, 3990, 4043, 4086, 4110, 4146, 4240};
constexpr int16_t kCellMa = 300;
} // namespace

// Linear interpolation between table entries. At 62 % discharging, i is 12 and the result is 3799
// + 36 x 2 / 5 + 0.5 = 3813.9, which publish() cuts to 3813 mV.
double Battery::millivolts(double pct, bool charging) {
    const double* t = charging ? kChargeLow : kLoadLow;
    pct = std::clamp(pct, 0.0, 100.0);
    // The limit of 19 keeps t[i + 1] inside the table: 100 % uses the last segment at its upper
    // end.
    const int i = std::min(19, static_cast<int>(pct / 5));
    // Half a millivolt up keeps the firmware's truncation on the percent asked for.
    return t[i] + (t[i + 1] - t[i]) * (pct - 5.0 * i) / 5.0 + 0.5;
}

// The beta formula needs kelvin, hence 273.15. At 25 C, r is 10000 and the result is about 59.2 %;
// a warmer cell has a lower resistance and gives a lower percentage.
double Battery::thermistor_pct(double celsius) {
    const double r = 10000.0 * std::exp(3380.0 * (1.0 / (celsius + 273.15) - 1.0 / 298.15));
    const double g = 1.0 / r + 1.0 / 31600.0;
    return 100.0 / (1.0 + 5230.0 * g);
}

void Battery::power_on(const std::string& state_dir) {
    if(!state_dir.empty()) path_ = state_dir + "/battery.json";
    if(!path_.empty()) {
        std::ifstream in(path_);
        std::stringstream text;
        text << in.rdbuf();
        sim_json::Object o;
        // If the text does not parse, as with a missing file, the cell keeps its current values
        // and is not activated here.
        if(sim_json::Object::parse(text.str(), &o)) {
            active_ = true;
            charge_ = std::clamp(o.num("charge", charge_), 0.0, 100.0);
            temperature_c_ = o.num("temperature_c", temperature_c_);
            discharge_ = o.num("discharge_pct_per_s", 0);
            charge_rate_ = o.num("charge_pct_per_s", 0);
        }
    }
    saved_ = charge_;
    // The clock starts before step(), so time spent powered off does not change the charge.
    last_ns_ = now_ns();
    step();
    activated_.notify_all();
    // A later power_on reloads the state but must not start a second stepping thread.
    if(started_) return;
    started_ = true;
    std::thread([] {
        prepare_thread();
        std::unique_lock<std::recursive_mutex> l(lock());
        for(;;) {
            // A cell nobody uses costs nothing: the thread sleeps until one is activated.
            while(!the().battery.active_) the().battery.activated_.wait(l);
            l.unlock();
            // The sleep runs without the lock, so other threads can use the models between steps.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            l.lock();
            the().battery.step();
        }
    }).detach();
}

void Battery::save() {
    // Set even when there is no file, so that step() measures its next half percent from here.
    saved_ = charge_;
    if(path_.empty()) return;
    const std::string text = sim_json::Object()
                                 .set("charge", charge_)
                                 .set("temperature_c", temperature_c_)
                                 .set("discharge_pct_per_s", discharge_)
                                 .set("charge_pct_per_s", charge_rate_)
                                 .dump();
    // Writing beside the file and renaming keeps the previous state whole if the process stops
    // during the write.
    const std::string tmp = path_ + ".tmp";
    if(FILE* f = fopen(tmp.c_str(), "w")) {
        fputs(text.c_str(), f);
        fclose(f);
        rename(tmp.c_str(), path_.c_str());
    }
}

void Battery::publish(bool charging) {
    Bq25798& c = the().charger;
    // Starting from a copy of the charger's world keeps the values the cell does not set.
    Bq25798::World w = c.world();
    w.battery_mv = static_cast<uint16_t>(millivolts(charge_, charging));
    w.battery_ma = charging ? kCellMa : -kCellMa;
    w.ts_pct = thermistor_pct(temperature_c_);
    // set_world is called only on a real change; the tolerance stops rounding noise in ts_pct from
    // counting as one.
    if(w.battery_mv != c.world().battery_mv || w.battery_ma != c.world().battery_ma ||
       std::fabs(w.ts_pct - c.world().ts_pct) > 1e-9)
        c.set_world(w);
}

void Battery::step() {
    if(!active_) return;
    const uint64_t now = now_ns();
    const double dt = static_cast<double>(now - last_ns_) / 1e9;
    last_ns_ = now;
    // The charger's present state is applied to the whole interval since the last step.
    const bool charging = the().charger.charging();
    // At a discharge of 2 % a second, a 50 ms step takes 0.1, so 60 becomes 59.9. The clamp holds
    // the charge at either end.
    charge_ = std::clamp(charge_ + (charging ? charge_rate_ : -discharge_) * dt, 0.0, 100.0);
    publish(charging);
    // Saving after each half percent, not each step, limits the file writes.
    if(std::fabs(charge_ - saved_) >= 0.5) save();
}

void Battery::activate() {
    if(active_) return;
    active_ = true;
    // Without this, the first step would count the idle time before activation.
    last_ns_ = now_ns();
    activated_.notify_all();
}

void Battery::set_charge(double pct) {
    charge_ = std::clamp(pct, 0.0, 100.0);
    save();
    step();
}

void Battery::set_temperature(double celsius) {
    temperature_c_ = celsius;
    save();
    step();
}

void Battery::set_rates(double discharge, double charge) {
    // Time already passed is settled at the old rates before the new ones take effect.
    step();
    discharge_ = discharge;
    charge_rate_ = charge;
    save();
}

// ---- Control commands ----

namespace {

constexpr sim_json::Member kBatteryMembers[] = {
    {nullptr, "charge", sim_json::kTakesNumber},
    {nullptr, "temperature_c", sim_json::kTakesNumber},
    {nullptr, "discharge_pct_per_s", sim_json::kTakesNumber},
    {nullptr, "charge_pct_per_s", sim_json::kTakesNumber},
};

std::string battery(Board& b, const sim_json::Object& request, sim_json::Object& reply) {
    Battery& cell = b.battery;
    // Missing members default to the cell's own values, so they pass the checks and change
    // nothing.
    const double charge = request.num("charge", cell.charge()), temp = request.num("temperature_c", cell.temperature());
    const double down = request.num("discharge_pct_per_s", cell.discharge_rate()),
                 up = request.num("charge_pct_per_s", cell.charge_rate());
    // All checks come before the first change, so a refused request leaves the cell as it was. The
    // negated form also refuses NaN.
    if(!(charge >= 0 && charge <= 100)) return "charge is 0-100 (percent)";
    if(!(temp >= -20 && temp <= 80)) return "temperature_c is -20-80";
    if(!(down >= 0 && down <= 100) || !(up >= 0 && up <= 100)) return "a rate is 0-100 (percent a second)";
    // Activation comes first because step(), which the setters call, does nothing while the cell
    // is inactive. Even a request without members activates it.
    cell.activate();
    cell.set_rates(down, up);
    if(request.has("temperature_c")) cell.set_temperature(temp);
    if(request.has("charge")) cell.set_charge(charge);
    // A last step brings the charger up to date before its values are read into the reply.
    cell.step();
    reply.set("charge", cell.charge()).set("temperature_c", cell.temperature());
    reply.set("discharge_pct_per_s", cell.discharge_rate()).set("charge_pct_per_s", cell.charge_rate());
    reply.set("battery_mv", b.charger.world().battery_mv).set("battery_ma", b.charger.world().battery_ma);
    reply.set("ts_pct", b.charger.world().ts_pct).set("charging", b.charger.charging());
    return "";
}

constexpr ControlCommand kCommands[] = {{"battery", kBatteryMembers, battery}};

} // namespace

std::span<const ControlCommand> battery_control_commands() {
    return kCommands;
}

} // namespace board
