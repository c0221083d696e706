// The stand-in desktop's start of an application on the device: through the loader.
#include "timer_stand_ins.h"

#include <services/loader/loader.h>
#include <vuxo/core/record.h>

bool desktop_stand_in_start_app(const char* name, const char* args) {
    auto* loader = static_cast<Loader*>(vuxo_record_open(RECORD_LOADER));
    const LoaderStatus status = loader_start(loader, name, args, nullptr);
    // Another application runs: the desktop would switch to this one; the stand-in asks it to
    // end, and the caller's next request starts this one.
    if(status == LoaderStatusErrorAppStarted) loader_stop(loader);
    vuxo_record_close(RECORD_LOADER);
    return status == LoaderStatusOk;
}
