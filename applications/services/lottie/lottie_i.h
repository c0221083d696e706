// The Lottie service's internals: the service, its tasks and its messages (the service's code
// and its tests only).
#pragma once

#include <services/lottie/lottie.h>

#include <vg/vg.h>
#include <vuxo/core/api_lock.h>
#include <vuxo/core/event_loop.h>
#include <vuxo/core/message_queue.h>

struct LottieService {
    VuxoEventLoop* event_loop;
    VuxoMessageQueue* message_queue;
    // The clock of frame positions, in ms (the kernel tick); tests set their own.
    uint32_t (*get_tick)(void);
};

struct LottieServiceTask {
    LottieService* owner;
    VuxoEventLoopTimer* timer;
    uint32_t* canvas_buf;   // NULL until a source is loaded
    uint32_t canvas_stride; // pixels between rows
    vg_lottie_t* anim;      // the animation on show (with the overrides applied)
    char* json;             // the file's text as read, from which every override starts
    size_t json_length;
    bool overridden;
    LottieServiceTaskCallback callback;
    void* callback_context;
    LottieServiceTaskInfo info;
    float fps;
    float max_frame;
    float current_frame;
    uint32_t last_frame_time;
    uint32_t pended_frames; // first frames pended on the loop and not yet run
    bool released;          // freed while a pended frame was still due: that frame frees the task
};

typedef enum {
    LottieServiceRequestTypeAlloc = 0,
    LottieServiceRequestTypeFree = 1,
    LottieServiceRequestTypeSetSource = 2,
    LottieServiceRequestTypeOverrideSlot = 3,
    LottieServiceRequestTypeGetInfo = 4,
    LottieServiceRequestTypeStart = 5,
    LottieServiceRequestTypeMax = 6,
} LottieServiceRequestType;

typedef union {
    struct {
        LottieServiceTaskCallback callback;
        void* callback_context;
    } alloc;
    struct {
        LottieServiceTask* task;
    } free;
    struct {
        LottieServiceTask* task;
        const char* file_path;
    } set_source;
    struct {
        LottieServiceTask* task;
        const char* slot_str;
    } override_slot;
    struct {
        LottieServiceTask* task;
        LottieServiceTaskInfo* task_info;
    } get_info;
    struct {
        LottieServiceTask* task;
    } start;
} LottieServiceRequest;

typedef union {
    bool* ok;
    LottieServiceTask** task;
} LottieServiceResult;

typedef struct {
    uint32_t type; // LottieServiceRequestType
    LottieServiceRequest request;
    LottieServiceResult result;
    VuxoApiLock lock;
} LottieServiceMessage;

// One frame period's step of a position: `elapsed_ms` at `fps`, looping past `max_frame`.
float lottie_service_advance(float current_frame, uint32_t elapsed_ms, float fps, float max_frame);
// The frame timer's period for `fps` (at least 1 ms).
uint32_t lottie_service_period_ms(float fps);

// The slot emulation: `json` with the slot text's values in place of those of the properties
// that carry their "sid"; a heap text (free() it), or NULL when the slot text is not JSON, a slot
// is not {"p": {...}} or names no property.
char* lottie_slots_apply(const char* json, const char* slot_str);
