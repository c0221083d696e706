// The loader: one application at a time, started, signalled and reaped in the loader's thread.
#include "loader_i.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <vuxo/core/check.h>
#include <vuxo/core/log.h>
#include <vuxo/core/memmgr.h>
#include <vuxo/core/record.h>
#include <vuxo_hal/vuxo_hal_memory.h>
#include <vuxo_hal/vuxo_hal_power.h>

namespace {

// Public calls fill a LoaderMessage on their own stack and hand it to send, which queues it and
// blocks until the loader's event loop has run the matching handler from kHandlers. The handlers
// and the autorun start in loader_srv run in one thread, so loader->app needs no mutex. An
// application's end comes back the same way: state_callback sends AppClosed, and on_app_closed
// releases what start_internal_app took. A call that goes through send must not come from the
// loader's own thread, which would wait for itself.
constexpr const char* kTag = "Loader";

// The lock takes the thread's place: an address that no thread has.
char lock_marker;
VuxoThread* const kLockMarker = reinterpret_cast<VuxoThread*>(&lock_marker);

struct Table {
    const ZembrikInternalApplication* rows;
    const size_t* count;
};
// The order of the lookup: the first match wins.
const Table kTables[] = {
    {ZEMBRIK_SETTINGS_APPS, &ZEMBRIK_SETTINGS_APPS_COUNT},
    {ZEMBRIK_SYSTEM_APPS, &ZEMBRIK_SYSTEM_APPS_COUNT},
    {ZEMBRIK_DEBUG_APPS, &ZEMBRIK_DEBUG_APPS_COUNT},
    {ZEMBRIK_APPS, &ZEMBRIK_APPS_COUNT},
};

// True for an application and for the lock alike, so this is the test for whether a start may
// proceed. Handlers that use the thread or the row need running instead, because the marker is not
// a real thread.
bool occupied(const Loader* loader) {
    return loader->app.thread != nullptr;
}

bool running(const Loader* loader) {
    return loader->app.thread != nullptr && loader->app.thread != kLockMarker;
}

// Call only while running() holds: on_lock sets no row, so under the lock this would dereference
// null.
const char* running_name(const Loader* loader) {
    return loader->app.row->name;
}

void publish(Loader* loader, LoaderEventType type) {
    LoaderEvent event{type};
    vuxo_pubsub_publish(loader->pubsub, &event);
}

// With a null error_message only the status number is logged and the format arguments go unused.
// The attribute counts from 1: the format is parameter 3 and its values begin at 4.
__attribute__((format(printf, 3, 4))) LoaderStatus make_status_error(LoaderStatus status, VuxoString* error_message,
                                                                     const char* format, ...) {
    if(error_message) {
        va_list args;
        va_start(args, format);
        vuxo_string_vprintf(error_message, format, args);
        va_end(args);
        VUXO_LOG_E(kTag, "Status [%d]: %s", status, vuxo_string_get_cstr(error_message));
    } else {
        VUXO_LOG_E(kTag, "Status [%d]", status);
    }
    return status;
}

void state_callback(VuxoThread* thread, VuxoThreadState state, void* context);

// The slot must be free on entry: on_start checks that, and loader_srv calls this before any
// request is handled.
void start_internal_app(Loader* loader, const ZembrikInternalApplication* app, const char* args) {
    VUXO_LOG_I(kTag, "Starting %s", app->name);
    publish(loader, LoaderEventTypeApplicationBeforeLoad);
    if(loader->app.args) vuxo_crash("Loader: arguments of a previous application remain");
    // The copy is needed because the caller's text is only borrowed until its request is answered,
    // while the application may read it for its whole run. Null and "" both leave args null, so
    // the application then receives a null pointer.
    if(args && args[0]) loader->app.args = strdup(args);

    VuxoThread* thread =
        vuxo_thread_alloc_ex(app->name, static_cast<uint32_t>(app->stack_size), app->app, loader->app.args);
    loader->app.thread = thread;
    loader->app.row = app;
    loader->app.priority = LOADER_DEFAULT_PRIORITY;
    vuxo_thread_set_appid(thread, app->appid);
    if(vuxo_hal_memory_get_heap_track_mode() != VuxoHalMemoryHeapTrackModeNone) {
        vuxo_thread_enable_heap_trace(thread);
    } else {
        vuxo_thread_disable_heap_trace(thread);
    }
    // An application without the flag keeps the device from sleeping. The insomniac field records
    // that the enter was made, so on_app_closed makes exactly one matching exit.
    if(!(app->flags & ZembrikInternalApplicationFlagInsomniaSafe)) {
        vuxo_hal_power_insomnia_enter();
        loader->app.insomniac = true;
    }
    // Callback and context are set before the start, since an application may return at once and
    // its stop must still be reported.
    vuxo_thread_set_state_callback(thread, state_callback);
    vuxo_thread_set_state_context(thread, loader);
    vuxo_thread_start(thread);
}

// ---- Requests, in the loader's thread ----

void on_start(Loader* loader, LoaderMessage* m) {
    VuxoString* error = m->start.error_message;
    // The row exists only for an application, so the text differs: with "Clock" running it names
    // "Clock", under the lock it says "lock holder".
    if(occupied(loader)) {
        *m->result.status =
            make_status_error(LoaderStatusErrorAppStarted, error, "Loader is locked, please close the \"%s\" first",
                              running(loader) ? running_name(loader) : "lock holder");
        return;
    }
    const ZembrikInternalApplication* app = loader_find_application_by_name(m->start.name);
    if(!app) {
        *m->result.status =
            make_status_error(LoaderStatusErrorUnknownApp, error, "Application \"%s\" not found", m->start.name);
        return;
    }
    start_internal_app(loader, app, m->start.args);
    if(error) vuxo_string_set_str(error, "App started");
    *m->result.status = LoaderStatusOk;
}

// Only asks. An Ok status means that the signal was handled; the slot stays occupied until
// AppClosed arrives, so a start right after a successful stop can still be refused.
void on_stop(Loader* loader, LoaderMessage* m) {
    if(!running(loader)) {
        *m->result.status = LoaderStatusErrorAppNotRunning;
        return;
    }
    const bool handled = vuxo_thread_signal(loader->app.thread, VuxoSignalExit, nullptr);
    *m->result.status = handled ? LoaderStatusOk : LoaderStatusErrorNoSignalHandler;
}

void on_app_closed(Loader* loader, LoaderMessage*) {
    if(!running(loader)) vuxo_crash("Loader: an application closed, but none runs");
    VuxoThread* thread = loader->app.thread;
    // The join comes first: the return code is final and the arguments are out of use only once
    // the thread has ended.
    vuxo_thread_join(thread);
    VUXO_LOG_I(kTag, "App returned: %li", static_cast<long>(vuxo_thread_get_return_code(thread)));
    free(loader->app.args);
    loader->app.args = nullptr;
    if(loader->app.insomniac) {
        vuxo_hal_power_insomnia_exit();
        loader->app.insomniac = false;
    }
    vuxo_thread_free(thread);
    loader->app.thread = nullptr;
    loader->app.row = nullptr;
    loader->app.priority = 0;
    VUXO_LOG_I(kTag, "Application stopped. Free heap: %zu", memmgr_get_free_heap());
    // Published after the slot is cleared, so the next request handled finds the loader idle.
    publish(loader, LoaderEventTypeApplicationStopped);
}

// Not recursive: a second lock gets false, as does one tried while an application runs.
void on_lock(Loader* loader, LoaderMessage* m) {
    *m->result.value = !occupied(loader);
    if(*m->result.value) loader->app.thread = kLockMarker;
}

void on_unlock(Loader* loader, LoaderMessage*) {
    if(loader->app.thread != kLockMarker) vuxo_crash("Loader: unlocked while not locked");
    loader->app.thread = nullptr;
}

void on_is_locked(Loader* loader, LoaderMessage* m) {
    *m->result.value = occupied(loader);
}

void on_get_application_name(Loader* loader, LoaderMessage* m) {
    *m->result.value = running(loader);
    if(running(loader)) vuxo_string_set_str(m->application_name, running_name(loader));
}

// The && keeps the lock marker from being signalled as a thread. False means either that nothing
// runs or that the signal was not handled.
void on_send_custom_signal(Loader* loader, LoaderMessage* m) {
    *m->result.value =
        running(loader) && vuxo_thread_signal(loader->app.thread, m->custom_signal.signal, m->custom_signal.arg);
}

// Ownership is decided by application id, not by thread, so any thread carrying the id may set the
// number. With "clock" running, a caller with id "desktop" gets false and changes nothing, while
// one with "clock" can set 42. A missing id on either side never matches.
void on_set_priority(Loader* loader, LoaderMessage* m) {
    bool own = false;
    if(running(loader)) {
        const char* caller = vuxo_thread_get_appid(m->caller);
        const char* app = loader->app.row->appid;
        own = caller && app && strcmp(caller, app) == 0;
    }
    if(own) loader->app.priority = *m->priority;
    *m->result.value = own;
}

void on_get_priority(Loader* loader, LoaderMessage* m) {
    *m->result.value = running(loader);
    if(running(loader)) *m->priority = loader->app.priority;
}

using Handler = void (*)(Loader*, LoaderMessage*);
// Indexed by LoaderMessageType, so the order must follow the enum: type 7 reaches
// on_send_custom_signal. A type added without its handler here would leave a null pointer to be
// called.
constexpr Handler kHandlers[LoaderMessageTypeMax] = {
    on_start,        on_stop,         on_app_closed,           on_lock,
    on_unlock,       on_is_locked,    on_get_application_name, on_send_custom_signal,
    on_set_priority, on_get_priority,
};

void queue_ready(void* object, void* context) {
    auto* loader = static_cast<Loader*>(context);
    LoaderMessage m;
    // The timeout of 0 keeps the event loop from blocking here; with no message to take, the
    // callback just returns.
    if(vuxo_message_queue_get(static_cast<VuxoMessageQueue*>(object), &m, 0) != VuxoStatusOk) return;
    if(m.type >= LoaderMessageTypeMax || !m.api_lock) vuxo_crash("Loader: bad message");
    kHandlers[m.type](loader, &m);
    // Must stay last: once unlocked, the caller may return, and the result pointers in m then
    // refer to a stack frame that is gone.
    api_lock_unlock(m.api_lock);
}

void send(Loader* loader, LoaderMessage* m) {
    vuxo_check(loader);
    // Taken here because the handler runs in the loader's thread and could no longer tell who
    // asked; on_set_priority depends on it.
    m->caller = vuxo_thread_get_current_id();
    m->api_lock = api_lock_alloc_locked();
    // The queue holds one message, so further senders block here until the loader takes it.
    vuxo_check(vuxo_message_queue_put(loader->queue, m, VuxoWaitForever) == VuxoStatusOk);
    api_lock_wait_unlock_and_free(m->api_lock);
}

// Runs in the thread that reports the application's stop (the reaper), never the loader's.
void state_callback(VuxoThread* thread, VuxoThreadState state, void* context) {
    (void)thread;
    // Earlier states of the thread need no action; only the stop is passed on, and the reporting
    // thread then waits until the close is handled.
    if(state != VuxoThreadStateStopped) return;
    LoaderMessage m{};
    m.type = LoaderMessageTypeAppClosed;
    send(static_cast<Loader*>(context), &m);
}

Loader* loader_alloc() {
    // The zeroed memory is the idle state: no thread, row or arguments, and priority 0.
    auto* loader = static_cast<Loader*>(calloc(1, sizeof(Loader)));
    loader->event_loop = vuxo_event_loop_alloc();
    loader->queue = vuxo_message_queue_alloc(1, sizeof(LoaderMessage));
    loader->pubsub = vuxo_pubsub_alloc();
    vuxo_event_loop_subscribe_message_queue(loader->event_loop, loader->queue, VuxoEventLoopEventIn, queue_ready,
                                            loader);
    return loader;
}

} // namespace

// Matching is exact and case-sensitive, on either field of a row. "Shared" stops at the settings
// table even if a later table has the same name; that later row is still reachable by its own
// application id.
const ZembrikInternalApplication* loader_find_application_by_name(const char* name) {
    vuxo_check(name);
    for(const Table& table : kTables) {
        for(size_t i = 0; i < *table.count; i++) {
            const ZembrikInternalApplication* row = &table.rows[i];
            if(strcmp(row->name, name) == 0 || strcmp(row->appid, name) == 0) return row;
        }
    }
    return nullptr;
}

// Returns once the thread is started or the request refused, not when the application ends. The
// pointers are passed on uncopied, which works because send blocks until the handler is done with
// them.
LoaderStatus loader_start(Loader* loader, const char* name, const char* args, VuxoString* error_message) {
    vuxo_check(name);
    LoaderStatus status = LoaderStatusOk;
    LoaderMessage m{};
    m.type = LoaderMessageTypeStart;
    m.start.name = name;
    m.start.args = args;
    m.start.error_message = error_message;
    m.result.status = &status;
    send(loader, &m);
    return status;
}

LoaderStatus loader_stop(Loader* loader) {
    LoaderStatus status = LoaderStatusOk;
    LoaderMessage m{};
    m.type = LoaderMessageTypeStop;
    m.result.status = &status;
    send(loader, &m);
    return status;
}

namespace {

// For requests whose handler writes result.value. Unlock writes none and so uses send directly.
bool ask(Loader* loader, LoaderMessage* m) {
    bool value = false;
    m->result.value = &value;
    send(loader, m);
    return value;
}

} // namespace

bool loader_lock(Loader* loader) {
    LoaderMessage m{};
    m.type = LoaderMessageTypeLock;
    return ask(loader, &m);
}

void loader_unlock(Loader* loader) {
    LoaderMessage m{};
    m.type = LoaderMessageTypeUnlock;
    send(loader, &m);
}

bool loader_is_locked(Loader* loader) {
    LoaderMessage m{};
    m.type = LoaderMessageTypeIsLocked;
    return ask(loader, &m);
}

bool loader_get_application_name(Loader* loader, VuxoString* name) {
    vuxo_check(name);
    LoaderMessage m{};
    m.type = LoaderMessageTypeGetApplicationName;
    m.application_name = name;
    return ask(loader, &m);
}

// Compares with the row's name, not its application id: while the row "Shared" with id
// "shared_apps" runs, asking for "shared_apps" gives false.
bool loader_is_running(Loader* loader, const char* name) {
    VuxoString* running = vuxo_string_alloc();
    const bool is = loader_get_application_name(loader, running) && vuxo_string_equal_str(running, name);
    vuxo_string_free(running);
    return is;
}

bool loader_send_signal(Loader* loader, uint32_t signal, void* arg) {
    LoaderMessage m{};
    m.type = LoaderMessageTypeSendCustomSignal;
    m.custom_signal.signal = signal;
    m.custom_signal.arg = arg;
    return ask(loader, &m);
}

bool loader_set_priority(Loader* loader, uint32_t priority) {
    LoaderMessage m{};
    m.type = LoaderMessageTypeSetPriority;
    m.priority = &priority;
    return ask(loader, &m);
}

// A result of 0 means that no application runs, or that the running one set its priority to 0.
uint32_t loader_get_priority(Loader* loader) {
    uint32_t priority = 0;
    LoaderMessage m{};
    m.type = LoaderMessageTypeGetPriority;
    m.priority = &priority;
    return ask(loader, &m) ? priority : 0;
}

VuxoPubSub* loader_get_pubsub(Loader* loader) {
    vuxo_check(loader);
    return loader->pubsub;
}

int32_t loader_srv(void* p) {
    (void)p;
    Loader* loader = loader_alloc();
    vuxo_record_create(RECORD_LOADER, loader);
    if(ZEMBRIK_AUTORUN_APP_NAME[0]) {
        VUXO_LOG_I(kTag, "Starting autorun app: %s", ZEMBRIK_AUTORUN_APP_NAME);
        const ZembrikInternalApplication* app = loader_find_application_by_name(ZEMBRIK_AUTORUN_APP_NAME);
        if(app) {
            // Called directly, since loader_start would wait for the event loop that this thread
            // has yet to enter. If the application ends before then, its AppClosed waits in the
            // queue until the loop runs.
            start_internal_app(loader, app, nullptr);
        } else {
            VUXO_LOG_E(kTag, "Application \"%s\" not found", ZEMBRIK_AUTORUN_APP_NAME);
        }
    }
    vuxo_event_loop_run(loader->event_loop);
    return 0;
}
