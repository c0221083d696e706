// Netkit's internals shared by the manager and the protocol files.
#pragma once

#include <netkit/netkit.h>
#include <netkit/nk_port.h>

#include <lwip/sys.h>

#include <atomic>

namespace nk {
// The port's lock and critical section for the enclosing scope.
class PortLock {
public:
    explicit PortLock(NkPortMutex* mutex) : mutex_(mutex) { nk_port_mutex_lock(mutex_); }
    ~PortLock() { nk_port_mutex_unlock(mutex_); }
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;

private:
    NkPortMutex* mutex_;
};

class PortCritical {
public:
    PortCritical() : saved_(nk_port_critical_enter()) {}
    ~PortCritical() { nk_port_critical_exit(saved_); }
    PortCritical(const PortCritical&) = delete;
    PortCritical& operator=(const PortCritical&) = delete;

private:
    NkPortCritical saved_;
};
} // namespace nk

enum { NkWakeUser = 0, NkWakeDns = 1 };

struct NkWakeMsg {
    NkWakeMsg* next;
    unsigned long id;
    int kind;
    size_t len;
    uint8_t data[];
};

struct NkTimer {
    NkTimer* next;
    uint32_t period;
    uint32_t expire;
    unsigned flags;
    void (*fn)(void*);
    void* arg;
    bool active;
    bool dead;
};

struct NkMgr {
    NkConn* conns;
    NkTimer* timers;
    unsigned long next_id;
    NkLimits limits;
    int wake_fd;
    uint16_t wake_port;
    NkPortMutex* wake_lock;
    NkWakeMsg* wake_head;
    size_t wake_count; // queued user wake-ups and their bytes, under wake_lock
    size_t wake_bytes;
    bool wake_on; // nk_wakeup_init was called: user wake-ups are taken
    void* pollfds;
    size_t pollfd_cap;
    // Waking the manager's thread from another (nk_mgr_kick): `kicked` until the next pass
    // starts, so a batch of events costs one wake; the pass waits in lwip_poll while it has
    // sockets (the wake socket's datagram ends it), on `kick_sem` otherwise.
    std::atomic<bool> kicked;
    std::atomic<int> wait_mode;
    sys_sem_t kick_sem;
    NkPortMutex* io_lock; // the transport's input queues (nk_tcp.cpp)
};

struct NkConnPriv {
    struct NkTcp* tcp; // on lwIP's raw API (nk_tcp.cpp) instead of a socket
    uint32_t last_io;
    char* host;       // outgoing: the URL's host, the server name TLS checks by default
    NkConn* listener; // accepted: the listener that counts it
    size_t accepted;  // listener: connections it accepted that are still open
    // HTTP
    bool hdrs_done;         // headers event raised for the current message
    bool close_after_reply; // Connection: close or HTTP/1.0
    // WebSocket reassembly
    uint8_t* frag;
    size_t frag_len;
    uint8_t frag_op;
    bool ws_close_sent;
    bool ws_close_wait; // we started the close: the fallback counts from ws_close_at
    uint32_t ws_close_at;
    // Static file being streamed
    const NkFs* fs;
    void* file;
    uint64_t file_left;
};

void nk_call(NkConn* c, int ev, void* ev_data);
// Wakes the manager's thread for work it must look at (any thread; in_stack: the IP stack's,
// holding the core lock).
void nk_mgr_kick(NkMgr* mgr, bool in_stack);
void nk_error(NkConn* c, const char* text);
NkConn* nk_conn_alloc(NkMgr* mgr, NkEventFn fn, void* context);
// Room for len more bytes after the buffer's contents.
void nk_iobuf_reserve(NkIoBuf* io, size_t len);
// Protocol state: pending work (a file still streaming), work the next pass can do without
// waiting for the socket (the file has room in the send buffer), per-poll work, release at free.
bool nk_priv_has_work(NkConn* c);
bool nk_priv_ready(NkConn* c);
void nk_priv_poll(NkConn* c);
void nk_priv_release(NkConn* c);
// The table of outgoing connections behind nk_conn_is_in_process: before the connect (takes the
// local port), once the local address is known, and when the connection is freed.
void nk_inproc_begin(NkConn* c);
void nk_inproc_update(NkConn* c);
void nk_inproc_remove(const NkConn* c);

// The TLS layer under a connection with a record (nk_tls.cpp). The poll loop asks it to advance
// the handshake, moves plaintext through nk_tls_recv / nk_tls_send (lwip_recv / lwip_send's
// contract: -1 with errno EWOULDBLOCK when it would block) and, when draining, to flush.
bool nk_tls_ready(NkConn* c); // false while the handshake is pending (or failed)
long nk_tls_recv(NkConn* c, void* buf, size_t len);
long nk_tls_send(NkConn* c, const void* buf, size_t len);
short nk_tls_events(NkConn* c, short events); // the poll events the layer needs
bool nk_tls_has_input(NkConn* c);             // decrypted bytes wait in the SSL layer
bool nk_tls_flushed(NkConn* c);               // draining: records and close_notify are out
void nk_tls_release(NkConn* c);               // at free: the record and the host

// The raw-API transport of listeners and the connections they accept (nk_tcp.cpp). Each call
// takes the core lock itself; lwIP's callbacks only queue and kick the manager.
enum : uint8_t {
    kTcpReadable = 1, // input, its end or a reset to read (listener: a connection to take)
    kTcpWritable = 2, // the transport takes output
};
struct NkTcp;
uint8_t nk_tcp_ready(const NkConn* c); // 0 when the connection is not on the transport
NkTcp* nk_tcp_listen(NkMgr* mgr, const NkAddr& addr);
// Takes one accepted connection: `open` makes its NkConn (nullptr refuses it), the transport
// fills in its addresses and interface and gives it in `accepted` (nullptr when refused or
// already reset). False when none is waiting.
bool nk_tcp_accept(NkConn* listener, NkConn* (*open)(NkConn* listener), NkConn** accepted);
// lwip_recv's contract: the bytes read, 0 at the end of stream, -1 with errno.
long nk_tcp_recv(NkConn* c, void* buf, size_t len);
// At the end of a pass: sends what the pass wrote and gives lwIP's window back for what it read.
void nk_tcp_flush(NkConn* c);
// Takes the whole send buffer (what the window cannot take yet waits in the transport), or -1
// with errno (EWOULDBLOCK while earlier output still waits). Sent by nk_tcp_flush.
long nk_tcp_write(NkConn* c);
// Draining: all output is in lwIP's hands (when not, the transport kicks once it is).
bool nk_tcp_flushed(NkConn* c);
void nk_tcp_release(NkConn* c);
