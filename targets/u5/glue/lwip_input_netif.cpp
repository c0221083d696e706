// The interface each accepted TCP connection's SYN arrived on: a listening pcb carries our
// passive-open callback, which stores the input interface's index as an extension argument of
// the new pcb while lwIP is still handling that SYN. The socket option of tazu_lwip_hooks.h
// turns it on and reads it back; both hooks run under the core lock.
#include <lwip/opt.h>

#include <lwip/api.h>
#include <lwip/ip.h>
#include <lwip/netif.h>
#include <lwip/priv/sockets_priv.h>
#include <lwip/sockets.h>
#include <lwip/tcp.h>

#include <tazu_lwip_hooks.h>

#include <errno.h>
#include <stdint.h>

namespace {

constexpr u8_t kNoId = 0xFF;
u8_t g_ext_id = kNoId;

err_t record_input_netif(u8_t id, struct tcp_pcb_listen*, struct tcp_pcb* pcb) {
    tcp_ext_arg_set(pcb, id, reinterpret_cast<void*>(uintptr_t(netif_get_index(ip_current_input_netif()))));
    return ERR_OK;
}

const tcp_ext_arg_callbacks kCallbacks = {nullptr, record_input_netif};

struct tcp_pcb* tcp_of(struct lwip_sock* sock) {
    if(!sock->conn || NETCONNTYPE_GROUP(netconn_type(sock->conn)) != NETCONN_TCP) return nullptr;
    return sock->conn->pcb.tcp;
}

} // namespace

extern "C" void tazu_lwip_record_input_netif(struct tcp_pcb* pcb) {
    if(g_ext_id == kNoId) g_ext_id = tcp_ext_arg_alloc_id();
    tcp_ext_arg_set_callbacks(pcb, g_ext_id, &kCallbacks);
}

extern "C" int tazu_lwip_input_netif(struct tcp_pcb* pcb) {
    return g_ext_id == kNoId ? 0 : int(reinterpret_cast<uintptr_t>(tcp_ext_arg_get(pcb, g_ext_id)));
}

extern "C" int tazu_lwip_setsockopt(struct lwip_sock* sock, int level, int optname, const void* optval,
                                    socklen_t optlen, int* err) {
    if(level != SOL_SOCKET || optname != TAZU_SO_INPUT_NETIF) return 0;
    struct tcp_pcb* pcb = tcp_of(sock);
    if(!pcb || optlen < sizeof(int) || *static_cast<const int*>(optval) != 1) {
        *err = EINVAL;
        return 1;
    }
    tazu_lwip_record_input_netif(pcb);
    *err = 0;
    return 1;
}

extern "C" int tazu_lwip_getsockopt(struct lwip_sock* sock, int level, int optname, void* optval, socklen_t* optlen,
                                    int* err) {
    if(level != SOL_SOCKET || optname != TAZU_SO_INPUT_NETIF) return 0;
    struct tcp_pcb* pcb = tcp_of(sock);
    if(!pcb || *optlen < sizeof(int)) {
        *err = EINVAL;
        return 1;
    }
    *static_cast<int*>(optval) = tazu_lwip_input_netif(pcb);
    *optlen = sizeof(int);
    *err = 0;
    return 1;
}
