/* The loader's object and messages (loader thread only, and tests). */
#pragma once

#include <services/loader/loader.h>

#include <vuxo/core/api_lock.h>
#include <vuxo/core/event_loop.h>
#include <vuxo/core/message_queue.h>
#include <vuxo/core/thread.h>
#include <zembrik.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    LoaderMessageTypeStart = 0,
    LoaderMessageTypeStop = 1,
    LoaderMessageTypeAppClosed = 2,
    LoaderMessageTypeLock = 3,
    LoaderMessageTypeUnlock = 4,
    LoaderMessageTypeIsLocked = 5,
    LoaderMessageTypeGetApplicationName = 6,
    LoaderMessageTypeSendCustomSignal = 7,
    LoaderMessageTypeSetPriority = 8,
    LoaderMessageTypeGetPriority = 9,
    LoaderMessageTypeMax = 10,
} LoaderMessageType;

typedef struct {
    VuxoApiLock api_lock;
    LoaderMessageType type;
    VuxoThreadId caller;
    union {
        struct {
            const char* name;
            const char* args;
            VuxoString* error_message;
        } start;
        struct {
            uint32_t signal;
            void* arg;
        } custom_signal;
        VuxoString* application_name;
        uint32_t* priority;
    };
    union {
        LoaderStatus* status;
        bool* value;
    } result;
} LoaderMessage;

typedef struct {
    char* args;         /* the application's private copy, or NULL */
    VuxoThread* thread; /* the application's thread, the lock marker, or NULL */
    /* The row it was started from, until its close is handled: its name and id are asked while
     * the thread ends, and the kernel task that carried them may already be gone. */
    const ZembrikInternalApplication* row;
    bool insomniac; /* the loader holds the device awake for it */
    uint32_t priority;
} LoaderAppData;

struct Loader {
    VuxoEventLoop* event_loop;
    VuxoMessageQueue* queue;
    VuxoPubSub* pubsub;
    LoaderAppData app;
};

/* The first row whose name or application id is `name`, or NULL. */
const ZembrikInternalApplication* loader_find_application_by_name(const char* name);

/* The lock no operation of this build takes: while held, nothing starts. */
bool loader_lock(Loader* loader);
void loader_unlock(Loader* loader);

#ifdef __cplusplus
}
#endif
