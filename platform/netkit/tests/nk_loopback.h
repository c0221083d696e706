// The IP stack inside a test or benchmark program, and 127.0.0.1:port as lwIP's socket calls take
// it, for the programs' own peers.
#pragma once

#include <lwip/sockets.h>
#include <lwip/tcpip.h>

#include <vuxo/core/semaphore.h>
#include <vuxo_hal/vuxo_hal_random.h>

#include <stdint.h>

extern "C" void sys_arch_netconn_sem_alloc(void);

// Starts the stack's thread once per program.
inline void nk_test_stack_up() {
    static bool up = false;
    if(up) return;
    vuxo_hal_random_init(); // lwIP draws its port numbers and ISNs from it
    VuxoSemaphore* done = vuxo_semaphore_alloc(1, 0);
    tcpip_init([](void* s) { vuxo_semaphore_release(static_cast<VuxoSemaphore*>(s)); }, done);
    vuxo_semaphore_acquire(done, VuxoWaitForever);
    vuxo_semaphore_free(done);
    up = true;
}

inline struct sockaddr_in nk_test_loopback(uint16_t port) {
    struct sockaddr_in sa {};
    sa.sin_len = sizeof(sa);
    sa.sin_family = AF_INET;
    sa.sin_port = lwip_htons(port);
    sa.sin_addr.s_addr = lwip_htonl(0x7F000001);
    return sa;
}
