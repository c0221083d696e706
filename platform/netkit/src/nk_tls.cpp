// The TLS client under netkit connections: a record of Mbed TLS objects per connection, the raw
// socket I/O the SSL layer calls, the handshake and the records driven by the poll loop, and the
// generic set-up (CA text, server name, ALPN) on top of the same record.
// The record's pending-output count has no public accessor in Mbed TLS 3.6.
#define MBEDTLS_ALLOW_PRIVATE_ACCESS
#include "nk_priv.h"

#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <psa/crypto.h>
#include <tazu/mbedtls_glue.h>

#include <lwip/sockets.h>

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

struct NkTlsPriv {
    bool started; // the SSL layer is set up and connected to the socket
    bool generic; // nk_tls_init's set-up: the CA chain is dropped after the handshake
    bool close_notify_sent;
    bool stepped;         // the handshake has taken its first step (sent the ClientHello)
    size_t pending_write; // plaintext length of a record Mbed TLS still has to flush
    char* alpn_text;      // the ALPN list, split in place
    const char* alpn[NK_TLS_MAX_ALPN + 1];
};

namespace {

// One allocation per connection: the public record, the Mbed TLS objects and our state.
struct Record {
    NkTls tls;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt ca;
    mbedtls_x509_crt own_cert;
    mbedtls_pk_context key;
    NkTlsPriv priv;
};

bool would_block() {
    return errno == EWOULDBLOCK || errno == EAGAIN;
}

bool usable(const NkConn* c) {
    return c->fd >= 0 && !c->is_closing;
}

size_t out_pending(const NkTls* t) {
    return t->ssl->out_left;
}

struct VerifyReason {
    uint32_t flag;
    const char* text;
};
// The first flag that applies tells the reason; the trust failure first, as it makes the rest moot.
constexpr VerifyReason kVerifyReasons[] = {
    {MBEDTLS_X509_BADCERT_NOT_TRUSTED, "the server's certificate is not signed by a trusted CA"},
    {MBEDTLS_X509_BADCERT_MISSING, "the server sent no certificate"},
    {MBEDTLS_X509_BADCERT_EXPIRED, "the server's certificate has expired"},
    {MBEDTLS_X509_BADCERT_FUTURE, "the server's certificate is not valid yet"},
    {MBEDTLS_X509_BADCERT_CN_MISMATCH, "the server's certificate is not for the expected name"},
    {MBEDTLS_X509_BADCERT_REVOKED, "the server's certificate is revoked"},
    {MBEDTLS_X509_BADCERT_BAD_KEY, "the server's certificate has an unacceptable key"},
    {MBEDTLS_X509_BADCERT_BAD_MD, "the server's certificate has an unacceptable signature hash"},
    {MBEDTLS_X509_BADCERT_BAD_PK, "the server's certificate has an unacceptable key type"},
    {MBEDTLS_X509_BADCERT_KEY_USAGE, "the server's certificate is not for this use"},
    {MBEDTLS_X509_BADCERT_EXT_KEY_USAGE, "the server's certificate is not for this use"},
    {MBEDTLS_X509_BADCRL_NOT_TRUSTED, "the CA's revocation list is not trusted"},
};

// NkEvError with the reason, and the close.
void tls_fail(NkConn* c, const char* what, int err) {
    char text[192];
    const uint32_t flags = c->tls ? mbedtls_ssl_get_verify_result(c->tls->ssl) : 0;
    const char* reason = nullptr;
    if(err == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED && flags != 0 && flags != uint32_t(-1)) {
        for(const VerifyReason& r : kVerifyReasons) {
            if(flags & r.flag) {
                reason = r.text;
                break;
            }
        }
    }
    if(reason) {
        snprintf(text, sizeof(text), "%s failed: %s", what, reason);
    } else {
        char detail[128];
        mbedtls_strerror(err, detail, sizeof(detail));
        snprintf(text, sizeof(text), "%s failed: -0x%04X %s", what, unsigned(-err), detail);
    }
    nk_error(c, text);
}

// The generic set-up's refusals: NkEvError, the record gone, the connection closing.
bool refuse(NkConn* c, const char* text) {
    nk_tls_free(c);
    nk_error(c, text);
    return false;
}

// "h2,http/1.1" into the record's NULL-terminated list; every name 1 to 255 bytes, at most
// NK_TLS_MAX_ALPN names. An absent or empty list offers none.
bool parse_alpn(NkTlsPriv* p, const char* list) {
    if(!list || !*list) return true;
    p->alpn_text = strdup(list);
    size_t count = 0;
    for(char* at = p->alpn_text;;) {
        char* comma = strchr(at, ',');
        const size_t len = comma ? size_t(comma - at) : strlen(at);
        if(len == 0 || len > 255 || count == NK_TLS_MAX_ALPN) return false;
        p->alpn[count++] = at;
        if(!comma) break;
        *comma = '\0';
        at = comma + 1;
    }
    p->alpn[count] = nullptr;
    return true;
}

// The CA text into the record's chain: PEM (one or more certificates) or one DER certificate.
// A bundle may hold certificates this build cannot parse; the others still count.
bool load_ca(NkConn* c, const NkTlsOpts* opts) {
    mbedtls_x509_crt* chain = c->tls->ca;
    const char* text = opts->ca;
    const size_t len = opts->ca_len ? opts->ca_len : strlen(text);
    const bool terminated = opts->ca_len == 0 || text[len - 1] == '\0';
    const size_t body = terminated && opts->ca_len ? len - 1 : len;
    char* copy = nullptr;
    // PEM parsing wants the terminating NUL counted in the length.
    const bool pem = std::string_view(text, body).find("-----BEGIN ") != std::string_view::npos;
    if(pem && !terminated) {
        copy = static_cast<char*>(malloc(body + 1));
        memcpy(copy, text, body);
        copy[body] = '\0';
        text = copy;
    }
    const int r = mbedtls_x509_crt_parse(chain, reinterpret_cast<const unsigned char*>(text), pem ? body + 1 : body);
    free(copy);
    if(r < 0 || chain->version == 0) {
        char msg[96];
        snprintf(msg, sizeof(msg), "TLS: cannot parse the CA certificates (-0x%04X)", unsigned(r < 0 ? -r : 0));
        return refuse(c, msg);
    }
    if(r > 0) NK_LOG(2, "%lu TLS: %d CA certificates skipped", c->id, r);
    return true;
}

} // namespace

// ---- the poll loop's side ----

bool nk_tls_ready(NkConn* c) {
    if(c->is_connecting || c->fd < 0 || c->is_closing) return false;
    NkTls* t = c->tls;
    if(!t || !t->priv->started) {
        // A TLS URL whose handshake was never started: never talk in the clear.
        nk_error(c, "TLS not set up");
        return false;
    }
    if(!c->is_tls_hs) return true;
    t->priv->stepped = true;
    const int r = mbedtls_ssl_handshake(t->ssl);
    if(r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) return false;
    if(r != 0) {
        tls_fail(c, "TLS handshake", r);
        return false;
    }
    c->is_tls_hs = 0;
    // The parsed CA chain (possibly a whole bundle) is of no use once the server is verified.
    if(t->priv->generic) mbedtls_x509_crt_free(t->ca);
    NK_LOG(3, "%lu TLS handshake done: %s %s", c->id, mbedtls_ssl_get_version(t->ssl),
           mbedtls_ssl_get_ciphersuite(t->ssl));
    nk_call(c, NkEvTlsHs, nullptr);
    return !c->is_closing;
}

long nk_tls_recv(NkConn* c, void* buf, size_t len) {
    const int r = mbedtls_ssl_read(c->tls->ssl, static_cast<unsigned char*>(buf), len);
    if(r > 0) return r;
    if(r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) {
        errno = EWOULDBLOCK;
        return -1;
    }
    // The end of the stream, announced or not.
    if(r == 0 || r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || r == MBEDTLS_ERR_NET_RECV_FAILED ||
       r == MBEDTLS_ERR_SSL_CONN_EOF) {
        return 0;
    }
    if(r == MBEDTLS_ERR_NET_CONN_RESET) {
        errno = ECONNRESET;
        return -1;
    }
    tls_fail(c, "TLS receive", r);
    errno = EIO;
    return -1;
}

long nk_tls_send(NkConn* c, const void* buf, size_t len) {
    NkTls* t = c->tls;
    NkTlsPriv* p = t->priv;
    // A record that would have blocked is completed with the same length, whatever was added
    // behind it since.
    size_t n = p->pending_write;
    if(n == 0) {
        const int max = mbedtls_ssl_get_max_out_record_payload(t->ssl);
        n = max > 0 && len > size_t(max) ? size_t(max) : len;
    }
    const int r = mbedtls_ssl_write(t->ssl, static_cast<const unsigned char*>(buf), n);
    if(r > 0) {
        p->pending_write = 0;
        return r;
    }
    if(r == MBEDTLS_ERR_SSL_WANT_WRITE || r == MBEDTLS_ERR_SSL_WANT_READ) {
        p->pending_write = n;
        errno = EWOULDBLOCK;
        return -1;
    }
    tls_fail(c, "TLS send", r);
    errno = EIO;
    return -1;
}

short nk_tls_events(NkConn* c, short events) {
    const NkTls* t = c->tls;
    if(!t || !t->priv->started || c->is_connecting) return events;
    short ev = short(events & ~POLLOUT);
    // The first step sends the ClientHello: the writable socket ends the wait for it at once.
    if(c->is_tls_hs) ev |= t->priv->stepped ? POLLIN : short(POLLIN | POLLOUT);
    // Plaintext waits for the handshake; the socket is watched only for records to flush.
    if(out_pending(t) > 0 || (!c->is_tls_hs && c->send.len > 0)) ev |= POLLOUT;
    return ev;
}

bool nk_tls_has_input(NkConn* c) {
    const NkTls* t = c->tls;
    return t && t->priv->started && !c->is_tls_hs && mbedtls_ssl_get_bytes_avail(t->ssl) > 0;
}

bool nk_tls_flushed(NkConn* c) {
    NkTls* t = c->tls;
    if(!t || !t->priv->started || c->is_tls_hs || !usable(c)) return true;
    NkTlsPriv* p = t->priv;
    // close_notify while nothing else is pending flushes what is left first, then alerts.
    if(out_pending(t) > 0 || !p->close_notify_sent) {
        const bool first = out_pending(t) == 0;
        const int r = mbedtls_ssl_close_notify(t->ssl);
        if(first) p->close_notify_sent = true;
        if(r != 0 && r != MBEDTLS_ERR_SSL_WANT_WRITE) return true;
    }
    return out_pending(t) == 0 && p->close_notify_sent;
}

void nk_tls_release(NkConn* c) {
    nk_tls_free(c);
    free(c->priv->host);
    c->priv->host = nullptr;
}

extern "C" {

int nk_tls_raw_recv(void* conn, unsigned char* buf, size_t len) {
    auto* c = static_cast<NkConn*>(conn);
    if(!usable(c)) return MBEDTLS_ERR_NET_RECV_FAILED;
    const ssize_t n = lwip_recv(c->fd, buf, len, 0);
    if(n > 0) {
        c->priv->last_io = uint32_t(nk_millis());
        return int(n);
    }
    if(n == 0) return MBEDTLS_ERR_NET_RECV_FAILED; // the peer's end of stream
    if(would_block()) return MBEDTLS_ERR_SSL_WANT_READ;
    if(errno == ECONNRESET) return MBEDTLS_ERR_NET_CONN_RESET;
    return MBEDTLS_ERR_NET_RECV_FAILED;
}

int nk_tls_raw_send(void* conn, const unsigned char* buf, size_t len) {
    auto* c = static_cast<NkConn*>(conn);
    if(!usable(c)) return MBEDTLS_ERR_NET_SEND_FAILED;
    const ssize_t n = lwip_send(c->fd, buf, len, 0);
    if(n >= 0) {
        if(n > 0) c->priv->last_io = uint32_t(nk_millis());
        return int(n);
    }
    if(would_block()) return MBEDTLS_ERR_SSL_WANT_WRITE;
    if(errno == ECONNRESET) return MBEDTLS_ERR_NET_CONN_RESET;
    return MBEDTLS_ERR_NET_SEND_FAILED;
}

NkTls* nk_tls_alloc(NkConn* c) {
    if(c->tls) return c->tls;
    // Once per program; later calls only report success.
    const psa_status_t s = psa_crypto_init();
    if(s != PSA_SUCCESS) NK_LOG(1, "%lu psa_crypto_init: %d", c->id, int(s));
    auto* r = static_cast<Record*>(calloc(1, sizeof(Record)));
    mbedtls_ssl_init(&r->ssl);
    mbedtls_ssl_config_init(&r->conf);
    mbedtls_x509_crt_init(&r->ca);
    mbedtls_x509_crt_init(&r->own_cert);
    mbedtls_pk_init(&r->key);
    r->tls = NkTls{&r->ssl, &r->conf, &r->ca, &r->own_cert, &r->key, &r->priv};
    c->tls = &r->tls;
    c->is_tls = 1;
    return c->tls;
}

void nk_tls_start(NkConn* c) {
    if(!c->tls) nk_port_check_failed();
    mbedtls_ssl_set_bio(c->tls->ssl, c, nk_tls_raw_send, nk_tls_raw_recv, nullptr);
    c->tls->priv->started = true;
    c->is_tls = 1;
    c->is_tls_hs = 1;
}

void nk_tls_free(NkConn* c) {
    NkTls* t = c->tls;
    if(!t) return;
    mbedtls_ssl_free(t->ssl);
    mbedtls_ssl_config_free(t->conf);
    mbedtls_x509_crt_free(t->ca);
    mbedtls_x509_crt_free(t->own_cert);
    mbedtls_pk_free(t->key);
    free(t->priv->alpn_text);
    // The record is the first member of its allocation.
    free(t);
    c->tls = nullptr;
    c->is_tls_hs = 0;
}

void nk_tls_error(NkConn* c, const char* format, ...) {
    char text[160];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    refuse(c, text);
}

bool nk_tls_init(NkConn* c, const NkTlsOpts* opts) {
    if(c->is_pseudo || c->is_udp || c->is_accepted || c->is_listening) return refuse(c, "TLS: client connections only");
    if(c->tls && c->tls->priv->started) return refuse(c, "TLS: already started");
    if(!opts || !opts->ca || (opts->ca_len == 0 && opts->ca[0] == '\0')) {
        return refuse(c, "TLS: no CA certificate, refusing an unverified session");
    }
    const char* name = opts->name ? opts->name : c->priv->host;
    if(!name || !*name || strlen(name) > NK_TLS_MAX_NAME) return refuse(c, "TLS: no usable server name");
    NkTls* t = nk_tls_alloc(c);
    NkTlsPriv* p = t->priv;
    if(!parse_alpn(p, opts->alpn)) return refuse(c, "TLS: bad ALPN list");
    if(!load_ca(c, opts)) return false;
    int r = mbedtls_ssl_config_defaults(t->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                        MBEDTLS_SSL_PRESET_DEFAULT);
    if(r == 0) {
        mbedtls_ssl_conf_authmode(t->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
        mbedtls_ssl_conf_rng(t->conf, tazu_mbedtls_rng, nullptr);
        mbedtls_ssl_conf_min_tls_version(t->conf, MBEDTLS_SSL_VERSION_TLS1_2);
        mbedtls_ssl_conf_max_tls_version(t->conf, MBEDTLS_SSL_VERSION_TLS1_3);
        mbedtls_ssl_conf_ca_chain(t->conf, t->ca, nullptr);
        if(p->alpn[0]) r = mbedtls_ssl_conf_alpn_protocols(t->conf, p->alpn);
    }
    if(r == 0) r = mbedtls_ssl_setup(t->ssl, t->conf);
    if(r == 0) r = mbedtls_ssl_set_hostname(t->ssl, name);
    if(r != 0) {
        char msg[80];
        snprintf(msg, sizeof(msg), "TLS: set-up failed (-0x%04X)", unsigned(-r));
        return refuse(c, msg);
    }
    p->generic = true;
    nk_tls_start(c);
    return true;
}

} // extern "C"
