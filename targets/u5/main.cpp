// Start-up of the device: the core comes up, the Init thread routes the log to the debug port
// and then reaps finished threads.
#include <kernel/kernel.h>
#include <vuxo/core/core.h>
#include <vuxo/core/log.h>
#include <vuxo/core/thread.h>
#include <vuxo_hal/vuxo_hal_debug.h>

#define TAG "Zembrik"

namespace {

void debug_port_handler(const uint8_t* data, size_t size, void* context) {
    (void)context;
    vuxo_hal_debug_port_write(data, size);
}

int32_t init_thread(void* context) {
    (void)context;
    vuxo_log_add_handler({debug_port_handler, nullptr});
    VUXO_LOG_I(TAG, "TAZU Bar firmware");
    VUXO_LOG_I(TAG, "Startup complete");
    vuxo_thread_scrub();
    return 0;
}

} // namespace

int main(void) {
    vuxo_init();
    VuxoThread* init = vuxo_thread_alloc_service("Init", 4096, init_thread, nullptr);
    vuxo_thread_set_priority(init, VuxoThreadPriorityInit);
    vuxo_thread_start(init);
    krn_start();
}
