/*
 * gfx: the device's graphics library for its two displays.
 *
 * An object tree (classes with constructors, destructors and event hooks), styles with state
 * selectors, layout (sizes, alignment, flex), scrolling and focus groups, timers and animations,
 * displays in direct render mode with four layers each, a software renderer for RGB888 (bytes
 * blue, green, red), L8 and ARGB8888 targets, bitmap fonts, and the widgets the firmware builds
 * its screens from: label, image, canvas, bar and QR code.
 *
 * Every call but gfx_lock/gfx_lock_timeout is made with the library's lock held (the timer
 * handler takes it itself). Memory comes from the system heap (malloc/free).
 */
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ==== Basic types ==== */

typedef uint8_t gfx_opa_t;
#define GFX_OPA_TRANSP 0
#define GFX_OPA_50 127
#define GFX_OPA_COVER 255

/* Byte order of the front display: blue, green, red. */
typedef struct {
    uint8_t blue;
    uint8_t green;
    uint8_t red;
} gfx_color_t;

gfx_color_t gfx_color_hex(uint32_t rgb);
gfx_color_t gfx_color_make(uint8_t r, uint8_t g, uint8_t b);
gfx_color_t gfx_color_white(void);
gfx_color_t gfx_color_black(void);
/* a at v = 255, b at v = 0. */
gfx_color_t gfx_color_mix(gfx_color_t a, gfx_color_t b, uint8_t v);
/* Towards black in proportion level / 255. */
gfx_color_t gfx_color_darken(gfx_color_t c, gfx_opa_t level);
uint8_t gfx_color_luminance(gfx_color_t c);
bool gfx_color_eq(gfx_color_t a, gfx_color_t b);

typedef struct {
    int32_t x;
    int32_t y;
} gfx_point_t;

/* Inclusive corners. */
typedef struct {
    int32_t x1;
    int32_t y1;
    int32_t x2;
    int32_t y2;
} gfx_area_t;

static inline int32_t gfx_area_get_width(const gfx_area_t* a) { return a->x2 - a->x1 + 1; }
static inline int32_t gfx_area_get_height(const gfx_area_t* a) { return a->y2 - a->y1 + 1; }
void gfx_area_set(gfx_area_t* a, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
/* False when the two do not overlap (res is then undefined). */
bool gfx_area_intersect(gfx_area_t* res, const gfx_area_t* a, const gfx_area_t* b);

/* Coordinates: pixels, or a percentage of the parent's content size, or the content size. */
#define GFX_COORD_TYPE_SPEC (1 << 29)
#define GFX_COORD_MAX ((1 << 29) - 1)
#define GFX_COORD_MIN (-GFX_COORD_MAX)
#define GFX_PCT(x) ((((x) < 0) ? (1000 - (x)) : (x)) | GFX_COORD_TYPE_SPEC)
#define GFX_SIZE_CONTENT (2001 | GFX_COORD_TYPE_SPEC)
bool gfx_coord_is_pct(int32_t c);
int32_t gfx_coord_get_pct(int32_t c);

/* ==== Colour formats and images ==== */

typedef enum {
    GFX_COLOR_FORMAT_UNKNOWN = 0x00,
    GFX_COLOR_FORMAT_L8 = 0x06,
    GFX_COLOR_FORMAT_I1 = 0x07,
    GFX_COLOR_FORMAT_I2 = 0x08,
    GFX_COLOR_FORMAT_I4 = 0x09,
    GFX_COLOR_FORMAT_I8 = 0x0A,
    GFX_COLOR_FORMAT_A1 = 0x0B,
    GFX_COLOR_FORMAT_A2 = 0x0C,
    GFX_COLOR_FORMAT_A4 = 0x0D,
    GFX_COLOR_FORMAT_A8 = 0x0E,
    GFX_COLOR_FORMAT_RGB888 = 0x0F,
    GFX_COLOR_FORMAT_ARGB8888 = 0x10,
    GFX_COLOR_FORMAT_XRGB8888 = 0x11,
    GFX_COLOR_FORMAT_RGB565 = 0x12,
    GFX_COLOR_FORMAT_RGB565A8 = 0x14,
    GFX_COLOR_FORMAT_ARGB8888_PREMULTIPLIED = 0x1A,
} gfx_color_format_t;

uint32_t gfx_color_format_get_bpp(gfx_color_format_t cf);

#define GFX_IMAGE_HEADER_MAGIC 0x19
#define GFX_IMAGE_FLAGS_PREMULTIPLIED 0x0001
#define GFX_IMAGE_FLAGS_COMPRESSED 0x0008

/* The 12-byte header of a `.bin` image (little-endian in files). */
typedef struct {
    uint8_t magic;
    uint8_t cf;
    uint16_t flags;
    uint16_t w;
    uint16_t h;
    uint16_t stride;
    uint16_t reserved;
} gfx_image_header_t;

/* An image in memory: header, then palette (indexed formats) and rows at `data`. */
typedef struct {
    gfx_image_header_t header;
    uint32_t data_size;
    const uint8_t* data;
} gfx_image_dsc_t;

typedef enum {
    GFX_IMAGE_OK = 0,
    GFX_IMAGE_ERR_IO = 1,          /* file missing or unreadable */
    GFX_IMAGE_ERR_FORMAT = 2,      /* not a `.bin` or PNG image, or a malformed one */
    GFX_IMAGE_ERR_TRUNCATED = 3,   /* shorter than its header says */
    GFX_IMAGE_ERR_TOO_LARGE = 4,   /* over the decode cap */
    GFX_IMAGE_ERR_UNSUPPORTED = 5, /* a colour format or flag not handled (compression) */
} gfx_image_result_t;

/* Largest decoded image: four back displays' worth of pixels. */
#define GFX_IMAGE_MAX_PIXELS (4U * 160U * 80U)
/* Largest image file read into memory. */
#define GFX_IMAGE_MAX_FILE_SIZE (256U * 1024U)
/* Decoded pixels the image cache keeps: one largest image, or several smaller ones. */
#define GFX_IMAGE_CACHE_BYTES (GFX_IMAGE_MAX_PIXELS * 4U)

/* Bytes a row needs for `w` pixels of `cf`. */
uint32_t gfx_image_min_stride(gfx_color_format_t cf, uint32_t w);
/* Checks a `.bin` file in memory; on success `out` describes it (data points into `file`). */
gfx_image_result_t gfx_image_decode_bin(const uint8_t* file, size_t size, gfx_image_dsc_t* out);
/* Checks a descriptor's header against its data (magic, sizes, stride, palette). */
gfx_image_result_t gfx_image_dsc_check(const gfx_image_dsc_t* dsc);
/* Decodes a PNG in memory to ARGB8888 (bytes B,G,R,A); `*pixels` is allocated for the caller,
 * who frees it with free(). */
gfx_image_result_t gfx_image_decode_png(const uint8_t* file, size_t size, gfx_image_dsc_t* out, uint8_t** pixels);
/* Reads a file (either kind) and decodes it; the result owns its memory: gfx_image_dsc_free. */
gfx_image_result_t gfx_image_load_file(const char* path, gfx_image_dsc_t** out);
void gfx_image_dsc_free(gfx_image_dsc_t* dsc);
/* Reads only the header of a file and its size. */
gfx_image_result_t gfx_image_read_file_header(const char* path, gfx_image_header_t* header, uint32_t* file_size);

/* ==== Fonts (1 bit a pixel) ==== */

typedef struct {
    uint32_t bitmap_index;
    uint8_t adv_w;
    uint8_t box_w;
    uint8_t box_h;
    int8_t ofs_x;
    int8_t ofs_y; /* bottom of the box above the base line */
} gfx_font_glyph_t;

typedef struct {
    uint32_t range_start;
    uint16_t range_length;
    uint16_t glyph_id_start;
} gfx_font_range_t;

typedef struct gfx_font_t {
    const char* name;
    int16_t line_height;
    int16_t base_line; /* from the bottom of the line */
    const gfx_font_range_t* ranges;
    uint16_t range_count;
    const gfx_font_glyph_t* glyphs;
    const uint8_t* bitmap;
    const struct gfx_font_t* fallback;
} gfx_font_t;

/* The glyph of a code point, following fallbacks; NULL when no font has it. */
const gfx_font_glyph_t* gfx_font_get_glyph(const gfx_font_t* font, uint32_t letter, const gfx_font_t** owner);
bool gfx_font_has_glyph(const gfx_font_t* font, uint32_t letter);
int32_t gfx_font_get_line_height(const gfx_font_t* font);
int32_t gfx_font_get_glyph_width(const gfx_font_t* font, uint32_t letter);

/* Fonts compiled in (tools/gen_gfx_fonts.py). */
extern const gfx_font_t gfx_font_ark_numerals_condensed_10;
extern const gfx_font_t gfx_font_ark_numerals_regular_10;
extern const gfx_font_t gfx_font_ark_numerals_small_10;
extern const gfx_font_t gfx_font_ark_regular_10;
extern const gfx_font_t gfx_font_ark_regular_12;
extern const gfx_font_t gfx_font_ark_regular_20;
extern const gfx_font_t gfx_font_bf_4x5;
extern const gfx_font_t gfx_font_bf_5x7_condensed_numerals;
extern const gfx_font_t gfx_font_bf_5x7;
extern const gfx_font_t gfx_font_bf_7x10;
extern const gfx_font_t gfx_font_cubic_12;
extern const gfx_font_t gfx_font_somybmp_7;
extern const gfx_font_t gfx_font_tiny_6;
extern const gfx_font_t gfx_font_tiny5_8;
extern const gfx_font_t gfx_font_tazu_bold_7px;
/* The 13 fonts in the order of the firmware's font numbers (0..12). */
extern const gfx_font_t* const gfx_font_gui_table[13];
/* The font of objects no style gives one. */
#define GFX_FONT_DEFAULT (&gfx_font_tiny5_8)

/* UTF-8: the code point at *i, advancing *i (a bad byte reads as itself). */
uint32_t gfx_text_utf8_next(const char* txt, uint32_t* i);
/* Width of the first `length` bytes in one line; inline colour codes skipped when `recolor`. */
int32_t gfx_text_get_width(const char* txt, uint32_t length, const gfx_font_t* font, int32_t letter_space, bool recolor);

/* ==== OS port, lock, tick, log ==== */

typedef enum {
    GFX_THREAD_PRIO_LOWEST = 0,
    GFX_THREAD_PRIO_LOW = 1,
    GFX_THREAD_PRIO_MID = 2,
    GFX_THREAD_PRIO_HIGH = 3,
    GFX_THREAD_PRIO_HIGHEST = 4,
} gfx_thread_prio_t;

typedef struct {
    void* (*thread_create)(const char* name, gfx_thread_prio_t prio, uint32_t stack_size, void (*body)(void*), void* user_data);
    void (*thread_delete)(void* thread);
    void* (*mutex_create)(void);
    void (*mutex_delete)(void* mutex);
    bool (*mutex_lock)(void* mutex);
    bool (*mutex_lock_timeout)(void* mutex, uint32_t ms);
    bool (*mutex_unlock)(void* mutex);
    /* One waiter: a signal before the wait is kept. */
    void* (*sync_create)(void);
    bool (*sync_wait)(void* sync);
    bool (*sync_signal)(void* sync);
    void (*sync_delete)(void* sync);
    uint32_t (*tick_get)(void);
    void (*delay_ms)(uint32_t ms);
} gfx_os_port_t;

/* The port on the core runtime: kernel threads, mutexes, thread flags, the ms tick. */
const gfx_os_port_t* gfx_os_port_vuxo(void);

typedef enum {
    GFX_LOG_LEVEL_TRACE = 0,
    GFX_LOG_LEVEL_INFO = 1,
    GFX_LOG_LEVEL_WARN = 2,
    GFX_LOG_LEVEL_ERROR = 3,
    GFX_LOG_LEVEL_USER = 4,
} gfx_log_level_t;
/* Each text ends with a newline. */
typedef void (*gfx_log_print_cb_t)(gfx_log_level_t level, const char* text);
void gfx_log_register_print_cb(gfx_log_print_cb_t cb);
void gfx_log(gfx_log_level_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

/* Starts the library (once; later calls do nothing) with its render thread "swdraw" (NULL port:
 * the core's; a port without thread_create renders on the refreshing thread). */
void gfx_init(const gfx_os_port_t* port);
bool gfx_is_initialized(void);
void gfx_lock(void);
bool gfx_lock_timeout(uint32_t ms);
void gfx_unlock(void);
uint32_t gfx_tick_get(void);
uint32_t gfx_tick_elaps(uint32_t prev);
void gfx_delay_ms(uint32_t ms);

/* ==== Timers ==== */

typedef struct gfx_timer_t gfx_timer_t;
typedef void (*gfx_timer_cb_t)(gfx_timer_t* timer);
#define GFX_TIMER_PERIOD_INFINITE 0xFFFFFFFFU
#define GFX_NO_TIMER_READY 0xFFFFFFFFU

/* Running, repeating for ever. */
gfx_timer_t* gfx_timer_create(gfx_timer_cb_t cb, uint32_t period, void* user_data);
void gfx_timer_delete(gfx_timer_t* timer);
void gfx_timer_pause(gfx_timer_t* timer);
void gfx_timer_resume(gfx_timer_t* timer);
bool gfx_timer_is_paused(const gfx_timer_t* timer);
/* Due at the next handler pass. */
void gfx_timer_ready(gfx_timer_t* timer);
void gfx_timer_reset(gfx_timer_t* timer);
void gfx_timer_set_period(gfx_timer_t* timer, uint32_t period);
void gfx_timer_set_cb(gfx_timer_t* timer, gfx_timer_cb_t cb);
/* -1: for ever; n: n more runs, then the timer deletes itself. */
void gfx_timer_set_repeat_count(gfx_timer_t* timer, int32_t count);
void* gfx_timer_get_user_data(const gfx_timer_t* timer);
void gfx_timer_set_user_data(gfx_timer_t* timer, void* user_data);
/* Runs due timers under the lock; returns ms until the next is due (GFX_NO_TIMER_READY: none). */
uint32_t gfx_timer_handler(void);
/* Runs the handler only when a timer is due; returns ms until the next is due. */
uint32_t gfx_timer_periodic_handler(void);

/* ==== Animations ==== */

struct gfx_anim_t;
typedef void (*gfx_anim_exec_cb_t)(void* var, int32_t value);
typedef void (*gfx_anim_cb_t)(struct gfx_anim_t* a);
/* Progress 0..1024 of the current phase to 0..1024 of the value (may overshoot). */
typedef int32_t (*gfx_anim_path_cb_t)(const struct gfx_anim_t* a, int32_t t);
#define GFX_ANIM_REPEAT_INFINITE 0xFFFFFFFFU

typedef struct {
    int16_t x1, y1, x2, y2; /* cubic Bézier control points on the 0..1024 scale */
} gfx_anim_bezier3_t;

typedef struct gfx_anim_t {
    void* var;
    gfx_anim_exec_cb_t exec_cb;
    gfx_anim_cb_t start_cb;
    gfx_anim_cb_t completed_cb;
    gfx_anim_cb_t deleted_cb;
    void* user_data;
    gfx_anim_path_cb_t path_cb;
    gfx_anim_path_cb_t reverse_path_cb; /* NULL: the forward path */
    gfx_anim_bezier3_t bezier3;
    gfx_anim_bezier3_t reverse_bezier3;
    int32_t start_value;
    int32_t end_value;
    uint32_t duration;
    uint32_t delay;
    uint32_t reverse_duration;
    uint32_t reverse_delay;
    uint32_t repeat_count; /* runs in all (1: once) */
    uint32_t repeat_delay;
    bool early_apply; /* the start value is set at once, before the delay */
    /* Running state. */
    int32_t act_time;
    int32_t current_value;
    uint32_t last_tick;
    bool started;
    bool reversing;
} gfx_anim_t;

void gfx_anim_init(gfx_anim_t* a);
void gfx_anim_set_var(gfx_anim_t* a, void* var);
void gfx_anim_set_exec_cb(gfx_anim_t* a, gfx_anim_exec_cb_t cb);
void gfx_anim_set_values(gfx_anim_t* a, int32_t start, int32_t end);
void gfx_anim_set_duration(gfx_anim_t* a, uint32_t ms);
void gfx_anim_set_delay(gfx_anim_t* a, uint32_t ms);
void gfx_anim_set_reverse_duration(gfx_anim_t* a, uint32_t ms);
void gfx_anim_set_reverse_delay(gfx_anim_t* a, uint32_t ms);
void gfx_anim_set_repeat_count(gfx_anim_t* a, uint32_t count);
void gfx_anim_set_repeat_delay(gfx_anim_t* a, uint32_t ms);
void gfx_anim_set_path_cb(gfx_anim_t* a, gfx_anim_path_cb_t cb);
void gfx_anim_set_reverse_path_cb(gfx_anim_t* a, gfx_anim_path_cb_t cb);
void gfx_anim_set_bezier3_param(gfx_anim_t* a, int16_t x1, int16_t y1, int16_t x2, int16_t y2);
void gfx_anim_set_reverse_bezier3_param(gfx_anim_t* a, int16_t x1, int16_t y1, int16_t x2, int16_t y2);
void gfx_anim_set_start_cb(gfx_anim_t* a, gfx_anim_cb_t cb);
void gfx_anim_set_completed_cb(gfx_anim_t* a, gfx_anim_cb_t cb);
void gfx_anim_set_deleted_cb(gfx_anim_t* a, gfx_anim_cb_t cb);
void gfx_anim_set_user_data(gfx_anim_t* a, void* user_data);
void gfx_anim_set_early_apply(gfx_anim_t* a, bool en);
/* Copies the descriptor into the running list (an animation of the same var and exec is
 * replaced) and returns the running copy. */
gfx_anim_t* gfx_anim_start(const gfx_anim_t* a);
/* Deletes the animations of `var` with `exec_cb` (NULL: every one of var); true if any. */
bool gfx_anim_delete(void* var, gfx_anim_exec_cb_t exec_cb);
gfx_anim_t* gfx_anim_get(void* var, gfx_anim_exec_cb_t exec_cb);
uint32_t gfx_anim_count_running(void);

int32_t gfx_anim_path_linear(const gfx_anim_t* a, int32_t t);
int32_t gfx_anim_path_ease_in(const gfx_anim_t* a, int32_t t);
int32_t gfx_anim_path_ease_out(const gfx_anim_t* a, int32_t t);
int32_t gfx_anim_path_ease_in_out(const gfx_anim_t* a, int32_t t);
int32_t gfx_anim_path_step(const gfx_anim_t* a, int32_t t);
/* Uses the bezier3 parameters of the phase (forward or reverse). */
int32_t gfx_anim_path_bezier3(const gfx_anim_t* a, int32_t t);
/* The cubic Bézier value at time t (0..1024, clamped) with control points (x1,y1), (x2,y2). */
int32_t gfx_bezier3(int32_t t, int32_t x1, int32_t y1, int32_t x2, int32_t y2);

/* ==== Objects ==== */

typedef struct gfx_obj_t gfx_obj_t;
typedef struct gfx_obj_class_t gfx_obj_class_t;
typedef struct gfx_display_t gfx_display_t;
typedef struct gfx_group_t gfx_group_t;
typedef struct gfx_theme_t gfx_theme_t;
typedef struct gfx_layer_t gfx_layer_t;

typedef enum {
    GFX_EVENT_ALL = 0,
    GFX_EVENT_DELETE,
    GFX_EVENT_SIZE_CHANGED,
    GFX_EVENT_CHILD_CREATED,   /* to the parent; param: the child */
    GFX_EVENT_CHILD_DELETED,   /* to the parent; param: the child */
    GFX_EVENT_FOCUSED,
    GFX_EVENT_DEFOCUSED,
    GFX_EVENT_SCROLL_BEGIN,    /* param: the scroll animation (its duration may be changed) or NULL */
    GFX_EVENT_SCROLL,
    GFX_EVENT_SCROLL_END,
    GFX_EVENT_STYLE_CHANGED,
    GFX_EVENT_VALUE_CHANGED,
    GFX_EVENT_GET_SELF_SIZE,   /* param: gfx_point_t*: in x the known content width (-1: free); set x and y */
    GFX_EVENT_DRAW_MAIN,       /* param: gfx_layer_t* */
    GFX_EVENT_DRAW_POST,       /* param: gfx_layer_t*, after the children */
    GFX_EVENT_REFR_READY,      /* display event: after every refresh run */
    GFX_EVENT_RENDER_START,    /* display event */
    GFX_EVENT_LAST,
} gfx_event_code_t;

typedef struct {
    gfx_event_code_t code;
    gfx_obj_t* target;         /* NULL for display events */
    gfx_obj_t* current_target;
    gfx_display_t* display;
    void* user_data;
    void* param;
} gfx_event_t;

typedef void (*gfx_event_cb_t)(gfx_event_t* e);

static inline gfx_event_code_t gfx_event_get_code(const gfx_event_t* e) { return e->code; }
static inline gfx_obj_t* gfx_event_get_target(const gfx_event_t* e) { return e->target; }
static inline void* gfx_event_get_user_data(const gfx_event_t* e) { return e->user_data; }
static inline void* gfx_event_get_param(const gfx_event_t* e) { return e->param; }

struct gfx_obj_class_t {
    const gfx_obj_class_t* base_class;
    const char* name;
    /* Run base first on create; the destructor derived first on delete. */
    void (*constructor_cb)(const gfx_obj_class_t* class_p, gfx_obj_t* obj);
    void (*destructor_cb)(const gfx_obj_class_t* class_p, gfx_obj_t* obj);
    /* Receives every event of the object; passes it on with gfx_obj_event_base. */
    void (*event_cb)(const gfx_obj_class_t* class_p, gfx_event_t* e);
    uint32_t instance_size;
    int32_t width_def;  /* 0: the base class's */
    int32_t height_def;
    /* The theme styles the object as its base class first, then as its own class. */
    bool theme_inheritable;
};

/* Flags. */
#define GFX_OBJ_FLAG_HIDDEN (1U << 0)
#define GFX_OBJ_FLAG_SCROLLABLE (1U << 1)
#define GFX_OBJ_FLAG_SCROLL_ON_FOCUS (1U << 2)
#define GFX_OBJ_FLAG_IGNORE_LAYOUT (1U << 3)
#define GFX_OBJ_FLAG_OVERFLOW_VISIBLE (1U << 4)
/* States. */
#define GFX_STATE_DEFAULT 0x0000U
#define GFX_STATE_CHECKED 0x0001U
#define GFX_STATE_FOCUSED 0x0002U
#define GFX_STATE_EDITED 0x0008U
#define GFX_STATE_PRESSED 0x0020U
#define GFX_STATE_DISABLED 0x0080U
#define GFX_STATE_ANY 0xFFFFU
/* Parts (selector = part | state). */
#define GFX_PART_MAIN 0x000000U
#define GFX_PART_SCROLLBAR 0x010000U
#define GFX_PART_INDICATOR 0x020000U
#define GFX_PART_ANY 0x0F0000U
typedef uint32_t gfx_selector_t;
typedef uint32_t gfx_part_t;
typedef uint16_t gfx_state_t;

typedef enum {
    GFX_SCROLLBAR_MODE_OFF = 0,
    GFX_SCROLLBAR_MODE_ON = 1,
    GFX_SCROLLBAR_MODE_ACTIVE = 2,
    GFX_SCROLLBAR_MODE_AUTO = 3,
} gfx_scrollbar_mode_t;

typedef enum {
    GFX_SCROLL_SNAP_NONE = 0,
    GFX_SCROLL_SNAP_START = 1,
    GFX_SCROLL_SNAP_END = 2,
    GFX_SCROLL_SNAP_CENTER = 3,
} gfx_scroll_snap_t;

struct gfx_style_link_t;
struct gfx_event_dsc_t;

struct gfx_obj_t {
    const gfx_obj_class_t* class_p;
    gfx_obj_t* parent;
    gfx_obj_t** children;
    uint32_t child_count;
    uint32_t child_capacity;
    gfx_display_t* display;
    void* user_data;
    struct gfx_style_link_t* styles;
    uint32_t style_count;
    struct gfx_event_dsc_t* events;
    uint32_t event_count;
    gfx_group_t* group;
    gfx_area_t coords;
    int32_t scroll_x;
    int32_t scroll_y;
    uint32_t flags;
    gfx_state_t state;
    uint8_t scrollbar_mode;
    uint8_t scroll_snap_y;
    bool being_deleted;
    bool scrolling;
};

extern const gfx_obj_class_t gfx_obj_class;

/* A plain object (parent NULL: a screen on the default display). */
gfx_obj_t* gfx_obj_create(gfx_obj_t* parent);
/* For classes: allocates `instance_size` zeroed bytes and links the object into the tree... */
gfx_obj_t* gfx_obj_class_create_obj(const gfx_obj_class_t* class_p, gfx_obj_t* parent);
/* ...then runs the constructors base first, the theme, and sends CHILD_CREATED to the parent. */
void gfx_obj_class_init_obj(gfx_obj_t* obj);
/* Deletes the object and its children (children first; destructors derived first). */
void gfx_obj_delete(gfx_obj_t* obj);
void gfx_obj_clean(gfx_obj_t* obj); /* deletes the children only */
void gfx_obj_event_base(const gfx_obj_class_t* class_p, gfx_event_t* e);
void gfx_obj_send_event(gfx_obj_t* obj, gfx_event_code_t code, void* param);
void gfx_obj_add_event_cb(gfx_obj_t* obj, gfx_event_cb_t cb, gfx_event_code_t filter, void* user_data);
bool gfx_obj_remove_event_cb(gfx_obj_t* obj, gfx_event_cb_t cb);
bool gfx_obj_remove_event_cb_with_user_data(gfx_obj_t* obj, gfx_event_cb_t cb, void* user_data);

/* Class checks: exact, and following base classes. */
bool gfx_obj_has_class(const gfx_obj_t* obj, const gfx_obj_class_t* class_p);
bool gfx_obj_is_kind_of(const gfx_obj_t* obj, const gfx_obj_class_t* class_p);
const gfx_obj_class_t* gfx_obj_get_class(const gfx_obj_t* obj);

gfx_obj_t* gfx_obj_get_parent(const gfx_obj_t* obj);
gfx_obj_t* gfx_obj_get_screen(const gfx_obj_t* obj);
gfx_display_t* gfx_obj_get_display(const gfx_obj_t* obj);
uint32_t gfx_obj_get_child_count(const gfx_obj_t* obj);
/* Negative ids count from the end. */
gfx_obj_t* gfx_obj_get_child(const gfx_obj_t* obj, int32_t id);
int32_t gfx_obj_get_index(const gfx_obj_t* obj);
void gfx_obj_move_to_index(gfx_obj_t* obj, int32_t index);
void gfx_obj_set_user_data(gfx_obj_t* obj, void* user_data);
void* gfx_obj_get_user_data(const gfx_obj_t* obj);

void gfx_obj_add_flag(gfx_obj_t* obj, uint32_t flags);
void gfx_obj_remove_flag(gfx_obj_t* obj, uint32_t flags);
void gfx_obj_set_flag(gfx_obj_t* obj, uint32_t flags, bool on);
bool gfx_obj_has_flag(const gfx_obj_t* obj, uint32_t flags);
void gfx_obj_add_state(gfx_obj_t* obj, gfx_state_t state);
void gfx_obj_remove_state(gfx_obj_t* obj, gfx_state_t state);
void gfx_obj_set_state(gfx_obj_t* obj, gfx_state_t state, bool on);
bool gfx_obj_has_state(const gfx_obj_t* obj, gfx_state_t state);
gfx_state_t gfx_obj_get_state(const gfx_obj_t* obj);

/* ==== Position, size, layout ==== */

typedef enum {
    GFX_ALIGN_DEFAULT = 0,
    GFX_ALIGN_TOP_LEFT,
    GFX_ALIGN_TOP_MID,
    GFX_ALIGN_TOP_RIGHT,
    GFX_ALIGN_BOTTOM_LEFT,
    GFX_ALIGN_BOTTOM_MID,
    GFX_ALIGN_BOTTOM_RIGHT,
    GFX_ALIGN_LEFT_MID,
    GFX_ALIGN_RIGHT_MID,
    GFX_ALIGN_CENTER,
    GFX_ALIGN_OUT_TOP_LEFT,
    GFX_ALIGN_OUT_TOP_MID,
    GFX_ALIGN_OUT_TOP_RIGHT,
    GFX_ALIGN_OUT_BOTTOM_LEFT,
    GFX_ALIGN_OUT_BOTTOM_MID,
    GFX_ALIGN_OUT_BOTTOM_RIGHT,
    GFX_ALIGN_OUT_LEFT_TOP,
    GFX_ALIGN_OUT_LEFT_MID,
    GFX_ALIGN_OUT_LEFT_BOTTOM,
    GFX_ALIGN_OUT_RIGHT_TOP,
    GFX_ALIGN_OUT_RIGHT_MID,
    GFX_ALIGN_OUT_RIGHT_BOTTOM,
} gfx_align_t;

typedef enum { GFX_LAYOUT_NONE = 0, GFX_LAYOUT_FLEX = 1 } gfx_layout_t;
typedef enum {
    GFX_FLEX_FLOW_ROW = 0,
    GFX_FLEX_FLOW_COLUMN = 1,
    GFX_FLEX_FLOW_ROW_REVERSE = 2,
    GFX_FLEX_FLOW_COLUMN_REVERSE = 3,
} gfx_flex_flow_t;
typedef enum {
    GFX_FLEX_ALIGN_START = 0,
    GFX_FLEX_ALIGN_END,
    GFX_FLEX_ALIGN_CENTER,
    GFX_FLEX_ALIGN_SPACE_EVENLY,
    GFX_FLEX_ALIGN_SPACE_AROUND,
    GFX_FLEX_ALIGN_SPACE_BETWEEN,
} gfx_flex_align_t;

void gfx_obj_set_pos(gfx_obj_t* obj, int32_t x, int32_t y);
void gfx_obj_set_x(gfx_obj_t* obj, int32_t x);
void gfx_obj_set_y(gfx_obj_t* obj, int32_t y);
void gfx_obj_set_size(gfx_obj_t* obj, int32_t w, int32_t h);
void gfx_obj_set_width(gfx_obj_t* obj, int32_t w);
void gfx_obj_set_height(gfx_obj_t* obj, int32_t h);
void gfx_obj_set_align(gfx_obj_t* obj, gfx_align_t align);
void gfx_obj_align(gfx_obj_t* obj, gfx_align_t align, int32_t x, int32_t y);
/* Places the object against `base` now (after a layout update); outside placements included. */
void gfx_obj_align_to(gfx_obj_t* obj, const gfx_obj_t* base, gfx_align_t align, int32_t x, int32_t y);
void gfx_obj_center(gfx_obj_t* obj);
void gfx_obj_set_flex_flow(gfx_obj_t* obj, gfx_flex_flow_t flow);
void gfx_obj_set_flex_align(gfx_obj_t* obj, gfx_flex_align_t main, gfx_flex_align_t cross, gfx_flex_align_t track);
void gfx_obj_set_flex_grow(gfx_obj_t* obj, uint8_t grow);
/* Outer box of the object in display coordinates, after the last layout. */
void gfx_obj_get_coords(const gfx_obj_t* obj, gfx_area_t* area);
int32_t gfx_obj_get_x(const gfx_obj_t* obj); /* relative to the parent */
int32_t gfx_obj_get_y(const gfx_obj_t* obj);
int32_t gfx_obj_get_width(const gfx_obj_t* obj);
int32_t gfx_obj_get_height(const gfx_obj_t* obj);
int32_t gfx_obj_get_content_width(const gfx_obj_t* obj);
int32_t gfx_obj_get_content_height(const gfx_obj_t* obj);
void gfx_obj_get_content_coords(const gfx_obj_t* obj, gfx_area_t* area);
/* Lays out the object's display now (sizes, positions, flex). */
void gfx_obj_update_layout(const gfx_obj_t* obj);
void gfx_obj_mark_layout_as_dirty(gfx_obj_t* obj);
void gfx_obj_invalidate(const gfx_obj_t* obj);
void gfx_obj_invalidate_area(const gfx_obj_t* obj, const gfx_area_t* area);

/* ==== Scrolling ==== */

void gfx_obj_set_scrollbar_mode(gfx_obj_t* obj, gfx_scrollbar_mode_t mode);
gfx_scrollbar_mode_t gfx_obj_get_scrollbar_mode(const gfx_obj_t* obj);
void gfx_obj_set_scroll_snap_y(gfx_obj_t* obj, gfx_scroll_snap_t snap);
gfx_scroll_snap_t gfx_obj_get_scroll_snap_y(const gfx_obj_t* obj);
/* Positive moves the content down / right. */
void gfx_obj_scroll_by(gfx_obj_t* obj, int32_t dx, int32_t dy, bool anim);
/* Like scroll_by, kept within the scrollable range. */
void gfx_obj_scroll_by_bounded(gfx_obj_t* obj, int32_t dx, int32_t dy, bool anim);
void gfx_obj_scroll_to_y(gfx_obj_t* obj, int32_t y, bool anim);
void gfx_obj_scroll_to_x(gfx_obj_t* obj, int32_t x, bool anim);
/* Scrolls the parent so that the object is in view (centred under a centre snap). */
void gfx_obj_scroll_to_view(gfx_obj_t* obj, bool anim);
void gfx_obj_scroll_to_view_recursive(gfx_obj_t* obj, bool anim);
int32_t gfx_obj_get_scroll_y(const gfx_obj_t* obj);
int32_t gfx_obj_get_scroll_x(const gfx_obj_t* obj);
int32_t gfx_obj_get_scroll_top(const gfx_obj_t* obj);
int32_t gfx_obj_get_scroll_bottom(const gfx_obj_t* obj);
bool gfx_obj_is_scrolling(const gfx_obj_t* obj);
/* Time of an animated scroll of `distance` pixels. */
uint32_t gfx_obj_scroll_anim_duration(int32_t distance);

/* ==== Styles ==== */

typedef union {
    int32_t num;
    const void* ptr;
    gfx_color_t color;
} gfx_style_value_t;

typedef enum {
    GFX_STYLE_PROP_INV = 0,
    GFX_STYLE_WIDTH, GFX_STYLE_MIN_WIDTH, GFX_STYLE_MAX_WIDTH,
    GFX_STYLE_HEIGHT, GFX_STYLE_MIN_HEIGHT, GFX_STYLE_MAX_HEIGHT,
    GFX_STYLE_X, GFX_STYLE_Y, GFX_STYLE_ALIGN,
    GFX_STYLE_TRANSLATE_X, GFX_STYLE_TRANSLATE_Y,
    GFX_STYLE_PAD_TOP, GFX_STYLE_PAD_BOTTOM, GFX_STYLE_PAD_LEFT, GFX_STYLE_PAD_RIGHT,
    GFX_STYLE_PAD_ROW, GFX_STYLE_PAD_COLUMN,
    GFX_STYLE_MARGIN_TOP, GFX_STYLE_MARGIN_BOTTOM, GFX_STYLE_MARGIN_LEFT, GFX_STYLE_MARGIN_RIGHT,
    GFX_STYLE_BG_COLOR, GFX_STYLE_BG_OPA, GFX_STYLE_BG_GRAD_COLOR, GFX_STYLE_BG_GRAD_DIR,
    GFX_STYLE_BG_MAIN_STOP, GFX_STYLE_BG_GRAD_STOP, GFX_STYLE_BG_MAIN_OPA, GFX_STYLE_BG_GRAD_OPA,
    GFX_STYLE_BG_GRAD,
    GFX_STYLE_BORDER_COLOR, GFX_STYLE_BORDER_OPA, GFX_STYLE_BORDER_WIDTH,
    GFX_STYLE_RADIUS, GFX_STYLE_CLIP_CORNER,
    GFX_STYLE_TEXT_COLOR, GFX_STYLE_TEXT_OPA, GFX_STYLE_TEXT_FONT, GFX_STYLE_TEXT_LETTER_SPACE,
    GFX_STYLE_TEXT_LINE_SPACE, GFX_STYLE_TEXT_ALIGN,
    GFX_STYLE_IMAGE_OPA, GFX_STYLE_IMAGE_RECOLOR, GFX_STYLE_IMAGE_RECOLOR_OPA,
    GFX_STYLE_OPA, GFX_STYLE_BLEND_MODE,
    GFX_STYLE_LAYOUT, GFX_STYLE_FLEX_FLOW, GFX_STYLE_FLEX_MAIN_PLACE, GFX_STYLE_FLEX_CROSS_PLACE,
    GFX_STYLE_FLEX_TRACK_PLACE, GFX_STYLE_FLEX_GROW,
    GFX_STYLE_ANIM_DURATION,
    GFX_STYLE_PROP_COUNT,
} gfx_style_prop_t;

typedef enum { GFX_GRAD_DIR_NONE = 0, GFX_GRAD_DIR_VER = 1, GFX_GRAD_DIR_HOR = 2 } gfx_grad_dir_t;
typedef enum {
    GFX_BLEND_MODE_NORMAL = 0,
    GFX_BLEND_MODE_ADDITIVE = 1,
    GFX_BLEND_MODE_SUBTRACTIVE = 2,
    GFX_BLEND_MODE_MULTIPLY = 3,
    GFX_BLEND_MODE_DIFFERENCE = 4,
} gfx_blend_mode_t;
typedef enum {
    GFX_TEXT_ALIGN_AUTO = 0,
    GFX_TEXT_ALIGN_LEFT = 1,
    GFX_TEXT_ALIGN_CENTER = 2,
    GFX_TEXT_ALIGN_RIGHT = 3,
} gfx_text_align_t;

#define GFX_GRAD_MAX_STOPS 4
typedef struct {
    gfx_color_t color;
    gfx_opa_t opa;
    uint8_t frac; /* 0..255 along the object */
} gfx_grad_stop_t;

typedef struct {
    gfx_grad_stop_t stops[GFX_GRAD_MAX_STOPS];
    uint8_t stops_count;
    uint8_t dir; /* gfx_grad_dir_t */
} gfx_grad_dsc_t;

struct gfx_style_entry_t;
typedef struct {
    struct gfx_style_entry_t* entries;
    uint32_t count;
} gfx_style_t;

void gfx_style_init(gfx_style_t* style);
void gfx_style_reset(gfx_style_t* style);
void gfx_style_set_prop(gfx_style_t* style, gfx_style_prop_t prop, gfx_style_value_t value);
bool gfx_style_get_prop(const gfx_style_t* style, gfx_style_prop_t prop, gfx_style_value_t* value);
bool gfx_style_remove_prop(gfx_style_t* style, gfx_style_prop_t prop);
bool gfx_style_prop_is_inherited(gfx_style_prop_t prop);

/* Shared styles are not copied: they stay the caller's and outlive the objects using them. */
void gfx_obj_add_style(gfx_obj_t* obj, const gfx_style_t* style, gfx_selector_t selector);
bool gfx_obj_remove_style(gfx_obj_t* obj, const gfx_style_t* style, gfx_selector_t selector);
void gfx_obj_remove_style_all(gfx_obj_t* obj);
/* A shared style changed: every display re-lays out and redraws. */
void gfx_obj_report_style_change(const gfx_style_t* style);
void gfx_obj_set_local_style_prop(gfx_obj_t* obj, gfx_style_prop_t prop, gfx_style_value_t value, gfx_selector_t selector);
bool gfx_obj_remove_local_style_prop(gfx_obj_t* obj, gfx_style_prop_t prop, gfx_selector_t selector);
/* The value for the object's current state: local, then later-added styles win among those
 * of the same state specificity; inherited text properties come from the parent. */
gfx_style_value_t gfx_obj_get_style_prop(const gfx_obj_t* obj, gfx_part_t part, gfx_style_prop_t prop);
/* Whether any style (or an ancestor, for inherited properties) sets the property. */
bool gfx_obj_has_style_prop(const gfx_obj_t* obj, gfx_part_t part, gfx_style_prop_t prop);

/* A value with every byte zero. Values are compared whole, and a member narrower than a pointer
 * (num, color) leaves the rest as it was: start every value from this one. */
static inline gfx_style_value_t gfx_style_value_zero(void) {
    gfx_style_value_t v;
    __builtin_memset(&v, 0, sizeof v);
    return v;
}

/* Named setters and getters: gfx_style_set_<name>, gfx_obj_set_style_<name>, gfx_obj_get_style_<name>. */
#define GFX_STYLE_ACCESSORS(name, PROP, type, field)                                                    \
    static inline void gfx_style_set_##name(gfx_style_t* s, type v) {                                   \
        gfx_style_value_t x = gfx_style_value_zero();                                                    \
        x.field = v;                                                                                     \
        gfx_style_set_prop(s, PROP, x);                                                                  \
    }                                                                                                    \
    static inline void gfx_obj_set_style_##name(gfx_obj_t* o, type v, gfx_selector_t sel) {            \
        gfx_style_value_t x = gfx_style_value_zero();                                                    \
        x.field = v;                                                                                     \
        gfx_obj_set_local_style_prop(o, PROP, x, sel);                                                   \
    }                                                                                                    \
    static inline type gfx_obj_get_style_##name(const gfx_obj_t* o, gfx_part_t part) {                 \
        return (type)gfx_obj_get_style_prop(o, part, PROP).field;                                        \
    }

GFX_STYLE_ACCESSORS(width, GFX_STYLE_WIDTH, int32_t, num)
GFX_STYLE_ACCESSORS(min_width, GFX_STYLE_MIN_WIDTH, int32_t, num)
GFX_STYLE_ACCESSORS(max_width, GFX_STYLE_MAX_WIDTH, int32_t, num)
GFX_STYLE_ACCESSORS(height, GFX_STYLE_HEIGHT, int32_t, num)
GFX_STYLE_ACCESSORS(min_height, GFX_STYLE_MIN_HEIGHT, int32_t, num)
GFX_STYLE_ACCESSORS(max_height, GFX_STYLE_MAX_HEIGHT, int32_t, num)
GFX_STYLE_ACCESSORS(x, GFX_STYLE_X, int32_t, num)
GFX_STYLE_ACCESSORS(y, GFX_STYLE_Y, int32_t, num)
GFX_STYLE_ACCESSORS(align, GFX_STYLE_ALIGN, int32_t, num)
GFX_STYLE_ACCESSORS(translate_x, GFX_STYLE_TRANSLATE_X, int32_t, num)
GFX_STYLE_ACCESSORS(translate_y, GFX_STYLE_TRANSLATE_Y, int32_t, num)
GFX_STYLE_ACCESSORS(pad_top, GFX_STYLE_PAD_TOP, int32_t, num)
GFX_STYLE_ACCESSORS(pad_bottom, GFX_STYLE_PAD_BOTTOM, int32_t, num)
GFX_STYLE_ACCESSORS(pad_left, GFX_STYLE_PAD_LEFT, int32_t, num)
GFX_STYLE_ACCESSORS(pad_right, GFX_STYLE_PAD_RIGHT, int32_t, num)
GFX_STYLE_ACCESSORS(pad_row, GFX_STYLE_PAD_ROW, int32_t, num)
GFX_STYLE_ACCESSORS(pad_column, GFX_STYLE_PAD_COLUMN, int32_t, num)
GFX_STYLE_ACCESSORS(margin_top, GFX_STYLE_MARGIN_TOP, int32_t, num)
GFX_STYLE_ACCESSORS(margin_bottom, GFX_STYLE_MARGIN_BOTTOM, int32_t, num)
GFX_STYLE_ACCESSORS(margin_left, GFX_STYLE_MARGIN_LEFT, int32_t, num)
GFX_STYLE_ACCESSORS(margin_right, GFX_STYLE_MARGIN_RIGHT, int32_t, num)
GFX_STYLE_ACCESSORS(bg_color, GFX_STYLE_BG_COLOR, gfx_color_t, color)
GFX_STYLE_ACCESSORS(bg_opa, GFX_STYLE_BG_OPA, int32_t, num)
GFX_STYLE_ACCESSORS(bg_grad_color, GFX_STYLE_BG_GRAD_COLOR, gfx_color_t, color)
GFX_STYLE_ACCESSORS(bg_grad_dir, GFX_STYLE_BG_GRAD_DIR, int32_t, num)
GFX_STYLE_ACCESSORS(bg_main_stop, GFX_STYLE_BG_MAIN_STOP, int32_t, num)
GFX_STYLE_ACCESSORS(bg_grad_stop, GFX_STYLE_BG_GRAD_STOP, int32_t, num)
GFX_STYLE_ACCESSORS(bg_main_opa, GFX_STYLE_BG_MAIN_OPA, int32_t, num)
GFX_STYLE_ACCESSORS(bg_grad_opa, GFX_STYLE_BG_GRAD_OPA, int32_t, num)
GFX_STYLE_ACCESSORS(bg_grad, GFX_STYLE_BG_GRAD, const void*, ptr)
GFX_STYLE_ACCESSORS(border_color, GFX_STYLE_BORDER_COLOR, gfx_color_t, color)
GFX_STYLE_ACCESSORS(border_opa, GFX_STYLE_BORDER_OPA, int32_t, num)
GFX_STYLE_ACCESSORS(border_width, GFX_STYLE_BORDER_WIDTH, int32_t, num)
GFX_STYLE_ACCESSORS(radius, GFX_STYLE_RADIUS, int32_t, num)
GFX_STYLE_ACCESSORS(clip_corner, GFX_STYLE_CLIP_CORNER, int32_t, num)
GFX_STYLE_ACCESSORS(text_color, GFX_STYLE_TEXT_COLOR, gfx_color_t, color)
GFX_STYLE_ACCESSORS(text_opa, GFX_STYLE_TEXT_OPA, int32_t, num)
GFX_STYLE_ACCESSORS(text_font, GFX_STYLE_TEXT_FONT, const void*, ptr)
GFX_STYLE_ACCESSORS(text_letter_space, GFX_STYLE_TEXT_LETTER_SPACE, int32_t, num)
GFX_STYLE_ACCESSORS(text_line_space, GFX_STYLE_TEXT_LINE_SPACE, int32_t, num)
GFX_STYLE_ACCESSORS(text_align, GFX_STYLE_TEXT_ALIGN, int32_t, num)
GFX_STYLE_ACCESSORS(image_opa, GFX_STYLE_IMAGE_OPA, int32_t, num)
GFX_STYLE_ACCESSORS(image_recolor, GFX_STYLE_IMAGE_RECOLOR, gfx_color_t, color)
GFX_STYLE_ACCESSORS(image_recolor_opa, GFX_STYLE_IMAGE_RECOLOR_OPA, int32_t, num)
GFX_STYLE_ACCESSORS(opa, GFX_STYLE_OPA, int32_t, num)
GFX_STYLE_ACCESSORS(blend_mode, GFX_STYLE_BLEND_MODE, int32_t, num)
GFX_STYLE_ACCESSORS(layout, GFX_STYLE_LAYOUT, int32_t, num)
GFX_STYLE_ACCESSORS(flex_flow, GFX_STYLE_FLEX_FLOW, int32_t, num)
GFX_STYLE_ACCESSORS(flex_main_place, GFX_STYLE_FLEX_MAIN_PLACE, int32_t, num)
GFX_STYLE_ACCESSORS(flex_cross_place, GFX_STYLE_FLEX_CROSS_PLACE, int32_t, num)
GFX_STYLE_ACCESSORS(flex_track_place, GFX_STYLE_FLEX_TRACK_PLACE, int32_t, num)
GFX_STYLE_ACCESSORS(flex_grow, GFX_STYLE_FLEX_GROW, int32_t, num)
GFX_STYLE_ACCESSORS(anim_duration, GFX_STYLE_ANIM_DURATION, int32_t, num)

static inline const gfx_font_t* gfx_obj_get_style_font(const gfx_obj_t* o, gfx_part_t part) {
    return (const gfx_font_t*)gfx_obj_get_style_text_font(o, part);
}
/* All four pads / margins at once. */
void gfx_obj_set_style_pad_all(gfx_obj_t* obj, int32_t pad, gfx_selector_t selector);
void gfx_style_set_pad_all(gfx_style_t* style, int32_t pad);

/* ==== Themes ==== */

/* Called for each new object; `as_class` is the class to style it as (its own, or first its
 * base class when its class is theme-inheritable). */
typedef void (*gfx_theme_apply_cb_t)(gfx_theme_t* theme, gfx_obj_t* obj, const gfx_obj_class_t* as_class);

struct gfx_theme_t {
    gfx_theme_apply_cb_t apply_cb;
    gfx_display_t* display;
    const gfx_font_t* font_small;
    const gfx_font_t* font_normal;
    const gfx_font_t* font_large;
    void* user_data;
};

gfx_theme_t* gfx_theme_get_from_obj(const gfx_obj_t* obj);
const gfx_font_t* gfx_theme_get_font_small(const gfx_obj_t* obj);
const gfx_font_t* gfx_theme_get_font_normal(const gfx_obj_t* obj);
const gfx_font_t* gfx_theme_get_font_large(const gfx_obj_t* obj);
void gfx_theme_apply(gfx_obj_t* obj);

/* ==== Focus groups ==== */

gfx_group_t* gfx_group_create(void);
void gfx_group_delete(gfx_group_t* group);
void gfx_group_add_obj(gfx_group_t* group, gfx_obj_t* obj);
void gfx_group_remove_obj(gfx_obj_t* obj);
void gfx_group_set_wrap(gfx_group_t* group, bool wrap);
void gfx_group_focus_obj(gfx_obj_t* obj);
void gfx_group_focus_next(gfx_group_t* group);
void gfx_group_focus_prev(gfx_group_t* group);
gfx_obj_t* gfx_group_get_focused(const gfx_group_t* group);
uint32_t gfx_group_get_obj_count(const gfx_group_t* group);
gfx_obj_t* gfx_group_get_obj_by_index(const gfx_group_t* group, uint32_t index);
/* Position of the object in the group, or the count when it is not a member. */
uint32_t gfx_group_get_index(const gfx_group_t* group, const gfx_obj_t* obj);
gfx_group_t* gfx_obj_get_group(const gfx_obj_t* obj);

/* ==== Displays ==== */

/* `area` is always the whole display; call gfx_display_flush_ready when the buffer is taken. */
typedef void (*gfx_display_flush_cb_t)(gfx_display_t* disp, const gfx_area_t* area, uint8_t* px_map);
#define GFX_DEF_REFR_PERIOD 16

gfx_display_t* gfx_display_create(int32_t hor_res, int32_t ver_res);
/* Deletes the layers and their objects, the timer and the display (not the buffer). */
void gfx_display_delete(gfx_display_t* disp);
gfx_display_t* gfx_display_get_default(void);
void gfx_display_set_default(gfx_display_t* disp);
void gfx_display_set_color_format(gfx_display_t* disp, gfx_color_format_t cf);
gfx_color_format_t gfx_display_get_color_format(const gfx_display_t* disp);
/* Direct mode with one full-frame buffer: the display's frame lives there. */
void gfx_display_set_buffer(gfx_display_t* disp, uint8_t* buf, uint32_t size);
uint8_t* gfx_display_get_buffer(const gfx_display_t* disp);
uint32_t gfx_display_get_stride(const gfx_display_t* disp);
void gfx_display_set_flush_cb(gfx_display_t* disp, gfx_display_flush_cb_t cb);
void gfx_display_flush_ready(gfx_display_t* disp);
void gfx_display_set_user_data(gfx_display_t* disp, void* user_data);
void* gfx_display_get_user_data(const gfx_display_t* disp);
/* Also styles the active screen when it has no children yet; layers stay unstyled. */
void gfx_display_set_theme(gfx_display_t* disp, gfx_theme_t* theme);
gfx_theme_t* gfx_display_get_theme(const gfx_display_t* disp);
int32_t gfx_display_get_horizontal_resolution(const gfx_display_t* disp);
int32_t gfx_display_get_vertical_resolution(const gfx_display_t* disp);
gfx_obj_t* gfx_display_get_screen_active(const gfx_display_t* disp);
gfx_obj_t* gfx_display_get_layer_top(const gfx_display_t* disp);
gfx_obj_t* gfx_display_get_layer_sys(const gfx_display_t* disp);
gfx_obj_t* gfx_display_get_layer_bottom(const gfx_display_t* disp);
void gfx_display_add_event_cb(gfx_display_t* disp, gfx_event_cb_t cb, gfx_event_code_t filter, void* user_data);
bool gfx_display_remove_event_cb_with_user_data(gfx_display_t* disp, gfx_event_cb_t cb, void* user_data);
void gfx_display_invalidate_area(gfx_display_t* disp, const gfx_area_t* area);
void gfx_display_invalidate(gfx_display_t* disp);
bool gfx_display_is_invalidated(const gfx_display_t* disp);
gfx_timer_t* gfx_display_get_refr_timer(const gfx_display_t* disp);
/* Refreshes now: layout, render of the invalid areas, flush, refresh-ready. */
void gfx_display_refresh(gfx_display_t* disp);
/* Count of refresh runs and of renders (dirty runs). */
uint32_t gfx_display_get_refresh_count(const gfx_display_t* disp);
uint32_t gfx_display_get_render_count(const gfx_display_t* disp);

/* ==== Drawing ==== */

#define GFX_LAYER_MAX_MASKS 4
struct gfx_draw_task_t;

/* A target buffer with its clip, masks, opacity and blend mode. Coordinates are the display's
 * (or the canvas's): the buffer's pixel 0,0 is at `buf_area.x1, buf_area.y1`. */
struct gfx_layer_t {
    uint8_t* buf;
    uint32_t stride;
    gfx_color_format_t cf;
    gfx_area_t buf_area;
    gfx_area_t clip;
    gfx_area_t mask_area[GFX_LAYER_MAX_MASKS];
    int32_t mask_radius[GFX_LAYER_MAX_MASKS];
    uint32_t mask_count;
    gfx_opa_t opa;
    uint8_t blend_mode;
    /* A canvas layer queues its drawing until gfx_canvas_finish_layer. */
    bool deferred;
    struct gfx_draw_task_t* tasks;
    struct gfx_draw_task_t* tasks_tail;
};

typedef struct {
    gfx_color_t bg_color;
    gfx_opa_t bg_opa;
    const gfx_grad_dsc_t* grad; /* NULL: plain colour */
    int32_t radius;
    int32_t border_width;
    gfx_color_t border_color;
    gfx_opa_t border_opa;
} gfx_draw_rect_dsc_t;

typedef struct {
    const gfx_font_t* font;
    gfx_color_t color;
    gfx_opa_t opa;
    int32_t letter_space;
    int32_t line_space;
    uint8_t align; /* gfx_text_align_t */
    bool recolor;
    int32_t ofs_x;
    int32_t ofs_y;
} gfx_draw_label_dsc_t;

typedef struct {
    gfx_opa_t opa;
    gfx_color_t recolor;
    gfx_opa_t recolor_opa;
} gfx_draw_image_dsc_t;

void gfx_layer_init(gfx_layer_t* layer, uint8_t* buf, gfx_color_format_t cf, uint32_t stride, int32_t w, int32_t h);
bool gfx_layer_push_mask(gfx_layer_t* layer, const gfx_area_t* area, int32_t radius);
void gfx_layer_pop_mask(gfx_layer_t* layer);
void gfx_draw_rect_dsc_init(gfx_draw_rect_dsc_t* dsc);
void gfx_draw_label_dsc_init(gfx_draw_label_dsc_t* dsc);
void gfx_draw_image_dsc_init(gfx_draw_image_dsc_t* dsc);
void gfx_draw_rect(gfx_layer_t* layer, const gfx_draw_rect_dsc_t* dsc, const gfx_area_t* area);
/* One text, broken into lines at '\n' only, inside `area`. */
void gfx_draw_label(gfx_layer_t* layer, const gfx_draw_label_dsc_t* dsc, const gfx_area_t* area, const char* text);
/* Scales the image to `area` (nearest neighbour, no smoothing). */
void gfx_draw_image(gfx_layer_t* layer, const gfx_draw_image_dsc_t* dsc, const gfx_area_t* area, const gfx_image_dsc_t* img);
/* Blends one pixel. */
void gfx_draw_pixel(gfx_layer_t* layer, int32_t x, int32_t y, gfx_color_t color, gfx_opa_t opa);
/* Runs and frees the queued drawing of a deferred layer. */
void gfx_layer_flush_tasks(gfx_layer_t* layer);

/* ==== Widgets ==== */

/* Label. */
typedef enum {
    GFX_LABEL_LONG_WRAP = 0,
    GFX_LABEL_LONG_DOTS = 1,
    GFX_LABEL_LONG_SCROLL = 2,
    GFX_LABEL_LONG_SCROLL_CIRCULAR = 3,
    GFX_LABEL_LONG_CLIP = 4,
} gfx_label_long_mode_t;
/* Gap before the repeated text of a circular scroll, in space widths. */
#define GFX_LABEL_CIRCULAR_GAP_SPACES 3
extern const gfx_obj_class_t gfx_label_class;
gfx_obj_t* gfx_label_create(gfx_obj_t* parent);
/* Copies the text. */
void gfx_label_set_text(gfx_obj_t* obj, const char* text);
/* Shows the caller's text without copying it (it must outlive its use). */
void gfx_label_set_text_static(gfx_obj_t* obj, const char* text);
const char* gfx_label_get_text(const gfx_obj_t* obj);
void gfx_label_set_long_mode(gfx_obj_t* obj, gfx_label_long_mode_t mode);
gfx_label_long_mode_t gfx_label_get_long_mode(const gfx_obj_t* obj);
/* "#RRGGBB text#" colours words; "##" is a literal '#'. */
void gfx_label_set_recolor(gfx_obj_t* obj, bool en);
/* Current scroll offset (Scroll modes). */
int32_t gfx_label_get_scroll_offset(const gfx_obj_t* obj);

/* Image. */
typedef enum {
    GFX_IMAGE_ALIGN_DEFAULT = 0, /* top left */
    GFX_IMAGE_ALIGN_CENTER = 1,
    GFX_IMAGE_ALIGN_STRETCH = 2, /* scaled to the object's content size */
} gfx_image_align_t;
extern const gfx_obj_class_t gfx_image_class;
gfx_obj_t* gfx_image_create(gfx_obj_t* parent);
/* A path (C string, optional drive prefix "C:"), a gfx_image_dsc_t*, or NULL. True when the
 * source was accepted (its header is readable and valid). */
bool gfx_image_set_src(gfx_obj_t* obj, const void* src);
const void* gfx_image_get_src(const gfx_obj_t* obj);
bool gfx_image_has_src(const gfx_obj_t* obj);
void gfx_image_get_header(const gfx_obj_t* obj, gfx_image_header_t* header);
void gfx_image_set_inner_align(gfx_obj_t* obj, gfx_image_align_t align);
/* 256 = 1x (nearest neighbour). */
void gfx_image_set_scale(gfx_obj_t* obj, uint32_t scale);
void gfx_image_set_antialias(gfx_obj_t* obj, bool en); /* kept for callers; drawing never smooths */
/* Drops a path from the decoded-image cache (NULL: everything). */
void gfx_image_cache_drop(const void* src);
uint32_t gfx_image_cache_count(void);
/* Decoded bytes the cache holds (at most GFX_IMAGE_CACHE_BYTES, or one image larger than that). */
uint32_t gfx_image_cache_bytes(void);

/* Canvas: an image over a caller's buffer (RGB888, ARGB8888, premultiplied ARGB8888, L8). */
extern const gfx_obj_class_t gfx_canvas_class;
gfx_obj_t* gfx_canvas_create(gfx_obj_t* parent);
void gfx_canvas_set_buffer(gfx_obj_t* obj, void* buf, int32_t w, int32_t h, gfx_color_format_t cf);
void* gfx_canvas_get_buffer(const gfx_obj_t* obj);
const gfx_image_dsc_t* gfx_canvas_get_image(const gfx_obj_t* obj);
void gfx_canvas_set_px(gfx_obj_t* obj, int32_t x, int32_t y, gfx_color_t color, gfx_opa_t opa);
void gfx_canvas_fill_bg(gfx_obj_t* obj, gfx_color_t color, gfx_opa_t opa);
/* A layer whose drawing is queued and rendered into the buffer by finish_layer. */
void gfx_canvas_init_layer(gfx_obj_t* obj, gfx_layer_t* layer);
void gfx_canvas_finish_layer(gfx_obj_t* obj, gfx_layer_t* layer);

/* Bar: the indicator part fills the bar's content area in proportion to the value. */
extern const gfx_obj_class_t gfx_bar_class;
gfx_obj_t* gfx_bar_create(gfx_obj_t* parent);
void gfx_bar_set_range(gfx_obj_t* obj, int32_t min, int32_t max);
void gfx_bar_set_value(gfx_obj_t* obj, int32_t value, bool anim);
int32_t gfx_bar_get_value(const gfx_obj_t* obj);

/* QR code: the largest whole module scale that fits, centred on the light colour. */
extern const gfx_obj_class_t gfx_qrcode_class;
gfx_obj_t* gfx_qrcode_create(gfx_obj_t* parent);
void gfx_qrcode_set_size(gfx_obj_t* obj, int32_t size);
void gfx_qrcode_set_dark_color(gfx_obj_t* obj, gfx_color_t color);
void gfx_qrcode_set_light_color(gfx_obj_t* obj, gfx_color_t color);
/* Empty data draws a blank light square; false when the data cannot be encoded. */
bool gfx_qrcode_update(gfx_obj_t* obj, const void* data, uint32_t length);
/* Modules a side (0 when blank) and the module at x, y (true: dark). */
int32_t gfx_qrcode_get_modules(const gfx_obj_t* obj);
bool gfx_qrcode_get_module(const gfx_obj_t* obj, int32_t x, int32_t y);

/* ==== File system drivers ==== */

typedef enum {
    GFX_FS_RES_OK = 0,
    GFX_FS_RES_HW_ERR = 1,
    GFX_FS_RES_FS_ERR = 2,
    GFX_FS_RES_NOT_EX = 3,
    GFX_FS_RES_FULL = 4,
    GFX_FS_RES_LOCKED = 5,
    GFX_FS_RES_DENIED = 6,
    GFX_FS_RES_BUSY = 7,
    GFX_FS_RES_TOUT = 8,
    GFX_FS_RES_NOT_IMP = 9,
    GFX_FS_RES_OUT_OF_MEM = 10,
    GFX_FS_RES_INV_PARAM = 11,
    GFX_FS_RES_UNKNOWN = 12,
} gfx_fs_res_t;

typedef enum { GFX_FS_MODE_WR = 0x01, GFX_FS_MODE_RD = 0x02 } gfx_fs_mode_t;
typedef enum { GFX_FS_SEEK_SET = 0, GFX_FS_SEEK_CUR = 1, GFX_FS_SEEK_END = 2 } gfx_fs_whence_t;

typedef struct gfx_fs_drv_t gfx_fs_drv_t;
struct gfx_fs_drv_t {
    char letter;
    uint32_t cache_size;
    bool (*ready_cb)(gfx_fs_drv_t* drv);
    void* (*open_cb)(gfx_fs_drv_t* drv, const char* path, gfx_fs_mode_t mode);
    gfx_fs_res_t (*close_cb)(gfx_fs_drv_t* drv, void* file);
    gfx_fs_res_t (*read_cb)(gfx_fs_drv_t* drv, void* file, void* buf, uint32_t btr, uint32_t* br);
    gfx_fs_res_t (*write_cb)(gfx_fs_drv_t* drv, void* file, const void* buf, uint32_t btw, uint32_t* bw);
    gfx_fs_res_t (*seek_cb)(gfx_fs_drv_t* drv, void* file, uint32_t pos, gfx_fs_whence_t whence);
    gfx_fs_res_t (*tell_cb)(gfx_fs_drv_t* drv, void* file, uint32_t* pos);
    void* (*dir_open_cb)(gfx_fs_drv_t* drv, const char* path);
    gfx_fs_res_t (*dir_read_cb)(gfx_fs_drv_t* drv, void* dir, char* name, uint32_t name_len);
    gfx_fs_res_t (*dir_close_cb)(gfx_fs_drv_t* drv, void* dir);
    void* user_data;
};

typedef struct {
    void* file_d;
    gfx_fs_drv_t* drv;
} gfx_fs_file_t;

typedef struct {
    void* dir_d;
    gfx_fs_drv_t* drv;
} gfx_fs_dir_t;

void gfx_fs_drv_init(gfx_fs_drv_t* drv);
/* The driver record stays the caller's. */
void gfx_fs_drv_register(gfx_fs_drv_t* drv);
void gfx_fs_drv_unregister(gfx_fs_drv_t* drv);
gfx_fs_drv_t* gfx_fs_get_drv(char letter);
/* The drive of paths without a prefix. */
void gfx_fs_set_default_letter(char letter);
/* "C:/x" goes to drive C as "/x"; "/x" goes to the default drive as "/x". */
gfx_fs_res_t gfx_fs_open(gfx_fs_file_t* file, const char* path, gfx_fs_mode_t mode);
gfx_fs_res_t gfx_fs_close(gfx_fs_file_t* file);
gfx_fs_res_t gfx_fs_read(gfx_fs_file_t* file, void* buf, uint32_t btr, uint32_t* br);
gfx_fs_res_t gfx_fs_write(gfx_fs_file_t* file, const void* buf, uint32_t btw, uint32_t* bw);
gfx_fs_res_t gfx_fs_seek(gfx_fs_file_t* file, uint32_t pos, gfx_fs_whence_t whence);
gfx_fs_res_t gfx_fs_tell(gfx_fs_file_t* file, uint32_t* pos);
gfx_fs_res_t gfx_fs_dir_open(gfx_fs_dir_t* dir, const char* path);
gfx_fs_res_t gfx_fs_dir_read(gfx_fs_dir_t* dir, char* name, uint32_t name_len);
gfx_fs_res_t gfx_fs_dir_close(gfx_fs_dir_t* dir);

#ifdef __cplusplus
}
#endif
