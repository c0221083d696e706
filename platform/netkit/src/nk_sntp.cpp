// The SNTP client: a UDP connection's protocol handler that sends one request and waits a bounded
// time for the answer to it.
#include "nk_priv.h"

#include <netkit/nk_sntp.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

struct SntpState {
    NkMgr* mgr;
    unsigned long id;
    NkTimer* timer;
    uint64_t sent_at;
    uint8_t nonce[NK_SNTP_NONCE_SIZE];
    bool sent;
    bool done;
};

void give_up(void* arg) {
    auto* s = static_cast<SntpState*>(arg);
    NkConn* c = nk_conn_by_id(s->mgr, s->id);
    if(!c || s->done) return;
    NK_LOG(3, "%lu SNTP: no answer within %u ms", c->id, unsigned(NK_SNTP_TIMEOUT_MS));
    s->done = true;
    c->is_closing = 1;
}

void send_request(NkConn* c, SntpState* s) {
    // The nonce is also what the server echoes: a guessable one would let a blind spoofer answer.
    if(!nk_random(s->nonce, sizeof(s->nonce))) {
        nk_error(c, "SNTP: no random nonce");
        return;
    }
    uint8_t packet[NK_SNTP_PACKET_SIZE];
    nk_sntp_build_request(packet, s->nonce);
    if(!nk_send(c, packet, sizeof(packet))) return;
    s->sent = true;
    s->sent_at = nk_millis();
    s->timer = nk_timer_add(s->mgr, NK_SNTP_TIMEOUT_MS, NK_TIMER_ONCE, give_up, s);
}

void on_datagram(NkConn* c, SntpState* s) {
    NkSntpReply reply;
    const NkSntpReplyKind kind = nk_sntp_parse_reply(c->recv.buf, c->recv.len, s->nonce, &reply);
    c->recv.len = 0; // one datagram per read
    if(!s->sent || s->done) return;
    if(kind == NkSntpReplyForeign) {
        NK_LOG(3, "%lu SNTP: ignoring a datagram that answers no request of ours", c->id);
        return;
    }
    s->done = true;
    if(kind != NkSntpReplyTime) {
        char text[64];
        if(kind == NkSntpReplyKissOfDeath) {
            snprintf(text, sizeof(text), "%s %s", nk_sntp_reply_text(kind), reply.kiss);
        } else {
            snprintf(text, sizeof(text), "%s", nk_sntp_reply_text(kind));
        }
        nk_error(c, text);
        return;
    }
    const uint64_t now = nk_millis();
    uint64_t ms = nk_sntp_reply_time_ms(&reply, uint32_t(now - s->sent_at));
    c->is_closing = 1;
    if(c->fn) c->fn(c, NkEvSntpTime, &ms, c->fn_data);
}

void sntp_handler(NkConn* c, int ev, void* ev_data, void* context) {
    (void)ev_data;
    auto* s = static_cast<SntpState*>(context);
    switch(ev) {
    case NkEvConnect:
        if(!s->sent) send_request(c, s);
        break;
    case NkEvRead: on_datagram(c, s); break;
    case NkEvClose:
        nk_timer_free(s->mgr, s->timer);
        free(s);
        c->pfn = nullptr;
        c->pfn_data = nullptr;
        break;
    default: break;
    }
}

} // namespace

extern "C" NkConn* nk_sntp_connect(NkMgr* mgr, const char* url, NkEventFn fn, void* context) {
    if(!url || strncmp(url, "udp://", 6) != 0) {
        NK_LOG(1, "SNTP needs a udp:// URL, not %s", url ? url : "(none)");
        return nullptr;
    }
    NkConn* c = nk_connect(mgr, url, fn, context);
    if(!c) return nullptr;
    auto* s = static_cast<SntpState*>(calloc(1, sizeof(SntpState)));
    s->mgr = mgr;
    s->id = c->id;
    c->pfn = sntp_handler;
    c->pfn_data = s;
    // An address needs no lookup: the socket connected inside nk_connect, before the handler was
    // there to see it.
    if(c->fd >= 0 && !c->is_connecting && !c->is_resolving && !c->is_closing) send_request(c, s);
    return c;
}
