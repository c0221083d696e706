// The desktop's stand-in (see the header); its counter is guarded by the kernel's critical section.
#include "desktop_double.h"

#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/record.h>

// Gives the opaque desktop type a dummy body and answers its calls without starting anything. One
// static object is published as the record and serves only as a handle; the counter and hook live
// beside it, shared by all callers.
struct Desktop {
    int unused;
};

namespace {

Desktop object;
uint32_t requests;
DesktopDoubleHook hook_fn;
void* hook_context;

} // namespace

void desktop_double_start(void) {
    if(!vuxo_record_exists(RECORD_DESKTOP)) vuxo_record_create(RECORD_DESKTOP, &object);
}

void desktop_double_set_hook(DesktopDoubleHook hook, void* context) {
    vuxo::CriticalSection critical;
    hook_fn = hook;
    hook_context = context;
}

uint32_t desktop_double_request_count(void) {
    vuxo::CriticalSection critical;
    return requests;
}

void desktop_double_reset_count(void) {
    vuxo::CriticalSection critical;
    requests = 0;
}

bool desktop_replace_current_app(Desktop* desktop, const char* name, const char* args) {
    vuxo_check(desktop && name);
    DesktopDoubleHook hook;
    void* context;
    {
        // Hook and context are copied as a pair, so a concurrent change can't mix them, and the
        // hook runs after the section ends, where it may block.
        vuxo::CriticalSection critical;
        requests++;
        hook = hook_fn;
        context = hook_context;
    }
    return hook ? hook(name, args, context) : true;
}

void desktop_pin_current_app(Desktop* desktop, bool pin) {
    vuxo_check(desktop);
    (void)pin;
}
