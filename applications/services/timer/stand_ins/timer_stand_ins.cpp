// Stand-in for the desktop (see the header). Its count is guarded by
// the kernel's critical section.
#include "timer_stand_ins.h"

#include <stdlib.h>
#include <string.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/check.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>

struct Desktop {
    int unused;
};

namespace {

constexpr const char* kTag = "TimerStandIn";

Desktop desktop_object;
uint32_t desktop_requests;

} // namespace

void timer_stand_ins_init(void) {
    // Called once, from the timer thread, before anyone opens these records.
    if(!vuxo_record_exists(RECORD_DESKTOP)) vuxo_record_create(RECORD_DESKTOP, &desktop_object);
}

// ---- Desktop ----

bool desktop_replace_current_app(Desktop* desktop, const char* name, const char* args) {
    vuxo_check(desktop && name);
    VUXO_LOG_D(kTag, "desktop_replace_current_app %s %s", name, args ? args : "(none)");
    {
        vuxo::CriticalSection critical;
        desktop_requests++;
    }
    return desktop_stand_in_start_app(name, args);
}

uint32_t desktop_stand_in_request_count(void) {
    vuxo::CriticalSection critical;
    return desktop_requests;
}

void timer_stand_ins_reset_journal(void) {
    vuxo::CriticalSection critical;
    desktop_requests = 0;
}
