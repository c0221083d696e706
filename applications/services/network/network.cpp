// The IP stack starts once, in its own thread; the record says it runs.
#include <services/network/network.h>

#include <lwip/api.h>
#include <lwip/tcpip.h>
#include <vuxo/core/record.h>
#include <vuxo/core/semaphore.h>

namespace {

void stack_started(void* context) {
    vuxo_semaphore_release(static_cast<VuxoSemaphore*>(context));
}

} // namespace

extern "C" {

void network_on_system_start(void) {
    VuxoSemaphore* started = vuxo_semaphore_alloc(1, 0);
    tcpip_init(stack_started, started);
    vuxo_semaphore_acquire(started, VuxoWaitForever);
    vuxo_semaphore_free(started);
    vuxo_record_create(RECORD_NETWORK, nullptr);
}

void network_init_current_thread(void) {
    netconn_thread_init();
}

void network_deinit_current_thread(void) {
    netconn_thread_cleanup();
}

} // extern "C"
