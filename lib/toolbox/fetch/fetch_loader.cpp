// The fetch loader: a download into a file in a thread of its own. The client's callbacks (its
// thread) only write the file and queue statuses and error texts; the loader thread passes them
// on to the caller's callbacks.
#include "../fetch_file_save.h"
#include "../fetch_loader.h"

#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/message_queue.h>
#include <vuxo/core/semaphore.h>
#include <vuxo/core/stream_buffer.h>
#include <vuxo/core/thread.h>

#include <atomic>
#include <stdio.h>
#include <string.h>

#define TAG "FetchLoader"

namespace {
constexpr uint32_t kStackSize = 2048;
constexpr uint32_t kStatusQueueSize = 10;
constexpr size_t kStateMsgSize = 512;
constexpr size_t kStatePiece = 128;
// With "Error: " (7) and the line end (2), the longest text makes 209 bytes, well under the 512 of
// the stream.
constexpr size_t kErrorTextMax = 200; // one text always fits the stream, however long the reason
constexpr uint32_t kStatusWaitMs = 200;
constexpr uint32_t kStopWaitMs = 5000;
constexpr uint32_t kStopStepMs = 100;
} // namespace

// Shared by three parties: the caller's thread, the loader thread and the client's thread. The
// semaphore holds 1 when idle and 0 from fetch_loader_run until loader_state_changed. The file
// record exists only inside loader_thread, and the two flags are atomic because different threads
// set and read them.
struct FetchLoader {
    VuxoThread* thread;
    VuxoSemaphore* is_processing_semaphore;
    VuxoString* url;
    VuxoString* path;
    FetchClient* fetch_client;
    FetchFileSave* file_save;
    VuxoMessageQueue* status_queue;
    VuxoStreamBuffer* state_msg;
    std::atomic<bool> error;
    std::atomic<bool> stop_requested;
    FetchLoaderStatusCallback status_callback;
    void* status_context;
    FetchLoaderStateCallback state_callback;
    void* state_context;
    FetchLoaderDoneCallback done_callback;
    void* done_context;
};

namespace {

// Runs in the client's thread. A failed write sets the error flag and asks the client to stop, and
// the loader thread deletes the partial file later, once the client is done with it.
void on_raw_data(uint8_t* data, size_t size, void* context) {
    auto* l = static_cast<FetchLoader*>(context);
    if(size == 0) {
        VUXO_LOG_W(TAG, "No data received for file write");
        return;
    }
    if(l->error) return; // the file is already lost
    if(!fetch_file_save_write(l->file_save, data, size)) {
        l->error = true;
        fetch_client_forced_done(l->fetch_client);
    }
}

// Blocks the client's thread while ten statuses are already waiting, so a slow status callback
// slows the download instead of losing figures.
void on_status(FetchClientStatus status, void* context) {
    auto* l = static_cast<FetchLoader*>(context);
    vuxo_check(vuxo_message_queue_put(l->status_queue, &status, VuxoWaitForever) == VuxoStatusOk);
}

void on_error(const char* text, void* context) {
    auto* l = static_cast<FetchLoader*>(context);
    // The 16 spare bytes cover the prefix, the line end and the terminator: 7 + 200 + 2 + 1 = 210
    // of 216. Nothing is cut off by snprintf, so n is the true length and can be used as the send
    // size.
    char line[kErrorTextMax + 16];
    const int n = snprintf(line, sizeof(line), "Error: %.*s\r\n", static_cast<int>(kErrorTextMax), text);
    vuxo_stream_buffer_send(l->state_msg, line, static_cast<size_t>(n), VuxoWaitForever);
    l->error = true;
}

// The string is freed as soon as the callback returns, so a callback that needs the text later
// must copy it.
void notify_state(FetchLoader* l, const char* text) {
    if(!l->state_callback) return;
    VuxoString* s = vuxo_string_alloc_set_str(text);
    l->state_callback(s, l->state_context);
    vuxo_string_free(s);
}

// Empties the stream without waiting. A text longer than 128 bytes reaches the state callback in
// parts: 209 bytes arrive as 128 and then 81, so a receiver should append the parts and not treat
// each as a whole message.
void pass_on_errors(FetchLoader* l) {
    char piece[kStatePiece + 1];
    size_t n;
    while((n = vuxo_stream_buffer_receive(l->state_msg, piece, kStatePiece, 0)) > 0) {
        piece[n] = '\0';
        VUXO_LOG_E(TAG, "Error: %.*s", static_cast<int>(n), piece);
        notify_state(l, piece);
    }
}

int32_t loader_thread(void* context) {
    auto* l = static_cast<FetchLoader*>(context);
    VUXO_LOG_D(TAG, "Start");
    notify_state(l, "Connecting to server...");
    l->file_save = fetch_file_save_alloc(l->path);
    // No request has been started yet, so there is nothing to drain or remove. The error flag
    // alone makes loader_state_changed report a failure.
    if(!l->file_save) {
        VUXO_LOG_E(TAG, "Failed to open file %s", vuxo_string_get_cstr(l->path));
        l->error = true;
        return 0;
    }
    fetch_client_set_context(l->fetch_client, l);
    fetch_client_set_callback_raw_data(l->fetch_client, on_raw_data);
    fetch_client_set_callback_status(l->fetch_client, on_status);
    fetch_client_set_callback_error(l->fetch_client, on_error);
    if(l->stop_requested) fetch_client_forced_done(l->fetch_client);
    fetch_client_run(l->fetch_client, l->url);
    // Passes on a stop that was flagged after the check above, now that the request has been
    // started.
    if(l->stop_requested) fetch_client_forced_done(l->fetch_client);
    // The client being done is not enough to leave, since its last statuses and error text may
    // still be queued. Leaving only after it is done also means that on_raw_data no longer uses
    // the file record, which is removed or freed below.
    while(!fetch_client_is_processing_done(l->fetch_client) || vuxo_stream_buffer_bytes_available(l->state_msg) > 0 ||
          vuxo_message_queue_get_count(l->status_queue) > 0) {
        FetchClientStatus status;
        // The wait of up to 200 ms keeps the outer loop from spinning. Error texts are passed on
        // only after a wait has run out without a new status.
        while(vuxo_message_queue_get(l->status_queue, &status, vuxo_ms_to_ticks(kStatusWaitMs)) == VuxoStatusOk) {
            VUXO_LOG_D(TAG, "Status: %llu/%llu %lu", static_cast<unsigned long long>(status.received_download_size),
                       static_cast<unsigned long long>(status.total_download_size),
                       static_cast<unsigned long>(status.speed_bytes_per_sec));
            if(l->status_callback) l->status_callback(&status, l->status_context);
        }
        pass_on_errors(l);
    }
    if(l->error || l->stop_requested) {
        fetch_file_save_remove(l->file_save);
        VUXO_LOG_E(TAG, "Error occurred during download");
    } else {
        VUXO_LOG_D(TAG, "File download complete to %s", vuxo_string_get_cstr(l->path));
    }
    fetch_file_save_free(l->file_save);
    l->file_save = nullptr;
    VUXO_LOG_D(TAG, "Stopping thread");
    return 0;
}

// Acts only on the stopped state, the last step of a run. An abort takes precedence over a
// failure, so a stopped download that also hit an error is reported as aborted.
void loader_state_changed(VuxoThread* thread, VuxoThreadState state, void* context) {
    if(state != VuxoThreadStateStopped) return;
    auto* l = static_cast<FetchLoader*>(context);
    vuxo_thread_free(thread);
    l->thread = nullptr;
    VUXO_LOG_D(TAG, "Stop");
    const FetchLoaderDoneStatus done = l->stop_requested ? FetchLoaderDoneStatusAbort
        : l->error                                       ? FetchLoaderDoneStatusFailure
                                                         : FetchLoaderDoneStatusSuccess;
    // The result, the callback and its context are read before the semaphore is released. From the
    // release on, another thread may start a new run, which resets the flags, or free the loader,
    // so l must not be touched after it.
    FetchLoaderDoneCallback callback = l->done_callback;
    void* done_context = l->done_context;
    vuxo_semaphore_release(l->is_processing_semaphore);
    if(callback) callback(done, done_context);
}

} // namespace

// The braces zero the record, so callbacks that are not set stay null and are skipped. The
// semaphore starts with its one unit available, meaning idle.
FetchLoader* fetch_loader_alloc(void) {
    auto* l = new FetchLoader{};
    l->is_processing_semaphore = vuxo_semaphore_alloc(1, 1);
    l->url = vuxo_string_alloc();
    l->path = vuxo_string_alloc();
    l->fetch_client = fetch_client_alloc();
    l->status_queue = vuxo_message_queue_alloc(kStatusQueueSize, sizeof(FetchClientStatus));
    l->state_msg = vuxo_stream_buffer_alloc(kStateMsgSize, 1);
    return l;
}

void fetch_loader_free(FetchLoader* loader) {
    vuxo_check(loader);
    vuxo_check(!fetch_loader_is_running(loader));
    fetch_client_free(loader->fetch_client);
    vuxo_message_queue_free(loader->status_queue);
    vuxo_stream_buffer_free(loader->state_msg);
    vuxo_string_free(loader->url);
    vuxo_string_free(loader->path);
    vuxo_semaphore_free(loader->is_processing_semaphore);
    delete loader;
}

// The callback and its context are two plain fields that the loader thread reads without a lock,
// so set them while no download runs. The same holds for the two setters below.
void fetch_loader_set_status_callback(FetchLoader* loader, FetchLoaderStatusCallback callback, void* context) {
    vuxo_check(loader);
    loader->status_callback = callback;
    loader->status_context = context;
}

void fetch_loader_set_state_callback(FetchLoader* loader, FetchLoaderStateCallback callback, void* context) {
    vuxo_check(loader);
    loader->state_callback = callback;
    loader->state_context = context;
}

void fetch_loader_set_done_callback(FetchLoader* loader, FetchLoaderDoneCallback callback, void* context) {
    vuxo_check(loader);
    loader->done_callback = callback;
    loader->done_context = context;
}

// Taking the semaphore without waiting both tests for a running download and claims the loader. It
// is not given back here: loader_state_changed does that when the thread has stopped.
bool fetch_loader_run(FetchLoader* loader, const char* url, const char* path) {
    vuxo_check(loader && url && path);
    if(vuxo_semaphore_acquire(loader->is_processing_semaphore, 0) != VuxoStatusOk) {
        VUXO_LOG_W(TAG, "Fetch loader is already running");
        return false;
    }
    vuxo_string_set_str(loader->url, url);
    vuxo_string_set_str(loader->path, path);
    // Flags, queue and stream are cleared before the thread starts, so nothing from an earlier run
    // can be taken for part of this one.
    loader->error = false;
    loader->stop_requested = false;
    vuxo_message_queue_reset(loader->status_queue);
    vuxo_stream_buffer_reset(loader->state_msg);
    loader->thread = vuxo_thread_alloc_ex("FetchLoader", kStackSize, loader_thread, loader);
    // Must be set before the start, because this callback is what frees the thread and releases
    // the semaphore.
    vuxo_thread_set_state_callback(loader->thread, loader_state_changed);
    vuxo_thread_set_state_context(loader->thread, loader);
    VUXO_LOG_D(TAG, "Starting thread");
    vuxo_thread_start(loader->thread);
    return true;
}

bool fetch_loader_is_running(FetchLoader* loader) {
    vuxo_check(loader);
    return vuxo_semaphore_get_count(loader->is_processing_semaphore) == 0;
}

// Polls up to 50 times at 100 ms and returns even when the thread is still running, so check
// fetch_loader_is_running before freeing. Called from a status or state callback it waits the full
// time, since those run in the very thread it waits for.
void fetch_loader_forced_done(FetchLoader* loader) {
    vuxo_check(loader);
    if(!fetch_loader_is_running(loader)) return;
    fetch_client_forced_done(loader->fetch_client);
    VUXO_LOG_D(TAG, "Waiting for fetch client to stop...");
    // Makes the loader thread discard the file and the run count as aborted, even if the client
    // reported no error.
    loader->stop_requested = true;
    for(uint32_t waited = 0; waited < kStopWaitMs && fetch_loader_is_running(loader); waited += kStopStepMs) {
        VUXO_LOG_D(TAG, "Waiting stop...");
        vuxo_delay_ms(kStopStepMs);
    }
    // The client polls once a second, so this is a thread held up elsewhere: the done callback
    // still comes when it ends, and callers wait for it before freeing the loader.
    if(fetch_loader_is_running(loader)) VUXO_LOG_E(TAG, "Timeout waiting for fetch loader to stop");
}
