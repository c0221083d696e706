// Displays: four layers each, invalidation, the refresh timer, rendering on "swdraw", flush.
#include "gfx_internal.h"

using namespace gfx;

namespace {

// The refresh timer rests as soon as a run leaves nothing to draw, unless a refresh-ready
// listener asked for one more (a mirror that redraws on every other run and skipped the last
// change's). A display whose picture changes at an animation's rate so refreshes only on its
// changes, not on every period between them, which was most of the GUI's wake-ups while the start
// screen plays; a new change wakes the timer, due at once, so it is drawn in the pass that made it.
void refr_timer_cb(gfx_timer_t* t) {
    auto* disp = static_cast<gfx_display_t*>(gfx_timer_get_user_data(t));
    gfx_display_refresh(disp);
    // Callbacks during the refresh may have left new work, so the flags are read after it, not
    // before.
    if(disp->layout_dirty || disp->inv_count || disp->run_again) return;
    // Nothing more to draw: the timer rests until the display gets work, so an idle GUI sleeps.
    t->dormant = true;
}

// New work for the display: its refresh timer runs again.
void display_wake(gfx_display_t* disp) {
    // There is no timer yet while gfx_display_create makes the layer roots.
    if(disp->refr_timer) timer_wake(disp->refr_timer);
}

bool area_contains(const gfx_area_t& outer, const gfx_area_t& inner) {
    return inner.x1 >= outer.x1 && inner.y1 >= outer.y1 && inner.x2 <= outer.x2 && inner.y2 <= outer.y2;
}

int64_t area_size(const gfx_area_t& a) {
    return static_cast<int64_t>(gfx_area_get_width(&a)) * gfx_area_get_height(&a);
}

// Joins overlapping areas when the union is not much bigger than the parts.
void merge_areas(gfx_display_t* disp) {
    // Each join restarts the search, because the grown area may now reach one that was passed over
    // before. Every join removes an area, so the loop ends, and no two of the areas left overlap.
    bool merged = true;
    while(merged) {
        merged = false;
        for(uint32_t i = 0; i < disp->inv_count && !merged; i++) {
            for(uint32_t j = i + 1; j < disp->inv_count; j++) {
                gfx_area_t& a = disp->inv_areas[i];
                gfx_area_t& b = disp->inv_areas[j];
                gfx_area_t u{a.x1 < b.x1 ? a.x1 : b.x1, a.y1 < b.y1 ? a.y1 : b.y1, a.x2 > b.x2 ? a.x2 : b.x2,
                             a.y2 > b.y2 ? a.y2 : b.y2};
                gfx_area_t x;
                bool touch = gfx_area_intersect(&x, &a, &b);
                // Any overlap is enough to join. Areas that do not overlap join when the union
                // costs no extra pixels: two 10 x 10 squares side by side make 200 of 200, while
                // two that meet at a corner would make 400 and stay apart.
                if(touch || area_size(u) <= area_size(a) + area_size(b)) {
                    a = u;
                    // The last area fills the gap; their order does not matter.
                    disp->inv_areas[j] = disp->inv_areas[--disp->inv_count];
                    merged = true;
                    break;
                }
            }
        }
    }
}

} // namespace

namespace gfx {

// Runs on the render thread, or on the caller's when there is none. For each invalid area it draws
// the four trees from the bottom layer up, clipped to that area, so later layers cover earlier
// ones. The display must have a buffer, which gfx_display_refresh checks.
void render_display_job(gfx_display_t* disp) {
    merge_areas(disp);
    for(uint32_t i = 0; i < disp->inv_count; i++) {
        gfx_layer_t layer;
        gfx_layer_init(&layer, disp->buf, disp->cf, disp->stride, disp->hor_res, disp->ver_res);
        layer.clip = disp->inv_areas[i];
        gfx_obj_t* roots[] = {disp->bottom, disp->screen, disp->top, disp->sys};
        for(gfx_obj_t* r : roots) {
            if(r) draw_obj_tree(&layer, r);
        }
    }
}

void display_send_event(gfx_display_t* disp, gfx_event_code_t code, void* param) {
    // The count is fixed up front, so a listener added by a callback first hears the next event;
    // the second bound stops the loop if the list gets shorter.
    uint32_t count = disp->event_count;
    for(uint32_t i = 0; i < count && i < disp->event_count; i++) {
        // A copy, because a callback that adds a listener frees this array and one that removes a
        // listener shifts it.
        gfx_event_dsc_t d = disp->events[i];
        if(d.filter != GFX_EVENT_ALL && d.filter != code) continue;
        gfx_event_t e{code, nullptr, nullptr, disp, d.user_data, param};
        d.cb(&e);
    }
}

void display_mark_layout_dirty(gfx_display_t* disp) {
    disp->layout_dirty = true;
    display_wake(disp);
}

void displays_mark_all_dirty(void) {
    for(gfx_display_t* d = g.displays; d; d = d->next) {
        display_mark_layout_dirty(d);
        gfx_display_invalidate(d);
    }
}

} // namespace gfx

extern "C" {

// Starts as RGB888 with three bytes a pixel, so a width of 800 has a stride of 2400. The first
// display made becomes the default. It begins with its layout dirty and the whole screen invalid,
// but nothing is drawn until gfx_display_set_buffer supplies a buffer.
gfx_display_t* gfx_display_create(int32_t hor_res, int32_t ver_res) {
    auto* disp = static_cast<gfx_display_t*>(alloc_zeroed(sizeof(gfx_display_t)));
    disp->hor_res = hor_res;
    disp->ver_res = ver_res;
    disp->cf = GFX_COLOR_FORMAT_RGB888;
    disp->stride = static_cast<uint32_t>(hor_res) * 3;
    disp->bottom = create_layer_root(disp);
    disp->screen = create_layer_root(disp);
    disp->top = create_layer_root(disp);
    disp->sys = create_layer_root(disp);
    disp->refr_timer = gfx_timer_create(refr_timer_cb, GFX_DEF_REFR_PERIOD, disp);
    disp->next = g.displays;
    g.displays = disp;
    if(!g.default_display) g.default_display = disp;
    disp->layout_dirty = true;
    gfx_display_invalidate(disp);
    return disp;
}

// The layer roots go before the timer, so an invalidation raised while they are deleted still
// finds a live timer to wake. The pixel buffer, the theme and the user data are not freed here and
// stay with the caller.
void gfx_display_delete(gfx_display_t* disp) {
    gfx_obj_t* roots[] = {disp->sys, disp->top, disp->screen, disp->bottom};
    for(gfx_obj_t*& r : roots) gfx_obj_delete(r);
    disp->sys = disp->top = disp->screen = disp->bottom = nullptr;
    gfx_timer_delete(disp->refr_timer);
    // Walks the links rather than the displays, so the head of the list is unlinked like any other
    // entry.
    for(gfx_display_t** link = &g.displays; *link; link = &(*link)->next) {
        if(*link == disp) {
            *link = disp->next;
            break;
        }
    }
    // New displays go to the head, so the newest one left takes over, or null if none is.
    if(g.default_display == disp) g.default_display = g.displays;
    free(disp->events);
    free(disp);
}

gfx_display_t* gfx_display_get_default(void) {
    return g.default_display;
}
void gfx_display_set_default(gfx_display_t* disp) {
    g.default_display = disp;
}

void gfx_display_set_color_format(gfx_display_t* disp, gfx_color_format_t cf) {
    disp->cf = cf;
    // The row size follows the format, so the buffer must hold the new stride times the height.
    disp->stride = gfx_image_min_stride(cf, static_cast<uint32_t>(disp->hor_res));
    gfx_display_invalidate(disp);
}

gfx_color_format_t gfx_display_get_color_format(const gfx_display_t* disp) {
    return disp->cf;
}

// The display keeps the pointer and draws straight into it, so the memory must outlive its use
// here. With null, refreshes go on but skip drawing, and the invalid areas wait.
void gfx_display_set_buffer(gfx_display_t* disp, uint8_t* buf, uint32_t size) {
    disp->buf = buf;
    disp->buf_size = size;
    gfx_display_invalidate(disp);
}

uint8_t* gfx_display_get_buffer(const gfx_display_t* disp) {
    return disp->buf;
}
uint32_t gfx_display_get_stride(const gfx_display_t* disp) {
    return disp->stride;
}
void gfx_display_set_flush_cb(gfx_display_t* disp, gfx_display_flush_cb_t cb) {
    disp->flush_cb = cb;
}
// Ends the wait in gfx_display_refresh, which needs this call after each flush_cb. That wait can
// happen with the library lock held, so another thread must not wait for the lock before calling
// this.
void gfx_display_flush_ready(gfx_display_t* disp) {
    disp->flushing = false;
}
void gfx_display_set_user_data(gfx_display_t* disp, void* user_data) {
    disp->user_data = user_data;
}
void* gfx_display_get_user_data(const gfx_display_t* disp) {
    return disp->user_data;
}

// The theme is kept by pointer and must outlive its use. Objects that already exist are not
// restyled, apart from an active screen that has no children yet.
void gfx_display_set_theme(gfx_display_t* disp, gfx_theme_t* theme) {
    disp->theme = theme;
    if(theme) theme->display = disp;
    // Only the active screen takes the theme's screen look; the layers above and below it
    // stay transparent.
    if(disp->screen && disp->screen->child_count == 0) {
        // The old styles go first, so that those of the new theme do not pile up on them.
        gfx_obj_remove_style_all(disp->screen);
        gfx_theme_apply(disp->screen);
    }
    displays_mark_all_dirty();
}

gfx_theme_t* gfx_display_get_theme(const gfx_display_t* disp) {
    return disp->theme;
}
int32_t gfx_display_get_horizontal_resolution(const gfx_display_t* disp) {
    return disp->hor_res;
}
int32_t gfx_display_get_vertical_resolution(const gfx_display_t* disp) {
    return disp->ver_res;
}
gfx_obj_t* gfx_display_get_screen_active(const gfx_display_t* disp) {
    return disp->screen;
}
gfx_obj_t* gfx_display_get_layer_top(const gfx_display_t* disp) {
    return disp->top;
}
gfx_obj_t* gfx_display_get_layer_sys(const gfx_display_t* disp) {
    return disp->sys;
}
gfx_obj_t* gfx_display_get_layer_bottom(const gfx_display_t* disp) {
    return disp->bottom;
}

// Listeners are called in the order they were added, and one added twice is called twice.
void gfx_display_add_event_cb(gfx_display_t* disp, gfx_event_cb_t cb, gfx_event_code_t filter, void* user_data) {
    auto* bigger = alloc_array<gfx_event_dsc_t>(disp->event_count + 1);
    if(disp->events) memcpy(bigger, disp->events, disp->event_count * sizeof(gfx_event_dsc_t));
    free(disp->events);
    disp->events = bigger;
    disp->events[disp->event_count++] = {cb, filter, user_data};
}

// Removes the first match only and keeps the order of the rest. Both cb and user_data must match;
// false means nothing did.
bool gfx_display_remove_event_cb_with_user_data(gfx_display_t* disp, gfx_event_cb_t cb, void* user_data) {
    for(uint32_t i = 0; i < disp->event_count; i++) {
        if(disp->events[i].cb == cb && disp->events[i].user_data == user_data) {
            memmove(&disp->events[i], &disp->events[i + 1], (disp->event_count - i - 1) * sizeof(gfx_event_dsc_t));
            disp->event_count--;
            return true;
        }
    }
    return false;
}

void gfx_display_invalidate_area(gfx_display_t* disp, const gfx_area_t* area) {
    gfx_area_t screen{0, 0, disp->hor_res - 1, disp->ver_res - 1};
    gfx_area_t a;
    // An area wholly off the screen neither wakes the timer nor gets stored.
    if(!gfx_area_intersect(&a, area, &screen)) return;
    display_wake(disp);
    for(uint32_t i = 0; i < disp->inv_count; i++) {
        if(area_contains(disp->inv_areas[i], a)) return;
    }
    // With no slot left, one area for the whole screen replaces the list: more pixels to draw, but
    // no change is lost.
    if(disp->inv_count == GFX_INV_AREAS_MAX) {
        disp->inv_areas[0] = screen;
        disp->inv_count = 1;
        return;
    }
    disp->inv_areas[disp->inv_count++] = a;
}

void gfx_display_invalidate(gfx_display_t* disp) {
    // The whole screen covers whatever was listed, so the old entries can be dropped.
    disp->inv_areas[0] = {0, 0, disp->hor_res - 1, disp->ver_res - 1};
    disp->inv_count = 1;
    display_wake(disp);
}

bool gfx_display_is_invalidated(const gfx_display_t* disp) {
    return disp->inv_count > 0;
}
gfx_timer_t* gfx_display_get_refr_timer(const gfx_display_t* disp) {
    return disp->refr_timer;
}
uint32_t gfx_display_get_refresh_count(const gfx_display_t* disp) {
    return disp->refresh_count;
}
uint32_t gfx_display_get_render_count(const gfx_display_t* disp) {
    return disp->render_count;
}

void gfx_display_refresh(gfx_display_t* disp) {
    // A callback that asks for a refresh from inside this one returns at once instead of
    // recursing.
    if(disp->refreshing) return;
    disp->refreshing = true;
    // Layout comes before the check for invalid areas, so what it invalidates is drawn in this
    // same run.
    display_layout(disp);
    disp->refresh_count++;
    if(disp->inv_count && disp->buf) {
        display_send_event(disp, GFX_EVENT_RENDER_START, nullptr);
        if(g.render_thread) {
            // The render thread draws while this thread waits with the lock held.
            g.render_display = disp;
            // render_display is set before the signal because the render thread reads it as soon
            // as it wakes.
            g.port->sync_signal(g.render_go);
            g.port->sync_wait(g.render_done);
            g.render_display = nullptr;
        } else {
            render_display_job(disp);
        }
        disp->inv_count = 0;
        disp->render_count++;
        if(disp->flush_cb) {
            // One flush a refresh, always with the whole frame.
            gfx_area_t all{0, 0, disp->hor_res - 1, disp->ver_res - 1};
            // Set before the callback, which may call gfx_display_flush_ready before it returns;
            // set afterwards, it would undo that call and the wait would never end.
            disp->flushing = true;
            disp->flush_cb(disp, &all, disp->buf);
            while(disp->flushing) gfx_delay_ms(1);
        }
    }
    disp->refreshing = false;
    // Every run, dirty or not: mirrors count these.
    disp->run_again = false;
    // A listener asks for one more run by setting the bool that param points to. It was cleared
    // just before, so each request lasts for one run.
    display_send_event(disp, GFX_EVENT_REFR_READY, &disp->run_again);
    if(disp->run_again) display_wake(disp); // also after a run outside the timer
}

// ---- Themes ----

gfx_theme_t* gfx_theme_get_from_obj(const gfx_obj_t* obj) {
    // A null object, or one without a display, falls back to the default display, and the result
    // is null when there is none.
    gfx_display_t* d = obj && obj->display ? obj->display : g.default_display;
    return d ? d->theme : nullptr;
}

const gfx_font_t* gfx_theme_get_font_small(const gfx_obj_t* obj) {
    gfx_theme_t* t = gfx_theme_get_from_obj(obj);
    // A missing theme and a theme without this font both give the default font; the two getters
    // below do the same.
    return t && t->font_small ? t->font_small : GFX_FONT_DEFAULT;
}

const gfx_font_t* gfx_theme_get_font_normal(const gfx_obj_t* obj) {
    gfx_theme_t* t = gfx_theme_get_from_obj(obj);
    return t && t->font_normal ? t->font_normal : GFX_FONT_DEFAULT;
}

const gfx_font_t* gfx_theme_get_font_large(const gfx_obj_t* obj) {
    gfx_theme_t* t = gfx_theme_get_from_obj(obj);
    return t && t->font_large ? t->font_large : GFX_FONT_DEFAULT;
}

// Collects the class chain upwards, then applies it from the base down, so a class is styled after
// the base it builds on. An inheritable class C with a plain base B is styled as B, then as C.
// Unlike gfx_theme_get_from_obj, it does not fall back to the default display.
void gfx_theme_apply(gfx_obj_t* obj) {
    gfx_theme_t* theme = obj->display ? obj->display->theme : nullptr;
    if(!theme || !theme->apply_cb) return;
    const gfx_obj_class_t* chain[8];
    uint32_t n = 0;
    chain[n++] = obj->class_p;
    // Stops at the first class that is not inheritable, after adding it, and takes at most eight
    // classes.
    while(n < 8 && chain[n - 1]->theme_inheritable && chain[n - 1]->base_class) {
        chain[n] = chain[n - 1]->base_class;
        n++;
    }
    while(n-- > 0) theme->apply_cb(theme, obj, chain[n]);
}

} // extern "C"
