// Menu: icon rows in a focus group; the focused row's parts take the focused state.
#include "anim_player_i.h"
#include "modules_i.h"

#include <services/gui/modules/anim_player.h>
#include <services/gui/modules/menu.h>

#include <string.h>

namespace {

// Builds a scrolling list of rows and turns key events into focus moves and callbacks.
// menu_add_item creates a row, fills its parts and puts it into the menu's focus group. menu_input
// then moves the focus or calls the focused row's callback, and item_event follows each focus
// change by restyling the row's parts and starting or pausing its animation. The group is the only
// record of the selection, so the selected index is a position in the group and not the number
// given to menu_add_item.
struct MenuItem {
    gfx_obj_t base;
    gfx_obj_t* icon;
    AnimPlayer* icon_animated;
    gfx_obj_t* label;
    gfx_obj_t* sub_label;
    gfx_obj_t* arrow;
    // The caller's own number, handed back through the callback; it need not match the row's
    // position.
    uint32_t index;
    MenuItemCallback callback;
    void* context;
};

} // namespace

struct Menu {
    Widget base;
    gfx_group_t* group;
};

namespace {

// In these four part classes the zeros take the instance size, width and height from the base
// class. An object of menu_icon_animated_class is therefore as large as an AnimPlayer, which the
// cast in item_constructor relies on.
const gfx_obj_class_t menu_icon_class = {&gfx_image_class, "menu-icon", nullptr, nullptr, nullptr, 0, 0, 0, false};
// An animation player the themes style as the menu's part.
const gfx_obj_class_t menu_icon_animated_class = {
    &anim_player_class, "menu-icon-animated", nullptr, nullptr, nullptr, 0, 0, 0, false};
const gfx_obj_class_t menu_sublabel_class = {
    &gfx_label_class, "menu-sublabel", nullptr, nullptr, nullptr, 0, 0, 0, false};
const gfx_obj_class_t menu_arrow_class = {&gfx_label_class, "menu-arrow", nullptr, nullptr, nullptr, 0, 0, 0, false};

MenuItem* as_item(gfx_obj_t* obj) {
    return reinterpret_cast<MenuItem*>(obj);
}

gfx_obj_t* animated_obj(MenuItem* item) {
    return &anim_player_get_base(item->icon_animated)->base;
}

// Case-sensitive. For "run.anim" and ".anim" the lengths are 8 and 5, so the 5 bytes from offset 3
// are compared. The length test comes first, as a shorter text would put the start before the
// string.
bool ends_with(const char* text, const char* suffix) {
    const size_t n = strlen(text), m = strlen(suffix);
    return n >= m && memcmp(text + n - m, suffix, m) == 0;
}

// The order of creation is the order from left to right. Both kinds of icon are made for every row
// and set_icon shows one of them; hidden parts take no room in the flex row.
void item_constructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    MenuItem* item = as_item(obj);
    gfx_obj_set_flex_flow(obj, GFX_FLEX_FLOW_ROW);
    gfx_obj_set_style_flex_cross_place(obj, GFX_FLEX_ALIGN_CENTER, GFX_PART_MAIN);
    gfx_obj_remove_flag(obj, GFX_OBJ_FLAG_SCROLLABLE);
    item->icon = modules::create_part(&menu_icon_class, obj);
    item->icon_animated = reinterpret_cast<AnimPlayer*>(modules::create_part(&menu_icon_animated_class, obj));
    gfx_obj_add_flag(animated_obj(item), GFX_OBJ_FLAG_HIDDEN);
    item->label = gfx_label_create(obj);
    // The label takes the spare width, which pushes the sub-label and the arrow to the right edge.
    gfx_obj_set_flex_grow(item->label, 1);
    item->sub_label = modules::create_part(&menu_sublabel_class, obj);
    gfx_label_set_long_mode(item->sub_label, GFX_LABEL_LONG_CLIP);
    gfx_label_set_text(item->sub_label, "");
    gfx_obj_add_flag(item->sub_label, GFX_OBJ_FLAG_HIDDEN);
    item->arrow = modules::create_part(&menu_arrow_class, obj);
    gfx_label_set_text(item->arrow, "");
    gfx_obj_add_flag(item->arrow, GFX_OBJ_FLAG_HIDDEN);
}

void item_event(const gfx_obj_class_t* c, gfx_event_t* e) {
    gfx_obj_event_base(c, e);
    const gfx_event_code_t code = gfx_event_get_code(e);
    if(code != GFX_EVENT_FOCUSED && code != GFX_EVENT_DEFOCUSED) return;
    MenuItem* item = as_item(e->current_target);
    const bool focused = code == GFX_EVENT_FOCUSED;
    gfx_obj_t* const parts[] = {item->icon, animated_obj(item), item->sub_label, item->arrow};
    for(gfx_obj_t* part : parts) modules::set_state(part, GFX_STATE_FOCUSED, focused);
    // Only the focused row's animation plays (nothing happens without a file).
    if(focused)
        anim_player_start(item->icon_animated);
    else
        anim_player_pause(item->icon_animated);
}

const gfx_obj_class_t menu_item_class = {
    &gfx_obj_class,   "menu-item",  item_constructor, nullptr, item_event,
    sizeof(MenuItem), GFX_PCT(100), GFX_SIZE_CONTENT, false,
};

bool menu_input(Widget* widget, const InputEvent* event) {
    Menu* menu = reinterpret_cast<Menu*>(widget);
    if(modules::list_move_focus(menu->group, event)) return true;
    if(!modules::is_short_select(event)) return false;
    if(gfx_obj_t* focused = gfx_group_get_focused(menu->group)) {
        MenuItem* item = as_item(focused);
        if(item->callback) item->callback(item->index, item->context);
    }
    // A select key counts as handled even when the menu is empty or the row has no callback.
    return true;
}

void menu_constructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    Menu* menu = reinterpret_cast<Menu*>(obj);
    gfx_obj_set_flex_flow(obj, GFX_FLEX_FLOW_COLUMN);
    menu->group = modules::list_group_create(obj);
    menu->base.input_feed_callback = menu_input;
}

void menu_destructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    Menu* menu = reinterpret_cast<Menu*>(obj);
    // The group is not a child object, so deleting the menu's object would not delete it.
    gfx_group_delete(menu->group);
    menu->group = nullptr;
}

const gfx_obj_class_t menu_class = {
    &widget_lvgl_class, "widget-menu", menu_constructor, menu_destructor, nullptr,
    sizeof(Menu),       GFX_PCT(100),  GFX_PCT(100),     false,
};

void set_icon(MenuItem* item, const char* path) {
    if(ends_with(path, ".anim")) {
        gfx_obj_add_flag(item->icon, GFX_OBJ_FLAG_HIDDEN);
        // Loops "default" once loaded; it plays while the row is focused (the row is not yet).
        anim_player_set_source(item->icon_animated, path);
        anim_player_pause(item->icon_animated);
        gfx_obj_remove_flag(animated_obj(item), GFX_OBJ_FLAG_HIDDEN);
        return;
    }
    gfx_obj_add_flag(animated_obj(item), GFX_OBJ_FLAG_HIDDEN);
    gfx_image_set_src(item->icon, nullptr); // the same path again is read afresh
    gfx_image_set_src(item->icon, path);
    gfx_obj_remove_flag(item->icon, GFX_OBJ_FLAG_HIDDEN);
}

} // namespace

extern "C" {

Menu* menu_alloc(Widget* parent) {
    return modules::create<Menu>(&menu_class, parent);
}

void menu_free(Menu* menu) {
    modules::free_module(menu);
}

Widget* menu_get_base(Menu* menu) {
    vuxo_check(menu);
    return &menu->base;
}

void menu_add_item(Menu* menu, const char* label, const char* sub_label, const char* icon_path, uint32_t index,
                   MenuItemCallback callback, void* context) {
    vuxo_check(menu);
    vuxo_check(label);
    vuxo_check(icon_path);
    MenuItem* item = as_item(modules::create_part(&menu_item_class, &menu->base.base));
    item->index = index;
    item->callback = callback;
    item->context = context;
    set_icon(item, icon_path);
    gfx_label_set_text(item->label, label);
    // NULL leaves both parts hidden, an empty string shows the arrow alone, and "On" shows "On"
    // and the arrow.
    if(sub_label) {
        gfx_label_set_text_static(item->arrow, ">");
        gfx_obj_remove_flag(item->arrow, GFX_OBJ_FLAG_HIDDEN);
        if(sub_label[0]) {
            gfx_label_set_text(item->sub_label, sub_label);
            gfx_obj_remove_flag(item->sub_label, GFX_OBJ_FLAG_HIDDEN);
        }
    }
    // Last, because the library focuses the first object to join a group at once: item_event then
    // starts the animation, which needs its source by now.
    modules::list_add_row(menu->group, &item->base);
}

uint32_t menu_get_selected_item_index(const Menu* menu) {
    vuxo_check(menu);
    const gfx_obj_t* focused = gfx_group_get_focused(menu->group);
    return gfx_group_get_index(menu->group, focused);
}

// Takes a position from 0 to the row count less one, so an empty menu halts for any index.
void menu_set_selected_item_index(Menu* menu, uint32_t index) {
    vuxo_check(menu);
    vuxo_check(index < gfx_group_get_obj_count(menu->group));
    gfx_obj_t* row = gfx_group_get_obj_by_index(menu->group, index);
    gfx_group_focus_obj(row);
    gfx_obj_t* obj = &menu->base.base;
    // With scroll snapping, the scroll on focus already places the row. Without it, the row is
    // scrolled to the top of the list here.
    if(gfx_obj_get_scroll_snap_y(obj) != GFX_SCROLL_SNAP_NONE) return;
    // A row added just before has no final position yet; without this the y read below could be
    // stale.
    gfx_obj_update_layout(obj);
    gfx_obj_scroll_to_y(obj, gfx_obj_get_y(row), false);
}

} // extern "C"
