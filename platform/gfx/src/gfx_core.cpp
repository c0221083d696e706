// Start-up, lock, tick, log, colours and areas.
#include "gfx_internal.h"

#include <stdio.h>

namespace gfx {

// Holds the library's single global state and the helpers that lean on it. gfx_init picks the port
// and creates the lock, the two render signals and, where the port has threads, the render thread;
// locking and delays go through that port and so need gfx_init first. The colour, area and
// coordinate functions below use no shared state.
Global g;

// A size of 0 still asks for one byte, so malloc cannot return null merely because nothing was
// wanted.
void* alloc_zeroed(size_t size) {
    void* p = malloc(size ? size : 1);
    memset(p, 0, size ? size : 1);
    return p;
}

char* strdup_heap(const char* s) {
    size_t n = strlen(s) + 1;
    char* copy = static_cast<char*>(malloc(n));
    memcpy(copy, s, n);
    return copy;
}

namespace {

void render_thread_body(void*) {
    for(;;) {
        // Each render_go is answered by one render_done, even with no display set, because
        // gfx_display_refresh blocks until the answer comes.
        g.port->sync_wait(g.render_go);
        gfx_display_t* disp = g.render_display;
        if(disp) render_display_job(disp);
        g.port->sync_signal(g.render_done);
    }
}

} // namespace

} // namespace gfx

using namespace gfx;

extern "C" {

void gfx_init(const gfx_os_port_t* port) {
    // A second call changes nothing, and its port is ignored.
    if(g.initialized) return;
    g.port = port ? port : gfx_os_port_vuxo();
    g.lock = g.port->mutex_create();
    // Both signals must exist before the thread starts, since its first act is to wait on
    // render_go.
    g.render_go = g.port->sync_create();
    g.render_done = g.port->sync_create();
    // A port without threads renders on the caller's thread.
    if(g.port->thread_create)
        g.render_thread = g.port->thread_create("swdraw", GFX_THREAD_PRIO_HIGH, 4096, render_thread_body, nullptr);
    g.initialized = true;
}

bool gfx_is_initialized(void) {
    return g.initialized;
}

void gfx_lock(void) {
    g.port->mutex_lock(g.lock);
}
bool gfx_lock_timeout(uint32_t ms) {
    return g.port->mutex_lock_timeout(g.lock, ms);
}
void gfx_unlock(void) {
    g.port->mutex_unlock(g.lock);
}

uint32_t gfx_tick_get(void) {
    return g.port ? g.port->tick_get() : 0;
}
uint32_t gfx_tick_elaps(uint32_t prev) {
    // Unsigned subtraction survives a wrap: from 0xFFFFFFF0 to 0x10 is 32 ms.
    return gfx_tick_get() - prev;
}
void gfx_delay_ms(uint32_t ms) {
    g.port->delay_ms(ms);
}

void gfx_log_register_print_cb(gfx_log_print_cb_t cb) {
    g.log_cb = cb;
}

void gfx_log(gfx_log_level_t level, const char* format, ...) {
    if(!g.log_cb) return;
    char text[160];
    va_list args;
    va_start(args, format);
    // One byte is held back for the newline: at most 158 characters are kept, with the newline and
    // the terminator in the last two places.
    int n = vsnprintf(text, sizeof(text) - 1, format, args);
    va_end(args);
    if(n < 0) return;
    size_t len = strlen(text);
    text[len] = '\n';
    text[len + 1] = '\0';
    g.log_cb(level, text);
}

// ---- Colours ----

gfx_color_t gfx_color_hex(uint32_t rgb) {
    // 0x112233 gives blue 0x33, green 0x22 and red 0x11.
    return gfx_color_t{static_cast<uint8_t>(rgb), static_cast<uint8_t>(rgb >> 8), static_cast<uint8_t>(rgb >> 16)};
}
gfx_color_t gfx_color_make(uint8_t r, uint8_t g_, uint8_t b) {
    return gfx_color_t{b, g_, r};
}
gfx_color_t gfx_color_white(void) {
    return gfx_color_t{255, 255, 255};
}
gfx_color_t gfx_color_black(void) {
    return gfx_color_t{0, 0, 0};
}
gfx_color_t gfx_color_mix(gfx_color_t a, gfx_color_t b, uint8_t v) {
    return gfx_color_t{mix8(a.blue, b.blue, v), mix8(a.green, b.green, v), mix8(a.red, b.red, v)};
}
gfx_color_t gfx_color_darken(gfx_color_t c, gfx_opa_t level) {
    return gfx_color_mix(gfx_color_black(), c, level);
}
uint8_t gfx_color_luminance(gfx_color_t c) {
    // Rec. 601 weights in eighths of 256.
    return static_cast<uint8_t>((c.red * 77U + c.green * 150U + c.blue * 29U + 128U) >> 8);
}
bool gfx_color_eq(gfx_color_t a, gfx_color_t b) {
    return a.red == b.red && a.green == b.green && a.blue == b.blue;
}

// ---- Areas and coordinates ----

void gfx_area_set(gfx_area_t* a, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    *a = {x1, y1, x2, y2};
}

bool gfx_area_intersect(gfx_area_t* res, const gfx_area_t* a, const gfx_area_t* b) {
    // Built in a local first, so res may be the same area as a or b. Corners are inclusive: 0..9
    // and 9..20 share one column and do overlap.
    gfx_area_t r{a->x1 > b->x1 ? a->x1 : b->x1, a->y1 > b->y1 ? a->y1 : b->y1, a->x2 < b->x2 ? a->x2 : b->x2,
                 a->y2 < b->y2 ? a->y2 : b->y2};
    *res = r;
    return r.x1 <= r.x2 && r.y1 <= r.y2;
}

bool gfx_coord_is_pct(int32_t c) {
    // Plain negative numbers such as -5 also have the special bit set, hence the sign test.
    // Encoded percentages end at 2000; 2001 is GFX_SIZE_CONTENT.
    if(!(c & GFX_COORD_TYPE_SPECIAL) || c < 0) return false;
    int32_t v = c & ~GFX_COORD_TYPE_SPECIAL;
    return v <= 2000;
}

int32_t gfx_coord_get_pct(int32_t c) {
    int32_t v = c & ~GFX_COORD_TYPE_SPECIAL;
    // Undoes GFX_PCT: 50 stays 50, and 1025 becomes -25.
    return v > 1000 ? 1000 - v : v;
}

uint32_t gfx_color_format_get_bpp(gfx_color_format_t cf) {
    switch(cf) {
    case GFX_COLOR_FORMAT_I1:
    case GFX_COLOR_FORMAT_A1: return 1;
    case GFX_COLOR_FORMAT_I2:
    case GFX_COLOR_FORMAT_A2: return 2;
    case GFX_COLOR_FORMAT_I4:
    case GFX_COLOR_FORMAT_A4: return 4;
    case GFX_COLOR_FORMAT_I8:
    case GFX_COLOR_FORMAT_A8:
    case GFX_COLOR_FORMAT_L8: return 8;
    case GFX_COLOR_FORMAT_RGB565: return 16;
    case GFX_COLOR_FORMAT_RGB565A8: return 16; // plus an alpha plane
    case GFX_COLOR_FORMAT_RGB888: return 24;
    case GFX_COLOR_FORMAT_ARGB8888:
    case GFX_COLOR_FORMAT_XRGB8888:
    case GFX_COLOR_FORMAT_ARGB8888_PREMULTIPLIED: return 32;
    default: return 0;
    }
}

} // extern "C"
