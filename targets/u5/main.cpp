// The device's main: the core comes up, the Init thread starts the services and then reaps
// finished threads.
#include <vuxo/core/check.h>
#include <vuxo/core/core.h>
#include <vuxo/core/log.h>
#include <vuxo/core/thread.h>
#include <vuxo_hal/vuxo_hal_debug.h>
#include <zembrik_init.h>

namespace {

void debug_port_handler(const uint8_t* data, size_t size, void* context) {
    (void)context;
    vuxo_hal_debug_port_write(data, size);
}

int32_t init_thread(void* context) {
    (void)context;
    vuxo_log_add_handler({debug_port_handler, nullptr});
    zembrik_init();
    vuxo_background();
}

} // namespace

int main(void) {
    vuxo_init();
    VuxoThread* init = vuxo_thread_alloc_ex("Init", 4096, init_thread, nullptr);
    vuxo_thread_set_priority(init, VuxoThreadPriorityInit);
    vuxo_thread_start(init);
    vuxo_run();
    vuxo_crash("Kernel is Dead");
}
