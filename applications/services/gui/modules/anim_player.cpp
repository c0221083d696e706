// AnimPlayer: an AnimFile decoding into the buffer a library canvas shows, driven by a timer.
#include "anim_player_i.h"
#include "modules_i.h"

#include <vuxo/core/record.h>

#include <stdlib.h>
#include <string.h>

namespace {

// Runs once per frame period. Each run takes one frame from the file, which decodes into the
// buffer the canvas already shows, so a redraw needs only the invalidate. Without a file there is
// nothing to step.
void anim_player_timer_cb(gfx_timer_t* timer) {
    auto* m = static_cast<AnimPlayer*>(gfx_timer_get_user_data(timer));
    if(!m->file) return;
    const AnimFileFrameInfo frame = anim_file_frame(m->file);
    // Only a new picture is drawn: every redraw is a whole frame to the displays, and a held
    // picture (a menu item's loop is mostly one) would send the same frame again and again.
    // The callback sees every step.
    if(!(frame.flags & (AnimFileFrameFlagNoChange | AnimFileFrameFlagError))) gfx_obj_invalidate(m->canvas);
    // The frame info is a local, so the pointer is valid only during the call.
    if(m->frame_cb) m->frame_cb(m, &frame, m->frame_cb_context);
}

void anim_player_constructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    auto* m = reinterpret_cast<AnimPlayer*>(obj);
    m->canvas = gfx_canvas_create(obj);
    m->storage = static_cast<Storage*>(vuxo_record_open(RECORD_STORAGE));
    // Created paused, since there is no file to step until anim_player_set_source sets the period
    // and resumes it.
    m->timer = gfx_timer_create(anim_player_timer_cb, GFX_TIMER_PERIOD_INFINITE, m);
    gfx_timer_set_repeat_count(m->timer, -1);
    gfx_timer_pause(m->timer);
}

void anim_player_destructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    auto* m = reinterpret_cast<AnimPlayer*>(obj);
    // The timer goes first because its callback uses this object. The file goes before the storage
    // record it was opened through is closed.
    gfx_timer_delete(m->timer);
    m->timer = nullptr;
    if(m->file) anim_file_free(m->file);
    m->file = nullptr;
    free(m->canvas_buf);
    free(m->file_path);
    m->canvas_buf = nullptr;
    m->file_path = nullptr;
    vuxo_record_close(RECORD_STORAGE);
}

char* copy(const char* s) {
    const size_t n = strlen(s) + 1;
    auto* c = static_cast<char*>(malloc(n));
    vuxo_check(c);
    memcpy(c, s, n);
    return c;
}

} // namespace

// Has external linkage because AnimMenu's class derives from it. AnimMenu keeps an AnimPlayer as
// its first member, so the casts here hold for both.
extern "C" const gfx_obj_class_t anim_player_class = {
    &widget_lvgl_class,
    "widget-anim-play",
    anim_player_constructor,
    anim_player_destructor,
    nullptr,
    sizeof(AnimPlayer),
    GFX_SIZE_CONTENT,
    GFX_SIZE_CONTENT,
    false,
};

extern "C" {

AnimPlayer* anim_player_alloc(Widget* parent) {
    return modules::create<AnimPlayer>(&anim_player_class, parent);
}

void anim_player_free(AnimPlayer* player) {
    modules::free_module(player);
}

Widget* anim_player_get_base(AnimPlayer* player) {
    return modules::base_of(player);
}

bool anim_player_set_source(AnimPlayer* player, const char* path) {
    vuxo_check(player);
    AnimPlayer* m = player;
    // The same path again, or NULL with none set, changes nothing: playback does not restart, and
    // a file that failed to open is not retried until another path or NULL has been set in
    // between.
    const bool same = path ? m->file_path && strcmp(path, m->file_path) == 0 : !m->file_path;
    if(same) return m->file != nullptr;
    free(m->file_path);
    m->file_path = nullptr;
    gfx_timer_pause(m->timer);
    if(m->file) anim_file_free(m->file);
    m->file = nullptr;
    if(!path) {
        gfx_image_set_src(m->canvas, nullptr);
        return false;
    }
    m->file_path = copy(path);
    m->file = anim_file_alloc(m->storage, path);
    if(!m->file) {
        gfx_image_set_src(m->canvas, &I_load_error_9x9);
        return false;
    }
    const AnimFileInfo info = anim_file_info(m->file);
    // The buffer is reused from source to source and may move when resized, so the decoder and the
    // canvas are both given the new address below. Clearing it keeps the former animation's pixels
    // from showing.
    auto* buf = static_cast<uint8_t*>(realloc(m->canvas_buf, info.out_buffer_size));
    vuxo_check(buf);
    memset(buf, 0, info.out_buffer_size);
    m->canvas_buf = buf;
    anim_file_set_out_buf(m->file, buf);
    gfx_canvas_set_buffer(m->canvas, buf, static_cast<int32_t>(info.width), static_cast<int32_t>(info.height),
                          GFX_COLOR_FORMAT_RGB888);
    anim_file_set_section(m->file, AnimFilePlayFlagLoop, "default");
    // Whole milliseconds, rounded down: 30 fps gives 33 ms. A rate of 0 gives a period of 0
    // instead of a division by zero.
    gfx_timer_set_period(m->timer, info.fps ? static_cast<uint32_t>(1000 / info.fps) : 0);
    gfx_timer_resume(m->timer);
    gfx_timer_ready(m->timer);
    return true;
}

// False without a file or when the file refuses the section; AnimMenu relies on this to skip a
// missing transition. A paused player stays paused.
bool anim_player_set_section(AnimPlayer* player, uint32_t play_flags, const char* name) {
    vuxo_check(player);
    vuxo_check(name);
    return player->file && anim_file_set_section(player->file, play_flags, name);
}

bool anim_player_start(AnimPlayer* player) {
    vuxo_check(player);
    if(!player->file) return false;
    gfx_timer_resume(player->timer);
    // Makes the next frame due at once instead of after a full period.
    gfx_timer_ready(player->timer);
    return true;
}

bool anim_player_pause(AnimPlayer* player) {
    vuxo_check(player);
    if(!player->file) return false;
    gfx_timer_pause(player->timer);
    return true;
}

void anim_player_set_frame_callback(AnimPlayer* player, AnimPlayerFrameCallback callback, void* context) {
    vuxo_check(player);
    // A context without a callback halts; NULL for both removes the callback.
    vuxo_check(callback || !context);
    player->frame_cb = callback;
    player->frame_cb_context = context;
}

} // extern "C"
