/*
 * Netkit: a poll loop per thread over lwIP (its raw API for listeners and the connections they
 * accept, sockets for outgoing connections), with connections, timers, a cross-thread
 * wake-up, HTTP/1.1 server and client, WebSocket server, static files through a file table and
 * asynchronous name resolution.
 *
 * A TLS client (Mbed TLS) runs under any client connection, see "TLS client" below.
 *
 * A manager belongs to the thread that allocated it: every call but nk_wakeup is made from that
 * thread. nk_wakeup may be called from any thread, also one that never touched a socket.
 */
#pragma once

#include <netkit/nk_port.h>
#include <netkit/nk_util.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Netkit's own log lines: 1 error, 2 info, 3 debug, 4 trace; level 2 by default. */
extern int nk_log_level;
#define NK_LOG(level, ...)                              \
    do {                                                \
        if((level) <= nk_log_level) {                   \
            nk_log_prefix((level), __FILE__, __LINE__); \
            nk_log(__VA_ARGS__);                        \
        }                                               \
    } while(0)

/* ---- File table (the storage glue fills one) ---- */
enum {
    NK_FS_READ = 1,
    NK_FS_WRITE = 2,
    NK_FS_DIR = 4,
};

typedef struct {
    int (*st)(const char* path, size_t* size, uint32_t* mtime);
    void (*ls)(const char* path, void (*fn)(const char* name, void* userdata), void* userdata);
    void* (*op)(const char* path, int flags);
    void (*cl)(void* handle);
    size_t (*rd)(void* handle, void* buf, size_t len);
    size_t (*wr)(void* handle, const void* buf, size_t len);
    size_t (*sk)(void* handle, size_t offset);
    bool (*mv)(const char* from, const char* to);
    bool (*rm)(const char* path);
    bool (*mkd)(const char* path);
} NkFs;

/* ---- Buffers ---- */
typedef struct {
    uint8_t* buf;
    size_t size;
    size_t len;
} NkIoBuf;

/* Removes len bytes at offset (delete from the front with offset 0). */
void nk_iobuf_del(NkIoBuf* io, size_t offset, size_t len);
bool nk_iobuf_add(NkIoBuf* io, const void* data, size_t len);

/* ---- Events ---- */
typedef enum {
    NkEvError = 0, /* const char* text */
    NkEvOpen,      /* connection created */
    NkEvPoll,      /* every poll, uint64_t* now */
    NkEvResolve,   /* name resolved */
    NkEvConnect,   /* outgoing connection established */
    NkEvAccept,    /* incoming connection accepted */
    NkEvTlsHs,     /* TLS handshake done */
    NkEvRead,      /* long* bytes received */
    NkEvWrite,     /* long* bytes sent */
    NkEvClose,     /* connection about to be freed */
    NkEvHttpHdrs,  /* NkHttpMessage*: head complete, before the body (once per message) */
    NkEvHttpMsg,   /* NkHttpMessage*: complete message */
    NkEvWsOpen,    /* NkHttpMessage*: the upgrade request */
    NkEvWsMsg,     /* NkWsMessage*: a data message, fragments reassembled */
    NkEvWsCtl,     /* NkWsMessage*: ping, pong or close */
    NkEvWakeup,    /* NkStr*: a copy of the wake-up data */
    NkEvUser,
} NkEvent;

typedef struct {
    NkStr data;
    uint8_t op; /* NkWsOp */
} NkWsMessage;

typedef struct NkConn NkConn;
typedef struct NkMgr NkMgr;
typedef struct NkTls NkTls;
typedef void (*NkEventFn)(NkConn* c, int ev, void* ev_data, void* context);

typedef struct {
    uint32_t ip;   /* network order */
    uint16_t port; /* host order */
} NkAddr;

/* Room for eight pointers: 32 bytes on the device. */
#define NK_CONN_DATA_SIZE (8 * sizeof(void*))
#define NK_CONN_NETIF_SIZE 8

struct NkConn {
    NkConn* next;
    NkMgr* mgr;
    unsigned long id;
    NkIoBuf recv, send;
    NkEventFn fn; /* the user's handler */
    void* fn_data;
    NkEventFn pfn; /* the protocol handler; NULL for raw data */
    void* pfn_data;
    uint8_t data[NK_CONN_DATA_SIZE]; /* free for the user, zero at creation */
    NkAddr loc, rem;
    /* The interface an accepted connection's SYN arrived on ("lo", "EX", ...; empty when unknown),
     * whatever local address it was sent to. */
    char netif[NK_CONN_NETIF_SIZE];
    int fd;     /* lwIP socket of an outgoing connection; -1 for the others */
    NkTls* tls; /* the TLS slot: the connection's TLS record, or NULL */
    /* is_tls: a TLS URL or a TLS record; is_tls_hs: its handshake is pending */
    unsigned is_listening : 1, is_client : 1, is_accepted : 1, is_resolving : 1, is_connecting : 1, is_tls : 1,
        is_tls_hs : 1, is_websocket : 1, is_draining : 1, is_closing : 1, is_readable : 1, is_writable : 1,
        is_pseudo : 1, is_udp : 1;
    struct NkConnPriv* priv; /* netkit's own per-connection state */
};

/* Caps on everything filled from outside. */
typedef struct {
    size_t max_head;         /* request/response head; above: 431 (server) or an error (client) */
    size_t max_body;         /* buffered request body; above: 413 */
    size_t max_ws_message;   /* reassembled WebSocket message; above: close 1009 */
    size_t max_response;     /* HTTP client response; above: an error */
    size_t max_conns;        /* accepted connections per listener; above: refused */
    size_t max_recv;         /* raw receive buffer */
    uint32_t idle_ms;        /* accepted, non-WebSocket connections idle this long are closed (0: never) */
    size_t max_send;         /* output waiting for the peer; a send past it is refused and closes the connection */
    size_t max_wakeups;      /* wake-ups queued for the manager's thread; above: refused */
    size_t max_wakeup_bytes; /* their data; above: refused */
} NkLimits;

NkMgr* nk_mgr_alloc(void);
void nk_mgr_free(NkMgr* mgr);
NkLimits* nk_mgr_limits(NkMgr* mgr);
/* Waits up to timeout_ms (at most 1000) for activity, then serves it, the timers and the wake-ups. */
void nk_mgr_poll(NkMgr* mgr, int timeout_ms);
NkConn* nk_mgr_conns(NkMgr* mgr);
NkConn* nk_conn_by_id(NkMgr* mgr, unsigned long id);

/* The wake-up channel of the manager (once, from its thread). */
bool nk_wakeup_init(NkMgr* mgr);
/* From any thread: delivers a copy of data to connection id as NkEvWakeup in the manager's
 * thread. False when the manager has no wake-up channel or its queue is full (max_wakeups,
 * max_wakeup_bytes): that wake-up is not delivered. Unknown or closed ids are dropped. */
bool nk_wakeup(NkMgr* mgr, unsigned long id, const void* data, size_t len);

/* A connection without a socket; its only event is the wake-up. */
NkConn* nk_pseudo_conn(NkMgr* mgr, NkEventFn fn, void* context);

/* ---- Plain connections ---- */
NkConn* nk_listen(NkMgr* mgr, const char* url, NkEventFn fn, void* context);
NkConn* nk_connect(NkMgr* mgr, const char* url, NkEventFn fn, void* context);
/* Queues output. False when the connection is closing, or when the output would pass max_send:
 * the peer is not reading, so the connection closes (NkEvError "send buffer full"). */
bool nk_send(NkConn* c, const void* data, size_t len);
size_t nk_printf(NkConn* c, const char* format, ...) __attribute__((format(printf, 2, 3)));
/* With netkit's %m and %M conversions. */
size_t nk_xprintf_conn(NkConn* c, const char* format, ...);
/* Close after everything pending (TLS records included) has been sent. */
void nk_conn_drain(NkConn* c);
/* Close at the end of this poll, dropping pending output. */
void nk_conn_close(NkConn* c);

/* True only for an accepted connection that arrived on the loopback interface from an outgoing
 * connection of this firmware that is still open (any manager, any thread). In-process callers
 * are known by how they connected: a peer that reaches 127.0.0.1 some other way is not one. */
bool nk_conn_is_in_process(const NkConn* accepted);
/* The same for a connection a listener of its own accepted: the name of the interface it arrived
 * on, its local and its remote address. */
bool nk_peer_is_in_process(const char* netif, NkAddr local, NkAddr remote);

/* ---- HTTP ---- */
NkConn* nk_http_listen(NkMgr* mgr, const char* url, NkEventFn fn, void* context);
/* An HTTP client connection: send the request on NkEvConnect; NkEvHttpHdrs when the head is in
 * (detach there for raw body chunks as NkEvRead), NkEvHttpMsg with the whole response. */
NkConn* nk_http_connect(NkMgr* mgr, const char* url, NkEventFn fn, void* context);
/* Stops HTTP parsing on the connection: further data arrives as NkEvRead only. */
void nk_http_detach(NkConn* c);
/* A whole reply: status line with the standard reason, headers (NULL or lines with CRLF), a
 * Content-Length and the body formatted with netkit's conversions. */
void nk_http_reply(NkConn* c, int code, const char* headers, const char* body_format, ...);

typedef struct {
    const char* root_dir;      /* "/assets/www/" */
    const char* extra_headers; /* added to every reply, or NULL */
    const char* mime_types;    /* "ext=type,ext=type" on top of the defaults, or NULL */
    const NkFs* fs;
} NkHttpServeOpts;

/* Serves the request URI from root_dir (index.html for directories, 404 when missing; paths
 * decoded, then confined to the root). */
void nk_http_serve_dir(NkConn* c, const NkHttpMessage* hm, const NkHttpServeOpts* opts);
void nk_http_serve_file(NkConn* c, const NkHttpMessage* hm, const char* path, const NkHttpServeOpts* opts);

/* ---- WebSocket (server side) ---- */
/* Answers the upgrade (extra_headers NULL or CRLF lines); NkEvWsOpen follows. */
void nk_ws_upgrade(NkConn* c, const NkHttpMessage* hm, const char* extra_headers);
size_t nk_ws_send(NkConn* c, const void* data, size_t len, int op);
/* Starts the close handshake with a status code; the connection drains once it is answered. */
void nk_ws_close(NkConn* c, uint16_t code);

/* ---- TLS client ----
 * Verification is always required: a handshake succeeds only when the server's certificate chains
 * to a CA of the record and carries the expected server name. Mbed TLS allocates from the system
 * heap.
 *
 * The generic client: nk_connect / nk_http_connect with a "tls://" or "https://" URL (or any
 * URL nk_url_is_tls takes) mark the connection as TLS; on NkEvConnect call nk_tls_init. A TLS
 * connection left without it fails with "TLS not set up" rather than talk in the clear. nk_tls_init
 * on NkEvConnect of a plain "tcp://" connection starts TLS there too.
 * The handshake advances inside the poll loop; NkEvTlsHs when done. Output queued before that
 * (nk_send, nk_printf) waits for it. From then on recv holds plaintext and send takes plaintext;
 * nk_conn_drain sends what is pending, then close_notify, then closes. A handshake that fails (a
 * peer that is not TLS, an untrusted certificate, a wrong name) raises NkEvError with the reason
 * and closes the connection.
 *
 * Own set-ups (the MQTT client configures Mbed TLS itself): nk_tls_alloc gives the connection's
 * record with its Mbed TLS objects initialised (nothing configured); configure conf, load the
 * chains and key, mbedtls_ssl_setup(ssl, conf), then nk_tls_start. The same poll loop drives the
 * handshake and the records as for the generic client. */
struct mbedtls_ssl_context;
struct mbedtls_ssl_config;
struct mbedtls_x509_crt;
struct mbedtls_pk_context;

typedef struct {
    const char* ca;   /* PEM text of one or more certificates (or one DER certificate); required */
    size_t ca_len;    /* its length; 0 for a NUL-terminated text */
    const char* name; /* server name for SNI and the certificate name check; NULL: the URL's host */
    const char* alpn; /* protocols offered, comma-separated ("h2,http/1.1"), or NULL */
} NkTlsOpts;

#define NK_TLS_MAX_ALPN 8
#define NK_TLS_MAX_NAME 253

struct NkTls {
    struct mbedtls_ssl_context* ssl;
    struct mbedtls_ssl_config* conf;
    struct mbedtls_x509_crt* ca;       /* trusted CAs (conf's ca_chain) */
    struct mbedtls_x509_crt* own_cert; /* client certificate chain, empty when none */
    struct mbedtls_pk_context* key;    /* client key, empty when none */
    struct NkTlsPriv* priv;            /* netkit's own */
};

/* The generic client on an established connection. False (after NkEvError, the connection
 * closing) when an option is refused: no or unparsable CA, a bad name or ALPN list. */
bool nk_tls_init(NkConn* c, const NkTlsOpts* opts);

/* The connection's record (c->tls), allocated with initialised, unconfigured Mbed TLS objects
 * (psa_crypto_init done). An existing record is returned as it is. */
NkTls* nk_tls_alloc(NkConn* c);
/* After mbedtls_ssl_setup: connects the SSL layer to nk_tls_raw_send / nk_tls_raw_recv, marks the
 * connection TLS with the handshake pending; NkEvTlsHs once it is done. */
void nk_tls_start(NkConn* c);
/* Frees the record (also done when the connection is freed). */
void nk_tls_free(NkConn* c);
/* An own set-up's failure: frees the record, raises NkEvError with the formatted text and closes
 * the connection. */
void nk_tls_error(NkConn* c, const char* format, ...) __attribute__((format(printf, 2, 3)));
/* The raw socket I/O under the SSL layer (mbedtls_ssl_send_t / mbedtls_ssl_recv_t; conn is the
 * NkConn*): the byte count, or MBEDTLS_ERR_SSL_WANT_WRITE / WANT_READ when the socket would
 * block, MBEDTLS_ERR_NET_CONN_RESET on a reset, MBEDTLS_ERR_NET_SEND_FAILED /
 * MBEDTLS_ERR_NET_RECV_FAILED on a closed connection (ours closing, or the peer's end of stream)
 * or any other socket failure. */
int nk_tls_raw_send(void* conn, const unsigned char* buf, size_t len);
int nk_tls_raw_recv(void* conn, unsigned char* buf, size_t len);

/* ---- Timers ---- */
enum {
    NK_TIMER_ONCE = 0,
    NK_TIMER_REPEAT = 1,
    NK_TIMER_RUN_NOW = 2,
};
typedef struct NkTimer NkTimer;
NkTimer* nk_timer_add(NkMgr* mgr, uint32_t period_ms, unsigned flags, void (*fn)(void* arg), void* arg);
void nk_timer_free(NkMgr* mgr, NkTimer* timer);
/* The next expiry becomes now + period (also re-arms a fired one-shot timer). */
void nk_timer_restart(NkTimer* timer);

#ifdef __cplusplus
}
#endif
