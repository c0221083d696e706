// 127.0.0.1:port as lwIP's socket calls take it, for the tests' and benchmark's own peers.
#pragma once

#include <lwip/sockets.h>

#include <stdint.h>

inline struct sockaddr_in nk_test_loopback(uint16_t port) {
    struct sockaddr_in sa {};
    sa.sin_len = sizeof(sa);
    sa.sin_family = AF_INET;
    sa.sin_port = lwip_htons(port);
    sa.sin_addr.s_addr = lwip_htonl(0x7F000001);
    return sa;
}
