// Value list: rows of a label and an editor in a focus group; one editor at a time is edited.
#include "modules_i.h"

#include <services/gui/modules/var_item_list.h>

#include <lvgl_addons/lv_fonts.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Lets the user walk through rows of settings and change one value at a time by key. The public
// add functions build a row through add_row, attach a suffix or choices where the type has them,
// and then call editor_update, which turns the stored number into text and arrow states. Keys
// arrive in list_input, where the list's edited pointer decides between moving the focus and
// stepping a value. Steps by key report through the item's callback, while values set from code
// change silently.
struct VarItemSelectorChoices {
    char** text; // own copies
    uint32_t count;
};

// The object base must stay the first member, because as_editor casts between the two. The
// constructor does not set flags, suffix or choices, so the code relies on new objects starting
// out zeroed.
struct VarItemEditor {
    gfx_obj_t base;
    gfx_obj_t* arrow_left;
    gfx_obj_t* text;
    gfx_obj_t* arrow_right;
    int32_t min;
    int32_t max;
    int32_t step;
    // Stays within min and max, both inclusive, but may lie off the step grid. It is minutes for a
    // timebox, an index into choices for a selector, and 0 or 1 for a switch.
    int32_t value;
    // Decides at which ends the infinity sign replaces the text; the value itself is not affected.
    uint32_t flags;
    char* suffix; // own copy or NULL
    VarItemSelectorChoices* choices;
    VarItemChangeCallback callback;
    // Handed back to the callback as it is; the editor does not own or free it.
    void* context;
    VarItemType type;
};

} // namespace

// One row of the list. The three pointers are its child objects, created in item_constructor in
// the order in which they are laid out.
struct VarItem {
    gfx_obj_t base;
    gfx_obj_t* cursor;
    gfx_obj_t* label;
    VarItemEditor* editor;
};

struct VarItemList {
    Widget base;
    gfx_group_t* group;
    // Null while navigating. As there is only this one pointer, no two editors can receive steps
    // at the same time.
    VarItemEditor* edited;
};

namespace {

constexpr const char* kCursor = "\xE2\x96\xB9";     // ▹
constexpr const char* kArrowLeft = "\xE2\x97\x83";  // ◃
constexpr const char* kArrowRight = "\xE2\x96\xB9"; // ▹
constexpr const char* kInfinity = "\xE2\x88\x9E";   // ∞

const gfx_obj_class_t var_item_cursor_class = {
    &gfx_label_class, "var-item-cursor", nullptr, nullptr, nullptr, 0, 0, 0, false};
const gfx_obj_class_t var_item_arrow_class = {
    &gfx_label_class, "var-item-arrow", nullptr, nullptr, nullptr, 0, 0, 0, false};

VarItemEditor* as_editor(gfx_obj_t* obj) {
    return reinterpret_cast<VarItemEditor*>(obj);
}
VarItem* as_item(gfx_obj_t* obj) {
    return reinterpret_cast<VarItem*>(obj);
}
// Works only while the editor is a direct child of its row, as item_constructor makes it.
VarItem* item_of(VarItemEditor* editor) {
    return as_item(gfx_obj_get_parent(&editor->base));
}

// The copy includes the terminator and belongs to the caller, who releases it with free().
char* copy_text(const char* text) {
    const size_t n = strlen(text) + 1;
    auto* copy = static_cast<char*>(malloc(n));
    vuxo_check(copy);
    memcpy(copy, text, n);
    return copy;
}

// Creation order is display order in the flex row: left arrow, text, right arrow.
void editor_constructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    VarItemEditor* e = as_editor(obj);
    gfx_obj_remove_flag(obj, GFX_OBJ_FLAG_SCROLLABLE);
    gfx_obj_set_flex_flow(obj, GFX_FLEX_FLOW_ROW);
    // The theme's normal font has the triangles only on the front display.
    const bool triangles = gfx_theme_get_font_normal(obj) == &lv_font_tiny5_8;
    e->arrow_left = modules::create_part(&var_item_arrow_class, obj);
    gfx_label_set_text_static(e->arrow_left, triangles ? kArrowLeft : "<");
    e->text = gfx_label_create(obj);
    gfx_label_set_text(e->text, "");
    e->arrow_right = modules::create_part(&var_item_arrow_class, obj);
    gfx_label_set_text_static(e->arrow_right, triangles ? kArrowRight : ">");
}

// Releases the copies made by editor_set_suffix and editor_set_choices. The single texts go before
// the array that holds their pointers; an item without a suffix or choices has nothing to release.
void editor_destructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    VarItemEditor* e = as_editor(obj);
    free(e->suffix);
    e->suffix = nullptr;
    if(e->choices) {
        for(uint32_t i = 0; i < e->choices->count; i++) free(e->choices->text[i]);
        free(e->choices->text);
        free(e->choices);
        e->choices = nullptr;
    }
}

const gfx_obj_class_t var_item_editor_class = {
    &gfx_obj_class,    "var-item-editor", editor_constructor,
    editor_destructor, nullptr,           sizeof(VarItemEditor),
    GFX_SIZE_CONTENT,  GFX_SIZE_CONTENT,  false,
};

void item_constructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    VarItem* item = as_item(obj);
    gfx_obj_set_flex_flow(obj, GFX_FLEX_FLOW_ROW);
    gfx_obj_remove_flag(obj, GFX_OBJ_FLAG_SCROLLABLE);
    item->cursor = modules::create_part(&var_item_cursor_class, obj);
    gfx_label_set_text_static(item->cursor, kCursor);
    item->label = gfx_label_create(obj);
    gfx_obj_set_flex_grow(item->label, 1);
    gfx_label_set_long_mode(item->label, GFX_LABEL_LONG_WRAP);
    item->editor = as_editor(modules::create_part(&var_item_editor_class, obj));
}

// The cursor is an object of its own, so the row's gain or loss of focus is passed on to it here,
// after the base class has handled the event.
void item_event(const gfx_obj_class_t* c, gfx_event_t* e) {
    gfx_obj_event_base(c, e);
    const gfx_event_code_t code = gfx_event_get_code(e);
    if(code == GFX_EVENT_FOCUSED || code == GFX_EVENT_DEFOCUSED)
        modules::set_state(as_item(e->current_target)->cursor, GFX_STATE_FOCUSED, code == GFX_EVENT_FOCUSED);
}

const gfx_obj_class_t var_item_class = {
    &gfx_obj_class,  "var-item",   item_constructor, nullptr, item_event,
    sizeof(VarItem), GFX_PCT(100), GFX_SIZE_CONTENT, false,
};

// Must run after each change of value or flags, and for a new selector only once its choices are
// attached, since it reads the chosen text.
void editor_update(VarItemEditor* e) {
    // When min equals max both arrows are disabled.
    gfx_obj_set_state(e->arrow_left, GFX_STATE_DISABLED, e->value == e->min);
    gfx_obj_set_state(e->arrow_right, GFX_STATE_DISABLED, e->value == e->max);
    // Comes before the texts by type, so an infinite end shows the sign alone, without a suffix.
    if((e->value == e->min && (e->flags & VarItemFlagMinIsInf)) ||
       (e->value == e->max && (e->flags & VarItemFlagMaxIsInf))) {
        gfx_label_set_text_static(e->text, kInfinity);
        return;
    }
    char text[96];
    // Widened to long so that it matches %ld whatever type int32_t is on the platform.
    const long v = e->value;
    switch(e->type) {
    case VarItemTypeSpinbox:
        if(e->suffix)
            snprintf(text, sizeof text, "%ld %s", v, e->suffix);
        else
            snprintf(text, sizeof text, "%ld", v);
        break;
    case VarItemTypeTimebox: {
        // For example, 65 gives h = 1 and m = 5, shown as "1:05". The test for m == 0 comes before
        // the minutes form, so 0 reads "0 h".
        const long h = v / 60, m = v % 60;
        if(h && m)
            snprintf(text, sizeof text, "%ld:%02ld", h, m);
        else if(m == 0)
            snprintf(text, sizeof text, "%ld h", h);
        else
            snprintf(text, sizeof text, "%ld m", m);
        break;
    }
    case VarItemTypeSelector: {
        vuxo_check(e->choices && e->value >= 0 && static_cast<uint32_t>(e->value) < e->choices->count);
        const char* choice = e->choices->text[e->value];
        // Choice texts may be long: build the text whole rather than cut it at a buffer.
        if(e->suffix) {
            // Two extra bytes, one for the space and one for the terminator: "Slow" with "mode"
            // needs 4 + 1 + 4 + 1 = 10.
            const size_t n = strlen(choice) + 1 + strlen(e->suffix) + 1;
            auto* joined = static_cast<char*>(malloc(n));
            vuxo_check(joined);
            snprintf(joined, n, "%s %s", choice, e->suffix);
            // The buffer is freed right after this call, so the static text setter used for the
            // arrows would not do here.
            gfx_label_set_text(e->text, joined);
            free(joined);
        } else {
            gfx_label_set_text(e->text, choice);
        }
        return;
    }
    case VarItemTypeSwitch: snprintf(text, sizeof text, "%s", v ? "On" : "Off"); break;
    default: vuxo_crash("VarItem: bad type");
    }
    gfx_label_set_text(e->text, text);
}

// Grid values are min + k * step; 64-bit so that no step overflows.
void editor_step(VarItemEditor* e, bool up) {
    // At the end of the range nothing is changed or reported. This also guards the division below:
    // a step of 0 is accepted only when min equals max, and then both directions return here.
    if(up ? e->value >= e->max : e->value <= e->min) return;
    const int64_t offset = static_cast<int64_t>(e->value) - e->min;
    const int64_t step = e->step;
    // With min 1, step 3 and value 9, offset is 8 and k is 2. Up makes k 3, giving 10; Down keeps
    // k at 2, giving 7, because the division has already rounded down. From 7, which is on the
    // grid, Down has to subtract one and gives 4.
    int64_t k = offset / step; // offset >= 0 within the range
    if(up)
        k += 1;
    else
        k -= offset % step == 0 ? 1 : 0;
    int64_t next = e->min + k * step;
    // check_range makes max a grid value, so these limits only back up the calculation above.
    if(next > e->max) next = e->max;
    if(next < e->min) next = e->min;
    // Stored before the callback, so that var_item_get_value returns the new value there. The text
    // is renewed only afterwards, which also picks up a value that the callback itself has set.
    // The callback must not free the list, as the editor is still used after it.
    e->value = static_cast<int32_t>(next);
    if(e->callback) e->callback(item_of(e), e->context);
    editor_update(e);
}

// Moves the highlight between row and editor. The cursor holds both states itself and is set along
// with them. The group's own focus is not touched, so the same row is focused again when editing
// ends.
void editor_set_edited(VarItemList* list, VarItemEditor* e, bool edited) {
    VarItem* item = item_of(e);
    gfx_obj_set_state(&e->base, GFX_STATE_EDITED, edited);
    gfx_obj_set_state(item->cursor, GFX_STATE_EDITED, edited);
    gfx_obj_set_state(&item->base, GFX_STATE_FOCUSED, !edited);
    gfx_obj_set_state(item->cursor, GFX_STATE_FOCUSED, !edited);
    list->edited = edited ? e : nullptr;
}

// Returns true when the key is consumed. Types other than a short press are passed on, and so is
// Back while navigating.
bool list_input(Widget* widget, const InputEvent* event) {
    VarItemList* list = reinterpret_cast<VarItemList*>(widget);
    if(event->type != InputTypeShort) return false;
    // Kept in a local because editor_set_edited clears list->edited, while Back still needs the
    // editor for its callback.
    VarItemEditor* edited = list->edited;
    switch(event->key) {
    case InputKeyUp:
    case InputKeyDown:
        if(edited)
            editor_step(edited, event->key == InputKeyUp);
        else
            modules::list_move_focus(list->group, event);
        return true;
    case InputKeyOk:
    case InputKeyStart:
        // Leaving this way makes no callback, as each step has already reported its value. In an
        // empty list there is no focused row, so the key is consumed without effect.
        if(edited) {
            editor_set_edited(list, edited, false);
        } else if(gfx_obj_t* focused = gfx_group_get_focused(list->group)) {
            editor_set_edited(list, as_item(focused)->editor, true);
        }
        return true;
    case InputKeyBack:
        if(!edited) return false;
        editor_set_edited(list, edited, false);
        // Reports the final value once more, after edit mode has ended, so a receiver can get the
        // same value twice in a row.
        if(edited->callback) edited->callback(item_of(edited), edited->context);
        return true;
    default: return false;
    }
}

// Rows are added later; the group created here keeps their focus order, and the input callback
// connects the keys to list_input.
void list_constructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    VarItemList* list = reinterpret_cast<VarItemList*>(obj);
    gfx_obj_set_flex_flow(obj, GFX_FLEX_FLOW_COLUMN);
    list->group = modules::list_group_create(obj);
    list->base.input_feed_callback = list_input;
}

void list_destructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    VarItemList* list = reinterpret_cast<VarItemList*>(obj);
    gfx_group_delete(list->group);
    list->group = nullptr;
    list->edited = nullptr;
}

const gfx_obj_class_t var_item_list_class = {
    &widget_lvgl_class,  "widget-var-item-list", list_constructor, list_destructor, nullptr,
    sizeof(VarItemList), GFX_PCT(100),           GFX_PCT(100),     false,
};

// Accepts a range only if whole steps from min land exactly on max. 0 to 100 by 30 leaves 10 and
// halts; 0 to 100 by 10 passes.
void check_range(int32_t min, int32_t max, int32_t step) {
    if(max < min) vuxo_crash("Range error: min > max");
    // The width of an int32_t range may not fit in int32_t, for example from INT32_MIN to
    // INT32_MAX.
    const int64_t range = static_cast<int64_t>(max) - min;
    // Zero is handled first because it cannot be used as a divisor; it passes only for a range of
    // a single value.
    if(step == 0 ? range != 0 : step < 0 || range % step != 0) vuxo_crash("Step error: range must be evenly divisible");
}

// Needs the type to be set already, so it runs after add_row. Types whose text has no place for a
// suffix are refused, and a second call would lose the first copy, so it halts. Null means no
// suffix.
void editor_set_suffix(VarItemEditor* e, const char* suffix) {
    if(!suffix) return;
    vuxo_check(e->type == VarItemTypeSpinbox || e->type == VarItemTypeSelector);
    vuxo_check(!e->suffix);
    e->suffix = copy_text(suffix);
}

// The text_at function hides the layout of the source, so plain texts and key-value entries share
// this code. Every text is copied, so the caller's array may go away after the call.
void editor_set_choices(VarItemEditor* e, uint32_t count, const char* (*text_at)(const void*, uint32_t),
                        const void* source) {
    vuxo_check(!e->choices);
    auto* choices = static_cast<VarItemSelectorChoices*>(malloc(sizeof(VarItemSelectorChoices)));
    vuxo_check(choices);
    choices->text = static_cast<char**>(malloc(count * sizeof(char*)));
    vuxo_check(choices->text);
    for(uint32_t i = 0; i < count; i++) {
        const char* text = text_at(source, i);
        vuxo_check(text);
        choices->text[i] = copy_text(text);
    }
    choices->count = count;
    e->choices = choices;
}

// Creates the row with its value at min and adds it to the focus group, without a callback. The
// text is left to the caller, because a selector has no choices yet at this point.
VarItem* add_row(VarItemList* list, const char* label, VarItemType type, int32_t min, int32_t max, int32_t step,
                 VarItemChangeCallback callback, void* context) {
    vuxo_check(list);
    vuxo_check(label);
    VarItem* item = as_item(modules::create_part(&var_item_class, &list->base.base));
    gfx_label_set_text(item->label, label);
    VarItemEditor* e = item->editor;
    e->type = type;
    e->min = min;
    e->max = max;
    e->step = step;
    e->value = min;
    e->callback = callback;
    e->context = context;
    modules::list_add_row(list->group, &item->base);
    return item;
}

const char* text_of_texts(const void* source, uint32_t i) {
    return static_cast<const char* const*>(source)[i];
}
// Only the key text is taken. The entry's number is not stored, which is why
// var_item_set_value_key_value asks for the entries again.
const char* text_of_entries(const void* source, uint32_t i) {
    return static_cast<const VarItemKeyValue*>(source)[i].key;
}

VarItem* add_selector(VarItemList* list, const char* label, const char* suffix, uint32_t count,
                      const char* (*text_at)(const void*, uint32_t), const void* source, VarItemChangeCallback callback,
                      void* context) {
    vuxo_check(list);
    vuxo_check(label);
    vuxo_check(source);
    // Zero would make count - 1 wrap around, and the last index must fit in int32_t. Two choices
    // give the range 0 to 1.
    vuxo_check(count > 0 && count <= static_cast<uint32_t>(INT32_MAX));
    VarItem* item = add_row(list, label, VarItemTypeSelector, 0, static_cast<int32_t>(count - 1), 1, callback, context);
    editor_set_suffix(item->editor, suffix);
    editor_set_choices(item->editor, count, text_at, source);
    editor_update(item->editor);
    return item;
}

// Holds the null check for the item functions below, which reach the editor through it.
VarItemEditor* editor_of(const VarItem* item) {
    vuxo_check(item);
    return item->editor;
}

} // namespace

extern "C" {

VarItemList* var_item_list_alloc(Widget* parent) {
    return modules::create<VarItemList>(&var_item_list_class, parent);
}

void var_item_list_free(VarItemList* list) {
    modules::free_module(list);
}

Widget* var_item_list_get_base(VarItemList* list) {
    vuxo_check(list);
    return &list->base;
}

VarItem* var_item_list_add_spinbox(VarItemList* list, const char* label, const char* suffix, int32_t min, int32_t max,
                                   int32_t step, VarItemChangeCallback callback, void* context) {
    vuxo_check(list);
    vuxo_check(label);
    check_range(min, max, step);
    VarItem* item = add_row(list, label, VarItemTypeSpinbox, min, max, step, callback, context);
    editor_set_suffix(item->editor, suffix);
    editor_update(item->editor);
    return item;
}

VarItem* var_item_list_add_timebox(VarItemList* list, const char* label, int32_t min_mn, int32_t max_mn,
                                   int32_t step_mn, VarItemChangeCallback callback, void* context) {
    vuxo_check(list);
    vuxo_check(label);
    // All three arguments are minutes, as the editor's text splits the value by 60.
    check_range(min_mn, max_mn, step_mn);
    VarItem* item = add_row(list, label, VarItemTypeTimebox, min_mn, max_mn, step_mn, callback, context);
    editor_update(item->editor);
    return item;
}

VarItem* var_item_list_add_selector(VarItemList* list, const char* label, const char* suffix, const char* const* texts,
                                    uint32_t count, VarItemChangeCallback callback, void* context) {
    return add_selector(list, label, suffix, count, text_of_texts, texts, callback, context);
}

VarItem* var_item_list_add_selector_key_value(VarItemList* list, const char* label, const char* suffix,
                                              const VarItemKeyValue* entries, uint32_t count,
                                              VarItemChangeCallback callback, void* context) {
    return add_selector(list, label, suffix, count, text_of_entries, entries, callback, context);
}

VarItem* var_item_list_add_switch(VarItemList* list, const char* label, VarItemChangeCallback callback, void* context) {
    // Both list and label are checked in add_row. The fixed range 0 to 1 with step 1 needs no
    // range check.
    VarItem* item = add_row(list, label, VarItemTypeSwitch, 0, 1, 1, callback, context);
    editor_update(item->editor);
    return item;
}

// Limits the value to the range but does not move it to the grid: with step 5, a 7 stays 7 until
// the next key step. The callback is not called, so a callback may set the value without calling
// itself again.
void var_item_set_value(VarItem* item, int32_t value) {
    VarItemEditor* e = editor_of(item);
    if(value < e->min) value = e->min;
    if(value > e->max) value = e->max;
    if(value == e->value) return;
    e->value = value;
    editor_update(e);
}

void var_item_set_value_key_value(VarItem* item, const VarItemKeyValue* entries, int32_t value) {
    VarItemEditor* e = editor_of(item);
    vuxo_check(entries);
    // For a selector, min to max is 0 to count - 1, so entries must have at least as many elements
    // as the selector has choices. The 64-bit counter can pass a max of INT32_MAX without
    // overflow.
    for(int64_t i = e->min; i <= e->max; i++) {
        if(entries[i].value == value) {
            var_item_set_value(item, static_cast<int32_t>(i));
            return;
        }
    }
    // No entry matched: the clamp turns this into max, the last index, which is 3 for four
    // entries.
    var_item_set_value(item, INT32_MAX);
}

int32_t var_item_get_value(const VarItem* item) {
    return editor_of(item)->value;
}

// Replaces the whole set of flags, so a caller has to pass those it wants to keep, and redraws at
// once because the current value may be at an end.
void var_item_set_flags(VarItem* item, uint32_t flags) {
    VarItemEditor* e = editor_of(item);
    e->flags = flags;
    editor_update(e);
}

// The text belongs to the label and changes with the value, so a caller that needs it for longer
// should copy it.
const char* var_item_get_text(const VarItem* item) {
    return gfx_label_get_text(editor_of(item)->text);
}

} // extern "C"
