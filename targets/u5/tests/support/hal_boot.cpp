/*
 * Brings the hardware layer up in a fixed order with optional hooks between the steps, then runs
 * the test body in its own thread. The settings are copied into a static first, because both
 * threads read them once the scheduler runs.
 */
#include "hal_boot.h"

#include <kernel/kernel.h>
#include <vuxo/core/core.h>
#include <vuxo/core/thread.h>
#include <vuxo_hal/vuxo_hal.h>

namespace {

TazuHalTestBoot boot;

int32_t runner(void* context) {
    (void)context;
    boot.body(boot.context);
    return 0;
}

int32_t init(void* context) {
    (void)context;
    vuxo_hal_init();
    VuxoThread* thread = vuxo_thread_alloc_ex("TestRunner", 16384, runner, nullptr);
    vuxo_thread_start(thread);
    vuxo_background();
}

} // namespace

void tazu_hal_test_boot(const TazuHalTestBoot* b) {
    boot = *b;
    vuxo_hal_system_init();
    vuxo_init();
    if(boot.before_early) boot.before_early();
    vuxo_hal_init_early();
    if(boot.before_scheduler) boot.before_scheduler();
    VuxoThread* thread = vuxo_thread_alloc_ex("Init", 4096, init, nullptr);
    vuxo_thread_set_priority(thread, VuxoThreadPriorityInit);
    vuxo_thread_start(thread);
    vuxo_run();
    // Keeps the noreturn promise should vuxo_run come back.
    for(;;) {}
}
