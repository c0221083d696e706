// HTTP/1.1 server and client on netkit connections, replies, static files and the WebSocket
// server.
#include "nk_priv.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace {

constexpr uint32_t kWsCloseWaitMs = 2000;
// A streaming file is read into the send buffer up to the mark, at least a chunk at a time.
constexpr size_t kFileChunk = 2048;
constexpr size_t kSendHighWater = 8192;

void http_server_fn(NkConn* c, int ev, void* ev_data, void* ctx);
void http_client_fn(NkConn* c, int ev, void* ev_data, void* ctx);

// fn is the user's handler, while pfn is the protocol handler that this code installs. The
// protocol side reports its events through here.
void emit(NkConn* c, int ev, void* data) {
    if(c->fn) c->fn(c, ev, data, c->fn_data);
}

// Answers a request that cannot be served and ends the protocol on this connection. Clearing recv
// and pfn stops server_process from parsing the rest of the bad input.
void error_reply(NkConn* c, int code) {
    nk_http_reply(c, code, "Content-Type: text/plain\r\n", "%s\n", nk_http_reason(code));
    nk_conn_drain(c);
    c->recv.len = 0;
    c->pfn = nullptr;
}

// Sends at most one close frame per connection, so a close we started is not repeated when the
// peer answers it. Code 0 sends an empty payload; 1000 goes out as the bytes 03 E8.
void ws_send_close(NkConn* c, uint16_t code) {
    if(c->priv->ws_close_sent) return;
    const uint8_t payload[2] = {uint8_t(code >> 8), uint8_t(code)};
    nk_ws_send(c, payload, code ? 2 : 0, NkWsOpClose);
    c->priv->ws_close_sent = true;
}

void ws_fail(NkConn* c, uint16_t code) {
    ws_send_close(c, code);
    nk_conn_drain(c);
    c->recv.len = 0;
}

// Handles each complete frame in recv and leaves a partial one for the next read. A handler may
// close or drain the connection during an event, so both flags are tested again before each frame.
void ws_process(NkConn* c) {
    NkConnPriv* p = c->priv;
    const NkLimits& lim = c->mgr->limits;
    while(c->recv.len > 0 && !c->is_closing && !c->is_draining) {
        NkWsFrame f;
        const int h = nk_ws_parse_header(c->recv.buf, c->recv.len, &f);
        if(h == 0) return;
        // Clients must mask their frames; an unmasked one is a protocol error (1002), like a
        // malformed header.
        if(h < 0 || !f.masked) {
            ws_fail(c, 1002);
            return;
        }
        // Checked before the payload has arrived, so an oversized message is refused without being
        // buffered. Testing payload_len alone first keeps the sum with frag_len from wrapping.
        if(f.payload_len > lim.max_ws_message || p->frag_len + f.payload_len > lim.max_ws_message) {
            ws_fail(c, 1009);
            return;
        }
        const size_t total = size_t(h) + size_t(f.payload_len);
        if(c->recv.len < total) return;
        uint8_t* data = c->recv.buf + h;
        const size_t n = size_t(f.payload_len);
        // Unmasking works in place, so it must wait until the frame is complete. Doing it on a
        // partial frame would apply the mask again on the next read and garble the data.
        nk_ws_unmask(data, n, f.mask, 0);
        // The message points into recv, so a handler must copy what it wants to keep: the frame is
        // deleted after the event.
        NkWsMessage m{NkStr{reinterpret_cast<const char*>(data), n}, f.op};
        switch(f.op) {
        case NkWsOpPing:
            nk_ws_send(c, data, n, NkWsOpPong);
            emit(c, NkEvWsCtl, &m);
            break;
        case NkWsOpPong: emit(c, NkEvWsCtl, &m); break;
        case NkWsOpClose: {
            emit(c, NkEvWsCtl, &m);
            // The code is echoed only when the payload holds both of its bytes; a shorter payload
            // is answered with an empty close.
            uint16_t code = n >= 2 ? uint16_t(data[0] << 8 | data[1]) : 1000;
            ws_send_close(c, n >= 2 ? code : 0);
            nk_conn_drain(c);
            c->recv.len = 0;
            return;
        }
        case NkWsOpText:
        case NkWsOpBinary:
            // frag_op is nonzero while a fragmented message is open, and a new text or binary
            // frame may not start before it ends. Control frames may come in between, as they
            // leave the frag fields alone.
            if(p->frag_op != 0) {
                ws_fail(c, 1002);
                return;
            }
            if(f.fin) {
                emit(c, NkEvWsMsg, &m);
            } else {
                p->frag_op = f.op;
                p->frag = static_cast<uint8_t*>(malloc(n ? n : 1));
                memcpy(p->frag, data, n);
                p->frag_len = n;
            }
            break;
        case NkWsOpContinuation:
            if(p->frag_op == 0) {
                ws_fail(c, 1002);
                return;
            }
            // The extra byte keeps the size above zero when all fragments so far are empty.
            p->frag = static_cast<uint8_t*>(realloc(p->frag, p->frag_len + n + 1));
            memcpy(p->frag + p->frag_len, data, n);
            p->frag_len += n;
            // The whole message carries the first frame's opcode, since continuation frames have
            // opcode 0. Text "ab" without fin followed by a final "cd" is delivered as the text
            // "abcd".
            if(f.fin) {
                NkWsMessage whole{NkStr{reinterpret_cast<const char*>(p->frag), p->frag_len}, p->frag_op};
                emit(c, NkEvWsMsg, &whole);
                free(p->frag);
                p->frag = nullptr;
                p->frag_len = 0;
                p->frag_op = 0;
            }
            break;
        default: ws_fail(c, 1002); return;
        }
        nk_iobuf_del(&c->recv, 0, total);
    }
}

// Works through the requests in recv, parsing the head again from its start on each read. Only
// hdrs_done and close_after_reply carry over between reads. Once a handler has upgraded the
// connection, the remaining bytes go to ws_process as frames.
void server_process(NkConn* c) {
    NkConnPriv* p = c->priv;
    const NkLimits& lim = c->mgr->limits;
    while(c->pfn == http_server_fn && !c->is_closing && !c->is_draining) {
        if(c->is_websocket) {
            ws_process(c);
            return;
        }
        // A pipelined request waits until the file before it has streamed (nk_priv_poll).
        if(c->recv.len == 0 || p->file) return;
        if(p->close_after_reply) {
            // A "Connection: close" request was the last one: what follows is ignored.
            c->recv.len = 0;
            return;
        }
        NkHttpMessage hm;
        const int r = nk_http_parse_request(reinterpret_cast<const char*>(c->recv.buf), c->recv.len, &hm);
        if(r == NK_HTTP_INCOMPLETE) {
            if(c->recv.len > lim.max_head) error_reply(c, 431);
            return;
        }
        // A head can arrive whole in one read and still be over the limit, so its size is checked
        // here as well as while incomplete.
        if(r == NK_HTTP_TOO_MANY_HEADERS || (r > 0 && size_t(r) > lim.max_head)) {
            error_reply(c, 431);
            return;
        }
        if(r < 0) {
            error_reply(c, 400);
            return;
        }
        if(hm.chunked) {
            // No route takes chunked bodies; never read one as an empty body.
            error_reply(c, 411);
            return;
        }
        // Set before the first event, because nk_http_reply and start_file read it to decide
        // whether to drain after their reply.
        p->close_after_reply = !hm.keep_alive;
        // A body may take many reads, each of which parses the head again; hdrs_done keeps the
        // headers event to one per request.
        if(!p->hdrs_done) {
            p->hdrs_done = true;
            emit(c, NkEvHttpHdrs, &hm);
            // A route that took the connection over (or refused it) gets no message event.
            if(c->pfn != http_server_fn || c->is_draining || c->is_closing) return;
        }
        // Comes after the headers event, so a route that detached there can take a body beyond
        // max_body itself.
        if(uint64_t(hm.content_length) > lim.max_body) {
            // Cleared so that nk_http_reply does not drain by itself; error_reply does that after
            // queuing the answer.
            p->close_after_reply = false;
            error_reply(c, 413);
            return;
        }
        // With a 120-byte head and a content length of 500, nothing is delivered until 620 bytes
        // are in recv.
        if(c->recv.len < size_t(r) + size_t(hm.content_length)) return;
        p->hdrs_done = false;
        const size_t mlen = hm.message.len;
        emit(c, NkEvHttpMsg, &hm);
        // If the handler took the connection over, the request's bytes stay in recv for the new
        // owner. Otherwise just this message is removed, and the loop goes on with the next
        // pipelined one.
        if(c->pfn != http_server_fn || c->is_closing) return;
        nk_iobuf_del(&c->recv, 0, mlen);
    }
}

void http_server_fn(NkConn* c, int ev, void* ev_data, void* ctx) {
    (void)ev_data;
    (void)ctx;
    if(ev == NkEvRead) server_process(c);
}

// The client counterpart of server_process, except that failures go to nk_error because there is
// nobody to send an error reply to.
void client_process(NkConn* c) {
    NkConnPriv* p = c->priv;
    const NkLimits& lim = c->mgr->limits;
    while(c->pfn == http_client_fn && !c->is_closing && c->recv.len > 0) {
        NkHttpMessage hm;
        const int r = nk_http_parse_response(reinterpret_cast<const char*>(c->recv.buf), c->recv.len, &hm);
        if(r == NK_HTTP_INCOMPLETE) {
            if(c->recv.len > lim.max_head) nk_error(c, "response head too large");
            return;
        }
        if(r < 0 || size_t(r) > lim.max_head) {
            nk_error(c, "bad response");
            return;
        }
        if(hm.chunked) {
            nk_error(c, "chunked responses are not supported");
            return;
        }
        if(!p->hdrs_done) {
            p->hdrs_done = true;
            emit(c, NkEvHttpHdrs, &hm);
            if(c->pfn != http_client_fn || c->is_closing) return;
        }
        // An announced length is judged at once, before the body arrives. Without one, the limit
        // applies to the body bytes received so far.
        if(hm.content_length > int64_t(lim.max_response) ||
           (hm.content_length < 0 && c->recv.len > size_t(r) + lim.max_response)) {
            nk_error(c, "response too large");
            return;
        }
        if(hm.content_length < 0) return; // until the close
        if(c->recv.len < size_t(r) + size_t(hm.content_length)) return;
        p->hdrs_done = false;
        const size_t mlen = hm.message.len;
        emit(c, NkEvHttpMsg, &hm);
        if(c->pfn != http_client_fn) return;
        nk_iobuf_del(&c->recv, 0, mlen);
    }
}

// At the close, only a response without a Content-Length is delivered. One that announced a length
// and is still in recv was cut short, so it gets no message event. hdrs_done shows that its
// headers were already reported.
void http_client_fn(NkConn* c, int ev, void* ev_data, void* ctx) {
    (void)ev_data;
    (void)ctx;
    if(ev == NkEvRead) {
        client_process(c);
    } else if(ev == NkEvClose && c->priv->hdrs_done && c->recv.len > 0) {
        // A body without a length ends with the connection.
        NkHttpMessage hm;
        if(nk_http_parse_response(reinterpret_cast<const char*>(c->recv.buf), c->recv.len, &hm) > 0 &&
           hm.content_length < 0) {
            c->priv->hdrs_done = false;
            emit(c, NkEvHttpMsg, &hm);
        }
    }
}

struct Mime {
    const char* ext;
    const char* type;
};
constexpr Mime kMimes[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"txt", "text/plain; charset=utf-8"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
    {"wasm", "application/wasm"},
    {"woff2", "font/woff2"},
    {"bin", "application/octet-stream"},
    {"gz", "application/gzip"},
    {"tar", "application/x-tar"},
};

// Writes the MIME type for path into out: the custom table ("ext=type,..."; "*" for any) first.
void mime_for(const char* path, const char* custom, char* out, size_t out_size) {
    // A dot counts only after the last slash: "a.b/c" has no extension, and "x.tar.gz" has "gz".
    const char* dot = strrchr(path, '.');
    const char* slash = strrchr(path, '/');
    const char* ext = (dot && (!slash || dot > slash)) ? dot + 1 : "";
    for(const char* p = custom; p && *p;) {
        const char* comma = strchr(p, ',');
        const char* end = comma ? comma : p + strlen(p);
        const char* eq = static_cast<const char*>(memchr(p, '=', size_t(end - p)));
        if(eq) {
            const size_t klen = size_t(eq - p);
            // The first matching entry wins, so a "*" entry hides those after it. An entry with an
            // empty key matches files without an extension.
            if((klen == 1 && *p == '*') || (klen == strlen(ext) && strncasecmp(p, ext, klen) == 0)) {
                snprintf(out, out_size, "%.*s", int(end - eq - 1), eq + 1);
                return;
            }
        }
        p = comma ? comma + 1 : end;
    }
    for(const Mime& m : kMimes) {
        if(strcasecmp(m.ext, ext) == 0) {
            snprintf(out, out_size, "%s", m.type);
            return;
        }
    }
    snprintf(out, out_size, "%s", "text/plain; charset=utf-8");
}

void not_found(NkConn* c, const NkHttpServeOpts* opts) {
    nk_http_reply(c, 404, opts->extra_headers, "%s", "Not found\n");
}

// Queues only the head; nk_priv_poll sends the body as the send buffer empties. extra_headers goes
// right before Content-Length, so each header in it must end with its own CRLF.
void start_file(NkConn* c, const NkHttpMessage* hm, const char* path, size_t size, const NkHttpServeOpts* opts) {
    void* h = opts->fs->op(path, NK_FS_READ);
    if(!h) {
        not_found(c, opts);
        return;
    }
    char mime[96];
    mime_for(path, opts->mime_types, mime, sizeof(mime));
    nk_printf(c, "HTTP/1.1 200 OK\r\nContent-Type: %s\r\n%sContent-Length: %lu\r\n\r\n", mime,
              opts->extra_headers ? opts->extra_headers : "", static_cast<unsigned long>(size));
    // HEAD gets the same head, with the file's real size, but no body. For other requests the
    // handle passes to the connection, along with the fs pointer, which must stay valid until the
    // file is closed.
    if(nk_str_eq(hm->method, "HEAD") || size == 0) {
        opts->fs->cl(h);
    } else {
        c->priv->fs = opts->fs;
        c->priv->file = h;
        c->priv->file_left = size;
    }
    if(c->priv->close_after_reply) nk_conn_drain(c);
}

} // namespace

bool nk_priv_has_work(NkConn* c) {
    return c->priv->file != nullptr;
}

// A file whose send buffer is full waits for the socket to take it, not for the next pass.
bool nk_priv_ready(NkConn* c) {
    return c->priv->file != nullptr && c->send.len < kSendHighWater;
}

void nk_priv_poll(NkConn* c) {
    NkConnPriv* p = c->priv;
    // Stream the file as the send buffer empties, so a large file never sits in memory.
    while(p->file && c->send.len < kSendHighWater && !c->is_closing) {
        // Read straight into the send buffer, up to the mark.
        size_t want = kSendHighWater - c->send.len;
        // With 8000 bytes queued the gap is 192, but a full chunk of 2048 is read to avoid tiny
        // reads. The buffer can therefore pass the mark by almost one chunk.
        if(want < kFileChunk) want = kFileChunk;
        if(p->file_left < want) want = size_t(p->file_left);
        nk_iobuf_reserve(&c->send, want);
        const size_t got = p->fs->rd(p->file, c->send.buf + c->send.len, want);
        c->send.len += got;
        p->file_left -= got;
        if(got == 0 || p->file_left == 0) {
            p->fs->cl(p->file);
            p->file = nullptr;
            // A short file cannot honour its Content-Length: end the connection.
            if(p->file_left != 0) nk_conn_drain(c);
            // Requests that arrived during the transfer have been waiting in recv, and no new read
            // event may come for them. The call may start another file, which this same loop then
            // streams.
            if(c->pfn == http_server_fn) server_process(c);
        }
    }
    // The peer never answered our close (it may go on sending): end the connection anyway.
    if(p->ws_close_wait && c->is_websocket && !c->is_draining &&
       uint32_t(uint32_t(nk_millis()) - p->ws_close_at) > kWsCloseWaitMs) {
        nk_conn_drain(c);
    }
}

// Frees what the connection still owns if it ends during a file or a fragmented message. Clearing
// the pointers makes a second call harmless.
void nk_priv_release(NkConn* c) {
    NkConnPriv* p = c->priv;
    if(p->file) p->fs->cl(p->file);
    p->file = nullptr;
    free(p->frag);
    p->frag = nullptr;
}

extern "C" {

NkConn* nk_http_listen(NkMgr* mgr, const char* url, NkEventFn fn, void* context) {
    NkConn* c = nk_listen(mgr, url, fn, context);
    if(c) c->pfn = http_server_fn;
    return c;
}

NkConn* nk_http_connect(NkMgr* mgr, const char* url, NkEventFn fn, void* context) {
    NkConn* c = nk_connect(mgr, url, fn, context);
    if(c) c->pfn = http_client_fn;
    return c;
}

// Gives the raw connection to the caller. The processing loops compare pfn after each event, so a
// handler may call this from inside one; unread bytes stay in recv.
void nk_http_detach(NkConn* c) {
    c->pfn = nullptr;
    c->priv->hdrs_done = false;
}

static void send_out(const char* data, size_t len, void* ctx) {
    nk_send(static_cast<NkConn*>(ctx), data, len);
}

void nk_http_reply(NkConn* c, int code, const char* headers, const char* body_format, ...) {
    // Content-Length is a fixed-width field patched once the body is formatted.
    nk_printf(c, "HTTP/1.1 %d %s\r\n%sContent-Length:           \r\n\r\n", code, nk_http_reason(code),
              headers ? headers : "");
    // 14 is the 10-character number field plus the two CRLFs that end the head.
    if(c->is_closing || c->send.len < 14) return;
    // Kept as an offset, not a pointer, because appending the body may move the send buffer.
    const size_t field = c->send.len - 14;
    va_list ap;
    va_start(ap, body_format);
    const size_t n = nk_vxprintf(send_out, c, body_format, ap);
    va_end(ap);
    char digits[12];
    // Right-aligned to exactly 10 characters: a 5-byte body gives nine spaces and "5", which is
    // valid since blanks may precede a header value.
    snprintf(digits, sizeof(digits), "%10lu", static_cast<unsigned long>(n));
    memcpy(c->send.buf + field, digits, 10);
    if(c->priv->close_after_reply) nk_conn_drain(c);
}

void nk_http_serve_file(NkConn* c, const NkHttpMessage* hm, const char* path, const NkHttpServeOpts* opts) {
    size_t size = 0;
    uint32_t mtime = 0;
    if(!nk_path_is_sane(nk_str(path))) {
        not_found(c, opts);
        return;
    }
    const int flags = opts->fs->st(path, &size, &mtime);
    if(flags == 0 || (flags & NK_FS_DIR)) {
        not_found(c, opts);
        return;
    }
    start_file(c, hm, path, size, opts);
}

void nk_http_serve_dir(NkConn* c, const NkHttpMessage* hm, const NkHttpServeOpts* opts) {
    char path[256];
    // The 12 bytes held back leave room to append "/index.html", 11 characters and the terminator.
    if(!nk_path_confine(opts->root_dir, hm->uri, path, sizeof(path) - 12)) {
        NK_LOG(2, "%lu refused path %.*s", c->id, int(hm->uri.len), hm->uri.buf);
        not_found(c, opts);
        return;
    }
    size_t size = 0;
    uint32_t mtime = 0;
    int flags = opts->fs->st(path, &size, &mtime);
    if(flags & NK_FS_DIR) {
        // No listings: a directory serves its index.html or nothing.
        const size_t n = strlen(path);
        snprintf(path + n, sizeof(path) - n, "%s", path[n - 1] == '/' ? "index.html" : "/index.html");
        flags = opts->fs->st(path, &size, &mtime);
    }
    if(flags == 0 || (flags & NK_FS_DIR)) {
        not_found(c, opts);
        return;
    }
    start_file(c, hm, path, size, opts);
}

void nk_ws_upgrade(NkConn* c, const NkHttpMessage* hm, const char* extra_headers) {
    const NkStr* key = nk_http_get_header(hm, "Sec-WebSocket-Key");
    if(!key || key->len == 0) {
        nk_http_reply(c, 400, nullptr, "%s", "Bad Request\n");
        return;
    }
    char accept[29];
    nk_ws_accept_key(*key, accept);
    // extra_headers must end each header with CRLF, as the last CRLF here is the blank line that
    // closes the head.
    nk_printf(c,
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: %s\r\n%s\r\n",
              accept, extra_headers ? extra_headers : "");
    c->is_websocket = 1;
    // The request's keep-alive setting no longer matters once the connection carries frames.
    c->priv->close_after_reply = false;
    emit(c, NkEvWsOpen, const_cast<NkHttpMessage*>(hm));
}

// Sends one unfragmented frame, unmasked as the protocol requires from a server. Returns the bytes
// queued, header included.
size_t nk_ws_send(NkConn* c, const void* data, size_t len, int op) {
    uint8_t header[14];
    const size_t h = nk_ws_build_header(header, uint8_t(op), true, len, nullptr);
    nk_send(c, header, h);
    if(len) nk_send(c, data, len);
    return h + len;
}

void nk_ws_close(NkConn* c, uint16_t code) {
    ws_send_close(c, code);
    // A repeated call does not restart the wait that nk_priv_poll measures from ws_close_at.
    if(!c->priv->ws_close_wait) {
        c->priv->ws_close_wait = true;
        c->priv->ws_close_at = uint32_t(nk_millis());
    }
}

} // extern "C"
