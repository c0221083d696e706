// Stand-in for the updater service: a pause/resume counter behind the service's record and calls.
#include <services/updater/updater.h>

#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>

// Keeps one static counter behind the updater record: a pause raises it, a resume lowers it, and
// both change it inside a critical section so that threads can call them at once.
// updater_stand_in_on_system_start has to run before the record is opened.
struct Updater {
    uint32_t pause_count;
};

namespace {

constexpr const char* kTag = "UpdaterSvc";
Updater updater_object;

} // namespace

void updater_stand_in_on_system_start(void) {
    if(!vuxo_record_exists(RECORD_UPDATER)) vuxo_record_create(RECORD_UPDATER, &updater_object);
}

void updater_pause_autoupdates(Updater* updater) {
    vuxo_check(updater);
    uint32_t count;
    {
        vuxo::CriticalSection critical;
        // The new value is copied out so that logging happens after the critical section and still
        // shows this call's own result.
        count = ++updater->pause_count;
    }
    VUXO_LOG_D(kTag, "Autoupdates paused: %u", static_cast<unsigned>(count));
}

void updater_resume_autoupdates(Updater* updater) {
    vuxo_check(updater);
    uint32_t count;
    bool unbalanced = false;
    {
        vuxo::CriticalSection critical;
        // The counter is unsigned: lowering it at 0 would wrap to 4294967295, so an extra resume
        // leaves it at 0 and only logs a warning.
        if(updater->pause_count == 0)
            unbalanced = true;
        else
            updater->pause_count--;
        count = updater->pause_count;
    }
    if(unbalanced)
        VUXO_LOG_W(kTag, "Resume without a pause");
    else
        VUXO_LOG_D(kTag, "Autoupdates paused: %u", static_cast<unsigned>(count));
}

uint32_t updater_stand_in_get_pause_count(Updater* updater) {
    vuxo_check(updater);
    vuxo::CriticalSection critical;
    return updater->pause_count;
}
