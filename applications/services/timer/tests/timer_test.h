// Shared by the timer service's tests (host code): one service for the program, on the virtual
// board with its real-time clock frozen, so each test sets and advances time itself.
#pragma once

#include "tazu_timer_i.h"

#include <desktop_double.h>
#include <mqtt_stand_in.h>

#include <board/test.h>
#include <vuxo/core/kernel.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <ostream>

inline void PrintTo(TazuTimerEventType type, std::ostream* os) {
    static const char* const names[] = {"Tick",   "ModeChanged",    "StateChanged",   "IntervalEnded",
                                        "Paused", "ProfileChanged", "SnapshotCreated"};
    *os << (type < TazuTimerEventTypeMax ? names[type] : "?");
}
inline void PrintTo(TazuTimerState state, std::ostream* os) {
    *os << (state < TazuTimerStateMax ? tazu_timer_get_state_name(state) : "?");
}

extern "C" void __wrap_free(void* pointer); // the firmware heap's free

namespace timer_test {

// Whole seconds, inside the clock's range: 2030-01-01 00:00:00.
constexpr int64_t kBaseMs = 1893456000000LL;

TazuTimer* service();                      // started on first use
std::vector<TazuTimerEvent> take_events(); // events since the last take (Ticks included)
std::vector<std::string> take_log();       // log lines since the last take
bool log_has(const std::string& text);     // among the lines not yet taken
void settle();                             // every request sent before has been handled
void wait_counted();                       // the service has counted every whole second of the clock
template <typename F> bool wait_until(F condition, int ms = 5000) {
    for(int i = 0; i < ms; i += 2) {
        if(condition()) return true;
        vuxo_delay_ms(2);
    }
    return condition();
}
void advance(int64_t ms); // moves the clock and waits until it is counted
// Runs a body in a thread with the service's application id (its data folder).
void tazu_test_in_service_thread(const std::function<void()>& body);
std::string snapshot_text(const TazuTimerSnapshot& s);
std::string profile_text(const TazuTimerProfile& p);

// Each test starts with an Idle service, its clock at a new hour well after the last test's, no
// pending publications and empty journals.
class Service : public ::testing::Test {
protected:
    void SetUp() override;
    TazuTimer* t = nullptr;
    int64_t now = 0;
    void load_profile(const TazuTimerProfile& profile, bool demo = false);
    TazuTimerRunInfo run_info();
    TazuTimerSnapshot snapshot();
};

TazuTimerProfile interval_profile(uint32_t work_ms, uint32_t rest_ms, uint32_t cycles, bool autostart);
TazuTimerProfile simple_profile(uint32_t total_ms);
TazuTimerProfile infinite_profile();

// Event types in order. Ticks are dropped unless asked for, and so are SnapshotCreated events: they
// follow the debounce of publication, not the captures (tests read the snapshot itself).
std::vector<TazuTimerEventType> types(const std::vector<TazuTimerEvent>& events, bool ticks = false);

} // namespace timer_test
