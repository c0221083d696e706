// The firmware's own outgoing TCP connections, by their address pair, while they live: an accepted
// loopback connection is an in-process caller only when it is the other end of one of them.
// Every manager's thread adds and removes entries, any thread asks.
#include "nk_priv.h"

#include <lwip/opt.h>
#include <lwip/sockets.h>

#include <string.h>

namespace {

// No more TCP connections can be open than the stack has control blocks.
constexpr size_t kMaxOutgoing = MEMP_NUM_TCP_PCB;

struct Outgoing {
    const NkConn* conn; // nullptr: free
    NkAddr loc, rem;
};

Outgoing g_table[kMaxOutgoing];

bool same(const NkAddr& a, const NkAddr& b) {
    return a.ip == b.ip && a.port == b.port;
}

bool local_addr(int fd, NkAddr* out) {
    struct sockaddr_in la;
    socklen_t ll = sizeof(la);
    if(lwip_getsockname(fd, reinterpret_cast<struct sockaddr*>(&la), &ll) != 0) return false;
    *out = NkAddr{la.sin_addr.s_addr, lwip_ntohs(la.sin_port)};
    return true;
}

} // namespace

void nk_inproc_begin(NkConn* c) {
    if(c->is_udp || c->fd < 0) return;
    // The port is taken before the SYN leaves, so the entry exists before the listener can
    // accept; the local address is known once the route is chosen (nk_inproc_update).
    struct sockaddr_in any;
    memset(&any, 0, sizeof(any));
    any.sin_len = sizeof(any);
    any.sin_family = AF_INET;
    NkAddr loc{};
    if(lwip_bind(c->fd, reinterpret_cast<struct sockaddr*>(&any), sizeof(any)) != 0 || !local_addr(c->fd, &loc)) return;
    nk::PortCritical cs;
    for(Outgoing& e : g_table) {
        if(!e.conn) {
            e = Outgoing{c, loc, c->rem};
            return;
        }
    }
    // Full: the connection is simply not known as in-process (never the other way round).
}

void nk_inproc_update(NkConn* c) {
    if(c->is_udp || c->fd < 0) return;
    NkAddr loc{};
    if(!local_addr(c->fd, &loc)) return;
    nk::PortCritical cs;
    for(Outgoing& e : g_table) {
        if(e.conn == c) e.loc = loc;
    }
}

void nk_inproc_remove(const NkConn* c) {
    if(!c->is_client) return;
    nk::PortCritical cs;
    for(Outgoing& e : g_table) {
        if(e.conn == c) e.conn = nullptr;
    }
}

extern "C" bool nk_peer_is_in_process(const char* netif, NkAddr local, NkAddr remote) {
    if(!netif || strcmp(netif, "lo") != 0) return false;
    nk::PortCritical cs;
    for(const Outgoing& e : g_table) {
        if(!e.conn || !same(e.rem, local) || e.loc.port != remote.port) continue;
        // Until the route is chosen the entry holds the wildcard address; only this stack
        // sends on the loopback interface, so the port pair already names the connection.
        if(e.loc.ip == remote.ip || e.loc.ip == 0) return true;
    }
    return false;
}

extern "C" bool nk_conn_is_in_process(const NkConn* accepted) {
    if(!accepted || !accepted->is_accepted) return false;
    return nk_peer_is_in_process(accepted->netif, accepted->loc, accepted->rem);
}
