// The live screen stream under /api/screen/ws and the single frame under /api/screen. One frame
// thread captures and compresses a display about every 100 ms; the web thread sends each frame
// to every client watching that display (netkit is single-threaded: the frame thread only wakes
// the connections up).
#include "web_srv_i.h"

#include <services/gui/gui.h>

#include <toolbox/rle.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/mutex.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>

#include <atomic>
#include <new>
#include <stdlib.h>
#include <string.h>

// A websocket client registers as idle and then asks for display 0 or 1 in a JSON text message.
// The counts of clients per display decide which display the frame thread captures next. That
// thread fills a shared buffer and wakes the matching connections, whose wakeup handler sends it.
// It runs from the first client until the last one closes. One lock guards the client list and
// counts, another the buffers and the frame's description, and they are never held together. A
// single-frame request copies a display directly and uses none of this.
#define TAG "HttpScreen"

namespace {

constexpr size_t kMaxClients = 4;
// A silent client gets a ping after one period and is closed after the second, about 20 s after
// its last ping or pong.
constexpr uint32_t kHeartbeatMs = 10000;
constexpr uint32_t kFramePeriodMs = 100;
constexpr uint32_t kBufferWaitMs = 10;
// A frame that does not compress into this size is dropped: its size is stored as 0 and no client
// is woken.
constexpr size_t kCompressedSize = 7000;
constexpr size_t kRawSize = GUI_BACK_FRAME_SIZE / 2;
// Lies outside the two real display values, so count_of maps it to the idle counter and it matches
// no frame.
constexpr uint8_t kDisplayNone = 2;
constexpr char kWakeFrame = 'F';
constexpr char kWakeHeartbeat = 'H';

static_assert(GUI_FRONT_FRAME_SIZE <= kRawSize, "one capture buffer serves both displays");

enum class StreamMode : uint8_t { Idle, SingleScreen, DualScreen };

// The heartbeat's side of a client, apart from what it watches: a browser answers pings by
// itself, so a pong must never stand for a request to stream.
enum class PingState : uint8_t { None, Requesting, Waiting, Invalid };

struct ApiStreamingCtx;

// Created at the upgrade and freed when the connection closes. The list in the streaming context
// only borrows it, so it must leave that list before it is freed.
struct StreamClientCtx {
    unsigned long conn_id;
    NkTimer* heartbeat_timer;
    uint8_t display_id; // 0 front, 1 back, kDisplayNone before the first request
    PingState ping;
    ApiStreamingCtx* context;
};

struct ApiStreamingCtx {
    VuxoMutex* clients_lock;
    // The first clients_count entries are in use, in no fixed order. The list, the counts and the
    // mode change together under clients_lock.
    StreamClientCtx* clients[kMaxClients];
    size_t clients_count;
    uint8_t idle_clients_count, front_clients_count, back_clients_count;
    StreamMode mode;
    VuxoMutex* mutex; // the buffers, the frame's display and its size
    VuxoThread* thread;
    // Atomic because the web thread sets it while the frame thread reads it without a lock.
    std::atomic<bool> stop;
    Gui* gui;
    GuiDisplayId display_id;    // the display the next capture takes
    GuiDisplayId frame_display; // the display of the compressed frame
    size_t frame_size;
    uint8_t* compressed_buffer;
    uint8_t* raw_buffer;
    NkMgr* mgr;
};

// Copies a display's frame as sent: the front unchanged, the back packed to 4 bits, even pixel
// in the low nibble. Under the GUI lock.
size_t copy_frame(Gui* gui, GuiDisplayId display, uint8_t* out) {
    gui_lock(gui);
    const uint8_t* frame = gui_display_get_frame_buffer(gui, display);
    size_t size = 0;
    if(display == GuiDisplayIdFront) {
        memcpy(out, frame, GUI_FRONT_FRAME_SIZE);
        size = GUI_FRONT_FRAME_SIZE;
    } else {
        // Keeps the high four bits of each pixel: an even pixel 0xA0 and an odd pixel 0xB7 pack
        // into 0xBA.
        for(size_t i = 0; i < kRawSize; i++) out[i] = uint8_t((frame[2 * i + 1] & 0xF0) | (frame[2 * i] >> 4));
        size = kRawSize;
    }
    gui_unlock(gui);
    return size;
}

// Call with clients_lock held after a count changes. The mode is derived from the counts and goes
// stale otherwise.
void update_mode(ApiStreamingCtx* s) {
    if(s->front_clients_count && s->back_clients_count)
        s->mode = StreamMode::DualScreen;
    else if(s->front_clients_count || s->back_clients_count)
        s->mode = StreamMode::SingleScreen;
    else
        s->mode = StreamMode::Idle;
}

// Returns the counter itself, so a caller can move a client by lowering one and raising another.
uint8_t* count_of(ApiStreamingCtx* s, uint8_t display) {
    if(display == GuiDisplayIdFront) return &s->front_clients_count;
    if(display == GuiDisplayIdBack) return &s->back_clients_count;
    return &s->idle_clients_count;
}

int32_t frame_thread(void* context) {
    auto* s = static_cast<ApiStreamingCtx*>(context);
    while(!s->stop.load()) {
        // On a timeout the loop goes back to test stop, so a busy buffer cannot keep the thread
        // from ending.
        if(vuxo_mutex_acquire(s->mutex, kBufferWaitMs) != VuxoStatusOk) continue;
        const GuiDisplayId display = s->display_id;
        const size_t raw_size = copy_frame(s->gui, display, s->raw_buffer);
        const size_t block = display == GuiDisplayIdFront ? 3 : 2;
        size_t size = 0;
        const bool fits = rle_compress(s->raw_buffer, raw_size, s->compressed_buffer, kCompressedSize, block, &size);
        // Size 0 marks the buffer as holding no complete frame, so a late wakeup does not send a
        // partial one.
        s->frame_size = fits ? size : 0;
        s->frame_display = display;
        vuxo_mutex_release(s->mutex);
        if(fits) {
            // The buffer lock is already released here, which keeps the two locks from nesting and
            // from deadlocking with the web thread.
            vuxo_mutex_acquire(s->clients_lock, VuxoWaitForever);
            for(size_t i = 0; i < s->clients_count; i++) {
                if(s->clients[i]->display_id == display) nk_wakeup(s->mgr, s->clients[i]->conn_id, &kWakeFrame, 1);
            }
            vuxo_mutex_release(s->clients_lock);
        }
        // Waits without either lock, which leaves the web thread this time to send the frame
        // before the buffer is written again.
        vuxo_delay_ms(kFramePeriodMs);
        vuxo_mutex_acquire(s->clients_lock, VuxoWaitForever);
        // With both displays watched the captures alternate, so each is refreshed about every 200
        // ms. With one watched, the thread stays on it.
        GuiDisplayId next = GuiDisplayIdFront;
        if(s->mode == StreamMode::DualScreen)
            next = display == GuiDisplayIdFront ? GuiDisplayIdBack : GuiDisplayIdFront;
        else if(!s->front_clients_count)
            next = GuiDisplayIdBack;
        vuxo_mutex_release(s->clients_lock);
        vuxo_mutex_acquire(s->mutex, VuxoWaitForever);
        s->display_id = next;
        vuxo_mutex_release(s->mutex);
    }
    return 0;
}

void frame_thread_start(ApiStreamingCtx* s) {
    s->gui = static_cast<Gui*>(vuxo_record_open(RECORD_GUI));
    s->raw_buffer = static_cast<uint8_t*>(malloc(kRawSize));
    s->compressed_buffer = static_cast<uint8_t*>(malloc(kCompressedSize));
    s->frame_size = 0;
    // A previous stop left this true, and the new thread would end at once.
    s->stop = false;
    s->thread = vuxo_thread_alloc_ex("FrameUpd", 1024, frame_thread, s);
    // Started last, because the thread uses the GUI and both buffers straight away.
    vuxo_thread_start(s->thread);
}

// Called without clients_lock: the thread takes it to wake the clients.
void frame_thread_stop(ApiStreamingCtx* s) {
    s->stop = true;
    // The thread must have returned before the GUI and the buffers go away. It may be in its
    // delay, so the caller can wait for about a frame period.
    vuxo_thread_join(s->thread);
    vuxo_thread_free(s->thread);
    // Null means no thread is running, which lets the next client start one.
    s->thread = nullptr;
    vuxo_record_close(RECORD_GUI);
    s->gui = nullptr;
    free(s->raw_buffer);
    free(s->compressed_buffer);
    s->raw_buffer = s->compressed_buffer = nullptr;
}

StreamClientCtx* client_of(NkConn* c) {
    return static_cast<StreamClientCtx*>(http_conn_context(c)->context);
}

// Moves the state one step and wakes the connection, where the ping or the close is carried out.
// None becomes Requesting, and Waiting becomes Invalid because the last ping went unanswered.
void heartbeat_expired(void* arg) {
    auto* client = static_cast<StreamClientCtx*>(arg);
    client->ping = client->ping == PingState::Waiting || client->ping == PingState::Invalid ? PingState::Invalid
                                                                                            : PingState::Requesting;
    nk_wakeup(client->context->mgr, client->conn_id, &kWakeHeartbeat, 1);
}

void reply_text(NkConn* c, const char* text) {
    nk_ws_send(c, text, strlen(text), NkWsOpText);
}

void display_request(NkConn* c, StreamClientCtx* client, NkStr data) {
    ApiStreamingCtx* s = client->context;
    // A missing value falls back to kDisplayNone, which is 2 and so is refused like other wrong
    // values.
    const long display = nk_json_get_long(data, "$.display", kDisplayNone);
    if(display > 1 || display < 0) {
        reply_text(c, "Wrong display value");
        return;
    }
    const uint8_t wanted = uint8_t(display);
    const char* reply = nullptr;
    vuxo_mutex_acquire(s->clients_lock, VuxoWaitForever);
    if(client->display_id == wanted) {
        reply = "Same screen ignore";
    } else {
        // The counts follow what each client watches, so they always add up to the list.
        reply = client->display_id == kDisplayNone ? "Start streaming..." : "Change screen";
        (*count_of(s, client->display_id))--;
        (*count_of(s, wanted))++;
        // Changed after the counters, since the old value selects the one to lower.
        client->display_id = wanted;
        update_mode(s);
    }
    vuxo_mutex_release(s->clients_lock);
    // Sent after the unlock, so the frame thread does not wait on a network send.
    reply_text(c, reply);
}

// Nothing is left to do at this point: the client is registered before the upgrade.
void stream_on_open(NkConn*, NkHttpMessage*) {}

void stream_on_message(NkConn* c, NkWsMessage* message) {
    StreamClientCtx* client = client_of(c);
    switch(message->op) {
    case NkWsOpText: display_request(c, client, message->data); break;
    case NkWsOpPing:
    case NkWsOpPong:
        // Either frame shows the client is alive, so the cycle starts again with a full period.
        // Text messages do not count as a sign of life.
        client->ping = PingState::None;
        nk_timer_restart(client->heartbeat_timer);
        break;
    default: break;
    }
}

void stream_on_wakeup(NkConn* c, const void* data, size_t length) {
    StreamClientCtx* client = client_of(c);
    ApiStreamingCtx* s = client->context;
    // An empty wakeup becomes 0, which matches neither kind and is ignored.
    const char kind = length ? *static_cast<const char*>(data) : 0;
    if(kind == kWakeHeartbeat) {
        if(client->ping == PingState::Invalid) {
            VUXO_LOG_I(TAG, "Client %lu silent, closing", client->conn_id);
            nk_conn_close(c);
        } else if(client->ping == PingState::Requesting) {
            // Set together with the ping, so that the next expiry without an answer leads to the
            // close.
            client->ping = PingState::Waiting;
            nk_ws_send(c, "", 0, NkWsOpPing);
        }
        return;
    }
    if(kind != kWakeFrame || client->display_id == kDisplayNone) return;
    // Gives up after a short wait: losing one frame is better than stalling the web thread for the
    // other connections.
    if(vuxo_mutex_acquire(s->mutex, kBufferWaitMs) != VuxoStatusOk) return;
    // Since the wakeup the client may have changed display or the buffer may hold the other
    // display's frame, so both are compared again. The lock stays held over the send because the
    // frame thread writes the same buffer.
    if(s->frame_size && s->frame_display == client->display_id)
        nk_ws_send(c, s->compressed_buffer, s->frame_size, NkWsOpBinary);
    vuxo_mutex_release(s->mutex);
}

void stream_on_close(NkConn* c) {
    StreamClientCtx* client = client_of(c);
    ApiStreamingCtx* s = client->context;
    vuxo_mutex_acquire(s->clients_lock, VuxoWaitForever);
    for(size_t i = 0; i < s->clients_count; i++) {
        if(s->clients[i] != client) continue;
        // The last entry fills the gap, which keeps the used entries together without shifting the
        // rest.
        s->clients[i] = s->clients[--s->clients_count];
        break;
    }
    (*count_of(s, client->display_id))--;
    update_mode(s);
    // Read under the lock but acted on after it, since joining the thread while holding a lock it
    // needs would deadlock.
    const bool last = s->clients_count == 0;
    vuxo_mutex_release(s->clients_lock);
    // The timer holds a pointer to the client, so it goes first.
    nk_timer_free(s->mgr, client->heartbeat_timer);
    free(client);
    if(last) frame_thread_stop(s);
    // Clears the handlers and the pointer to the freed client, so nothing on this connection can
    // reach it again.
    memset(http_conn_context(c), 0, sizeof(ConnectionContext));
}

bool is_upgrade(const NkHttpMessage* hm) {
    return nk_str_eq(hm->method, "GET") && nk_http_get_header(hm, "Sec-WebSocket-Key") != nullptr;
}

} // namespace

void* api_screen_ws_ctx_alloc(void) {
    // The memory comes from calloc and the constructor runs in place, which starts the atomic's
    // lifetime. A null thread pointer and zero counts are the resting state.
    auto* s = new(calloc(1, sizeof(ApiStreamingCtx))) ApiStreamingCtx{};
    s->clients_lock = vuxo_mutex_alloc(VuxoMutexTypeNormal);
    s->mutex = vuxo_mutex_alloc(VuxoMutexTypeNormal);
    return s;
}

void api_screen_ws_ctx_free(void* context) {
    auto* s = static_cast<ApiStreamingCtx*>(context);
    // The thread uses both locks, so it has to end before they are freed.
    if(s->thread) frame_thread_stop(s);
    vuxo_mutex_free(s->clients_lock);
    vuxo_mutex_free(s->mutex);
    // The counterpart of the in-place construction: the destructor is called by hand and the
    // memory goes back through free().
    s->~ApiStreamingCtx();
    free(s);
}

bool api_screen_ws_callback(NkStr path, NkConn* c, NkHttpMessage* hm, void* context) {
    if(path.len || !is_upgrade(hm)) return false;
    auto* s = static_cast<ApiStreamingCtx*>(context);
    // Read without the lock, as the count changes only here and in the close handler, not in the
    // frame thread.
    if(s->clients_count >= kMaxClients) {
        http_reply_error(c, 400, "Exceed max clients count");
        return true;
    }
    s->mgr = c->mgr;
    auto* client = static_cast<StreamClientCtx*>(calloc(1, sizeof(StreamClientCtx)));
    client->conn_id = c->id;
    client->display_id = kDisplayNone;
    client->ping = PingState::None;
    client->context = s;
    client->heartbeat_timer = nk_timer_add(c->mgr, kHeartbeatMs, NK_TIMER_REPEAT, heartbeat_expired, client);
    // The thread may run before the client is listed. That is harmless, since an idle client is
    // not woken for frames.
    if(!s->thread) frame_thread_start(s);
    vuxo_mutex_acquire(s->clients_lock, VuxoWaitForever);
    s->clients[s->clients_count++] = client;
    s->idle_clients_count++;
    vuxo_mutex_release(s->clients_lock);

    // Handlers and context are filled in before the upgrade, so they are in place for the first
    // websocket event.
    ConnectionContext* cc = http_conn_context(c);
    cc->on_open = stream_on_open;
    cc->on_message = stream_on_message;
    cc->on_close = stream_on_close;
    cc->on_wakeup = stream_on_wakeup;
    cc->context = client;
    nk_ws_upgrade(c, hm, nullptr);
    return true;
}

bool api_screen_callback(NkStr path, NkConn* c, NkHttpMessage* hm, void*) {
    if(path.len) return false;
    char display[2];
    const int n = nk_http_get_var(hm->query, "display", display, sizeof(display));
    if(n != 1 || (display[0] != '0' && display[0] != '1')) {
        http_reply_error(c, 400, "Wrong display");
        return true;
    }
    auto* raw = static_cast<uint8_t*>(malloc(kRawSize));
    Gui* gui = static_cast<Gui*>(vuxo_record_open(RECORD_GUI));
    // The size returned depends on the display, while the buffer is large enough for either. The
    // frame is sent uncompressed, unlike the stream's.
    const size_t size = copy_frame(gui, display[0] == '0' ? GuiDisplayIdFront : GuiDisplayIdBack, raw);
    // The copy no longer needs the GUI, so the record is closed before the reply.
    vuxo_record_close(RECORD_GUI);
    nk_http_reply(c, 200, HTTP_CORS_HEADERS "Content-Type: image/bmp\r\n", "%M\r\n", raw, size);
    free(raw);
    return true;
}
