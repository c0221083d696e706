// LottieAnimation: a premultiplied ARGB8888 canvas filled from the Lottie service's frames.
#include <services/gui/modules/lottie_animation.h>
#include <services/lottie/lottie.h>

#include "modules_i.h"

#include <vuxo/core/record.h>

#include <stdlib.h>
#include <string.h>

struct LottieAnimation {
    Widget base;
    gfx_obj_t* canvas;
    uint32_t* canvas_buf;
    size_t canvas_buf_size;
    LottieService* lottie;
    LottieServiceTask* lottie_task;
};

namespace {

// The longest the renderer's thread waits for the GUI: about one GUI refresh.
constexpr uint32_t kLockWaitMs = 16;

// On the Lottie service's thread. The copy happens under the lock (the GUI draws from this
// buffer); without the lock in time the frame is dropped and the next one will do.
void lottie_animation_update_callback(const void* frame, void* context) {
    auto* m = static_cast<LottieAnimation*>(context);
    if(!gfx_lock_timeout(kLockWaitMs)) return;
    if(m->canvas_buf) {
        memcpy(m->canvas_buf, frame, m->canvas_buf_size);
        gfx_obj_invalidate(m->canvas);
    }
    gfx_unlock();
}

void lottie_animation_constructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    auto* m = reinterpret_cast<LottieAnimation*>(obj);
    m->lottie = static_cast<LottieService*>(vuxo_record_open(RECORD_LOTTIE));
    m->canvas = gfx_canvas_create(obj);
    m->lottie_task = lottie_service_task_alloc(m->lottie, lottie_animation_update_callback, m);
}

void lottie_animation_destructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    auto* m = reinterpret_cast<LottieAnimation*>(obj);
    // No frame arrives after this returns.
    lottie_service_task_free(m->lottie_task);
    m->lottie_task = nullptr;
    free(m->canvas_buf);
    m->canvas_buf = nullptr;
    vuxo_record_close(RECORD_LOTTIE);
}

const gfx_obj_class_t lottie_animation_class = {
    &widget_lvgl_class,
    "widget-lottie-animation",
    lottie_animation_constructor,
    lottie_animation_destructor,
    nullptr,
    sizeof(LottieAnimation),
    GFX_SIZE_CONTENT,
    GFX_SIZE_CONTENT,
    false,
};

} // namespace

extern "C" {

LottieAnimation* lottie_animation_alloc(Widget* parent) {
    return modules::create<LottieAnimation>(&lottie_animation_class, parent);
}

void lottie_animation_free(LottieAnimation* animation) {
    modules::free_module(animation);
}

Widget* lottie_animation_get_base(LottieAnimation* animation) {
    return modules::base_of(animation);
}

bool lottie_animation_set_source(LottieAnimation* animation, const char* path) {
    vuxo_check(animation);
    vuxo_check(path);
    LottieAnimation* m = animation;
    // The lock is held throughout, so no frame is copied while the buffer and its size change.
    if(!lottie_service_task_set_source(m->lottie_task, path)) return false;
    LottieServiceTaskInfo info;
    if(!lottie_service_task_get_info(m->lottie_task, &info)) return false;
    auto* buf = static_cast<uint32_t*>(realloc(m->canvas_buf, info.canvas_buf_size));
    vuxo_check(buf);
    memset(buf, 0, info.canvas_buf_size);
    m->canvas_buf = buf;
    m->canvas_buf_size = info.canvas_buf_size;
    gfx_canvas_set_buffer(m->canvas, buf, info.canvas_width, info.canvas_height,
                          GFX_COLOR_FORMAT_ARGB8888_PREMULTIPLIED);
    return lottie_service_task_start(m->lottie_task);
}

bool lottie_animation_override_slot(LottieAnimation* animation, const char* slot) {
    vuxo_check(animation);
    vuxo_check(slot);
    return lottie_service_task_override_slot(animation->lottie_task, slot);
}

} // extern "C"
