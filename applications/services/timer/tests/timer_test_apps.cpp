// The timer test's loader table (firmware code): one application, "tazu".
#include "timer_test_apps.h"
#include "stand_ins/tazu_app_stand_in.h"

#include <vuxo/core/kernel.h>
#include <zembrik.h>

int timer_test_app_let_go;

namespace {

int32_t tazu_entry(void*) {
    while(!__atomic_load_n(&timer_test_app_let_go, __ATOMIC_ACQUIRE)) vuxo_delay_ms(1);
    tazu_app_stand_in_set_running(true);
    return 0;
}

} // namespace

extern "C" {

// C++ has no zero-length arrays, so an empty table holds one blank entry and its count says 0.
const ZembrikInternalApplication ZEMBRIK_SETTINGS_APPS[] = {{}};
const size_t ZEMBRIK_SETTINGS_APPS_COUNT = 0;
const ZembrikInternalApplication ZEMBRIK_SYSTEM_APPS[] = {{}};
const size_t ZEMBRIK_SYSTEM_APPS_COUNT = 0;
const ZembrikInternalApplication ZEMBRIK_DEBUG_APPS[] = {{}};
const size_t ZEMBRIK_DEBUG_APPS_COUNT = 0;
const ZembrikInternalApplication ZEMBRIK_APPS[] = {
    {tazu_entry, "Tazu", "tazu", 2048, ZembrikInternalApplicationFlagDefault},
};
const size_t ZEMBRIK_APPS_COUNT = 1;
const char ZEMBRIK_AUTORUN_APP_NAME[] = "";
}
