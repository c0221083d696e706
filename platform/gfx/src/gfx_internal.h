// Internals shared by the library's modules.
#pragma once

#include <gfx/gfx.h>

#include <stdlib.h>
#include <string.h>

struct gfx_style_entry_t {
    uint32_t prop;
    gfx_style_value_t value;
};

struct gfx_style_link_t {
    const gfx_style_t* style; // shared, or the local one below
    gfx_style_t* local;       // owned when the link holds local properties
    gfx_selector_t selector;
};

struct gfx_event_dsc_t {
    gfx_event_cb_t cb;
    gfx_event_code_t filter;
    void* user_data;
};

#define GFX_INV_AREAS_MAX 16

struct gfx_display_t {
    int32_t hor_res;
    int32_t ver_res;
    gfx_color_format_t cf;
    uint8_t* buf;
    uint32_t buf_size;
    uint32_t stride;
    gfx_display_flush_cb_t flush_cb;
    volatile bool flushing;
    void* user_data;
    gfx_theme_t* theme;
    gfx_obj_t* screen;
    gfx_obj_t* top;
    gfx_obj_t* sys;
    gfx_obj_t* bottom;
    gfx_area_t inv_areas[GFX_INV_AREAS_MAX];
    uint32_t inv_count;
    bool layout_dirty;
    bool refreshing;
    bool run_again; // a refresh-ready listener asked for one more run
    gfx_timer_t* refr_timer;
    gfx_event_dsc_t* events;
    uint32_t event_count;
    uint32_t refresh_count;
    uint32_t render_count;
    gfx_display_t* next;
};

struct gfx_timer_t {
    uint32_t period;
    uint32_t last_run;
    gfx_timer_cb_t cb;
    void* user_data;
    int32_t repeat_count;
    bool paused;
    bool dormant; // set by the library (an idle refresh timer), apart from the user's pause
    bool deleted;
    uint32_t run_pass;
    gfx_timer_t* next;
};

struct gfx_draw_task_t {
    gfx_draw_rect_dsc_t rect;
    gfx_grad_dsc_t grad;
    gfx_area_t area;
    gfx_area_t clip;
    gfx_draw_task_t* next;
};

namespace gfx {

struct Global {
    const gfx_os_port_t* port;
    void* lock;
    bool initialized;
    gfx_log_print_cb_t log_cb;
    gfx_timer_t* timers;
    bool timer_list_changed;
    uint32_t timer_pass;
    bool timer_handler_running;
    gfx_timer_wake_cb_t timer_wake_cb;
    void* timer_wake_user_data;
    gfx_display_t* displays;
    gfx_display_t* default_display;
    // The render thread and its job.
    void* render_thread;
    void* render_go;
    void* render_done;
    gfx_display_t* render_display;
};

extern Global g;

// Core helpers.
void* alloc_zeroed(size_t size);
char* strdup_heap(const char* s);
template <typename T> T* alloc_array(size_t n) {
    return static_cast<T*>(alloc_zeroed(n * sizeof(T)));
}
// Grows an array of `count` elements so that one more fits.
template <typename T> void grow(T*& array, uint32_t count, uint32_t& capacity) {
    if(count < capacity) return;
    uint32_t next = capacity ? capacity * 2 : 4;
    T* bigger = alloc_array<T>(next);
    if(array) memcpy(static_cast<void*>(bigger), array, count * sizeof(T));
    free(array);
    array = bigger;
    capacity = next;
}

// Timers: tells the handler's thread that a timer may be due sooner than it last heard.
void timers_changed(void);
// Ends a dormant timer's rest: due at once if its period has passed.
void timer_wake(gfx_timer_t* t);

// Objects.
gfx_obj_t* create_layer_root(gfx_display_t* disp);
int32_t obj_pad(const gfx_obj_t* obj, gfx_style_prop_t prop);
int32_t obj_border_width(const gfx_obj_t* obj);
void group_obj_deleted(gfx_obj_t* obj);

// Styles.
gfx_style_value_t style_default(const gfx_obj_t* obj, gfx_style_prop_t prop);
void styles_free(gfx_obj_t* obj);

// Layout.
void display_layout(gfx_display_t* disp);
void obj_get_self_size(gfx_obj_t* obj, gfx_point_t* size, int32_t known_width);
int32_t obj_content_bottom(const gfx_obj_t* obj);
void scroll_apply(gfx_obj_t* obj, int32_t x, int32_t y);

// Drawing.
void draw_obj_tree(gfx_layer_t* layer, gfx_obj_t* obj);
void draw_obj_background(gfx_obj_t* obj, gfx_layer_t* layer, gfx_part_t part, const gfx_area_t* area);
void draw_scrollbar(gfx_obj_t* obj, gfx_layer_t* layer);
// Draws one line; the inline colour state carries over from line to line.
void draw_text_span(gfx_layer_t* layer, const gfx_draw_label_dsc_t* dsc, int32_t x, int32_t y, const char* text,
                    uint32_t length, gfx_color_t* recolor_color, bool* recolor_active);
// `font` gives the line's base line, `owner` the glyph's bitmap (a fallback font's, maybe).
void draw_glyph(gfx_layer_t* layer, const gfx_font_t* font, const gfx_font_glyph_t* glyph, int32_t x, int32_t line_y,
                gfx_color_t color, gfx_opa_t opa, const gfx_font_t* owner);

// Text layout: bytes of the next line from `text` including the break that ends it; the
// line's own bytes in *content and its width in *width. max_width < 0: no wrapping.
uint32_t text_next_line(const char* text, const gfx_font_t* font, int32_t letter_space, int32_t max_width, bool recolor,
                        uint32_t* content, int32_t* width);

// Displays.
// Renders the display's invalid areas into its buffer (on the render thread).
void render_display_job(gfx_display_t* disp);
void display_send_event(gfx_display_t* disp, gfx_event_code_t code, void* param);
void display_mark_layout_dirty(gfx_display_t* disp);
void displays_mark_all_dirty(void);

// Image cache and decoding for drawing.
const gfx_image_dsc_t* image_cache_get(const char* path, const gfx_image_header_t* header, uint32_t file_size);
const char* fs_strip_letter(const char* path, char* letter);

// Fixed-point helpers.
inline uint8_t mix8(uint32_t a, uint32_t b, uint32_t v) {
    return static_cast<uint8_t>((a * v + b * (255 - v) + 127) / 255);
}
inline uint32_t mul8(uint32_t a, uint32_t b) {
    return (a * b + 127) / 255;
}

} // namespace gfx
