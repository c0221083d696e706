/* gfx: the object tree: classes, flags, states and parts, creation and deletion. */
#pragma once

#include <gfx/gfx_event.h>
#include <gfx/gfx_types.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct gfx_obj_class_t {
    const gfx_obj_class_t* base_class;
    const char* name;
    /* Run base first on create; the destructor derived first on delete. */
    void (*constructor_cb)(const gfx_obj_class_t* class_p, gfx_obj_t* obj);
    void (*destructor_cb)(const gfx_obj_class_t* class_p, gfx_obj_t* obj);
    /* Receives every event of the object; passes it on with gfx_obj_event_base. */
    void (*event_cb)(const gfx_obj_class_t* class_p, gfx_event_t* e);
    uint32_t instance_size; /* 0: the base class's (a class that adds no fields) */
    int32_t width_def;      /* 0: the base class's */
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
/* Neither the object nor any of its parents is hidden. */
bool gfx_obj_is_shown(const gfx_obj_t* obj);
void gfx_obj_add_state(gfx_obj_t* obj, gfx_state_t state);
void gfx_obj_remove_state(gfx_obj_t* obj, gfx_state_t state);
void gfx_obj_set_state(gfx_obj_t* obj, gfx_state_t state, bool on);
bool gfx_obj_has_state(const gfx_obj_t* obj, gfx_state_t state);
gfx_state_t gfx_obj_get_state(const gfx_obj_t* obj);

#ifdef __cplusplus
}
#endif
