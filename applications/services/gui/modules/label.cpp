// Label: a widget around one library label showing the widget's own copy of the text.
#include "modules_i.h"

#include <services/gui/modules/label.h>

#include <vuxo/core/string.h>

#include <stdarg.h>
#include <string.h>

// Shows one library label inside a widget and owns the string on display. The inner label gets a
// pointer to that string's buffer, not a copy, so a text change ends in show, which hands the
// pointer over again. Font, colour and long mode are set on the inner label, while line spacing
// and alignment are set on the widget and reach the label by style inheritance. fit_inner_label
// keeps the label's sizing in step with the widget's, at construction and after each size change.
struct Label {
    Widget base;
    gfx_obj_t* label;
    VuxoString* text;
    GuiFont font;
    bool recolor; /* inline colour commands on: measured without them */
};

namespace {

Label* as_label(gfx_obj_t* obj) {
    return reinterpret_cast<Label*>(obj);
}

// Content size where the widget is content-sized, the widget's whole width or height otherwise.
void fit_inner_label(Label* l) {
    gfx_obj_t* obj = &l->base.base;
    const bool content_w = gfx_obj_get_style_width(obj, GFX_PART_MAIN) == GFX_SIZE_CONTENT;
    const bool content_h = gfx_obj_get_style_height(obj, GFX_PART_MAIN) == GFX_SIZE_CONTENT;
    // A percentage of a content-sized parent would be circular, so each axis is decided alone. A
    // widget 200 wide with content height gives a label of 100% width and content height: the text
    // gets the 200 pixels and the height follows from it.
    const int32_t w = content_w ? GFX_SIZE_CONTENT : GFX_PCT(100);
    const int32_t h = content_h ? GFX_SIZE_CONTENT : GFX_PCT(100);
    // Written only when different, because this also runs from the size event and a needless write
    // would ask for another layout.
    if(gfx_obj_get_style_width(l->label, GFX_PART_MAIN) != w) gfx_obj_set_width(l->label, w);
    if(gfx_obj_get_style_height(l->label, GFX_PART_MAIN) != h) gfx_obj_set_height(l->label, h);
}

void label_constructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    Label* l = as_label(obj);
    gfx_obj_remove_flag(obj, GFX_OBJ_FLAG_SCROLLABLE);
    l->label = gfx_label_create(obj);
    l->text = vuxo_string_alloc();
    gfx_label_set_text_static(l->label, vuxo_string_get_cstr(l->text));
    fit_inner_label(l);
}

void label_destructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    Label* l = as_label(obj);
    // The inner label is gone already (children first): nothing shows the string any more.
    vuxo_string_free(l->text);
    l->text = nullptr;
}

void label_event(const gfx_obj_class_t* c, gfx_event_t* e) {
    gfx_obj_event_base(c, e);
    if(gfx_event_get_code(e) == GFX_EVENT_SIZE_CHANGED && e->current_target == e->target)
        fit_inner_label(as_label(e->current_target));
}

// Changing the string may move its buffer, so the label must get the pointer again before it next
// draws; the call also makes it measure the new text.
void show(Label* l) {
    gfx_label_set_text_static(l->label, vuxo_string_get_cstr(l->text));
}

} // namespace

extern "C" {

const gfx_obj_class_t label_lvgl_class = {
    &widget_lvgl_class, "widget-label",   label_constructor,
    label_destructor,   label_event,      sizeof(Label),
    GFX_SIZE_CONTENT,   GFX_SIZE_CONTENT, true,
};

Label* label_alloc(Widget* parent) {
    return modules::create<Label>(&label_lvgl_class, parent);
}

void label_free(Label* label) {
    modules::free_module(label);
}

Widget* label_get_base(Label* label) {
    vuxo_check(label);
    return &label->base;
}

void label_set_text(Label* label, const char* text) {
    vuxo_check(label);
    vuxo_check(text);
    // The text may be the label's own.
    if(text != vuxo_string_get_cstr(label->text)) vuxo_string_set_str(label->text, text);
    show(label);
}

void label_set_text_fmt(Label* label, const char* format, ...) {
    vuxo_check(label);
    vuxo_check(format);
    va_list args;
    va_start(args, format);
    VuxoString* text = vuxo_string_alloc_vprintf(format, args);
    va_end(args);
    // Formatted apart: the arguments may point into the label's own text.
    vuxo_string_move(label->text, text);
    show(label);
}

// The pointer leads into the label's own string: use it before the next text change and before the
// label is freed.
const char* label_get_text(const Label* label) {
    vuxo_check(label);
    return vuxo_string_get_cstr(label->text);
}

void label_set_text_color(Label* label, Color color) {
    vuxo_check(label);
    modules::set_text_color(label->label, color, GFX_PART_MAIN);
}

// The flag is kept as well, so that label_calculate_scroll_duration measures the text the way it
// is drawn.
void label_set_inline_text_color_formatting(Label* label, bool enabled) {
    vuxo_check(label);
    gfx_label_set_recolor(label->label, enabled);
    label->recolor = enabled;
}

void label_set_text_font_size(Label* label, LabelFontSize size) {
    vuxo_check(label);
    const gfx_font_t* font = nullptr;
    switch(size) {
    case LabelFontSizeSmall: font = gfx_theme_get_font_small(label->label); break;
    case LabelFontSizeNormal: font = gfx_theme_get_font_normal(label->label); break;
    case LabelFontSizeLarge: font = gfx_theme_get_font_large(label->label); break;
    default: vuxo_crash("Label: font size out of range");
    }
    // The same style property as in label_set_font, so the later of the two calls decides the
    // font.
    gfx_obj_set_style_text_font(label->label, font, GFX_PART_MAIN);
}

void label_set_font(Label* label, GuiFont font) {
    vuxo_check(label);
    gfx_obj_set_style_text_font(label->label, gui_font_to_lvgl(font), GFX_PART_MAIN);
    label->font = font;
}

void label_set_line_spacing(Label* label, int32_t spacing) {
    gfx_obj_set_style_text_line_space(modules::obj_of(label), spacing, GFX_PART_MAIN);
}

void label_set_text_align(Label* label, TextAlign align) {
    gfx_obj_t* obj = modules::obj_of(label);
    vuxo_check(align < TextAlignMax);
    // The value is passed on unconverted, so TextAlign must keep the library's numbering.
    gfx_obj_set_style_text_align(obj, align, GFX_PART_MAIN);
}

void label_set_long_content_mode(Label* label, LabelLongContentMode mode, uint32_t duration) {
    vuxo_check(label);
    vuxo_check(mode < LabelLongContentModeCount);
    // The duration goes in before the mode, so that an animation started by the mode change
    // already uses it.
    gfx_obj_set_style_anim_duration(label->label, static_cast<int32_t>(duration), GFX_PART_MAIN);
    gfx_label_set_long_mode(label->label, static_cast<gfx_label_long_mode_t>(mode));
}

// The time for one full round of circular scrolling: the text's width plus the gap before it
// repeats, times 60000, divided by the rate. 200 pixels at rate 6000 give 200 * 60000 / 6000 =
// 2000, and twice the rate gives half of that. The division rounds down, a rate of zero halts, and
// the 32-bit product holds for widths up to 71582 pixels.
uint32_t label_calculate_scroll_duration(Label* label, uint32_t rate) {
    vuxo_check(label);
    vuxo_check(rate);
    gfx_obj_update_layout(label->label);
    // Measured in the font the text is drawn in (label_set_font or a theme size, whichever came
    // last), so that a label never given a font still gets its own text's width.
    const gfx_font_t* font = gfx_obj_get_style_font(label->label, GFX_PART_MAIN);
    const int32_t letter_space = gfx_obj_get_style_text_letter_space(&label->base.base, GFX_PART_MAIN);
    const char* text = vuxo_string_get_cstr(label->text);
    const int32_t text_w =
        gfx_text_get_width(text, static_cast<uint32_t>(strlen(text)), font, letter_space, label->recolor) +
        GFX_LABEL_CIRCULAR_GAP_SPACES * gfx_font_get_glyph_width(font, ' ');
    return static_cast<uint32_t>(text_w) * 60000U / rate;
}

} // extern "C"
