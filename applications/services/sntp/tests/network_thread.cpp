// The network service's per-thread set-up as it does it, for the service's test: the service
// itself brings the real storage service, where the test has the in-memory one.
#include <services/network/network.h>

#include <lwip/api.h>

extern "C" {

void network_init_current_thread(void) {
    netconn_thread_init();
}

void network_deinit_current_thread(void) {
    netconn_thread_cleanup();
}

} // extern "C"
