// The manager: connections over non-blocking lwIP sockets, one poll per call, timers, wake-ups
// from any thread and name resolution through lwIP's resolver.
#include "nk_priv.h"

#include <lwip/dns.h>
#include <lwip/ip4_addr.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/sockets.h>
#include <lwip/tcpip.h>
#include <lwip/udp.h>

#include <errno.h>
#include <new>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int nk_log_level = 2;

namespace {

constexpr size_t kMaxManagers = 16;
// What the manager's thread waits in (NkMgr::wait_mode).
enum { kWaitNone = 0, kWaitSem = 1, kWaitPoll = 2 };
NkMgr* g_managers[kMaxManagers];

bool mgr_alive(NkMgr* mgr) {
    for(NkMgr* m : g_managers) {
        if(m == mgr) return true;
    }
    return false;
}

uint32_t now_ms() {
    return static_cast<uint32_t>(nk_millis());
}

bool would_block() {
    return errno == EWOULDBLOCK || errno == EAGAIN || errno == EINPROGRESS;
}

void set_nonblocking(int fd) {
    const int flags = lwip_fcntl(fd, F_GETFL, 0);
    lwip_fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Output is gathered in the send buffer and handed over in one call a pass, so Nagle's
// algorithm could only hold back the tail of a reply until the peer's delayed ACK.
void set_nodelay(int fd) {
    const int one = 1;
    lwip_setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

bool parse_addr(const char* url, NkAddr* addr, char* host, size_t host_size) {
    const NkStr h = nk_url_host(url);
    const uint16_t port = nk_url_port(url);
    if(h.len == 0 || h.len >= host_size) return false;
    memcpy(host, h.buf, h.len);
    host[h.len] = '\0';
    addr->port = port;
    ip4_addr_t ip;
    addr->ip = ip4addr_aton(host, &ip) ? ip4_addr_get_u32(&ip) : 0;
    return true;
}

void fill_sockaddr(const NkAddr& a, struct sockaddr_in* sa) {
    memset(sa, 0, sizeof(*sa));
    sa->sin_len = sizeof(*sa);
    sa->sin_family = AF_INET;
    sa->sin_port = lwip_htons(a.port);
    sa->sin_addr.s_addr = a.ip;
}

NkAddr from_sockaddr(const struct sockaddr_in& sa) {
    return NkAddr{sa.sin_addr.s_addr, lwip_ntohs(sa.sin_port)};
}

// Raised in the IP stack's thread: one datagram to the manager's wake socket ends its wait.
udp_pcb* g_wake_pcb;
void wake_in_tcpip(void* arg) {
    const uint16_t port = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(arg));
    if(!g_wake_pcb) g_wake_pcb = udp_new();
    if(!g_wake_pcb) return;
    pbuf* p = pbuf_alloc(PBUF_TRANSPORT, 1, PBUF_RAM);
    if(!p) return;
    static_cast<uint8_t*>(p->payload)[0] = 1;
    ip_addr_t to;
    ip_addr_set_loopback(false, &to);
    udp_sendto(g_wake_pcb, p, &to, port);
    pbuf_free(p);
}

// False when a user wake-up finds the queue full. Resolver answers are never refused: each
// belongs to a connection waiting for it, and there are no more of them than connections.
bool post(NkMgr* mgr, unsigned long id, int kind, const void* data, size_t len, bool in_stack) {
    NkWakeMsg* m = nullptr;
    {
        nk::PortLock guard(mgr->wake_lock);
        if(kind == NkWakeUser) {
            const NkLimits& l = mgr->limits;
            if(mgr->wake_count >= l.max_wakeups || len > l.max_wakeup_bytes ||
               mgr->wake_bytes > l.max_wakeup_bytes - len) {
                return false;
            }
            mgr->wake_count++;
            mgr->wake_bytes += len;
        }
        m = static_cast<NkWakeMsg*>(malloc(sizeof(NkWakeMsg) + len));
        m->next = nullptr;
        m->id = id;
        m->kind = kind;
        m->len = len;
        if(len) memcpy(m->data, data, len);
        NkWakeMsg** tail = &mgr->wake_head;
        while(*tail) tail = &(*tail)->next;
        *tail = m;
    }
    nk_mgr_kick(mgr, in_stack);
    return true;
}

struct DnsQuery {
    NkMgr* mgr;
    unsigned long id;
};

void dns_done(const char* name, const ip_addr_t* addr, void* arg) {
    (void)name;
    auto* q = static_cast<DnsQuery*>(arg);
    const uint32_t ip = addr ? ip4_addr_get_u32(ip_2_ip4(addr)) : 0;
    bool alive;
    {
        nk::PortCritical cs;
        alive = mgr_alive(q->mgr);
    }
    if(alive) post(q->mgr, q->id, NkWakeDns, &ip, sizeof(ip), true);
    free(q);
}

void start_connect(NkConn* c) {
    c->fd = lwip_socket(AF_INET, c->is_udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    if(c->fd < 0) {
        nk_error(c, "socket failed");
        return;
    }
    set_nonblocking(c->fd);
    if(!c->is_udp) set_nodelay(c->fd);
    nk_inproc_begin(c);
    struct sockaddr_in sa;
    fill_sockaddr(c->rem, &sa);
    const int r = lwip_connect(c->fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa));
    if(r == 0) {
        c->is_connecting = 0;
        nk_call(c, NkEvConnect, nullptr);
    } else if(would_block()) {
        c->is_connecting = 1;
    } else {
        nk_error(c, "connect failed");
    }
    struct sockaddr_in la;
    socklen_t ll = sizeof(la);
    if(c->fd >= 0 && lwip_getsockname(c->fd, reinterpret_cast<struct sockaddr*>(&la), &ll) == 0) {
        c->loc = from_sockaddr(la);
        nk_inproc_update(c);
    }
}

void free_conn(NkMgr* mgr, NkConn* c) {
    for(NkConn** p = &mgr->conns; *p; p = &(*p)->next) {
        if(*p == c) {
            *p = c->next;
            break;
        }
    }
    if(c->priv->listener) {
        NkConn* l = c->priv->listener;
        if(l->priv->accepted > 0) l->priv->accepted--;
    }
    for(NkConn* o = mgr->conns; o; o = o->next) {
        if(o->priv->listener == c) o->priv->listener = nullptr;
    }
    nk_priv_release(c);
    nk_inproc_remove(c);
    nk_tls_release(c);
    nk_tcp_release(c);
    if(c->fd >= 0) lwip_close(c->fd);
    free(c->recv.buf);
    free(c->send.buf);
    free(c->priv);
    free(c);
}

// A connection for the listener's next accepted one, or nullptr at the listener's limit.
NkConn* open_accepted(NkConn* l) {
    NkMgr* mgr = l->mgr;
    if(l->priv->accepted >= mgr->limits.max_conns) {
        NK_LOG(1, "connection limit %u reached, refusing", unsigned(mgr->limits.max_conns));
        return nullptr;
    }
    NkConn* c = nk_conn_alloc(mgr, l->fn, l->fn_data);
    c->is_accepted = 1;
    c->pfn = l->pfn;
    c->pfn_data = l->pfn_data;
    c->priv->listener = l;
    c->priv->last_io = now_ms();
    l->priv->accepted++;
    return c;
}

void accept_all(NkConn* l) {
    NkConn* c = nullptr;
    while(nk_tcp_accept(l, open_accepted, &c)) {
        if(!c) continue; // refused
        nk_call(c, NkEvOpen, nullptr);
        nk_call(c, NkEvAccept, nullptr);
    }
}

// What the receive buffer may hold: a whole head and body, or WebSocket frame, while a protocol
// parses it; max_recv in raw mode, where the handler consumes as it goes.
size_t recv_cap(const NkConn* c) {
    const NkLimits& l = c->mgr->limits;
    size_t cap = l.max_recv;
    if(c->pfn) {
        const size_t p =
            c->is_websocket ? l.max_ws_message + 16 : l.max_head + (c->is_client ? l.max_response : l.max_body);
        if(p > cap) cap = p;
    }
    return cap;
}

// A connection on the transport with input it has room for or output the transport takes: the
// pass need not wait.
bool raw_ready(const NkConn* c) {
    const uint8_t r = nk_tcp_ready(c);
    if(r == 0 || c->is_listening) return (r & kTcpReadable) != 0;
    return ((r & kTcpReadable) && c->recv.len < recv_cap(c)) || ((r & kTcpWritable) && c->send.len > 0);
}

// Decrypted bytes the SSL layer holds while the receive buffer has room for them.
bool tls_input_waiting(NkConn* c) {
    return c->tls && c->recv.len < recv_cap(c) && nk_tls_has_input(c);
}

void read_conn(NkConn* c) {
    for(;;) {
        const size_t cap = recv_cap(c);
        if(c->recv.size - c->recv.len < 1024 && c->recv.size < cap) {
            size_t want = c->recv.size ? c->recv.size * 2 : 2048;
            if(want > cap) want = cap;
            c->recv.buf = static_cast<uint8_t*>(realloc(c->recv.buf, want));
            c->recv.size = want;
        }
        // A full buffer the handler has not consumed: stop reading (back-pressure).
        if(c->recv.len >= c->recv.size || c->recv.len >= cap) break;
        uint8_t* at = c->recv.buf + c->recv.len;
        const size_t room = c->recv.size - c->recv.len;
        const ssize_t n = c->tls ? nk_tls_recv(c, at, room)
            : c->priv->tcp       ? nk_tcp_recv(c, at, room)
                                 : lwip_recv(c->fd, at, room, 0);
        if(n == 0) {
            c->is_closing = 1;
            break;
        }
        if(n < 0) {
            if(!would_block()) c->is_closing = 1;
            break;
        }
        c->recv.len += size_t(n);
        c->priv->last_io = now_ms();
        long count = n;
        nk_call(c, NkEvRead, &count);
        if(c->is_closing || c->fd < 0) break;
        // A plain connection hands over all it holds at once: a short read found it empty, and
        // the poll reports anything arriving since. Asking again would only cost a call that blocks.
        if(!c->tls && size_t(n) < room) break;
    }
}

// True when the socket took the whole send buffer.
bool write_conn(NkConn* c) {
    if(c->priv->tcp) {
        // The transport takes all of it or nothing.
        const long n = nk_tcp_write(c);
        if(n < 0) {
            if(!would_block()) c->is_closing = 1;
            return false;
        }
        c->priv->last_io = now_ms();
        long count = n;
        nk_call(c, NkEvWrite, &count);
        return true;
    }
    while(c->send.len > 0) {
        const ssize_t n =
            c->tls ? nk_tls_send(c, c->send.buf, c->send.len) : lwip_send(c->fd, c->send.buf, c->send.len, 0);
        if(n < 0) {
            if(!would_block()) c->is_closing = 1;
            return false;
        }
        if(n == 0) return false;
        const bool took_all = size_t(n) == c->send.len;
        nk_iobuf_del(&c->send, 0, size_t(n));
        c->priv->last_io = now_ms();
        long count = n;
        nk_call(c, NkEvWrite, &count);
        // A short write filled the socket (it is marked unwritable until it drains): the poll
        // says when to go on.
        if(!c->tls && !took_all) return false;
    }
    return true;
}

void run_timers(NkMgr* mgr) {
    const uint32_t now = now_ms();
    for(NkTimer* t = mgr->timers; t; t = t->next) {
        if(!t->active || t->dead || int32_t(now - t->expire) < 0) continue;
        if(t->flags & NK_TIMER_REPEAT) {
            t->expire += t->period;
            if(int32_t(now - t->expire) >= 0) t->expire = now + t->period;
        } else {
            t->active = false;
        }
        t->fn(t->arg);
    }
    for(NkTimer** p = &mgr->timers; *p;) {
        if((*p)->dead) {
            NkTimer* d = *p;
            *p = d->next;
            free(d);
        } else {
            p = &(*p)->next;
        }
    }
}

// Ends the manager's wait, in whichever way it waits.
void wake_manager(NkMgr* mgr, bool in_stack) {
    const int mode = mgr->wait_mode.load();
    if(mode == kWaitSem) {
        sys_sem_signal(&mgr->kick_sem);
    } else if(mode == kWaitPoll && mgr->wake_port) {
        void* port = reinterpret_cast<void*>(uintptr_t(mgr->wake_port));
        // If the callback cannot be queued, the poll's time-out (at most 1000 ms) still ends it.
        if(in_stack) {
            wake_in_tcpip(port);
        } else {
            tcpip_try_callback(wake_in_tcpip, port);
        }
    }
}

// The socket a datagram to which ends the manager's lwip_poll (created once).
bool wake_socket(NkMgr* mgr) {
    if(mgr->wake_fd >= 0) return true;
    const int fd = lwip_socket(AF_INET, SOCK_DGRAM, 0);
    if(fd < 0) return false;
    struct sockaddr_in sa;
    fill_sockaddr(NkAddr{lwip_htonl(0x7F000001), 0}, &sa);
    struct sockaddr_in la;
    socklen_t ll = sizeof(la);
    if(lwip_bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) != 0 ||
       lwip_getsockname(fd, reinterpret_cast<struct sockaddr*>(&la), &ll) != 0) {
        lwip_close(fd);
        return false;
    }
    set_nonblocking(fd);
    mgr->wake_fd = fd;
    mgr->wake_port = lwip_ntohs(la.sin_port);
    return true;
}

// `signalled`: the poll found the wake socket readable. Its poll is level-triggered, so a
// datagram not seen now is seen by the next pass; reading it every pass would cost a call that
// finds nothing.
void take_wakeups(NkMgr* mgr, bool signalled) {
    if(signalled) {
        uint8_t junk[16];
        while(lwip_recv(mgr->wake_fd, junk, sizeof(junk), 0) > 0) {}
    }
    NkWakeMsg* list;
    {
        nk::PortLock guard(mgr->wake_lock);
        list = mgr->wake_head;
        mgr->wake_head = nullptr;
        mgr->wake_count = 0;
        mgr->wake_bytes = 0;
    }
    while(list) {
        NkWakeMsg* m = list;
        list = m->next;
        NkConn* c = nk_conn_by_id(mgr, m->id);
        if(c && !c->is_closing) {
            if(m->kind == NkWakeUser) {
                NkStr s{reinterpret_cast<const char*>(m->data), m->len};
                nk_call(c, NkEvWakeup, &s);
            } else if(m->kind == NkWakeDns && c->is_resolving) {
                uint32_t ip;
                memcpy(&ip, m->data, sizeof(ip));
                c->is_resolving = 0;
                if(ip == 0) {
                    nk_error(c, "DNS lookup failed");
                } else {
                    c->rem.ip = ip;
                    nk_call(c, NkEvResolve, nullptr);
                    start_connect(c);
                }
            }
        }
        free(m);
    }
}

} // namespace

// ---- shared with the protocol files ----

void nk_iobuf_reserve(NkIoBuf* io, size_t len) {
    if(io->len + len <= io->size) return;
    size_t want = io->size ? io->size : 1024;
    while(want < io->len + len) want *= 2;
    io->buf = static_cast<uint8_t*>(realloc(io->buf, want));
    io->size = want;
}

void nk_call(NkConn* c, int ev, void* ev_data) {
    if(c->pfn) c->pfn(c, ev, ev_data, c->pfn_data);
    if(c->fn) c->fn(c, ev, ev_data, c->fn_data);
}

void nk_error(NkConn* c, const char* text) {
    NK_LOG(1, "%lu %s", c->id, text);
    c->is_closing = 1;
    nk_call(c, NkEvError, const_cast<char*>(text));
}

NkConn* nk_conn_alloc(NkMgr* mgr, NkEventFn fn, void* context) {
    auto* c = static_cast<NkConn*>(calloc(1, sizeof(NkConn)));
    c->priv = static_cast<NkConnPriv*>(calloc(1, sizeof(NkConnPriv)));
    c->mgr = mgr;
    c->id = ++mgr->next_id;
    c->fd = -1;
    c->fn = fn;
    c->fn_data = context;
    c->next = mgr->conns;
    mgr->conns = c;
    return c;
}

void nk_mgr_kick(NkMgr* mgr, bool in_stack) {
    if(mgr->kicked.exchange(true)) return; // the pass to come sees this too
    wake_manager(mgr, in_stack);
}

extern "C" {

void nk_iobuf_del(NkIoBuf* io, size_t offset, size_t len) {
    if(offset > io->len) return;
    if(len > io->len - offset) len = io->len - offset;
    memmove(io->buf + offset, io->buf + offset + len, io->len - offset - len);
    io->len -= len;
}

bool nk_iobuf_add(NkIoBuf* io, const void* data, size_t len) {
    nk_iobuf_reserve(io, len);
    memcpy(io->buf + io->len, data, len);
    io->len += len;
    return true;
}

NkMgr* nk_mgr_alloc(void) {
    auto* mgr = new(calloc(1, sizeof(NkMgr))) NkMgr();
    mgr->wake_fd = -1;
    sys_sem_new(&mgr->kick_sem, 0);
    mgr->wake_lock = nk_port_mutex_alloc();
    mgr->io_lock = nk_port_mutex_alloc();
    mgr->limits = NkLimits{8192, 64 * 1024, 32 * 1024, 64 * 1024, 16, 16 * 1024, 30000, 64 * 1024, 256, 64 * 1024};
    nk::PortCritical cs;
    for(NkMgr*& slot : g_managers) {
        if(!slot) {
            slot = mgr;
            break;
        }
    }
    return mgr;
}

void nk_mgr_free(NkMgr* mgr) {
    {
        // Resolver answers run in the IP stack's thread under the core lock: holding it here
        // means none is between its liveness check and its post while the manager goes.
        const bool stack_up = sys_mutex_valid(&lock_tcpip_core);
        if(stack_up) LOCK_TCPIP_CORE();
        {
            nk::PortCritical cs;
            for(NkMgr*& slot : g_managers) {
                if(slot == mgr) slot = nullptr;
            }
        }
        if(stack_up) UNLOCK_TCPIP_CORE();
    }
    while(mgr->conns) {
        NkConn* c = mgr->conns;
        nk_call(c, NkEvClose, nullptr);
        free_conn(mgr, c);
    }
    while(mgr->timers) {
        NkTimer* t = mgr->timers;
        mgr->timers = t->next;
        free(t);
    }
    if(mgr->wake_fd >= 0) lwip_close(mgr->wake_fd);
    NkWakeMsg* m = mgr->wake_head;
    while(m) {
        NkWakeMsg* n = m->next;
        free(m);
        m = n;
    }
    nk_port_mutex_free(mgr->wake_lock);
    nk_port_mutex_free(mgr->io_lock);
    sys_sem_free(&mgr->kick_sem);
    free(mgr->pollfds);
    mgr->~NkMgr();
    free(mgr);
}

NkLimits* nk_mgr_limits(NkMgr* mgr) {
    return &mgr->limits;
}

NkConn* nk_mgr_conns(NkMgr* mgr) {
    return mgr->conns;
}

NkConn* nk_conn_by_id(NkMgr* mgr, unsigned long id) {
    for(NkConn* c = mgr->conns; c; c = c->next) {
        if(c->id == id) return c;
    }
    return nullptr;
}

bool nk_wakeup_init(NkMgr* mgr) {
    mgr->wake_on = wake_socket(mgr);
    return mgr->wake_on;
}

bool nk_wakeup(NkMgr* mgr, unsigned long id, const void* data, size_t len) {
    if(!mgr || !mgr->wake_on) return false;
    return post(mgr, id, NkWakeUser, data, len, false);
}

NkConn* nk_pseudo_conn(NkMgr* mgr, NkEventFn fn, void* context) {
    NkConn* c = nk_conn_alloc(mgr, fn, context);
    c->is_pseudo = 1;
    nk_call(c, NkEvOpen, nullptr);
    return c;
}

NkConn* nk_listen(NkMgr* mgr, const char* url, NkEventFn fn, void* context) {
    NkAddr addr{};
    char host[64];
    if(!parse_addr(url, &addr, host, sizeof(host)) || (addr.ip == 0 && strcmp(host, "0.0.0.0") != 0)) {
        NK_LOG(1, "bad listening URL %s", url);
        return nullptr;
    }
    NkTcp* t = nk_tcp_listen(mgr, addr);
    if(!t) {
        NK_LOG(1, "cannot listen on %s", url);
        return nullptr;
    }
    NkConn* c = nk_conn_alloc(mgr, fn, context);
    c->priv->tcp = t;
    c->is_listening = 1;
    c->loc = addr;
    nk_call(c, NkEvOpen, nullptr);
    return c;
}

NkConn* nk_connect(NkMgr* mgr, const char* url, NkEventFn fn, void* context) {
    NkAddr addr{};
    char host[128];
    if(!parse_addr(url, &addr, host, sizeof(host)) || addr.port == 0) {
        NK_LOG(1, "bad URL %s", url);
        return nullptr;
    }
    NkConn* c = nk_conn_alloc(mgr, fn, context);
    c->is_client = 1;
    c->is_udp = strncmp(url, "udp://", 6) == 0;
    c->is_tls = !c->is_udp && nk_url_is_tls(url);
    if(!c->is_udp) c->priv->host = strdup(host); // the server name TLS checks by default
    c->rem = addr;
    nk_call(c, NkEvOpen, nullptr);
    if(addr.ip != 0) {
        nk_call(c, NkEvResolve, nullptr);
        start_connect(c);
        return c;
    }
    // Asynchronous lookup with the servers the DHCP lease gave.
    auto* q = static_cast<DnsQuery*>(malloc(sizeof(DnsQuery)));
    q->mgr = mgr;
    q->id = c->id;
    ip_addr_t ip;
    c->is_resolving = 1;
    LOCK_TCPIP_CORE();
    const err_t r = dns_gethostbyname(host, &ip, dns_done, q);
    UNLOCK_TCPIP_CORE();
    if(r == ERR_OK) {
        free(q);
        c->is_resolving = 0;
        c->rem.ip = ip4_addr_get_u32(ip_2_ip4(&ip));
        nk_call(c, NkEvResolve, nullptr);
        start_connect(c);
    } else if(r != ERR_INPROGRESS) {
        free(q);
        c->is_resolving = 0;
        nk_error(c, "DNS lookup failed");
    }
    return c;
}

bool nk_send(NkConn* c, const void* data, size_t len) {
    if(c->is_closing || c->is_pseudo) return false;
    // A peer that stops reading must not take the heap; a part of the output cannot be kept
    // without corrupting the stream, so the connection ends.
    const size_t cap = c->mgr->limits.max_send;
    if(len > cap || c->send.len > cap - len) {
        nk_error(c, "send buffer full");
        return false;
    }
    return nk_iobuf_add(&c->send, data, len);
}

size_t nk_printf(NkConn* c, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    char small[256];
    va_list copy;
    va_copy(copy, ap);
    const int n = vsnprintf(small, sizeof(small), format, copy);
    va_end(copy);
    if(n < 0) {
        va_end(ap);
        return 0;
    }
    if(size_t(n) < sizeof(small)) {
        nk_send(c, small, size_t(n));
    } else {
        char* big = static_cast<char*>(malloc(size_t(n) + 1));
        vsnprintf(big, size_t(n) + 1, format, ap);
        nk_send(c, big, size_t(n));
        free(big);
    }
    va_end(ap);
    return size_t(n);
}

static void conn_out(const char* data, size_t len, void* ctx) {
    nk_send(static_cast<NkConn*>(ctx), data, len);
}

size_t nk_xprintf_conn(NkConn* c, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const size_t n = nk_vxprintf(conn_out, c, format, ap);
    va_end(ap);
    return n;
}

void nk_conn_drain(NkConn* c) {
    c->is_draining = 1;
}

void nk_conn_close(NkConn* c) {
    c->is_closing = 1;
}

void nk_mgr_poll(NkMgr* mgr, int timeout_ms) {
    if(timeout_ms > 1000) timeout_ms = 1000;
    if(timeout_ms < 0) timeout_ms = 0;
    const uint32_t now = now_ms();
    for(NkTimer* t = mgr->timers; t; t = t->next) {
        if(!t->active || t->dead) continue;
        const int32_t left = int32_t(t->expire - now);
        if(left < timeout_ms) timeout_ms = left < 0 ? 0 : left;
    }
    size_t count = 1;
    bool sockets = false, raw = false;
    for(NkConn* c = mgr->conns; c; c = c->next) {
        count++;
        sockets = sockets || (c->fd >= 0 && !c->is_closing);
        raw = raw || c->priv->tcp;
        if(c->is_closing || nk_priv_ready(c) || tls_input_waiting(c) || raw_ready(c) ||
           (c->is_draining && c->send.len == 0 && nk_tcp_flushed(c))) {
            timeout_ms = 0;
        }
    }
    if(count > mgr->pollfd_cap) {
        mgr->pollfds = realloc(mgr->pollfds, count * sizeof(struct pollfd));
        mgr->pollfd_cap = count;
    }
    auto* fds = static_cast<struct pollfd*>(mgr->pollfds);
    nfds_t n = 0;
    if(mgr->wake_fd >= 0) fds[n++] = pollfd{mgr->wake_fd, POLLIN, 0};
    for(NkConn* c = mgr->conns; c; c = c->next) {
        c->is_readable = c->is_writable = 0;
        if(c->fd < 0 || c->is_closing) continue;
        short ev = 0;
        if(!c->is_connecting && c->recv.len < recv_cap(c)) ev |= POLLIN;
        if(c->is_connecting || c->send.len > 0) ev |= POLLOUT;
        if(c->is_tls) ev = nk_tls_events(c, ev);
        fds[n++] = pollfd{c->fd, ev, 0};
    }
    // Sockets need lwip_poll, which the wake socket's datagram ends; with none, the transport's
    // and the wake-ups' kicks signal the semaphore.
    if(sockets && raw) wake_socket(mgr);
    const int mode = sockets ? kWaitPoll : kWaitSem;
    mgr->wait_mode.store(mode);
    if(mgr->kicked.load()) timeout_ms = 0;
    if(mode == kWaitPoll) {
        lwip_poll(fds, n, timeout_ms);
    } else {
        n = 0;
        if(timeout_ms > 0) sys_arch_sem_wait(&mgr->kick_sem, u32_t(timeout_ms));
    }
    mgr->wait_mode.store(kWaitNone);
    // Before anything is looked at: a kick from now on is for something this pass may miss.
    mgr->kicked.store(false);
    for(nfds_t i = 0; i < n; i++) {
        for(NkConn* c = mgr->conns; c; c = c->next) {
            if(c->fd != fds[i].fd) continue;
            c->is_readable = (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
            c->is_writable = (fds[i].revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
        }
    }
    for(NkConn* c = mgr->conns; c; c = c->next) {
        if(!c->priv->tcp) continue;
        const uint8_t r = nk_tcp_ready(c);
        c->is_readable = (r & kTcpReadable) != 0;
        c->is_writable = (r & kTcpWritable) != 0;
    }
    take_wakeups(mgr, n > 0 && mgr->wake_fd >= 0 && (fds[0].revents & POLLIN) != 0);
    for(NkConn* c = mgr->conns; c; c = c->next) {
        if((c->fd < 0 && !c->priv->tcp) || c->is_closing) continue;
        if(c->is_listening) {
            if(c->is_readable) accept_all(c);
            continue;
        }
        if(c->is_connecting && c->is_writable) {
            int err = 0;
            socklen_t len = sizeof(err);
            lwip_getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
            c->is_connecting = 0;
            if(err != 0) {
                nk_error(c, "connect failed");
                continue;
            }
            nk_call(c, NkEvConnect, nullptr);
        }
        if(c->is_tls && !nk_tls_ready(c)) continue;
        if((c->is_readable || tls_input_waiting(c)) && !c->is_connecting) read_conn(c);
        // A file streams for as long as the socket takes all it is given: what the stack holds
        // it sends on by itself, without this thread.
        nk_priv_poll(c);
        while(!c->is_closing && c->send.len > 0 && write_conn(c) && nk_priv_ready(c)) nk_priv_poll(c);
        nk_tcp_flush(c);
    }
    run_timers(mgr);
    const uint32_t after = now_ms();
    uint64_t now64 = nk_millis();
    for(NkConn* c = mgr->conns; c; c = c->next) {
        nk_call(c, NkEvPoll, &now64);
        if(c->is_accepted && !c->is_websocket && mgr->limits.idle_ms && !c->is_closing &&
           uint32_t(after - c->priv->last_io) >= mgr->limits.idle_ms) {
            NK_LOG(3, "%lu idle, closing", c->id);
            c->is_closing = 1;
        }
    }
    for(NkConn** p = &mgr->conns; *p;) {
        NkConn* c = *p;
        if(c->is_closing ||
           (c->is_draining && c->send.len == 0 && !nk_priv_has_work(c) && nk_tls_flushed(c) && nk_tcp_flushed(c))) {
            nk_call(c, NkEvClose, nullptr);
            free_conn(mgr, c);
        } else {
            p = &c->next;
        }
    }
}

NkTimer* nk_timer_add(NkMgr* mgr, uint32_t period_ms, unsigned flags, void (*fn)(void*), void* arg) {
    auto* t = static_cast<NkTimer*>(calloc(1, sizeof(NkTimer)));
    t->period = period_ms;
    t->flags = flags;
    t->fn = fn;
    t->arg = arg;
    t->active = true;
    t->expire = now_ms() + ((flags & NK_TIMER_RUN_NOW) ? 0 : period_ms);
    t->next = mgr->timers;
    mgr->timers = t;
    return t;
}

void nk_timer_free(NkMgr* mgr, NkTimer* timer) {
    (void)mgr;
    if(timer) {
        timer->dead = true;
        timer->active = false;
    }
}

void nk_timer_restart(NkTimer* timer) {
    timer->expire = now_ms() + timer->period;
    timer->active = true;
}

} // extern "C"
