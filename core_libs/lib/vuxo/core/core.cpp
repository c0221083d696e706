#include "core.h"

#include "check.h"
#include "log.h"
#include "thread.h"

#include <kernel/kernel.h>

namespace {

void kernel_assert_failed(const char* file, int line, const char* expression) {
    (void)file;
    (void)line;
    (void)expression;
    __vuxo_crash_implementation("FreeRTOS Assert");
}

} // namespace

void vuxo_init(void) {
    static const KrnHooks hooks = {
        kernel_assert_failed,
        vuxo_thread_get_idle_task_memory,
        vuxo_thread_get_timer_task_memory,
        nullptr,
        nullptr,
    };
    krn_set_hooks(&hooks);
    vuxo_thread_init();
    vuxo_log_init();
}
