// Stand-in for the Matter service: a switch state recorder behind the service's record and calls.
#include <services/matter/matter.h>

#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>

// Keeps one static switch state and a count of set calls, and offers them under the Matter record.
// The start hook must run before clients open that record. Readers and the setter share the object
// through critical sections.
struct MatterSrv {
    bool switch_state;
    uint32_t set_count;
};

namespace {

constexpr const char* kTag = "MatterSrv";
MatterSrv matter_object;

} // namespace

void matter_stand_in_on_system_start(void) {
    // An existing record is left in place, so a repeated call does not create it twice.
    if(!vuxo_record_exists(RECORD_MATTER)) vuxo_record_create(RECORD_MATTER, &matter_object);
}

bool matter_get_switch_state(MatterSrv* matter, bool* state) {
    vuxo_check(matter && state);
    vuxo::CriticalSection critical;
    *state = matter->switch_state;
    return true;
}

bool matter_set_switch_state(MatterSrv* matter, bool state) {
    vuxo_check(matter);
    {
        vuxo::CriticalSection critical;
        // State and count change in one critical section, so a reader cannot see one without the
        // other. Setting the same value again still counts.
        matter->switch_state = state;
        matter->set_count++;
    }
    // Logged after the critical section has ended, to keep that section short.
    VUXO_LOG_I(kTag, "Switch: %s", state ? "ON" : "OFF");
    return true;
}

uint32_t matter_stand_in_get_set_count(MatterSrv* matter) {
    vuxo_check(matter);
    vuxo::CriticalSection critical;
    return matter->set_count;
}
