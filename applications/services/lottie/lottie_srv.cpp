// The Lottie service: render tasks on the service's loop, reached through one-slot blocking
// messages dispatched by a handler table.
#include "lottie_i.h"

#include <gfx/gfx_image_data.h>
#include <services/storage/storage.h>
#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr const char* kTag = "LottieSrv";
// The queue's one slot holds 20 bytes on the device.
static_assert(sizeof(void*) != 4 || sizeof(LottieServiceMessage) == 20, "LottieServiceMessage is 20 bytes");

// ---- Frames ----

void render(LottieServiceTask* task) {
    // Halves away from zero, as lroundf does.
    const long frame = lroundf(task->current_frame);
    vg_lottie_render(task->anim, frame > 0 ? static_cast<uint32_t>(frame) : 0, task->canvas_buf,
                     static_cast<uint32_t>(task->info.canvas_width), static_cast<uint32_t>(task->info.canvas_height),
                     task->canvas_stride);
    task->callback(task->canvas_buf, task->callback_context);
}

void task_update(void* context) {
    auto* task = static_cast<LottieServiceTask*>(context);
    if(!task->canvas_buf) return;
    const uint32_t now = task->owner->get_tick();
    const uint32_t elapsed = now - task->last_frame_time;
    task->last_frame_time = now;
    task->current_frame = lottie_service_advance(task->current_frame, elapsed, task->fps, task->max_frame);
    render(task);
}

void free_task(LottieServiceTask* task);

// A start's first frame, pended on the loop: the task may have been freed since.
void first_frame(void* context) {
    auto* task = static_cast<LottieServiceTask*>(context);
    task->pended_frames--;
    if(task->released) {
        if(!task->pended_frames) free(task);
        return;
    }
    task_update(task);
}

// ---- Loading ----

// The whole file in a heap text with a terminator; NULL when it cannot be read or is too long.
char* read_file(const char* path, size_t* length) {
    Storage* storage = static_cast<Storage*>(vuxo_record_open(RECORD_STORAGE));
    File* file = storage_file_alloc(storage);
    char* text = nullptr;
    if(storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        const uint64_t size = storage_file_size(file);
        if(size == 0 || size > LOTTIE_SERVICE_FILE_MAX) {
            VUXO_LOG_E(kTag, "%s: %llu bytes, at most %u", path, static_cast<unsigned long long>(size),
                       LOTTIE_SERVICE_FILE_MAX);
        } else {
            text = static_cast<char*>(malloc(size + 1));
            if(storage_file_read(file, text, static_cast<uint32_t>(size)) != size) {
                VUXO_LOG_E(kTag, "%s: read failed", path);
                free(text);
                text = nullptr;
            } else {
                text[size] = '\0';
                *length = size;
            }
        }
        storage_file_close(file);
    } else {
        VUXO_LOG_E(kTag, "%s: %s", path, storage_file_get_error_desc(file));
    }
    storage_file_free(file);
    vuxo_record_close(RECORD_STORAGE);
    return text;
}

// The deepest nesting of arrays and objects in a JSON text (outside its strings). The renderer's
// parser recurses for each level: a small file nested deep enough overruns the service's stack.
size_t json_depth(const char* text, size_t length) {
    size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for(size_t i = 0; i < length; i++) {
        const char c = text[i];
        if(in_string) {
            if(escaped)
                escaped = false;
            else if(c == '\\')
                escaped = true;
            else if(c == '"')
                in_string = false;
        } else if(c == '"') {
            in_string = true;
        } else if(c == '[' || c == '{') {
            if(++depth > deepest) deepest = depth;
        } else if((c == ']' || c == '}') && depth > 0) {
            depth--;
        }
    }
    return deepest;
}

bool set_source(LottieServiceTask* task, const char* path) {
    size_t length = 0;
    char* json = read_file(path, &length);
    if(!json) return false;
    if(json_depth(json, length) > LOTTIE_SERVICE_JSON_DEPTH_MAX) {
        VUXO_LOG_E(kTag, "%s: nested deeper than %u", path, LOTTIE_SERVICE_JSON_DEPTH_MAX);
        free(json);
        return false;
    }
    vg_lottie_t* anim = vg_lottie_load(json, length);
    float width = 0, height = 0, frames = 0, duration = 0;
    if(anim) {
        vg_lottie_get_size(anim, &width, &height);
        frames = vg_lottie_get_total_frames(anim);
        duration = vg_lottie_get_duration(anim);
    }
    // A size or a rate the timer and the buffer cannot follow is refused as not an animation.
    const int32_t w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
    if(!anim || frames < 1 || !(duration > 0) || !isfinite(duration) || w < 1 || h < 1 ||
       w > LOTTIE_SERVICE_CANVAS_MAX || h > LOTTIE_SERVICE_CANVAS_MAX) {
        VUXO_LOG_E(kTag, "%s: not an animation this service plays", path);
        if(anim) vg_lottie_free(anim);
        free(json);
        return false;
    }
    if(task->anim) vg_lottie_free(task->anim);
    free(task->json);
    task->anim = anim;
    task->json = json;
    task->json_length = length;
    task->overridden = false;
    task->max_frame = frames - 1;
    task->fps = frames / duration;
    task->info = {w, h, static_cast<size_t>(w) * static_cast<size_t>(h) * 4};
    task->canvas_buf = static_cast<uint32_t*>(realloc(task->canvas_buf, task->info.canvas_buf_size));
    // The graphics library's row length for an ARGB8888 picture of this width.
    task->canvas_stride = gfx_image_min_stride(GFX_COLOR_FORMAT_ARGB8888, static_cast<uint32_t>(w)) / 4;
    memset(task->canvas_buf, 0, task->info.canvas_buf_size);
    return true;
}

// Back to the file's own values.
void reset_slots(LottieServiceTask* task) {
    if(!task->overridden) return;
    vg_lottie_t* pristine = vg_lottie_load(task->json, task->json_length);
    if(!pristine) return; // it loaded before: not reached
    vg_lottie_free(task->anim);
    task->anim = pristine;
    task->overridden = false;
}

bool override_slot(LottieServiceTask* task, const char* slot_str) {
    if(!task->anim) return false;
    reset_slots(task);
    char* text = lottie_slots_apply(task->json, slot_str);
    if(!text) return false;
    // A slot's values nest too: the same limit as the file's.
    const size_t length = strlen(text);
    vg_lottie_t* anim =
        json_depth(text, length) <= LOTTIE_SERVICE_JSON_DEPTH_MAX ? vg_lottie_load(text, length) : nullptr;
    free(text);
    if(!anim) return false;
    // The position stays: the next frame shows the override in place.
    vg_lottie_free(task->anim);
    task->anim = anim;
    task->overridden = true;
    return true;
}

void free_task(LottieServiceTask* task) {
    vuxo_event_loop_timer_free(task->timer);
    task->timer = nullptr;
    if(task->anim) vg_lottie_free(task->anim);
    task->anim = nullptr;
    free(task->json);
    task->json = nullptr;
    free(task->canvas_buf);
    task->canvas_buf = nullptr;
    // The loop has no way to take back a pended call: the last one due frees the task.
    if(task->pended_frames) {
        task->released = true;
        return;
    }
    free(task);
}

// ---- Handlers ----

void handle_alloc(LottieService* service, LottieServiceMessage* m) {
    auto* task = static_cast<LottieServiceTask*>(calloc(1, sizeof(LottieServiceTask)));
    task->owner = service;
    task->timer = vuxo_event_loop_timer_alloc(service->event_loop, task_update, VuxoEventLoopTimerTypePeriodic, task);
    task->callback = m->request.alloc.callback;
    task->callback_context = m->request.alloc.callback_context;
    *m->result.task = task;
}

void handle_free(LottieService*, LottieServiceMessage* m) {
    free_task(m->request.free.task);
}

void handle_set_source(LottieService*, LottieServiceMessage* m) {
    *m->result.ok = set_source(m->request.set_source.task, m->request.set_source.file_path);
}

void handle_override_slot(LottieService*, LottieServiceMessage* m) {
    *m->result.ok = override_slot(m->request.override_slot.task, m->request.override_slot.slot_str);
}

void handle_get_info(LottieService*, LottieServiceMessage* m) {
    LottieServiceTask* task = m->request.get_info.task;
    *m->result.ok = task->canvas_buf != nullptr;
    if(task->canvas_buf) *m->request.get_info.task_info = task->info;
}

void handle_start(LottieService* service, LottieServiceMessage* m) {
    LottieServiceTask* task = m->request.start.task;
    *m->result.ok = task->canvas_buf != nullptr;
    if(!task->canvas_buf) return;
    task->last_frame_time = service->get_tick();
    // One frame is drawn once and never again.
    if(ceilf(task->max_frame) > 0)
        vuxo_event_loop_timer_start(task->timer, lottie_service_period_ms(task->fps));
    else
        vuxo_event_loop_timer_stop(task->timer);
    task->pended_frames++;
    vuxo_event_loop_pend_callback(service->event_loop, first_frame, task);
}

using Handler = void (*)(LottieService*, LottieServiceMessage*);
constexpr Handler lottie_message_handlers[LottieServiceRequestTypeMax] = {
    handle_alloc, handle_free, handle_set_source, handle_override_slot, handle_get_info, handle_start,
};

void queue_ready(void* object, void* context) {
    auto* service = static_cast<LottieService*>(context);
    LottieServiceMessage m;
    if(vuxo_message_queue_get(static_cast<VuxoMessageQueue*>(object), &m, 0) != VuxoStatusOk) return;
    vuxo_check(m.type < LottieServiceRequestTypeMax);
    lottie_message_handlers[m.type](service, &m);
    api_lock_unlock(m.lock);
}

// ---- Client side ----

void send(LottieService* service, LottieServiceMessage* m) {
    m->lock = api_lock_alloc_locked();
    VuxoApiLock lock = m->lock;
    vuxo_check(vuxo_message_queue_put(service->message_queue, m, VuxoWaitForever) == VuxoStatusOk);
    api_lock_wait_unlock_and_free(lock);
}

LottieService* owner_of(LottieServiceTask* task) {
    vuxo_check(task);
    vuxo_check(task->owner);
    return task->owner;
}

// A request on a task, with its result flag.
struct TaskRequest {
    LottieServiceMessage m;
    bool ok = false;
    TaskRequest(LottieServiceTask* task, LottieServiceRequestType type) {
        owner_of(task);
        memset(&m, 0, sizeof(m));
        m.type = type;
        m.result.ok = &ok;
    }
    bool send(LottieServiceTask* task) {
        ::send(task->owner, &m);
        return ok;
    }
};

} // namespace

float lottie_service_advance(float current_frame, uint32_t elapsed_ms, float fps, float max_frame) {
    current_frame += static_cast<float>(elapsed_ms) / 1000.0f * fps;
    // Once a period: one step back over the loop. A stall of more than a loop (a long load on
    // this thread) takes more, so that the renderer never gets a frame past the end.
    if(max_frame > 0) {
        while(current_frame > max_frame) current_frame -= max_frame;
    } else if(current_frame > max_frame) {
        current_frame = 0;
    }
    return current_frame;
}

uint32_t lottie_service_period_ms(float fps) {
    const float period = 1000.0f / fps;
    if(!(period >= 1.0f)) return 1;
    return period >= 60000.0f ? 60000u : static_cast<uint32_t>(period);
}

extern "C" {

int32_t lottie_srv(void* p) {
    (void)p;
    auto* service = static_cast<LottieService*>(calloc(1, sizeof(LottieService)));
    service->event_loop = vuxo_event_loop_alloc();
    service->message_queue = vuxo_message_queue_alloc(1, sizeof(LottieServiceMessage));
    service->get_tick = vuxo_get_tick;
    vuxo_event_loop_subscribe_message_queue(service->event_loop, service->message_queue, VuxoEventLoopEventIn,
                                            queue_ready, service);
    vuxo_record_create(RECORD_LOTTIE, service);
    vuxo_event_loop_run(service->event_loop);
    vuxo_crash("LottieSrv loop returned");
}

LottieServiceTask* lottie_service_task_alloc(LottieService* service, LottieServiceTaskCallback callback,
                                             void* context) {
    vuxo_check(service && callback);
    LottieServiceTask* task = nullptr;
    LottieServiceMessage m;
    memset(&m, 0, sizeof(m));
    m.type = LottieServiceRequestTypeAlloc;
    m.request.alloc.callback = callback;
    m.request.alloc.callback_context = context;
    m.result.task = &task;
    send(service, &m);
    return task;
}

void lottie_service_task_free(LottieServiceTask* task) {
    TaskRequest r(task, LottieServiceRequestTypeFree);
    r.m.request.free.task = task;
    r.send(task);
}

bool lottie_service_task_set_source(LottieServiceTask* task, const char* file_path) {
    vuxo_check(file_path);
    TaskRequest r(task, LottieServiceRequestTypeSetSource);
    r.m.request.set_source = {task, file_path};
    return r.send(task);
}

bool lottie_service_task_override_slot(LottieServiceTask* task, const char* slot_str) {
    vuxo_check(slot_str);
    TaskRequest r(task, LottieServiceRequestTypeOverrideSlot);
    r.m.request.override_slot = {task, slot_str};
    return r.send(task);
}

bool lottie_service_task_get_info(LottieServiceTask* task, LottieServiceTaskInfo* info) {
    vuxo_check(info);
    TaskRequest r(task, LottieServiceRequestTypeGetInfo);
    r.m.request.get_info = {task, info};
    return r.send(task);
}

bool lottie_service_task_start(LottieServiceTask* task) {
    TaskRequest r(task, LottieServiceRequestTypeStart);
    r.m.request.start.task = task;
    return r.send(task);
}

} // extern "C"
