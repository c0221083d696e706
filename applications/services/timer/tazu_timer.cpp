// The timer service: the run state machine counted from the real-time clock, the API messages,
// the timer events, snapshots and profiles with their debounced publication.
#include "tazu_timer_i.h"

#include <stdlib.h>
#include <string.h>
#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>
#include <vuxo_hal/vuxo_hal_rtc.h>
#include <services/loader/loader.h>

namespace {

constexpr const char* kTag = "TazuTimer";
constexpr const char* kAppName = "Tazu"; // the loader's row of the application "tazu"
// Custom-event bit raised by the MQTT callbacks once a message lies in the inbox, and tested by
// inbox_ready.
constexpr uint32_t kEventInbox = 1u << 0;

constexpr const char* kStateNames[TazuTimerStateMax] = {"Idle", "Work", "Rest"};
// Indexed by mode, so an Infinite timer carries the name "Off".
constexpr const char* kModeNames[TazuTimerModeMax] = {"Off", "Simple", "Interval"};
constexpr const char* kProfileNames[TazuTimerProfileIdMax] = {"tazu", "custom"};
// Indexed by profile id, so the order has to follow TazuTimerProfileId; swapped, each profile
// would be published under the other's topic.
constexpr const char* kProfileTopics[TazuTimerProfileIdMax] = {TAZU_TIMER_TOPIC_PROFILE_TAZU,
                                                               TAZU_TIMER_TOPIC_PROFILE_CUSTOM};

// Wall-clock time, so it can jump either way when the clock is set; update() handles both
// directions. Signed, to compare directly with the stamps in snapshots and profiles.
int64_t now_ms() {
    return static_cast<int64_t>(vuxo_hal_rtc_get_timestamp_ms());
}

// ---- Invariants ----

void check_run(const TazuTimer* t) {
    if(t->timer_config.mode >= TazuTimerModeMax) vuxo_crash("Invalid TazuTimerMode value");
    switch(t->state) {
    case TazuTimerStateIdle: break;
    case TazuTimerStateWork:
        if(t->timer_config.mode == TazuTimerModeInterval && (t->current_interval_index & 1u))
            vuxo_crash("Invalid timer state in interval mode");
        break;
    case TazuTimerStateRest:
        if(t->timer_config.mode != TazuTimerModeInterval) vuxo_crash("Invalid timer mode in rest state");
        if(!(t->current_interval_index & 1u)) vuxo_crash("Invalid timer state in interval mode");
        break;
    default: vuxo_crash("Invalid TazuTimerState value");
    }
}

// Seconds of the interval the run is in.
uint32_t interval_length_s(const TazuTimer* t) {
    switch(t->timer_config.mode) {
    case TazuTimerModeInfinite: return 0;
    case TazuTimerModeSimple:
        if(t->state != TazuTimerStateWork) vuxo_crash("Invalid timer state in simple mode");
        return t->timer_config.simple.total_time_ms / 1000;
    case TazuTimerModeInterval:
        if(t->state == TazuTimerStateWork) return t->timer_config.interval.work_time_ms / 1000;
        if(t->state == TazuTimerStateRest) return t->timer_config.interval.rest_time_ms / 1000;
        vuxo_crash("Invalid timer state in interval mode");
    default: vuxo_crash("Invalid TazuTimerMode value");
    }
}

// ---- Events ----

void publish(TazuTimer* t, TazuTimerEvent* event) {
    // Subscribers run inside this call, in the service thread. A callback that made one of the
    // blocking requests would wait for the very thread it is holding up.
    vuxo_pubsub_publish(t->event_pubsub, event);
}

void publish_tick(TazuTimer* t) {
    TazuTimerEvent e{};
    e.type = TazuTimerEventTypeTick;
    e.tick.time_elapsed_s = t->time_elapsed_s;
    e.tick.time_remaining_s = t->time_remaining_s;
    publish(t, &e);
}

void publish_mode_changed(TazuTimer* t) {
    VUXO_LOG_D(kTag, "Mode changed: %s", tazu_timer_get_mode_name(t->timer_config.mode));
    TazuTimerEvent e{};
    e.type = TazuTimerEventTypeModeChanged;
    e.mode_changed.mode = t->timer_config.mode;
    publish(t, &e);
}

// Reads the state from the timer, so the new state has to be assigned before the call.
void publish_state_changed(TazuTimer* t) {
    VUXO_LOG_D(kTag, "State changed: %s", tazu_timer_get_state_name(t->state));
    TazuTimerEvent e{};
    e.type = TazuTimerEventTypeStateChanged;
    e.state_changed.state = t->state;
    publish(t, &e);
}

void publish_interval_ended(TazuTimer* t, bool forced) {
    VUXO_LOG_D(kTag, "Interval ended: %s", tazu_timer_get_state_name(t->state));
    TazuTimerEvent e{};
    e.type = TazuTimerEventTypeIntervalEnded;
    e.interval_ended.is_forced = forced;
    publish(t, &e);
}

// The flag is taken from is_timer_running, so this belongs after start_count or stop_count, not
// before.
void publish_paused(TazuTimer* t) {
    VUXO_LOG_D(kTag, "Paused: %s", tazu_timer_get_state_name(t->state));
    TazuTimerEvent e{};
    e.type = TazuTimerEventTypePaused;
    e.paused.is_paused = !t->is_timer_running;
    publish(t, &e);
}

// ---- Counting ----

void start_count(TazuTimer* t) {
    // Infinite runs are not polled. Their remaining time is 0, so the first counted second would
    // end the run at once. The mode must therefore be set before this is called.
    if(t->timer_config.mode != TazuTimerModeInfinite) vuxo_event_loop_timer_start(t->poll_timer, TAZU_TIMER_POLL_MS);
    // Counting begins from this moment, so time spent paused is never caught up.
    t->prev_tick_timestamp_ms = now_ms();
    __atomic_store_n(&t->is_timer_running, true, __ATOMIC_RELEASE); // tests read it from their own thread
}

void stop_count(TazuTimer* t) {
    vuxo_event_loop_timer_stop(t->poll_timer);
    __atomic_store_n(&t->is_timer_running, false, __ATOMIC_RELEASE);
}

bool autostart(const TazuTimer* t) {
    return t->timer_config.mode == TazuTimerModeInterval && t->timer_config.interval.is_autostart_enabled;
}

// Moves the run one step on: Idle to Work, Work to Rest or Idle, Rest to Work. forced marks a
// user's request (Start or Skip), which starts the new interval even without autostart; the
// countdown passes false.
void next_state(TazuTimer* t, bool forced) {
    check_run(t);
    VUXO_LOG_I(kTag, "Current state: %s", tazu_timer_get_state_name(t->state));
    const bool interval = t->timer_config.mode == TazuTimerModeInterval;
    // The index moves before the state is chosen, so the test below sees the number of the
    // interval about to begin. Starting from Idle resets it to 0.
    t->current_interval_index = (t->state != TazuTimerStateIdle && interval) ? t->current_interval_index + 1 : 0;
    switch(t->state) {
    case TazuTimerStateIdle: t->state = TazuTimerStateWork; break;
    case TazuTimerStateWork:
        // In 64 bits: a preset with 0 cycles must end the run, not wrap into an endless one.
        t->state = interval &&
                static_cast<uint64_t>(t->current_interval_index) + 1 < 2ull * t->timer_config.interval.cycles_count
            ? TazuTimerStateRest
            : TazuTimerStateIdle;
        break;
    case TazuTimerStateRest:
        if(!interval) vuxo_crash("Invalid timer mode in rest state");
        t->state = TazuTimerStateWork;
        break;
    default: vuxo_crash("Invalid TazuTimerState value");
    }
    // Checked again because the index and the state were changed separately; their parity must
    // still agree.
    check_run(t);
    if(t->state != TazuTimerStateIdle) {
        t->time_elapsed_s = 0;
        // Set for the paused case too, so that a later Start only has to resume the count.
        t->time_remaining_s = interval_length_s(t);
        if(autostart(t) || forced) {
            start_count(t);
            publish_state_changed(t);
            publish_tick(t);
        } else {
            // Paused in the new state until Start: subscribers still see the old one.
            stop_count(t);
            publish_interval_ended(t, false);
        }
        return;
    }
    stop_count(t);
    publish_state_changed(t);
    publish_interval_ended(t, forced);
}

// Seconds of the run that one real second is worth. The demo step shrinks as the end nears and
// stays below the remaining time until the single steps: from 100 s it goes 40, 10, 5, then 4, 3,
// 2, 1, 0, eight real seconds in all.
uint32_t count_step(const TazuTimer* t) {
    if(!t->is_demo_mode_enabled) return 1;
    const uint32_t r = t->time_remaining_s;
    if(r > 60) return 60;
    if(r > 30) return 30;
    if(r > 15) return 15;
    if(r > 5) return 5;
    return 1;
}

// Counts by the difference between clock stamps and not by the number of polls, so late or missed
// polls lose no time. A long gap is replayed second by second, because it may span several
// intervals.
void update(void* context) {
    auto* t = static_cast<TazuTimer*>(context);
    const int64_t now = now_ms();
    if(now < t->prev_tick_timestamp_ms) {
        t->prev_tick_timestamp_ms = now; // the clock went back: nothing is counted
        publish_tick(t);
        return;
    }
    // 64 bits: a gap of 49.7 days or more (clock restarted, then synchronised) must be caught up,
    // not wrapped.
    const uint64_t dt = static_cast<uint64_t>(now - t->prev_tick_timestamp_ms);
    // The old stamp is kept, so short polls add up until a full second has passed.
    if(dt < 1000) return;
    const uint64_t seconds = dt / 1000;
    for(uint64_t i = 0; i < seconds; i++) {
        const uint32_t inc = count_step(t);
        // An interval ends on the second after it reached 0, not on reaching it: from 1 the count
        // goes to 0 and publishes a tick, and the next second finds 0 < 1 and moves on.
        if(t->time_remaining_s < inc) {
            next_state(t, false);
            // The run has ended or waits for Start, so the seconds left in the gap belong to no
            // interval and are dropped.
            if(t->state == TazuTimerStateIdle || (t->timer_config.mode == TazuTimerModeInterval && !autostart(t)))
                break;
            continue; // the second that ended the interval is not counted into the next
        }
        t->time_remaining_s -= inc;
        t->time_elapsed_s += inc;
        // Only the last second of a gap sends a tick; catching up an hour doesn't flood
        // subscribers with 3600 events.
        if(i == seconds - 1) publish_tick(t);
    }
    // Carries the part-second over so that the count doesn't drift: from 10000 to 12350 ms two
    // seconds are counted and the stamp becomes 12000. It has to follow the loop, since next_state
    // may have stamped the current time through start_count.
    t->prev_tick_timestamp_ms = now - static_cast<int64_t>(dt % 1000);
}

void poll(void* context) {
    update(context);
    auto* t = static_cast<TazuTimer*>(context);
    // Raised after the update with release order, so a thread that reads the new count with
    // acquire order also sees what that poll changed.
    __atomic_store_n(&t->poll_count, t->poll_count + 1, __ATOMIC_RELEASE);
}

// ---- Snapshots and profiles ----

void publish_snapshot(TazuTimer* t) {
    VUXO_LOG_D(kTag, "Snapshot created with timestamp: %llu",
               static_cast<unsigned long long>(t->last_known_snapshot.timestamp_ms));
    TazuTimerEvent e{};
    e.type = TazuTimerEventTypeSnapshotCreated;
    e.snapshot_created.snapshot = t->last_known_snapshot;
    publish(t, &e);
    char* text = tazu_timer_snapshot_serialize(&t->last_known_snapshot);
    vuxo_check(text);
    mqtt_publish_async(t->mqtt, MqttQosAtLeastOnce, TAZU_TIMER_TOPIC_SNAPSHOT, text, strlen(text));
    free(text);
}

// Debounce: the first request goes out at once, a burst gets one more publication 250 ms after
// its last request.
void schedule_snapshot(TazuTimer* t) {
    if(t->snapshot_update_count == 0) publish_snapshot(t);
    t->snapshot_update_count++;
    vuxo_event_loop_timer_start(t->snapshot_timer, TAZU_TIMER_DEBOUNCE_MS);
}

void snapshot_timer_fired(void* context) {
    auto* t = static_cast<TazuTimer*>(context);
    // A count of 1 was already sent by schedule_snapshot. From 2 on something may have changed
    // since, and the snapshot sent is the latest, not the one of a particular request.
    if(t->snapshot_update_count > 1) publish_snapshot(t);
    t->snapshot_update_count = 0;
}

void publish_profile(TazuTimer* t, TazuTimerProfileId id) {
    const TazuTimerProfile& p = t->settings[id].profile;
    VUXO_LOG_D(kTag, "Profile changed: \"%s\"\r\n\ttitle:     %s\r\n\tcard id:   %s\r\n\ttimestamp: %llu",
               tazu_timer_get_profile_name(id), p.metadata.title, p.metadata.card_id,
               static_cast<unsigned long long>(p.timestamp_ms));
    TazuTimerEvent e{};
    e.type = TazuTimerEventTypeProfileChanged;
    e.profile_changed.profile_id = id;
    e.profile_changed.profile = p;
    publish(t, &e);
    char* text = tazu_timer_profile_serialize(&p);
    vuxo_check(text);
    mqtt_publish_async(t->mqtt, MqttQosAtLeastOnce, kProfileTopics[id], text, strlen(text));
    free(text);
}

// The same debounce with a count for each profile but one timer for both: a request for one
// profile also puts off the pending publication of the other.
void schedule_profile(TazuTimer* t, TazuTimerProfileId id) {
    if(t->profile_update_count[id] == 0) publish_profile(t, id);
    t->profile_update_count[id]++;
    vuxo_event_loop_timer_start(t->profile_timer, TAZU_TIMER_DEBOUNCE_MS);
}

void profile_timer_fired(void* context) {
    auto* t = static_cast<TazuTimer*>(context);
    for(uint8_t i = 0; i < TazuTimerProfileIdMax; i++) {
        if(t->profile_update_count[i] >= 2) publish_profile(t, static_cast<TazuTimerProfileId>(i));
        t->profile_update_count[i] = 0;
    }
}

// Fills last_known_snapshot from the running state and stamps it with the current time, which
// makes it newer than what peers received before. Call it after the state change it should show.
void capture_snapshot(TazuTimer* t) {
    TazuTimerSnapshot& s = t->last_known_snapshot;
    s.timestamp_ms = now_ms();
    s.app_config = t->app_config;
    if(t->state == TazuTimerStateIdle) {
        s.type = TazuTimerSnapshotTypeNotStarted; // the rest stays as it was and is never written
        return;
    }
    // Each of the three running variants begins with the common part, so it can be written here
    // before the type is chosen.
    memcpy(s.common.card_id, t->card_id, sizeof(s.common.card_id));
    s.common.is_paused = !t->is_timer_running;
    switch(t->timer_config.mode) {
    case TazuTimerModeInfinite: s.type = TazuTimerSnapshotTypeInfinite; break;
    case TazuTimerModeSimple:
        s.type = TazuTimerSnapshotTypeSimple;
        s.simple.time_left_ms = t->time_remaining_s * 1000;
        break;
    case TazuTimerModeInterval:
        s.type = TazuTimerSnapshotTypeInterval;
        s.interval.state.index = t->current_interval_index;
        // The sum, not the configured length, so time added or removed by AddTime is included.
        // With 600 s elapsed and 900 s left it is 1500000 ms, and a receiver gets the 600 s back
        // as total minus left.
        s.interval.state.time_total_ms = (t->time_remaining_s + t->time_elapsed_s) * 1000;
        s.interval.state.time_left_ms = t->time_remaining_s * 1000;
        s.interval.config = t->timer_config.interval;
        break;
    default: vuxo_crash("Invalid TazuTimerMode value");
    }
}

void capture_and_publish(TazuTimer* t) {
    capture_snapshot(t);
    schedule_snapshot(t);
}

// ---- The timer application ----

// The loader runs the application already, before it has made its record (the desktop starts it
// after power-on and on a switch move). A start asked now would replace it once it runs, and its
// end would stop the run this shows. (Programs without a loader, the service's tests, skip this.)
bool app_starting() {
    if(!vuxo_record_exists(RECORD_LOADER)) return false;
    auto* loader = static_cast<Loader*>(vuxo_record_open(RECORD_LOADER));
    const bool starting = loader_is_running(loader, kAppName);
    vuxo_record_close(RECORD_LOADER);
    return starting;
}

// The application is started through the desktop when it does not run; the wait for it is
// bounded, since a start can be superseded or fail and nothing would then ever create the record.
void show_timer(TazuTimer* t, const TazuAppConfig* config) {
    if(!vuxo_record_exists(RECORD_TAZU_APP)) {
        const uint32_t start = vuxo_get_tick();
        bool accepted = app_starting();
        if(!accepted) {
            auto* desktop = static_cast<Desktop*>(vuxo_record_open(RECORD_DESKTOP));
            // Repeats because the desktop can refuse at first, for example while another
            // application is still ending. The unsigned tick difference stays right when the tick
            // counter wraps.
            while(!(accepted = desktop_replace_current_app(desktop, "tazu", "timer")) &&
                  vuxo_get_tick() - start < TAZU_TIMER_APP_START_WAIT_MS)
                vuxo_thread_yield();
            vuxo_record_close(RECORD_DESKTOP);
        }
        // Measured from the same start as the loop above, so the two waits share one limit instead
        // of adding up. The service thread handles no requests meanwhile.
        while(accepted && !vuxo_record_exists(RECORD_TAZU_APP) &&
              vuxo_get_tick() - start < TAZU_TIMER_APP_START_WAIT_MS)
            vuxo_delay_ms(10);
        if(!vuxo_record_exists(RECORD_TAZU_APP)) {
            VUXO_LOG_W(kTag, "Timer application did not start");
            return;
        }
    }
    (void)t;
    auto* app = static_cast<TazuApp*>(vuxo_record_open(RECORD_TAZU_APP));
    tazu_set_config(app, config);
    tazu_show_timer(app);
    vuxo_record_close(RECORD_TAZU_APP);
}

void exit_app() {
    // With no application running there is nothing to end, and no wait for one.
    if(!vuxo_record_exists(RECORD_TAZU_APP)) return;
    auto* app = static_cast<TazuApp*>(vuxo_record_open(RECORD_TAZU_APP));
    tazu_request_exit(app);
    vuxo_record_close(RECORD_TAZU_APP);
}

// ---- Handlers ----

void on_start(TazuTimer* t) {
    VUXO_LOG_I(kTag, "Starting");
    publish_mode_changed(t);
    if(t->state == TazuTimerStateIdle) {
        next_state(t, true);
        VUXO_LOG_I(kTag, "Started");
    } else {
        start_count(t);
        publish_state_changed(t);
        publish_tick(t);
        VUXO_LOG_I(kTag, "Resumed");
    }
    capture_and_publish(t);
}

void on_stop(TazuTimer* t) {
    // Already idle, so no snapshot goes out; a finalize request is what publishes one in that
    // state.
    if(t->state == TazuTimerStateIdle) return;
    t->state = TazuTimerStateIdle;
    stop_count(t);
    VUXO_LOG_I(kTag, "Stopped");
    capture_and_publish(t);
}

void on_toggle(TazuTimer* t) {
    // Nothing to pause in Idle: counting there would start a run nobody asked for.
    if(t->state == TazuTimerStateIdle) return;
    // The flag alone tells paused from running; the state stays Work or Rest throughout a pause.
    if(t->is_timer_running) {
        stop_count(t);
        VUXO_LOG_I(kTag, "Paused");
    } else {
        start_count(t);
        VUXO_LOG_I(kTag, "Resumed");
    }
    publish_paused(t);
    capture_and_publish(t);
}

void on_skip(TazuTimer* t) {
    // A paused run can't be skipped. Outside Interval mode a skip leads from Work straight to Idle
    // and so ends the run.
    if(!t->is_timer_running || t->state == TazuTimerStateIdle) return;
    next_state(t, true);
    capture_and_publish(t);
    VUXO_LOG_I(kTag, "Skipped");
}

// Publishes the not-started snapshot for a run that is over. A countdown that runs out sends
// events but no snapshot, so peers learn of the end through this request.
void on_finalize(TazuTimer* t) {
    if(t->state != TazuTimerStateIdle) return;
    capture_and_publish(t);
    VUXO_LOG_I(kTag, "Finalized");
}

// Moves the remaining time to the next multiple of the step, up or down, and not simply by the
// step.
void on_add_time(TazuTimer* t, int32_t minutes) {
    // Zero is refused here also because it would become the divisor of the remainder below.
    if(!t->is_timer_running || t->state == TazuTimerStateIdle || minutes == 0) return;
    if(t->timer_config.mode == TazuTimerModeInfinite) {
        if(minutes < 0) return;
        t->timer_config.mode = TazuTimerModeSimple;
        t->timer_config.simple.total_time_ms = 300000;
        t->time_remaining_s = 300;
        t->time_elapsed_s = 0;
        // Called again after the mode change, because the poll timer was not started for the
        // Infinite run.
        start_count(t);
        publish_mode_changed(t);
        publish_state_changed(t);
        publish_tick(t);
        return;
    }
    // Signed 64-bit arithmetic: a u32 remainder by a negative divisor would convert the divisor.
    const int64_t inc = 60LL * minutes;
    const int64_t remaining = t->time_remaining_s;
    // With less than five minutes left a reduction is ignored; the lower limit below would
    // otherwise turn it into an increase.
    if(inc < 0 && remaining < 300) return;
    // The remainder takes the sign of the dividend, so it isn't negative even for a negative step.
    // From 1000 s, +5 minutes gives r = 100 and 1000 + 200 = 1200, and -5 minutes gives 1000 - 100
    // = 900. From exactly 900 s a whole step applies: 1200 or 600.
    const int64_t r = remaining % inc;
    int64_t result = r == 0 ? remaining + inc : inc > 0 ? remaining + (inc - r) : remaining - r;
    // An Interval run keeps to what its own snapshots may hold (8 hours), or every later snapshot
    // would be rejected by this device and its peers.
    const int64_t max = t->timer_config.mode == TazuTimerModeInterval ? TAZU_TIMER_INTERVAL_MAX_MS / 1000
                                                                      : TAZU_TIMER_SIMPLE_MAX_MS / 1000;
    if(result < 300) result = 300;
    if(result > max) result = max;
    t->time_remaining_s = static_cast<uint32_t>(result);
    // Restarts the second in progress, so the new time begins with a full one.
    start_count(t);
    publish_tick(t);
    capture_and_publish(t);
    VUXO_LOG_I(kTag, "Interval override");
}

// Takes over a run received from elsewhere. Checks come first and leave the timer untouched when
// they fail; then the count stops, the run is rebuilt from the snapshot, and the application and
// subscribers are told.
void on_set_snapshot(TazuTimer* t, const TazuTimerSnapshot* incoming) {
    TazuTimerSnapshot n = *incoming;
    // Equal stamps are refused as well: the service subscribes to the topic it publishes on, so
    // its own snapshot can come back.
    if(t->last_known_snapshot.timestamp_ms >= n.timestamp_ms) {
        VUXO_LOG_D(kTag, "Ignoring stale/own snapshot with timestamp %llu",
                   static_cast<unsigned long long>(n.timestamp_ms));
        return;
    }
    if(!tazu_timer_snapshot_is_valid(&n)) {
        VUXO_LOG_W(kTag, "Ignoring invalid snapshot with timestamp %llu",
                   static_cast<unsigned long long>(n.timestamp_ms));
        return;
    }
    // A snapshot stamped far ahead would win every comparison until that date and block sync:
    // it is taken as stamped now.
    const int64_t now = now_ms();
    if(n.timestamp_ms > now + TAZU_TIMER_FUTURE_TOLERANCE_MS) {
        VUXO_LOG_W(kTag, "Snapshot from the future with timestamp %llu",
                   static_cast<unsigned long long>(n.timestamp_ms));
        n.timestamp_ms = now;
    }
    // Needed even when the new run counts: start_count leaves the poll timer alone for an Infinite
    // run, so one left over from a Simple or Interval run would go on polling it.
    stop_count(t);
    TazuTimerMode mode;
    TazuTimerState state;
    switch(n.type) {
    case TazuTimerSnapshotTypeNotStarted:
        t->state = TazuTimerStateIdle;
        exit_app();
        return;
    case TazuTimerSnapshotTypeInfinite:
        mode = TazuTimerModeInfinite;
        state = TazuTimerStateWork;
        break;
    case TazuTimerSnapshotTypeSimple:
        mode = TazuTimerModeSimple;
        state = TazuTimerStateWork;
        // This snapshot carries only the time left, so the receiver treats that as a whole new run
        // and the elapsed time starts at 0.
        t->time_elapsed_s = 0;
        t->time_remaining_s = n.simple.time_left_ms / 1000;
        t->timer_config.simple.total_time_ms = n.simple.time_left_ms;
        break;
    case TazuTimerSnapshotTypeInterval: {
        const TazuTimerIntervalState& s = n.interval.state;
        mode = TazuTimerModeInterval;
        t->current_interval_index = s.index;
        // The state isn't sent; it follows from the parity of the index, the same rule that
        // check_run enforces.
        state = (s.index & 1u) ? TazuTimerStateRest : TazuTimerStateWork;
        t->time_elapsed_s = (s.time_total_ms - s.time_left_ms) / 1000;
        t->time_remaining_s = s.time_left_ms / 1000;
        t->timer_config.interval = n.interval.config;
        break;
    }
    default: return; // not reached: the snapshot is valid
    }
    t->last_known_snapshot = n;
    t->timer_config.mode = mode;
    t->state = state;
    memcpy(t->card_id, n.common.card_id, sizeof(t->card_id));
    t->app_config = n.app_config;
    // A run from elsewhere counts real time: the demo step of an earlier local run must not
    // make this device run ahead of its peers.
    t->is_demo_mode_enabled = false;
    if(!n.common.is_paused) start_count(t);
    // Must follow start_count, which stamps the current time. A snapshot taken 90 s ago is then
    // advanced by 90 s on the next poll, and the time show_timer may spend waiting is caught up in
    // the same way.
    t->prev_tick_timestamp_ms = n.timestamp_ms; // the next poll counts the time since it was taken
    show_timer(t, &n.app_config);
    publish_mode_changed(t);
    publish_state_changed(t);
    publish_tick(t);
    publish_paused(t);
    // Schedules without capturing, so the snapshot keeps the stamp it was accepted with. A fresh
    // stamp would look newer to the peers, and they would take it over and send it round again.
    schedule_snapshot(t);
}

// The newest valid profile wins. A stored one is replaced only by a strictly later stamp; the
// equal case catches this device's own publication coming back.
TazuTimerSetProfileResult on_set_profile(TazuTimer* t, TazuTimerProfileId id, const TazuTimerProfile* p) {
    TazuTimerSettings& stored = t->settings[id];
    const unsigned long long stamp = static_cast<unsigned long long>(p->timestamp_ms);
    if(!tazu_timer_profile_is_valid(p)) {
        VUXO_LOG_E(kTag, "Ignoring invalid profile with timestamp %llu", stamp);
        return TazuTimerSetProfileResultRejectedInvalid;
    }
    if(p->timestamp_ms < stored.profile.timestamp_ms) {
        VUXO_LOG_D(kTag, "Ignoring stale profile with timestamp %llu", stamp);
        schedule_profile(t, id); // so that the sender catches up
        return TazuTimerSetProfileResultRejectedOutdated;
    }
    if(p->timestamp_ms == stored.profile.timestamp_ms) {
        VUXO_LOG_D(kTag, "Ignoring own profile with timestamp %llu", stamp);
        return TazuTimerSetProfileResultRejectedOwn;
    }
    stored.profile = *p;
    const int64_t now = now_ms();
    // Left as sent, a stamp far ahead would beat the profiles that arrive later, until the clock
    // reached it. It is corrected before saving, so the file holds the corrected stamp too.
    if(p->timestamp_ms > now) {
        VUXO_LOG_W(kTag, "Profile from the future with timestamp %llu", stamp);
        stored.profile.timestamp_ms = now;
    }
    tazu_timer_settings_save(&stored, id);
    schedule_profile(t, id);
    return TazuTimerSetProfileResultAccepted;
}

// Replaces the settings but keeps the title, card id and sort order. The new stamp makes the
// result outrank older copies held by peers. The demo flag is saved but isn't part of the
// published profile.
void on_set_preset(TazuTimer* t, TazuTimerProfileId id, const TazuTimerPreset* preset) {
    TazuTimerSettings& stored = t->settings[id];
    stored.is_demo_mode_enabled = preset->is_demo_mode_enabled;
    stored.profile.app_config = preset->app_config;
    stored.profile.timer_config = preset->timer_config;
    stored.profile.timestamp_ms = now_ms();
    tazu_timer_settings_save(&stored, id);
    schedule_profile(t, id);
}

// Copies the stored profile into the working fields of the run. AddTime and received snapshots
// change only these copies, so the stored profile stays as saved. No event is sent here; Start
// publishes the mode.
void on_load_profile(TazuTimer* t, TazuTimerProfileId id) {
    const TazuTimerSettings& s = t->settings[id];
    t->app_config = s.profile.app_config;
    t->timer_config = s.profile.timer_config;
    memcpy(t->card_id, s.profile.metadata.card_id, sizeof(t->card_id));
    t->is_demo_mode_enabled = s.is_demo_mode_enabled;
}

// Runs one request in the service thread. The Get requests write straight through pointers into
// the caller's memory, which stays valid because the caller is blocked until queue_ready releases
// its lock.
void dispatch(TazuTimer* t, TazuTimerApiMessage* m) {
    auto& d = m->data;
    switch(m->type) {
    case TazuTimerApiMessageTypeStart: on_start(t); break;
    case TazuTimerApiMessageTypeStop: on_stop(t); break;
    case TazuTimerApiMessageTypeAddTime: on_add_time(t, d.time_minutes); break;
    case TazuTimerApiMessageTypeToggle: on_toggle(t); break;
    case TazuTimerApiMessageTypeSkip: on_skip(t); break;
    case TazuTimerApiMessageTypeFinalize: on_finalize(t); break;
    case TazuTimerApiMessageTypeGetRunInfo:
        d.run_info->state = t->state;
        d.run_info->config = t->timer_config;
        d.run_info->current_interval_idx = t->current_interval_index;
        break;
    case TazuTimerApiMessageTypeGetSnapshot: *d.snapshot_out = t->last_known_snapshot; break;
    case TazuTimerApiMessageTypeSetSnapshot: on_set_snapshot(t, &d.snapshot); break;
    case TazuTimerApiMessageTypeGetProfile: *d.get_profile.out = t->settings[d.get_profile.profile_id].profile; break;
    case TazuTimerApiMessageTypeSetProfile: on_set_profile(t, d.set_profile.profile_id, &d.set_profile.profile); break;
    case TazuTimerApiMessageTypeLoadProfile: on_load_profile(t, d.profile_id); break;
    case TazuTimerApiMessageTypeGetPreset: {
        const TazuTimerSettings& s = t->settings[d.get_preset.profile_id];
        d.get_preset.out->app_config = s.profile.app_config;
        d.get_preset.out->timer_config = s.profile.timer_config;
        d.get_preset.out->is_demo_mode_enabled = s.is_demo_mode_enabled;
        break;
    }
    case TazuTimerApiMessageTypeSetPreset: on_set_preset(t, d.set_preset.profile_id, &d.set_preset.preset); break;
    default: vuxo_crash("Invalid TazuTimerApiMessageType value");
    }
}

void queue_ready(void* object, void* context) {
    auto* queue = static_cast<VuxoMessageQueue*>(object);
    auto* t = static_cast<TazuTimer*>(context);
    TazuTimerApiMessage m;
    // Empties the queue without waiting, so control returns to the event loop as soon as nothing
    // is left.
    while(vuxo_message_queue_get(queue, &m, 0) == VuxoStatusOk) {
        dispatch(t, &m);
        // Released only after dispatch, when the results are written. Asynchronous requests carry
        // no lock. The woken caller frees the lock, so it mustn't be touched after this.
        if(m.lock) api_lock_unlock(m.lock);
    }
}

// ---- MQTT ----

void inbox_ready(uint32_t events, void* context) {
    if(!(events & kEventInbox)) return;
    auto* t = static_cast<TazuTimer*>(context);
    for(;;) {
        TazuTimerInbox taken;
        {
            // Only the copy and the clearing of the flags are done inside the critical section.
            // The handlers save files and may wait for the application, which must not happen in
            // there.
            vuxo::CriticalSection critical;
            taken = t->inbox;
            t->inbox.has_snapshot = false;
            for(bool& has : t->inbox.has_profile) has = false;
        }
        bool any = false;
        for(uint8_t i = 0; i < TazuTimerProfileIdMax; i++) {
            if(!taken.has_profile[i]) continue;
            on_set_profile(t, static_cast<TazuTimerProfileId>(i), &taken.profile[i]);
            any = true;
        }
        if(taken.has_snapshot) {
            on_set_snapshot(t, &taken.snapshot);
            any = true;
        }
        // Ends only after a pass that found nothing, so a message stored while the previous ones
        // were handled is taken as well.
        if(!any) return;
    }
}

// Only parses and hands over; the timer's state is not changed from an MQTT callback. Text that
// doesn't parse is logged and dropped before it reaches the inbox.
void on_mqtt_profile(TazuTimer* t, TazuTimerProfileId id, const MqttMessage* message) {
    size_t size = 0;
    const auto* data = static_cast<const char*>(mqtt_message_get_data(message, &size));
    TazuTimerProfile profile;
    if(!tazu_timer_profile_deserialize(&profile, data, size)) {
        VUXO_LOG_W(kTag, id == TazuTimerProfileIdTazu ? "Invalid tazu profile data" : "Invalid custom profile data");
        return;
    }
    {
        vuxo::CriticalSection critical;
        // The inbox has one place per profile. An older message doesn't push out a newer one still
        // waiting, while an equal or newer one replaces it, so a burst costs a single save.
        if(t->inbox.has_profile[id] && profile.timestamp_ms < t->inbox.profile[id].timestamp_ms) return;
        t->inbox.profile[id] = profile;
        t->inbox.has_profile[id] = true;
    }
    // Raised after the inbox is filled, so the handler finds the data when it wakes.
    vuxo_event_loop_set_custom_event(t->event_loop, kEventInbox);
}

// The subscription's context is the timer, so the profile id comes from having one callback per
// topic.
void on_mqtt_profile_tazu(const MqttMessage* message, void* context) {
    on_mqtt_profile(static_cast<TazuTimer*>(context), TazuTimerProfileIdTazu, message);
}

void on_mqtt_profile_custom(const MqttMessage* message, void* context) {
    on_mqtt_profile(static_cast<TazuTimer*>(context), TazuTimerProfileIdCustom, message);
}

void on_mqtt_snapshot(const MqttMessage* message, void* context) {
    auto* t = static_cast<TazuTimer*>(context);
    size_t size = 0;
    const auto* data = static_cast<const char*>(mqtt_message_get_data(message, &size));
    TazuTimerSnapshot snapshot;
    if(!tazu_timer_snapshot_deserialize(&snapshot, data, size)) {
        VUXO_LOG_W(kTag, "Invalid snapshot data");
        return;
    }
    {
        vuxo::CriticalSection critical;
        // The same rule as for profiles: of several snapshots waiting, the newest is kept.
        if(t->inbox.has_snapshot && snapshot.timestamp_ms < t->inbox.snapshot.timestamp_ms) return;
        t->inbox.snapshot = snapshot;
        t->inbox.has_snapshot = true;
    }
    vuxo_event_loop_set_custom_event(t->event_loop, kEventInbox);
}

// ---- Client side ----

TazuTimerApiMessage make_message(TazuTimerApiMessageType type) {
    TazuTimerApiMessage m;
    // Zeroed so that the lock is null, which is how queue_ready recognises a request nobody waits
    // for.
    memset(&m, 0, sizeof(m));
    m.type = type;
    return m;
}

void put(TazuTimer* timer, TazuTimerApiMessage* m) {
    // Waits without limit when the queue is full, so requests are delayed but not lost. Only the
    // service thread empties the queue; if that thread posted to a full one, it would wait for
    // itself.
    vuxo_check(vuxo_message_queue_put(timer->api_queue, m, VuxoWaitForever) == VuxoStatusOk);
}

void send_async(TazuTimer* timer, TazuTimerApiMessage* m) {
    vuxo_check(timer);
    put(timer, m);
}

// The request and the result it points to live on the caller's side, so this returns only once the
// service has answered. The lock is attached before posting, because the service may take the
// message at once.
void send_blocking(TazuTimer* timer, TazuTimerApiMessage* m) {
    vuxo_check(timer);
    m->lock = api_lock_alloc_locked();
    VuxoApiLock lock = m->lock;
    put(timer, m);
    api_lock_wait_unlock_and_free(lock);
}

} // namespace

extern "C" {

const char* tazu_timer_get_state_name(TazuTimerState state) {
    vuxo_check(state < TazuTimerStateMax);
    return kStateNames[state];
}

const char* tazu_timer_get_mode_name(TazuTimerMode mode) {
    vuxo_check(mode < TazuTimerModeMax);
    return kModeNames[mode];
}

const char* const* tazu_timer_get_mode_names(void) {
    return kModeNames;
}

const char* tazu_timer_get_profile_name(TazuTimerProfileId profile_id) {
    vuxo_check(profile_id < TazuTimerProfileIdMax);
    return kProfileNames[profile_id];
}

// Builds the service in order of dependence: queue, timers and stored profiles exist before the
// MQTT subscriptions, whose callbacks use the timer. The record comes last, so clients can't find
// a half-built object.
TazuTimer* tazu_timer_alloc(void) {
    // Zeroed memory gives empty inbox flags, debounce counts of 0 and a last snapshot stamped 0,
    // so a received snapshot with any later stamp is accepted.
    auto* t = static_cast<TazuTimer*>(calloc(1, sizeof(TazuTimer)));
    t->event_loop = vuxo_event_loop_alloc();
    t->poll_timer = vuxo_event_loop_timer_alloc(t->event_loop, poll, VuxoEventLoopTimerTypePeriodic, t);
    t->snapshot_timer = vuxo_event_loop_timer_alloc(t->event_loop, snapshot_timer_fired, VuxoEventLoopTimerTypeOnce, t);
    t->profile_timer = vuxo_event_loop_timer_alloc(t->event_loop, profile_timer_fired, VuxoEventLoopTimerTypeOnce, t);
    t->api_queue = vuxo_message_queue_alloc(TAZU_TIMER_QUEUE_SIZE, sizeof(TazuTimerApiMessage));
    t->event_pubsub = vuxo_pubsub_alloc();
    t->mqtt = static_cast<Mqtt*>(vuxo_record_open(RECORD_MQTT));
    tazu_timer_settings_load(&t->settings[TazuTimerProfileIdTazu], TazuTimerProfileIdTazu);
    tazu_timer_settings_load(&t->settings[TazuTimerProfileIdCustom], TazuTimerProfileIdCustom);
    vuxo_event_loop_subscribe_message_queue(t->event_loop, t->api_queue, VuxoEventLoopEventIn, queue_ready, t);
    vuxo_event_loop_set_custom_event_callback(t->event_loop, inbox_ready, t);
    mqtt_subscribe(t->mqtt, MqttQosAtLeastOnce, TAZU_TIMER_TOPIC_SNAPSHOT, on_mqtt_snapshot, t);
    mqtt_subscribe(t->mqtt, MqttQosAtLeastOnce, TAZU_TIMER_TOPIC_PROFILE_TAZU, on_mqtt_profile_tazu, t);
    mqtt_subscribe(t->mqtt, MqttQosAtLeastOnce, TAZU_TIMER_TOPIC_PROFILE_CUSTOM, on_mqtt_profile_custom, t);
    t->state = TazuTimerStateIdle;
    // Until a profile is loaded or a snapshot arrives, Start begins an Infinite run, whatever the
    // stored profiles say.
    t->timer_config.mode = TazuTimerModeInfinite;
    t->last_known_snapshot.type = TazuTimerSnapshotTypeNotStarted;
    vuxo_record_create(RECORD_TAZU_TIMER, t);
    return t;
}

int32_t tazu_timer_srv(void* p) {
    (void)p;
    TazuTimer* t = tazu_timer_alloc();
    // Timers, requests and inbox events all run in this one thread, which is why the handlers
    // change the state without locks and only the inbox needs a critical section. Requests sent
    // earlier wait in the queue until this point.
    vuxo_event_loop_run(t->event_loop);
    return 0;
}

void tazu_timer_start(TazuTimer* timer) {
    auto m = make_message(TazuTimerApiMessageTypeStart);
    send_async(timer, &m);
}

void tazu_timer_stop(TazuTimer* timer) {
    auto m = make_message(TazuTimerApiMessageTypeStop);
    send_async(timer, &m);
}

void tazu_timer_add_time(TazuTimer* timer, int32_t time_minutes) {
    auto m = make_message(TazuTimerApiMessageTypeAddTime);
    m.data.time_minutes = time_minutes;
    send_async(timer, &m);
}

void tazu_timer_toggle(TazuTimer* timer) {
    auto m = make_message(TazuTimerApiMessageTypeToggle);
    send_async(timer, &m);
}

void tazu_timer_skip(TazuTimer* timer) {
    auto m = make_message(TazuTimerApiMessageTypeSkip);
    send_async(timer, &m);
}

void tazu_timer_finalize(TazuTimer* timer) {
    auto m = make_message(TazuTimerApiMessageTypeFinalize);
    send_async(timer, &m);
}

void tazu_timer_get_run_info(TazuTimer* timer, TazuTimerRunInfo* info) {
    vuxo_check(info);
    auto m = make_message(TazuTimerApiMessageTypeGetRunInfo);
    m.data.run_info = info;
    send_blocking(timer, &m);
}

void tazu_timer_get_snapshot(TazuTimer* timer, TazuTimerSnapshot* snapshot) {
    vuxo_check(snapshot);
    auto m = make_message(TazuTimerApiMessageTypeGetSnapshot);
    m.data.snapshot_out = snapshot;
    send_blocking(timer, &m);
}

void tazu_timer_set_snapshot(TazuTimer* timer, const TazuTimerSnapshot* snapshot) {
    vuxo_check(snapshot);
    auto m = make_message(TazuTimerApiMessageTypeSetSnapshot);
    // Copied into the message, so the caller may reuse its snapshot as soon as the call returns.
    m.data.snapshot = *snapshot;
    send_async(timer, &m);
}

void tazu_timer_get_profile(TazuTimer* timer, TazuTimerProfileId profile_id, TazuTimerProfile* profile) {
    vuxo_check(profile);
    // Checked on the client's side because the service uses the id as an array index without
    // testing it again.
    vuxo_check(profile_id < TazuTimerProfileIdMax);
    auto m = make_message(TazuTimerApiMessageTypeGetProfile);
    m.data.get_profile = {profile_id, profile};
    send_blocking(timer, &m);
}

void tazu_timer_set_profile(TazuTimer* timer, TazuTimerProfileId profile_id, const TazuTimerProfile* profile) {
    vuxo_check(profile);
    vuxo_check(profile_id < TazuTimerProfileIdMax);
    auto m = make_message(TazuTimerApiMessageTypeSetProfile);
    m.data.set_profile.profile_id = profile_id;
    m.data.set_profile.profile = *profile;
    send_async(timer, &m);
}

void tazu_timer_load_profile(TazuTimer* timer, TazuTimerProfileId profile_id) {
    vuxo_check(profile_id < TazuTimerProfileIdMax);
    auto m = make_message(TazuTimerApiMessageTypeLoadProfile);
    m.data.profile_id = profile_id;
    send_async(timer, &m);
}

void tazu_timer_get_preset(TazuTimer* timer, TazuTimerProfileId profile_id, TazuTimerPreset* preset) {
    vuxo_check(preset);
    vuxo_check(profile_id < TazuTimerProfileIdMax);
    auto m = make_message(TazuTimerApiMessageTypeGetPreset);
    m.data.get_preset = {profile_id, preset};
    send_blocking(timer, &m);
}

void tazu_timer_set_preset(TazuTimer* timer, TazuTimerProfileId profile_id, const TazuTimerPreset* preset) {
    vuxo_check(preset);
    vuxo_check(profile_id < TazuTimerProfileIdMax);
    auto m = make_message(TazuTimerApiMessageTypeSetPreset);
    m.data.set_preset.profile_id = profile_id;
    m.data.set_preset.preset = *preset;
    send_async(timer, &m);
}

// Needs no message: the pointer is set before the record exists and isn't changed afterwards.
VuxoPubSub* tazu_timer_get_pubsub(TazuTimer* timer) {
    vuxo_check(timer);
    return timer->event_pubsub;
}

} // extern "C"
