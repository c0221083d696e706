// Listeners and the connections they accept, on lwIP's raw API. lwIP's callbacks run in the
// stack's thread under the core lock and only queue what arrives (pbufs, accepted pcbs, the end
// or failure of a connection), waking the manager's thread once for the batch. The manager's
// thread reads the queue under a lock of its own and writes under the core lock: tcp_write hands
// the bytes to lwIP at once, with no mailbox hand-off, and the pass ends with one tcp_output.
// What the send window cannot take yet stays in the send buffer's block, which the transport
// takes over; the sent callback writes it on as ACKs return, so a reply goes out whole without
// the manager's thread. lwIP copies what it is given (the interfaces send single pbufs), so no
// block outlives its write.
//
// Loopback: a loop list that holds only segments to or from our listeners' ports (a request, an
// ACK or a window update from an in-process peer, our own output to it) is delivered by the
// thread that lets go of the core lock (tazu_lwip_hooks.h), not by the stack's thread: a reply
// reaches an in-process client, and what its ACK frees reaches it again, without a hand-off.
// Anything else on a list still goes to the stack's thread.
#include "nk_priv.h"

#include <lwip/ip4_addr.h>
#include <lwip/netif.h>
#include <lwip/prot/ip.h>
#include <lwip/prot/ip4.h>
#include <lwip/pbuf.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>
#include <tazu_lwip_hooks.h>

#include <atomic>
#include <errno.h>
#include <new>
#include <stdlib.h>
#include <string.h>

namespace {
// Output the window could not take yet: send buffer blocks the transport took over.
struct Pending {
    uint8_t* buf;
    size_t off;
    size_t len;
};
constexpr size_t kMaxPending = 4;
// Waiting output past which the transport takes no more: about what lwIP itself holds.
constexpr size_t kPendingCap = TCP_SND_BUF;
enum : uint8_t { kWantNone, kWantRoom, kWantFlush };
} // namespace

struct NkTcp {
    NkMgr* mgr;
    tcp_pcb* pcb; // null once lwIP freed it (reset, abort) or we closed it
    bool listener;
    NkTcp* next_listener; // every manager's listeners, for the loop taker (core lock)
    // Listener: the connections accepted and not yet taken by the manager, oldest first.
    NkTcp* next;
    NkTcp* accepted;
    // Connection, under the manager's input lock: received and not yet read, the peer's end of
    // stream, a reset. The manager reads without the core lock, which the stack's thread may
    // still hold for the rest of the input that woke it.
    pbuf* rx;
    bool eof;
    bool reset;
    size_t unrecved; // read, the window not yet given back (the manager's thread only)
    bool unsent;     // written this pass, not yet output (the manager's thread only)
    // Under the core lock: the connection cannot send (reset, or refused by lwIP); output the
    // window could not take yet, oldest first.
    bool failed;
    Pending pend[kMaxPending];
    size_t pend_head;
    size_t pend_count;
    size_t pend_bytes;
    uint8_t want; // what the manager waits for (kWantRoom, kWantFlush)
    // What the manager's poll may read without a lock (kTcpReadable under the input lock, or the
    // core lock for a listener; kTcpWritable under the core lock).
    std::atomic<uint8_t> ready;
};

namespace {

constexpr u8_t kPollInterval = 2; // coarse timer ticks (500 ms each)

NkTcp* tcp_alloc(NkMgr* mgr) {
    void* mem = calloc(1, sizeof(NkTcp));
    if(!mem) return nullptr;
    auto* t = new(mem) NkTcp();
    t->mgr = mgr;
    return t;
}

void tcp_free(NkTcp* t) {
    t->~NkTcp();
    free(t);
}

bool takes_output(const NkTcp* t) {
    return t->pend_count < kMaxPending && t->pend_bytes < kPendingCap;
}

// `wake`: from the stack's thread, which wakes the manager when the flag is new.
void set_readable(NkTcp* t, bool on, bool wake) {
    if(!on) {
        t->ready.fetch_and(uint8_t(~kTcpReadable));
    } else if(!(t->ready.fetch_or(kTcpReadable) & kTcpReadable) && wake) {
        nk_mgr_kick(t->mgr, true);
    }
}

void update_writable(NkTcp* t) {
    if(takes_output(t) || t->failed) {
        t->ready.fetch_or(kTcpWritable);
    } else {
        t->ready.fetch_and(uint8_t(~kTcpWritable));
    }
}

// Under the core lock: lwIP's window grows by what the manager has read.
void give_window(NkTcp* t) {
    while(t->unrecved > 0 && t->pcb) {
        const u16_t n = u16_t(t->unrecved > 0xFFFF ? 0xFFFF : t->unrecved);
        tcp_recved(t->pcb, n);
        t->unrecved -= n;
    }
    if(!t->pcb) t->unrecved = 0;
}

// After output went out: a manager waiting for room, or for the end of it, hears of it.
void wake_writer(NkTcp* t) {
    update_writable(t);
    const bool due = (t->want == kWantRoom && takes_output(t)) || (t->want == kWantFlush && t->pend_count == 0);
    if(due) {
        t->want = kWantNone;
        nk_mgr_kick(t->mgr, true);
    }
}

// Hands lwIP as much of data as the send window and its queue take; the count taken, or -1
// when the connection cannot send any more.
long write_some(tcp_pcb* pcb, const uint8_t* data, size_t len) {
    size_t done = 0;
    while(done < len) {
        size_t n = tcp_sndbuf(pcb);
        if(n == 0) break;
        if(n > len - done) n = len - done;
        if(n > 0xFFFF) n = 0xFFFF;
        const err_t err = tcp_write(pcb, data + done, u16_t(n), TCP_WRITE_FLAG_COPY);
        if(err == ERR_MEM) break; // the queue or the heap is full: the sent or poll callback goes on
        if(err != ERR_OK) return -1;
        done += n;
    }
    return long(done);
}

// Writes what is pending as far as the window goes; frees each block once it is all out.
void push_pending(NkTcp* t) {
    while(t->pend_count > 0 && t->pcb) {
        Pending& p = t->pend[t->pend_head];
        const long n = write_some(t->pcb, p.buf + p.off, p.len);
        if(n < 0) {
            t->failed = true;
            return;
        }
        p.off += size_t(n);
        p.len -= size_t(n);
        t->pend_bytes -= size_t(n);
        if(p.len > 0) return;
        free(p.buf);
        p = Pending{};
        t->pend_head = (t->pend_head + 1) % kMaxPending;
        t->pend_count--;
    }
}

void free_pending(NkTcp* t) {
    for(Pending& p : t->pend) {
        free(p.buf);
        p = Pending{};
    }
    t->pend_count = t->pend_bytes = 0;
}

// Detaches our callbacks and closes (a close lwIP cannot queue becomes a reset).
void close_pcb(NkTcp* t) {
    if(!t->pcb) return;
    tcp_pcb* pcb = t->pcb;
    t->pcb = nullptr;
    tcp_arg(pcb, nullptr);
    if(t->listener) {
        tcp_accept(pcb, nullptr);
    } else {
        tcp_recv(pcb, nullptr);
        tcp_sent(pcb, nullptr);
        tcp_err(pcb, nullptr);
        tcp_poll(pcb, nullptr, 0);
    }
    if(tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
}

// Under the core lock: closes and frees a connection's record (its listener's list no longer
// holds it). Input never read is taken as read and dropped, so the close is a FIN after the
// output lwIP holds and not a reset, which would throw that output away (a reply to a request
// whose body the server refused, say); what the peer sends after it lwIP drops by itself.
void drop(NkTcp* t) {
    if(t->rx) {
        t->unrecved += t->rx->tot_len;
        pbuf_free(t->rx);
        t->rx = nullptr;
    }
    give_window(t);
    close_pcb(t);
    free_pending(t);
}

// ---- lwIP's callbacks (the stack's thread, core lock held) ----

err_t on_recv(void* arg, tcp_pcb* pcb, pbuf* p, err_t err) {
    (void)pcb;
    auto* t = static_cast<NkTcp*>(arg);
    if(err != ERR_OK) {
        if(p) pbuf_free(p);
        return ERR_OK;
    }
    {
        nk::PortLock guard(t->mgr->io_lock);
        if(!p) {
            t->eof = true;
        } else if(t->rx) {
            pbuf_cat(t->rx, p);
        } else {
            t->rx = p;
        }
        set_readable(t, true, false);
    }
    nk_mgr_kick(t->mgr, true); // once a batch: the manager's pass clears it
    return ERR_OK;
}

err_t on_sent(void* arg, tcp_pcb* pcb, u16_t len) {
    (void)pcb;
    (void)len;
    auto* t = static_cast<NkTcp*>(arg);
    push_pending(t); // lwIP sends what this queued once the callback returns
    wake_writer(t);
    return ERR_OK;
}

err_t on_poll(void* arg, tcp_pcb* pcb) {
    auto* t = static_cast<NkTcp*>(arg);
    if(t->pend_count > 0) {
        push_pending(t);
        tcp_output(pcb);
        wake_writer(t);
    }
    return ERR_OK;
}

// The pcb is already freed.
void on_err(void* arg, err_t err) {
    (void)err;
    auto* t = static_cast<NkTcp*>(arg);
    t->pcb = nullptr;
    t->failed = true;
    update_writable(t);
    {
        nk::PortLock guard(t->mgr->io_lock);
        t->reset = true;
        set_readable(t, true, false);
    }
    nk_mgr_kick(t->mgr, true);
}

err_t on_accept(void* arg, tcp_pcb* pcb, err_t err) {
    auto* l = static_cast<NkTcp*>(arg);
    if(err != ERR_OK || !pcb || !l) return ERR_VAL;
    NkTcp* t = tcp_alloc(l->mgr);
    if(!t) return ERR_MEM; // lwIP aborts the connection
    t->pcb = pcb;
    tcp_arg(pcb, t);
    tcp_recv(pcb, on_recv);
    tcp_sent(pcb, on_sent);
    tcp_err(pcb, on_err);
    tcp_poll(pcb, on_poll, kPollInterval);
    // Output is gathered and handed over in one call a pass, as on the socket path.
    tcp_nagle_disable(pcb);
    // Counts against the listen backlog until the manager takes it.
    tcp_backlog_delayed(pcb);
    update_writable(t);
    NkTcp** tail = &l->accepted;
    while(*tail) tail = &(*tail)->next;
    *tail = t;
    set_readable(l, true, true);
    return ERR_OK;
}

NkTcp* g_listeners; // under the core lock

bool listens(uint32_t ip, u16_t port) {
    for(const NkTcp* l = g_listeners; l; l = l->next_listener) {
        if(!l->pcb || l->pcb->local_port != port) continue;
        if(ip_addr_isany(&l->pcb->local_ip) || ip4_addr_get_u32(ip_2_ip4(&l->pcb->local_ip)) == ip) return true;
    }
    return false;
}

// A whole TCP segment (no fragment) to or from one of our listeners' ports, its headers in the
// first pbuf.
bool ours(const pbuf* p) {
    const auto* b = static_cast<const uint8_t*>(p->payload);
    if(p->len < IP_HLEN || (b[0] >> 4) != 4 || b[9] != IP_PROTO_TCP) return false;
    const size_t hlen = size_t(b[0] & 0x0F) * 4;
    if(hlen < IP_HLEN || p->len < hlen + 4 || ((b[6] << 8 | b[7]) & (IP_MF | IP_OFFMASK)) != 0) return false;
    uint32_t src, dst;
    memcpy(&src, b + 12, 4);
    memcpy(&dst, b + 16, 4);
    const u16_t sport = u16_t(b[hlen] << 8 | b[hlen + 1]);
    const u16_t dport = u16_t(b[hlen + 2] << 8 | b[hlen + 3]);
    return listens(dst, dport) || listens(src, sport);
}

// The loop taker: the releasing thread delivers a list that is all ours. Our callbacks that
// the delivery runs take the input lock, which no thread holds while it takes the core lock.
int take_loop(const pbuf* first, void*) {
    for(const pbuf* p = first; p;) {
        if(!ours(p)) return 0;
        while(p->len != p->tot_len && p->next) p = p->next;
        p = p->next;
    }
    return 1;
}

NkAddr addr_of(const ip_addr_t& ip, u16_t port) {
    return NkAddr{ip4_addr_get_u32(ip_2_ip4(&ip)), port};
}

} // namespace

uint8_t nk_tcp_ready(const NkConn* c) {
    return c->priv->tcp ? c->priv->tcp->ready.load() : 0;
}

NkTcp* nk_tcp_listen(NkMgr* mgr, const NkAddr& addr) {
    NkTcp* t = tcp_alloc(mgr);
    if(!t) return nullptr;
    t->listener = true;
    ip_addr_t ip;
    ip_addr_set_ip4_u32_val(ip, addr.ip);
    LOCK_TCPIP_CORE();
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
    tcp_pcb* lpcb = nullptr;
    if(pcb) {
        ip_set_option(pcb, SOF_REUSEADDR);
        // Before listening, so no SYN goes unrecorded.
        tazu_lwip_record_input_netif(pcb);
        if(tcp_bind(pcb, &ip, addr.port) == ERR_OK) lpcb = tcp_listen_with_backlog(pcb, 8);
        if(!lpcb) tcp_close(pcb);
    }
    if(lpcb) {
        t->pcb = lpcb;
        tcp_arg(lpcb, t);
        tcp_accept(lpcb, on_accept);
        t->next_listener = g_listeners;
        g_listeners = t;
        tazu_lwip_set_loop_taker(take_loop, nullptr);
    }
    UNLOCK_TCPIP_CORE();
    if(!lpcb) {
        tcp_free(t);
        return nullptr;
    }
    return t;
}

bool nk_tcp_accept(NkConn* l, NkConn* (*open)(NkConn* l), NkConn** accepted) {
    *accepted = nullptr;
    NkTcp* lt = l->priv->tcp;
    LOCK_TCPIP_CORE();
    NkTcp* t = lt->accepted;
    const bool alive = t && t->pcb;
    if(t) {
        lt->accepted = t->next;
        t->next = nullptr;
        if(t->pcb) tcp_backlog_accepted(t->pcb);
    }
    set_readable(lt, lt->accepted != nullptr, false);
    UNLOCK_TCPIP_CORE();
    if(!t) return false;
    // One reset before it was taken is not worth a connection.
    NkConn* c = alive ? open(l) : nullptr;
    if(!c) {
        LOCK_TCPIP_CORE();
        drop(t);
        UNLOCK_TCPIP_CORE();
        tcp_free(t);
        return true;
    }
    c->priv->tcp = t;
    *accepted = c;
    int index = 0;
    LOCK_TCPIP_CORE();
    if(t->pcb) {
        c->loc = addr_of(t->pcb->local_ip, t->pcb->local_port);
        c->rem = addr_of(t->pcb->remote_ip, t->pcb->remote_port);
        index = tazu_lwip_input_netif(t->pcb);
    }
    c->netif[0] = '\0';
    if(index > 0 && index <= 255) {
        if(struct netif* n = netif_get_by_index(u8_t(index))) {
            c->netif[0] = n->name[0];
            c->netif[1] = n->name[1];
            c->netif[2] = '\0';
        }
    }
    UNLOCK_TCPIP_CORE();
    return true;
}

long nk_tcp_recv(NkConn* c, void* buf, size_t len) {
    NkTcp* t = c->priv->tcp;
    if(len > 0xFFFF) len = 0xFFFF;
    long r;
    nk::PortLock guard(t->mgr->io_lock);
    if(t->rx) {
        const u16_t n = pbuf_copy_partial(t->rx, buf, u16_t(len), 0);
        t->rx = pbuf_free_header(t->rx, n);
        // The window opens by what was read (nk_tcp_flush), so a reader that stops reading
        // closes it.
        t->unrecved += n;
        r = n;
    } else if(t->eof) {
        r = 0;
    } else {
        errno = t->reset ? ECONNRESET : EWOULDBLOCK;
        r = -1;
    }
    set_readable(t, t->rx || t->eof || t->reset, false);
    return r;
}

void nk_tcp_flush(NkConn* c) {
    NkTcp* t = c->priv->tcp;
    if(!t || (t->unrecved == 0 && !t->unsent)) return;
    LOCK_TCPIP_CORE();
    give_window(t);
    // One output for the pass: an in-process peer gets it as the lock goes.
    if(t->unsent && t->pcb) tcp_output(t->pcb);
    t->unsent = false;
    UNLOCK_TCPIP_CORE();
}

long nk_tcp_write(NkConn* c) {
    NkTcp* t = c->priv->tcp;
    long r;
    LOCK_TCPIP_CORE();
    give_window(t);
    if(t->failed || !t->pcb) {
        errno = ECONNRESET;
        r = -1;
    } else if(!takes_output(t)) {
        t->want = kWantRoom;
        errno = EWOULDBLOCK;
        r = -1;
    } else {
        // Straight to lwIP when nothing waits before it.
        const long n = t->pend_count == 0 ? write_some(t->pcb, c->send.buf, c->send.len) : 0;
        if(n < 0) {
            t->failed = true;
            errno = ENOTCONN;
            r = -1;
        } else {
            r = long(c->send.len);
            if(size_t(n) < c->send.len) {
                // The rest waits in the block itself (no copy); the send buffer starts a new one.
                t->pend[(t->pend_head + t->pend_count) % kMaxPending] =
                    Pending{c->send.buf, size_t(n), c->send.len - size_t(n)};
                t->pend_count++;
                t->pend_bytes += c->send.len - size_t(n);
                c->send = NkIoBuf{nullptr, 0, 0};
            } else {
                c->send.len = 0;
            }
            t->unsent = true;
        }
    }
    update_writable(t);
    UNLOCK_TCPIP_CORE();
    return r;
}

bool nk_tcp_flushed(NkConn* c) {
    NkTcp* t = c->priv->tcp;
    if(!t) return true;
    LOCK_TCPIP_CORE();
    const bool flushed = t->pend_count == 0 || t->failed || !t->pcb;
    if(!flushed) t->want = kWantFlush;
    UNLOCK_TCPIP_CORE();
    return flushed;
}

void nk_tcp_release(NkConn* c) {
    NkTcp* t = c->priv->tcp;
    if(!t) return;
    c->priv->tcp = nullptr;
    LOCK_TCPIP_CORE();
    for(NkTcp** p = &g_listeners; *p; p = &(*p)->next_listener) {
        if(*p == t) {
            *p = t->next_listener;
            break;
        }
    }
    while(NkTcp* a = t->accepted) {
        t->accepted = a->next;
        drop(a);
        tcp_free(a);
    }
    drop(t);
    UNLOCK_TCPIP_CORE();
    tcp_free(t);
}
