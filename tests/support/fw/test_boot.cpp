/*
 * Turns a plain function into the body of a kernel thread: tazu_test_boot() stores it with its
 * context in a shared variable, creates the Init and runner threads and hands control to
 * krn_start(), after which the runner calls it.
 */
#include <test_support/boot.h>

#include <kernel/kernel.h>
#include <vuxo/core/check.h>
#include <vuxo/core/core.h>
#include <vuxo/core/log.h>
#include <vuxo/core/thread.h>
#include <vuxo_hal/vuxo_hal_debug.h>

namespace {

struct Body {
    void (*function)(void*);
    void* context;
};

Body body;

void to_debug_port(const uint8_t* data, size_t size, void* context) {
    (void)context;
    vuxo_hal_debug_port_write(data, size);
}

int32_t reaper(void* context) {
    (void)context;
    vuxo_background();
}

int32_t runner(void* context) {
    (void)context;
    body.function(body.context);
    return 0;
}

} // namespace

void tazu_test_boot(void (*function)(void* context), void* context, int log) {
    vuxo_init();
    if(log) vuxo_log_add_handler({to_debug_port, nullptr});
    // Filled before either thread starts, since the runner gets a null context and reads its work
    // from here.
    body = {function, context};
    // As on the device, the Init thread deletes finished threads.
    VuxoThread* init = vuxo_thread_alloc_ex("Init", 4096, reaper, nullptr);
    vuxo_thread_set_priority(init, VuxoThreadPriorityInit);
    vuxo_thread_start(init);
    VuxoThread* thread = vuxo_thread_alloc_ex("TestRunner", 16384, runner, nullptr);
    vuxo_thread_start(thread);
    krn_start();
}
