#include "core.h"

#include "check.h"
#include "kernel.h"
#include "log.h"
#include "record.h"
#include "thread.h"

#include <cjson/cJSON.h>
#include <kernel/kernel.h>

#include <stdlib.h>

namespace {

void kernel_assert_failed(const char* file, int line, const char* expression) {
    (void)file;
    (void)line;
    (void)expression;
    __vuxo_crash_implementation("FreeRTOS Assert");
}

} // namespace

void vuxo_init(void) {
    vuxo_check(!vuxo_kernel_is_irq_or_masked() && krn_scheduler_state() == KrnSchedulerNotStarted);
    static const KrnHooks hooks = {
        kernel_assert_failed,
        vuxo_thread_get_idle_task_memory,
        vuxo_thread_get_timer_task_memory,
        nullptr,
        nullptr,
        nullptr,
    };
    krn_set_hooks(&hooks);
    // The JSON library's trees live on the system heap. Bound here, before any thread exists:
    // a tree made before the binding and freed after it would go to the wrong heap.
    cJSON_Hooks json_hooks = {malloc, free};
    cJSON_InitHooks(&json_hooks);
    vuxo_thread_init();
    vuxo_log_init();
    vuxo_record_init();
}

void vuxo_run(void) {
    vuxo_check(!vuxo_kernel_is_irq_or_masked() && krn_scheduler_state() == KrnSchedulerNotStarted);
    krn_start();
}

void vuxo_background(void) {
    vuxo_thread_scrub();
}
