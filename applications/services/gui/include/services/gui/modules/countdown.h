/*
 * Countdown: a label showing the time left until, or the time elapsed since, an instant, read
 * from the real-time clock and redrawn once a second ("mm:ss", or "hh:mm:ss"). A time-left
 * countdown that has reached its instant calls its callback at every update (once a second)
 * until it is stopped. All calls under the GUI lock; the callback runs on the GUI thread with
 * the lock held. A NULL countdown or parent, or an enumeration value out of range, halts.
 */
#pragma once

#include <services/gui/widget.h>

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Countdown Countdown;

typedef enum {
    CountdownDirectionTimeLeft = 0,
    CountdownDirectionTimeSince = 1,
    CountdownDirectionMAX = 2,
} CountdownDirection;

typedef enum {
    CountdownShowHourAlways = 0,
    CountdownShowHourWhenNonZero = 1,
    CountdownShowHourMAX = 2,
} CountdownShowHour;

typedef void (*CountdownCallback)(void* context);

Countdown* countdown_alloc(Widget* parent);
void countdown_free(Countdown* countdown);
Widget* countdown_get_base(Countdown* countdown);
/* time: the instant, in seconds since 1970 (UTC). Shows the text at once and keeps it current. */
void countdown_begin(Countdown* countdown, time_t time, CountdownDirection direction, CountdownShowHour hours);
void countdown_stop(Countdown* countdown);
void countdown_set_callback(Countdown* countdown, CountdownCallback callback, void* context);
void countdown_set_text_color(Countdown* countdown, Color color);
const char* countdown_get_text(const Countdown* countdown);

#ifdef __cplusplus
}
#endif
