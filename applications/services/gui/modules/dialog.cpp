// Dialog: a text container and an options container of two focusable rows.
#include "modules_i.h"

#include <services/gui/modules/dialog.h>

namespace {

// Asks a question with a main text, an optional second text and two answers, one of which holds
// the focus. The focus group is the single record of the selection: keys and dialog_select_option
// move the focus, the rows' event handler turns that into the visible cursor, and
// dialog_get_selected_option reads it back. The constructor builds the parts, and dialog_alloc
// then arranges them to suit the flow the theme has chosen. A short press of select hands the
// current index to the callback.
struct DialogOption {
    gfx_obj_t base;
    gfx_obj_t* label;
    gfx_obj_t* arrow; // the cursor
    uint8_t index;
};

} // namespace

// base has to stay the first field, because widget and object pointers are cast straight to
// Dialog.
struct Dialog {
    Widget base;
    gfx_obj_t* text_cont;
    gfx_obj_t* text_main;
    gfx_obj_t* text_sub;
    gfx_obj_t* options_cont;
    // Holds the two rows for focus only; their parent in the object tree is options_cont.
    gfx_group_t* options_group;
    DialogCallback callback;
    void* context;
};

namespace {

// These label classes add no behaviour; they give each kind of text a class of its own, apart from
// plain labels.
const gfx_obj_class_t dialog_text_class = {&gfx_label_class, "dialog-text", nullptr, nullptr, nullptr, 0, 0, 0, false};
const gfx_obj_class_t dialog_text_sub_class = {
    &gfx_label_class, "dialog-text-sub", nullptr, nullptr, nullptr, 0, 0, 0, false};
const gfx_obj_class_t dialog_cursor_class = {
    &gfx_label_class, "dialog-cursor", nullptr, nullptr, nullptr, 0, 0, 0, false};

// Valid only for objects of dialog_option_class, whose instances begin with the gfx_obj_t.
DialogOption* as_option(gfx_obj_t* obj) {
    return reinterpret_cast<DialogOption*>(obj);
}

void option_constructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    DialogOption* o = as_option(obj);
    gfx_obj_set_flex_flow(obj, GFX_FLEX_FLOW_ROW);
    gfx_obj_set_style_flex_cross_place(obj, GFX_FLEX_ALIGN_CENTER, GFX_PART_MAIN);
    gfx_obj_remove_flag(obj, GFX_OBJ_FLAG_SCROLLABLE);
    o->arrow = modules::create_part(&dialog_cursor_class, obj);
    // The static variant keeps the pointer instead of copying, which a string literal allows.
    gfx_label_set_text_static(o->arrow, "\xE2\x96\xB6"); // ▶
    o->label = gfx_label_create(obj);
    gfx_label_set_long_mode(o->label, GFX_LABEL_LONG_SCROLL);
    // Sized to its text, so the row grows with the option's label.
    gfx_obj_set_width(o->label, GFX_SIZE_CONTENT);
    gfx_label_set_text(o->label, "");
}

// The cursor and the text follow the row's focus.
void option_event(const gfx_obj_class_t* c, gfx_event_t* e) {
    // The base class handles the event first, so the row's own focus state is still maintained.
    gfx_obj_event_base(c, e);
    const gfx_event_code_t code = gfx_event_get_code(e);
    if(code != GFX_EVENT_FOCUSED && code != GFX_EVENT_DEFOCUSED) return;
    DialogOption* o = as_option(e->current_target);
    // Focus lands on the row, not on its children, so the state is passed on by hand. The colours
    // from dialog_set_option_colors apply only in this state.
    modules::set_state(o->arrow, GFX_STATE_FOCUSED, code == GFX_EVENT_FOCUSED);
    modules::set_state(o->label, GFX_STATE_FOCUSED, code == GFX_EVENT_FOCUSED);
}

const gfx_obj_class_t dialog_option_class = {
    &gfx_obj_class, "dialog-option", option_constructor, nullptr, option_event, sizeof(DialogOption), 0, 0, false,
};

Dialog* as_dialog(Widget* w) {
    return reinterpret_cast<Dialog*>(w);
}

bool dialog_input(Widget* widget, const InputEvent* event) {
    Dialog* d = as_dialog(widget);
    // Movement is tried first and, when it is handled, ends the event; anything else that is not a
    // short select is left unhandled.
    if(modules::list_move_focus(d->options_group, event)) return true;
    if(!modules::is_short_select(event)) return false;
    // Nothing in the dialog is touched after the callback returns.
    if(d->callback) d->callback(dialog_get_selected_option(d), d->context);
    return true;
}

void dialog_constructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    Dialog* d = reinterpret_cast<Dialog*>(obj);
    gfx_obj_set_scrollbar_mode(obj, GFX_SCROLLBAR_MODE_OFF);
    d->text_cont = gfx_obj_create(obj);
    gfx_obj_set_style_pad_all(d->text_cont, 0, GFX_PART_MAIN);
    d->text_main = modules::create_part(&dialog_text_class, d->text_cont);
    gfx_label_set_long_mode(d->text_main, GFX_LABEL_LONG_WRAP);
    gfx_label_set_text(d->text_main, "");
    d->text_sub = modules::create_part(&dialog_text_sub_class, d->text_cont);
    gfx_label_set_long_mode(d->text_sub, GFX_LABEL_LONG_DOTS);
    gfx_label_set_text(d->text_sub, "");
    // Dots appear only when the text exceeds the label's height, so the height is capped at one
    // line; otherwise a long text would wrap and grow.
    gfx_obj_set_style_max_height(d->text_sub, gfx_font_get_line_height(gfx_obj_get_style_font(d->text_sub, 0)),
                                 GFX_PART_MAIN);
    // Takes no room in the layout until dialog_set_text_sub gives it a text.
    gfx_obj_add_flag(d->text_sub, GFX_OBJ_FLAG_HIDDEN);
    d->options_cont = gfx_obj_create(obj);
    gfx_obj_set_flex_flow(d->options_cont, GFX_FLEX_FLOW_COLUMN);
    d->options_group = gfx_group_create();
    // Focus stops at the first and last option instead of going round.
    gfx_group_set_wrap(d->options_group, false);
    for(uint8_t i = 0; i < 2; i++) {
        gfx_obj_t* option = modules::create_part(&dialog_option_class, d->options_cont);
        // Equal to the row's position among the children of options_cont, which option() relies on
        // for lookup.
        as_option(option)->index = i;
        gfx_group_add_obj(d->options_group, option); // the first one added is focused
    }
    d->base.input_feed_callback = dialog_input;
}

void dialog_destructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    Dialog* d = reinterpret_cast<Dialog*>(obj);
    // A group is not part of the object tree, so deleting the widget does not delete it.
    gfx_group_delete(d->options_group);
    d->options_group = nullptr;
}

const gfx_obj_class_t dialog_class = {
    &widget_lvgl_class, "widget-dialog", dialog_constructor, dialog_destructor, nullptr, sizeof(Dialog), GFX_PCT(100),
    GFX_PCT(100),       false,
};

// Once the theme has given the dialog its flow: text above the options, or beside them.
void arrange(Dialog* d) {
    gfx_obj_t* obj = &d->base.base;
    // The flow property counts only under a flex layout, so both are checked; anything else takes
    // the side-by-side branch.
    const bool column = gfx_obj_get_style_layout(obj, GFX_PART_MAIN) == GFX_LAYOUT_FLEX &&
        gfx_obj_get_style_flex_flow(obj, GFX_PART_MAIN) == GFX_FLEX_FLOW_COLUMN;
    if(column) {
        // With the options below, the two texts share a line, and the container is only as tall as
        // they need.
        gfx_obj_set_flex_flow(d->text_cont, GFX_FLEX_FLOW_ROW);
        gfx_obj_set_size(d->text_cont, GFX_PCT(100), GFX_SIZE_CONTENT);
        gfx_obj_set_style_flex_main_place(d->text_cont, GFX_FLEX_ALIGN_START, GFX_PART_MAIN);
        gfx_obj_set_size(d->options_cont, GFX_PCT(100), GFX_SIZE_CONTENT);
    } else {
        // With the options beside, the texts are stacked and centred vertically.
        gfx_obj_set_flex_flow(d->text_cont, GFX_FLEX_FLOW_COLUMN);
        // The full height, and the width the options leave: a full width would push them off.
        gfx_obj_set_height(d->text_cont, GFX_PCT(100));
        // Takes whatever width remains after the options, which are sized to their content below.
        gfx_obj_set_flex_grow(d->text_cont, 1);
        gfx_obj_set_style_flex_main_place(d->text_cont, GFX_FLEX_ALIGN_CENTER, GFX_PART_MAIN);
        gfx_obj_set_size(d->options_cont, GFX_SIZE_CONTENT, GFX_SIZE_CONTENT);
    }
}

// Looks a row up by child position, so options_cont must hold nothing but the rows, and index must
// be 0 or 1.
DialogOption* option(Dialog* d, uint8_t index) {
    return as_option(gfx_obj_get_child(d->options_cont, index));
}

} // namespace

extern "C" {

Dialog* dialog_alloc(Widget* parent) {
    Dialog* d = modules::create<Dialog>(&dialog_class, parent);
    // Has to follow creation, since the constructor runs too early to see the theme's flow.
    arrange(d);
    return d;
}

void dialog_free(Dialog* dialog) {
    modules::free_module(dialog);
}

Widget* dialog_get_base(Dialog* dialog) {
    vuxo_check(dialog);
    return &dialog->base;
}

void dialog_set_text(Dialog* dialog, const char* text) {
    vuxo_check(dialog);
    vuxo_check(text);
    gfx_label_set_text(dialog->text_main, text);
}

void dialog_set_text_sub(Dialog* dialog, const char* text) {
    vuxo_check(dialog);
    // Null hides the second text, so the main text gets its room.
    if(!text) {
        gfx_obj_add_flag(dialog->text_sub, GFX_OBJ_FLAG_HIDDEN);
        return;
    }
    gfx_label_set_text(dialog->text_sub, text);
    gfx_obj_remove_flag(dialog->text_sub, GFX_OBJ_FLAG_HIDDEN);
}

void dialog_set_options(Dialog* dialog, const char* text_0, const char* text_1) {
    vuxo_check(dialog);
    vuxo_check(text_0);
    vuxo_check(text_1);
    gfx_label_set_text(option(dialog, 0)->label, text_0);
    gfx_label_set_text(option(dialog, 1)->label, text_1);
}

void dialog_set_option_colors(Dialog* dialog, Color color_0, Color color_1) {
    vuxo_check(dialog);
    const Color colors[2] = {color_0, color_1};
    for(uint8_t i = 0; i < 2; i++) {
        DialogOption* o = option(dialog, i);
        // Set for the focused state only; an unfocused row keeps its themed colours.
        modules::set_text_color(o->label, colors[i], GFX_PART_MAIN | GFX_STATE_FOCUSED);
        modules::set_text_color(o->arrow, colors[i], GFX_PART_MAIN | GFX_STATE_FOCUSED);
    }
}

void dialog_select_option(Dialog* dialog, uint8_t index) {
    vuxo_check(dialog);
    vuxo_check(index < 2);
    // The focus change reaches option_event for both rows, which moves the cursor; the callback is
    // not called.
    gfx_group_focus_obj(&option(dialog, index)->base);
}

uint8_t dialog_get_selected_option(const Dialog* dialog) {
    vuxo_check(dialog);
    gfx_obj_t* focused = gfx_group_get_focused(dialog->options_group);
    // Falls back to the first option when no row has the focus.
    return focused ? as_option(focused)->index : 0;
}

void dialog_set_callback(Dialog* dialog, DialogCallback callback, void* context) {
    vuxo_check(dialog);
    dialog->callback = callback;
    dialog->context = context;
}

} // extern "C"
