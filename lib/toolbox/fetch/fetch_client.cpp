// The fetch client: one GET per thread over netkit, the body handed out raw as it arrives.
#include "../fetch_client.h"

#include <netkit/netkit.h>
#include <services/network/network.h>
#include <services/storage/storage.h>

#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/memmgr.h>
#include <vuxo/core/record.h>
#include <vuxo/core/semaphore.h>
#include <vuxo/core/thread.h>

#include <atomic>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define TAG "FetchClient"

namespace {

constexpr uint32_t kStackSize = 8192;
// Longest wait in one poll, and so roughly how late a stop request or a passed deadline is
// noticed.
constexpr int kPollMs = 1000;
constexpr size_t kCaMax = 256 * 1024; // a CA bundle larger than this is not read
constexpr size_t kUrlMax = 2048;
constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/138.0.0.0 Safari/537.36";

} // namespace

// State of one transfer. fetch_client_run prepares it and starts a thread, and from then on the
// network events handled in that thread change it and call the callbacks. The owner's side touches
// exit, which is atomic for that reason, and is_processing_semaphore, whose count is 1 while no
// thread is running.
struct FetchClient {
    VuxoThread* thread;
    VuxoSemaphore* done_poll_semaphore;
    VuxoSemaphore* is_processing_semaphore;
    VuxoString* url;
    FetchClientStatus status;
    uint32_t started_raw_ticks;
    // Start of the body, for the final average; started_raw_ticks marks the start of the current
    // measuring interval instead.
    uint32_t started_download_ticks;
    size_t delta_received_bytes;
    uint32_t count_receive_packets;
    uint32_t activity_deadline;
    std::atomic<bool> exit;
    bool ended;        // the transfer has ended (the token is back in done_poll_semaphore)
    bool body_started; // the head is in, the connection raw
    bool failed;       // the error callback was called
    FetchClientRawDataCallback raw_data;
    FetchClientHeaderCallback header;
    FetchClientErrorCallback error;
    FetchClientStatusCallback status_callback;
    void* context;
};

namespace {

// Bytes per second. The added tick avoids a division by zero and the 64-bit product an overflow:
// 10000 bytes in 999 ticks at 1000 ticks per second give 10000.
uint32_t speed(size_t bytes, uint32_t ticks) {
    const uint64_t rate = vuxo_kernel_get_tick_frequency();
    return static_cast<uint32_t>(static_cast<uint64_t>(bytes) * rate / (static_cast<uint64_t>(ticks) + 1));
}

// Called when the connection is started and for each piece of body. Connecting, the TLS handshake
// and the response head therefore share a single inactivity period.
void arm_deadline(FetchClient* c) {
    c->activity_deadline = vuxo_get_tick() + vuxo_ms_to_ticks(FETCH_CLIENT_INACTIVITY_MS);
}

bool deadline_passed(const FetchClient* c) {
    // The signed difference survives a wrap of the tick counter: at tick 0xFFFFFFFE with a
    // deadline of 5 it is -7, so the deadline has not passed.
    return static_cast<int32_t>(vuxo_get_tick() - c->activity_deadline) >= 0;
}

void fail(FetchClient* c, const char* text) {
    // Only the first error reaches the callback. A close that follows an error would otherwise
    // report a second, misleading reason.
    if(c->failed) return;
    c->failed = true;
    if(c->error) c->error(text, c->context);
}

// Tells the loop in client_thread that the transfer is over. Several events can end the same
// transfer, so only the first one releases the semaphore.
void end_transfer(FetchClient* c) {
    if(c->ended) return;
    c->ended = true;
    vuxo_semaphore_release(c->done_poll_semaphore);
}

// The URL as it may go into the request line: http or https, no blank or control character.
bool url_is_plain(const char* url) {
    if(strncmp(url, "http://", 7) != 0 && strncmp(url, "https://", 8) != 0) return false;
    size_t n = 0;
    for(const char* p = url; *p; p++, n++) {
        const auto ch = static_cast<unsigned char>(*p);
        // A space or line break would end the request line early. Bytes above 0x7F pass, and the
        // unsigned type keeps them from comparing as negative.
        if(ch <= ' ' || ch == 0x7F) return false;
    }
    // n is the length of the whole URL, scheme included; a URL without a host is refused as well.
    return n <= kUrlMax && nk_url_host(url).len > 0;
}

// The CA bundle from the card, NUL-terminated (free() it); NULL when missing or empty.
char* read_ca_bundle(size_t* length) {
    Storage* storage = static_cast<Storage*>(vuxo_record_open(RECORD_STORAGE));
    File* file = storage_file_alloc(storage);
    char* text = nullptr;
    if(storage_file_open(file, FETCH_CLIENT_CA_BUNDLE_PATH, FSAM_READ, FSOM_OPEN_EXISTING)) {
        const uint64_t size = storage_file_size(file);
        // An empty or oversized file leaves text NULL, which the caller treats like a missing
        // bundle.
        if(size > 0 && size <= kCaMax) {
            text = static_cast<char*>(malloc(static_cast<size_t>(size) + 1));
            const uint32_t got = storage_file_read(file, text, static_cast<uint32_t>(size));
            // A partly read bundle counts as a failure and is not handed on.
            if(got != size) {
                free(text);
                text = nullptr;
            } else {
                text[got] = '\0';
                *length = got;
            }
        }
    }
    storage_file_close(file);
    storage_file_free(file);
    vuxo_record_close(RECORD_STORAGE);
    return text;
}

// Hands everything in the receive buffer to the raw data callback and then empties the buffer. The
// counters are updated first, so a status report already includes the piece about to be delivered.
void deliver(FetchClient* c, NkConn* conn) {
    if(conn->recv.len == 0) return;
    arm_deadline(c);
    const size_t n = conn->recv.len;
    c->status.received_download_size += n;
    c->delta_received_bytes += n;
    if(++c->count_receive_packets % FETCH_CLIENT_STATUS_CHUNKS == 0) {
        // Speed since the previous report, not since the start; both the interval and its byte
        // count start again below.
        c->status.speed_bytes_per_sec = speed(c->delta_received_bytes, vuxo_get_tick() - c->started_raw_ticks);
        if(c->status_callback) c->status_callback(c->status, c->context);
        c->started_raw_ticks = vuxo_get_tick();
        c->delta_received_bytes = 0;
    }
    if(c->raw_data) c->raw_data(conn->recv.buf, n, c->context);
    // Removed only after the callback, which reads straight from this buffer: the pointer must not
    // be kept beyond the call. Without the removal the next read event would deliver the same
    // bytes again.
    nk_iobuf_del(&conn->recv, 0, n);
}

// Sets up TLS for an https URL and then queues the request. Without a CA bundle the transfer ends
// here; there is no fallback that goes on without one.
void on_connect(FetchClient* c, NkConn* conn) {
    const char* url = vuxo_string_get_cstr(c->url);
    const NkStr host = nk_url_host(url);
    if(nk_url_is_tls(url)) {
        size_t length = 0;
        char* ca = read_ca_bundle(&length);
        if(!ca) {
            fail(c, "Failed to read CA certificate bundle");
            nk_conn_close(conn);
            end_transfer(c);
            return;
        }
        char name[NK_TLS_MAX_NAME + 1];
        const size_t n = host.len < sizeof(name) ? host.len : sizeof(name) - 1;
        // host is a slice of the URL with a length but no terminator, so the TLS name needs its
        // own terminated copy.
        memcpy(name, host.buf, n);
        name[n] = '\0';
        NkTlsOpts opts{};
        opts.ca = ca;
        opts.ca_len = length;
        opts.name = name;
        const bool ok = nk_tls_init(conn, &opts);
        free(ca);
        if(!ok) return; // NkEvError follows with the reason
    }
    nk_printf(conn, "GET %s HTTP/1.0\r\nHost: %.*s\r\nUser-Agent: %s\r\nAccept: */*\r\n\r\n", nk_url_uri(url),
              static_cast<int>(host.len), host.buf, kUserAgent);
}

void on_headers(FetchClient* c, NkConn* conn, NkHttpMessage* hm) {
    // Called before the status is checked, so the receiver also sees the head of an error
    // response.
    if(c->header) c->header(reinterpret_cast<uint8_t*>(const_cast<char*>(hm->head.buf)), hm->head.len, c->context);
    // Only a 2xx body is the resource: an error page must never pass for the download.
    if(hm->status < 200 || hm->status > 299) {
        char text[32];
        snprintf(text, sizeof(text), "HTTP status %d", hm->status);
        fail(c, text);
        nk_conn_close(conn);
        // Marks the transfer as ended, so that the close event that follows is ignored by
        // on_closed.
        end_transfer(c);
        return;
    }
    // 0 stands for an unknown length and turns off the completeness check in on_closed.
    c->status.total_download_size = hm->content_length > 0 ? static_cast<size_t>(hm->content_length) : 0;
    c->started_download_ticks = vuxo_get_tick();
    c->started_raw_ticks = c->started_download_ticks;
    c->body_started = true;
    // Cuts the head off so that the buffer starts with the body; the part of the body that arrived
    // along with the head is delivered right below.
    nk_iobuf_del(&conn->recv, 0, hm->head.len);
    nk_http_detach(conn);
    deliver(c, conn);
}

// Decides whether a closed connection was a success. Once the body has started, closing is its
// normal end unless bytes are missing or a stop was requested; before that, it is an error.
void on_closed(FetchClient* c) {
    if(c->ended) return;
    if(c->body_started) {
        // The last report carries the average over the whole body, in place of the speed of the
        // last interval.
        c->status.speed_bytes_per_sec =
            speed(c->status.received_download_size, vuxo_get_tick() - c->started_download_ticks);
        if(c->status_callback) c->status_callback(c->status, c->context);
        // HTTP/1.0 ends the body with the connection: a body shorter than announced was cut off.
        if(c->status.total_download_size > 0 && c->status.received_download_size < c->status.total_download_size) {
            char text[80];
            snprintf(text, sizeof(text), "Incomplete body: %llu of %llu bytes",
                     static_cast<unsigned long long>(c->status.received_download_size),
                     static_cast<unsigned long long>(c->status.total_download_size));
            fail(c, text);
        } else if(c->exit) {
            fail(c, "Stopped");
        }
    } else {
        fail(c, c->exit ? "Stopped" : "Connection closed before the response");
    }
    end_transfer(c);
}

// Runs inside nk_mgr_poll and nk_mgr_free, thus in the client thread, and so do the user's
// callbacks called from here.
void event_handler(NkConn* conn, int ev, void* ev_data, void* context) {
    auto* c = static_cast<FetchClient*>(context);
    switch(ev) {
    case NkEvError:
        fail(c, static_cast<const char*>(ev_data));
        end_transfer(c);
        break;
    case NkEvConnect: on_connect(c, conn); break;
    case NkEvHttpHdrs: on_headers(c, conn, static_cast<NkHttpMessage*>(ev_data)); break;
    case NkEvRead:
        // Before the head is handled, bytes in the buffer are not body yet; after the end, nothing
        // more is delivered.
        if(c->body_started && !c->ended) deliver(c, conn);
        break;
    case NkEvClose: on_closed(c); break;
    default: break;
    }
}

// Body of the client thread: checks the URL, connects, and polls the network until an event, the
// deadline or a stop request ends the transfer. Failures go to the error callback; the return
// value is 0 in every case.
int32_t client_thread(void* context) {
    auto* c = static_cast<FetchClient*>(context);
    vuxo_check(vuxo_semaphore_acquire(c->done_poll_semaphore, VuxoWaitForever) == VuxoStatusOk);
    const char* url = vuxo_string_get_cstr(c->url);
    // Checked before the network is opened, so this path has nothing of it to undo.
    if(!url_is_plain(url)) {
        fail(c, "Invalid URL");
        vuxo_semaphore_release(c->done_poll_semaphore);
        return 0;
    }
    vuxo_record_open(RECORD_NETWORK);
    network_init_current_thread();
    NkMgr* mgr = nk_mgr_alloc();
    NkConn* conn = nk_http_connect(mgr, url, event_handler, c);
    if(!conn) {
        fail(c, "Connection failed");
    } else {
        // The id is kept instead of the pointer because the connection can disappear during a
        // poll; looking it up then gives NULL.
        const unsigned long id = conn->id;
        arm_deadline(c);
        for(;;) {
            // Does not wait: it succeeds once end_transfer has released the semaphore. It comes
            // before the deadline check so that a finished transfer is not reported as timed out.
            if(vuxo_semaphore_acquire(c->done_poll_semaphore, 0) == VuxoStatusOk) break;
            if(deadline_passed(c)) {
                fail(c, "Inactivity timeout");
                if(NkConn* open = nk_conn_by_id(mgr, id)) nk_conn_close(open);
                c->ended = true;
                break;
            }
            // Only closes the connection. The close event then runs on_closed, which reports the
            // stop and ends the transfer, and the loop leaves on a later pass.
            if(c->exit) {
                if(NkConn* open = nk_conn_by_id(mgr, id)) nk_conn_close(open);
            }
            nk_mgr_poll(mgr, kPollMs);
            vuxo_thread_yield();
        }
    }
    c->ended = true; // the manager's last close events find the transfer over
    nk_mgr_free(mgr);
    network_deinit_current_thread();
    vuxo_record_close(RECORD_NETWORK);
    return 0;
}

// Cleans up once the thread has stopped, so that nobody has to join it.
void client_state_changed(VuxoThread* thread, VuxoThreadState state, void* context) {
    if(state != VuxoThreadStateStopped) return;
    auto* c = static_cast<FetchClient*>(context);
    vuxo_thread_free(thread);
    c->thread = nullptr;
    // Must stay last: from here on the owner may see the client as done and free it.
    vuxo_semaphore_release(c->is_processing_semaphore);
}

} // namespace

FetchClient* fetch_client_alloc(void) {
    auto* c = new FetchClient{};
    c->done_poll_semaphore = vuxo_semaphore_alloc(1, 1);
    c->is_processing_semaphore = vuxo_semaphore_alloc(1, 1);
    c->url = vuxo_string_alloc();
    return c;
}

void fetch_client_free(FetchClient* client) {
    vuxo_check(client);
    // Freeing during a transfer halts. After fetch_client_forced_done the owner has to wait until
    // fetch_client_is_processing_done returns true.
    vuxo_check(fetch_client_is_processing_done(client));
    vuxo_semaphore_free(client->done_poll_semaphore);
    vuxo_semaphore_free(client->is_processing_semaphore);
    vuxo_string_free(client->url);
    delete client;
}

// The context and the callbacks are plain fields that the client thread reads without a lock, so
// they are to be set before fetch_client_run.
void fetch_client_set_context(FetchClient* client, void* context) {
    vuxo_check(client);
    client->context = context;
}
void fetch_client_set_callback_raw_data(FetchClient* client, FetchClientRawDataCallback callback) {
    vuxo_check(client);
    client->raw_data = callback;
}
void fetch_client_set_callback_header(FetchClient* client, FetchClientHeaderCallback callback) {
    vuxo_check(client);
    client->header = callback;
}
void fetch_client_set_callback_error(FetchClient* client, FetchClientErrorCallback callback) {
    vuxo_check(client);
    client->error = callback;
}
void fetch_client_set_callback_status(FetchClient* client, FetchClientStatusCallback callback) {
    vuxo_check(client);
    client->status_callback = callback;
}

// Starts the transfer and returns at once; results and errors arrive through the callbacks.
void fetch_client_run(FetchClient* client, VuxoString* url) {
    vuxo_check(client && url);
    // Taken here and given back when the thread has stopped. The zero timeout makes a second run
    // during a transfer halt instead of wait.
    vuxo_check(vuxo_semaphore_acquire(client->is_processing_semaphore, 0) == VuxoStatusOk);
    vuxo_string_set(client->url, url);
    client->status = FetchClientStatus{};
    client->delta_received_bytes = 0;
    client->count_receive_packets = 0;
    // A stop requested before the run is forgotten here.
    client->exit = false;
    client->ended = false;
    client->body_started = false;
    client->failed = false;
    client->thread = vuxo_thread_alloc_ex("FetchClient", kStackSize, client_thread, client);
    // Set before the start, because even a very short run must find the callback that frees the
    // thread.
    vuxo_thread_set_state_callback(client->thread, client_state_changed);
    vuxo_thread_set_state_context(client->thread, client);
    vuxo_thread_start(client->thread);
}

// Only sets a flag and does not wait; the thread notices it between two polls.
void fetch_client_forced_done(FetchClient* client) {
    vuxo_check(client);
    client->exit = true;
}

bool fetch_client_is_processing_done(FetchClient* client) {
    vuxo_check(client);
    return vuxo_semaphore_get_count(client->is_processing_semaphore) == 1;
}
