// Submenu: text rows with a cursor in a focus group.
#include "modules_i.h"

#include <services/gui/modules/submenu.h>

namespace {

// Builds a vertical list of text rows to move through and pick from. Each row is an object
// carrying its own number, callback and context, while the focus group keeps the order of the rows
// and knows the current one. Input is first offered to the focus movement; a short select then
// calls the callback of the focused row. Focus events on a row switch the state of its cursor.
struct SubmenuItem {
    // Must stay first, since as_item casts an object pointer to the row.
    gfx_obj_t base;
    gfx_obj_t* cursor;
    gfx_obj_t* label;
    uint32_t index;
    SubmenuItemCallback callback;
    void* context;
};

} // namespace

struct Submenu {
    Widget base;
    gfx_group_t* group;
};

namespace {

const gfx_obj_class_t submenu_cursor_class = {
    &gfx_label_class, "submenu-cursor", nullptr, nullptr, nullptr, 0, 0, 0, false};

SubmenuItem* as_item(gfx_obj_t* obj) {
    return reinterpret_cast<SubmenuItem*>(obj);
}

void item_constructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    SubmenuItem* item = as_item(obj);
    gfx_obj_set_flex_flow(obj, GFX_FLEX_FLOW_ROW);
    gfx_obj_remove_flag(obj, GFX_OBJ_FLAG_SCROLLABLE);
    item->cursor = modules::create_part(&submenu_cursor_class, obj);
    gfx_label_set_text_static(item->cursor, "\xE2\x96\xB9"); // ▹
    item->label = gfx_label_create(obj);
    gfx_label_set_long_mode(item->label, GFX_LABEL_LONG_WRAP);
    gfx_obj_set_flex_grow(item->label, 1); // a width to wrap in
}

void item_event(const gfx_obj_class_t* c, gfx_event_t* e) {
    // The base class handles the event first, so the row keeps its normal object behaviour.
    gfx_obj_event_base(c, e);
    const gfx_event_code_t code = gfx_event_get_code(e);
    // The cursor is a child and does not take over the row's focus state, so it is set and cleared
    // here.
    if(code == GFX_EVENT_FOCUSED || code == GFX_EVENT_DEFOCUSED)
        modules::set_state(as_item(e->current_target)->cursor, GFX_STATE_FOCUSED, code == GFX_EVENT_FOCUSED);
}

const gfx_obj_class_t submenu_item_class = {
    &gfx_obj_class,      "submenu-item", item_constructor, nullptr, item_event,
    sizeof(SubmenuItem), GFX_PCT(100),   GFX_SIZE_CONTENT, false,
};

bool submenu_input(Widget* widget, const InputEvent* event) {
    auto* s = reinterpret_cast<Submenu*>(widget);
    if(modules::list_move_focus(s->group, event)) return true;
    if(!modules::is_short_select(event)) return false;
    // With no rows nothing is focused, yet the select still counts as handled.
    if(gfx_obj_t* focused = gfx_group_get_focused(s->group)) {
        SubmenuItem* item = as_item(focused);
        // Neither the row nor the submenu is touched after the callback returns.
        if(item->callback) item->callback(item->index, item->context);
    }
    return true;
}

void submenu_constructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    auto* s = reinterpret_cast<Submenu*>(obj);
    gfx_obj_set_flex_flow(obj, GFX_FLEX_FLOW_COLUMN);
    s->group = modules::list_group_create(obj);
    s->base.input_feed_callback = submenu_input;
}

void submenu_destructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    auto* s = reinterpret_cast<Submenu*>(obj);
    // The group is not part of the object tree, so deleting the submenu's children does not delete
    // it.
    gfx_group_delete(s->group);
    s->group = nullptr;
}

const gfx_obj_class_t submenu_class = {
    &widget_lvgl_class, "widget-submenu", submenu_constructor,
    submenu_destructor, nullptr,          sizeof(Submenu),
    GFX_PCT(100),       GFX_PCT(100),     false,
};

} // namespace

extern "C" {

Submenu* submenu_alloc(Widget* parent) {
    return modules::create<Submenu>(&submenu_class, parent);
}

void submenu_free(Submenu* submenu) {
    modules::free_module(submenu);
}

Widget* submenu_get_base(Submenu* submenu) {
    vuxo_check(submenu);
    return &submenu->base;
}

void submenu_add_item(Submenu* submenu, const char* label, uint32_t index, SubmenuItemCallback callback,
                      void* context) {
    vuxo_check(submenu);
    vuxo_check(label);
    SubmenuItem* item = as_item(modules::create_part(&submenu_item_class, &submenu->base.base));
    gfx_label_set_text(item->label, label);
    item->index = index;
    item->callback = callback;
    item->context = context;
    // The row joins the group last, when its text and callback are already in place.
    modules::list_add_row(submenu->group, &item->base);
}

void submenu_set_selected_item_index(Submenu* submenu, uint32_t index) {
    vuxo_check(submenu);
    const uint32_t count = gfx_group_get_obj_count(submenu->group);
    // Matches the number given to submenu_add_item, not the position: with rows numbered 10, 20
    // and 30, asking for 20 focuses the second. The first match wins, and without a match the
    // focus stays where it is. The cast relies on the group holding nothing but submenu rows.
    for(uint32_t i = 0; i < count; i++) {
        gfx_obj_t* row = gfx_group_get_obj_by_index(submenu->group, i);
        if(as_item(row)->index != index) continue;
        gfx_group_focus_obj(row);
        gfx_obj_scroll_to_view(row, false);
        return;
    }
}

} // extern "C"
