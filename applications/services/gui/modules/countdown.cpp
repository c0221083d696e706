// Countdown: a 100 ms library timer polls the real-time clock and redraws on each new second.
#include "modules_i.h"

#include <services/gui/modules/countdown.h>

#include <datetime/datetime.h>
#include <vuxo_hal/vuxo_hal_rtc.h>

#include <stdio.h>

namespace {

// Shows the time left until an instant, or the time passed since it, as text in a label.
// countdown_begin stores the instant and the format, wakes the timer and draws at once; from then
// on each tick goes through update, which does nothing until the clock's second changes. The timer
// lives as long as the widget and is only paused and resumed in between. In the time-left
// direction, update also reports reaching zero through the callback.
constexpr uint32_t kPollPeriodMs = 100;
// A seconds value the clock never shows: the next update redraws whatever the clock says.
constexpr uint8_t kNoSecond = 0xFF;

} // namespace

struct Countdown {
    Widget base;
    gfx_obj_t* label;
    gfx_timer_t* timer;
    time_t timestamp;
    // Clock second of the last redraw, or kNoSecond to force the next one.
    uint8_t last_update_second;
    CountdownDirection direction;
    CountdownShowHour hours;
    CountdownCallback callback;
    void* context;
};

namespace {

void update(Countdown* c) {
    DateTimeMs now;
    vuxo_hal_rtc_get_datetime(&now);
    // Most of the roughly ten polls per second end here, so the label is set once per clock
    // second.
    if(now.dt.time.second == c->last_update_second) return;
    c->last_update_second = now.dt.time.second;
    const int64_t now_s = static_cast<int64_t>(datetime_datetime_to_timestamp(&now.dt));
    const int64_t instant = static_cast<int64_t>(c->timestamp);
    int64_t d = c->direction == CountdownDirectionTimeLeft ? instant - now_s : now_s - instant;
    // An instant already past when counting down, or still ahead when counting up, shows as zero.
    if(d < 0) d = 0;
    // For d = 3725 this gives 5 seconds, 62 % 60 = 2 minutes and 1 hour, shown as 01:02:05.
    const auto seconds = static_cast<unsigned>(d % 60);
    const auto minutes = static_cast<unsigned>((d / 60) % 60);
    // All of the hours: a countdown of more than 255 hours does not wrap to a small one.
    const auto hours = static_cast<unsigned long long>(d / 3600);
    // Large enough for the longest result: hours from a 64-bit count of seconds have at most 16
    // digits, plus 6 characters and the terminator.
    char text[32];
    // With this setting 59 minutes show as 59:00, and the hours field appears from 3600 seconds
    // on.
    if(hours == 0 && c->hours == CountdownShowHourWhenNonZero)
        snprintf(text, sizeof text, "%02u:%02u", minutes, seconds);
    else
        snprintf(text, sizeof text, "%02llu:%02u:%02u", hours, minutes, seconds);
    gfx_label_set_text(c->label, text);
    // Last: the callback may stop or even free the countdown.
    if(c->direction == CountdownDirectionTimeLeft && d == 0 && c->callback) c->callback(c->context);
}

void timer_callback(gfx_timer_t* timer) {
    update(static_cast<Countdown*>(gfx_timer_get_user_data(timer)));
}

void countdown_constructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    auto* c = reinterpret_cast<Countdown*>(obj);
    gfx_obj_remove_flag(obj, GFX_OBJ_FLAG_SCROLLABLE);
    c->label = gfx_label_create(obj);
    gfx_label_set_text(c->label, "");
    c->timer = gfx_timer_create(timer_callback, kPollPeriodMs, c);
    // -1 repeats without end; a finite count would end the polling by itself.
    gfx_timer_set_repeat_count(c->timer, -1);
    // Stays paused until countdown_begin has set the instant, direction and format that update
    // reads.
    gfx_timer_pause(c->timer);
    c->last_update_second = kNoSecond;
}

void countdown_destructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    auto* c = reinterpret_cast<Countdown*>(obj);
    // The timer carries a pointer to this object, so it must not outlive it.
    gfx_timer_delete(c->timer);
    c->timer = nullptr;
}

const gfx_obj_class_t countdown_class = {
    &widget_lvgl_class,
    "widget-countdown",
    countdown_constructor,
    countdown_destructor,
    nullptr,
    sizeof(Countdown),
    GFX_SIZE_CONTENT,
    GFX_SIZE_CONTENT,
    true,
};

} // namespace

extern "C" {

Countdown* countdown_alloc(Widget* parent) {
    return modules::create<Countdown>(&countdown_class, parent);
}

void countdown_free(Countdown* countdown) {
    modules::free_module(countdown);
}

Widget* countdown_get_base(Countdown* countdown) {
    vuxo_check(countdown);
    return &countdown->base;
}

void countdown_begin(Countdown* countdown, time_t time, CountdownDirection direction, CountdownShowHour hours) {
    vuxo_check(countdown);
    vuxo_check(direction < CountdownDirectionMAX);
    vuxo_check(hours < CountdownShowHourMAX);
    countdown->timestamp = time;
    countdown->direction = direction;
    countdown->hours = hours;
    // A new instant within the same clock second still shows at once.
    countdown->last_update_second = kNoSecond;
    // Resumed before update, because update may run the callback: resuming afterwards would undo a
    // countdown_stop made there, or touch a freed countdown. For the same reason nothing follows
    // update.
    gfx_timer_resume(countdown->timer);
    update(countdown);
}

// The label keeps its last text; countdown_begin starts the polling again.
void countdown_stop(Countdown* countdown) {
    vuxo_check(countdown);
    gfx_timer_pause(countdown->timer);
}

// The callback may be null. It runs on each new second for as long as the time left stays at zero,
// not just once, unless it stops the countdown.
void countdown_set_callback(Countdown* countdown, CountdownCallback callback, void* context) {
    vuxo_check(countdown);
    countdown->callback = callback;
    countdown->context = context;
}

void countdown_set_text_color(Countdown* countdown, Color color) {
    vuxo_check(countdown);
    modules::set_text_color(countdown->label, color, GFX_PART_MAIN);
}

const char* countdown_get_text(const Countdown* countdown) {
    vuxo_check(countdown);
    return gfx_label_get_text(countdown->label);
}

} // extern "C"
