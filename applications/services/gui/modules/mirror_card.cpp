// MirrorCard: a flex column of a header row, the display mirror and a footer row.
#include <services/gui/modules/display_mirror.h>
#include <services/gui/modules/mirror_card.h>

#include "modules_i.h"

// Stacks a header row, a live display mirror and a footer row in a card as wide as its parent and
// as tall as its content. The constructor builds the parts and gives them their fixed styling;
// afterwards callers only change the three texts and show or hide the header and footer. The parts
// are child objects that the library deletes along with the card, so there is no destructor. The
// pointers kept here are for the setters and own nothing.
struct MirrorCard {
    Widget base;
    gfx_obj_t* header;
    gfx_obj_t* header_left_image;
    gfx_obj_t* header_right_image;
    gfx_obj_t* header_label;
    DisplayMirror* display_mirror;
    gfx_obj_t* footer;
    gfx_obj_t* footer_primary_label;
    gfx_obj_t* footer_secondary_label;
};

namespace {

const gfx_obj_class_t header_class = {&gfx_obj_class,   "mirror-card-header", nullptr, nullptr, nullptr, 0,
                                      GFX_SIZE_CONTENT, GFX_SIZE_CONTENT,     false};
const gfx_obj_class_t footer_class = {&gfx_obj_class,   "mirror-card-footer", nullptr, nullptr, nullptr, 0,
                                      GFX_SIZE_CONTENT, GFX_SIZE_CONTENT,     false};
// The zeros take instance size, width and height from the library's image and label classes; a
// class of their own lets themes style these parts.
const gfx_obj_class_t image_part_class = {
    &gfx_image_class, "mirror-card-image", nullptr, nullptr, nullptr, 0, 0, 0, false};
const gfx_obj_class_t label_part_class = {
    &gfx_label_class, "mirror-card-label", nullptr, nullptr, nullptr, 0, 0, 0, false};

// Sets the flow first, which switches the object to flex layout, and then the three placements
// that the layout reads.
void flex(gfx_obj_t* obj, gfx_flex_flow_t flow, gfx_flex_align_t main, gfx_flex_align_t cross, gfx_flex_align_t track) {
    gfx_obj_set_flex_flow(obj, flow);
    gfx_obj_set_flex_align(obj, main, cross, track);
}

// Colour and opacity are set on the object itself and so win over the theme. The show functions
// later write the same opacity property.
gfx_obj_t* label(gfx_obj_t* parent) {
    gfx_obj_t* l = modules::create_part(&label_part_class, parent);
    gfx_obj_set_style_text_color(l, gfx_color_black(), GFX_PART_MAIN);
    gfx_obj_set_style_text_opa(l, GFX_OPA_COVER, GFX_PART_MAIN);
    gfx_label_set_text(l, "");
    return l;
}

gfx_obj_t* image(gfx_obj_t* parent, const char* path) {
    gfx_obj_t* i = modules::create_part(&image_part_class, parent);
    gfx_image_set_src(i, path);
    return i;
}

// The order of creation is the order on screen: header, mirror and footer from top to bottom, and
// left image, text and right image within the header.
void mirror_card_constructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    auto* m = reinterpret_cast<MirrorCard*>(obj);
    flex(obj, GFX_FLEX_FLOW_COLUMN, GFX_FLEX_ALIGN_START, GFX_FLEX_ALIGN_CENTER, GFX_FLEX_ALIGN_CENTER);

    m->header = modules::create_part(&header_class, obj);
    flex(m->header, GFX_FLEX_FLOW_ROW, GFX_FLEX_ALIGN_START, GFX_FLEX_ALIGN_CENTER, GFX_FLEX_ALIGN_START);
    gfx_obj_set_style_pad_column(m->header, 4, GFX_PART_MAIN);
    gfx_obj_set_style_margin_bottom(m->header, 10, GFX_PART_MAIN);
    m->header_left_image = image(m->header, MIRROR_CARD_HEADER_LEFT_IMAGE);
    m->header_label = label(m->header);
    gfx_obj_set_style_text_font(m->header_label, gfx_theme_get_font_small(obj), GFX_PART_MAIN);
    m->header_right_image = image(m->header, MIRROR_CARD_HEADER_RIGHT_IMAGE);

    // The mirror needs a Widget as its parent. The card's base is ready for that, since base
    // constructors run first.
    m->display_mirror = display_mirror_alloc(&m->base);
    gfx_obj_t* mirror = &display_mirror_get_base(m->display_mirror)->base;
    // Replaces the mirror's default size, so that the frame closes around the picture.
    gfx_obj_set_size(mirror, GFX_SIZE_CONTENT, GFX_SIZE_CONTENT);
    gfx_obj_set_style_radius(mirror, 6, GFX_PART_MAIN);
    // Without clipping, the picture's square corners would cover the rounded ones.
    gfx_obj_set_style_clip_corner(mirror, 1, GFX_PART_MAIN);
    // The padding shows the black background as a thin frame, 1 pixel at the sides and 2 above and
    // below: a 128 x 64 picture gives 130 x 68, borders aside.
    gfx_obj_set_style_pad_left(mirror, 1, GFX_PART_MAIN);
    gfx_obj_set_style_pad_right(mirror, 1, GFX_PART_MAIN);
    gfx_obj_set_style_pad_top(mirror, 2, GFX_PART_MAIN);
    gfx_obj_set_style_pad_bottom(mirror, 2, GFX_PART_MAIN);
    gfx_obj_set_style_bg_color(mirror, gfx_color_black(), GFX_PART_MAIN);
    gfx_obj_set_style_bg_opa(mirror, GFX_OPA_COVER, GFX_PART_MAIN);

    m->footer = modules::create_part(&footer_class, obj);
    // Aligned to the bottom, because the two labels may differ in font and height; the translate
    // below then raises the smaller one by 2 pixels.
    flex(m->footer, GFX_FLEX_FLOW_ROW, GFX_FLEX_ALIGN_START, GFX_FLEX_ALIGN_END, GFX_FLEX_ALIGN_END);
    gfx_obj_set_style_bg_opa(m->footer, GFX_OPA_TRANSP, GFX_PART_MAIN);
    gfx_obj_set_style_pad_column(m->footer, 2, GFX_PART_MAIN);
    gfx_obj_set_style_margin_top(m->footer, 8, GFX_PART_MAIN);
    // A negative margin takes 3 pixels off the space counted below the footer, and so off the
    // card's content height.
    gfx_obj_set_style_margin_bottom(m->footer, -3, GFX_PART_MAIN);
    m->footer_primary_label = label(m->footer);
    m->footer_secondary_label = label(m->footer);
    gfx_obj_set_style_text_font(m->footer_secondary_label, gfx_theme_get_font_small(obj), GFX_PART_MAIN);
    // Inside a flex row: a translate, which the layout leaves alone.
    gfx_obj_set_style_translate_y(m->footer_secondary_label, -2, GFX_PART_MAIN);
}

const gfx_obj_class_t mirror_card_class = {
    &widget_lvgl_class, "widget-mirror-card", mirror_card_constructor, nullptr, nullptr,
    sizeof(MirrorCard), GFX_PCT(100),         GFX_SIZE_CONTENT,        false,
};

// Halts on NULL. The library label keeps its own copy, so the caller's string may go away after
// the call.
void set_text(gfx_obj_t* label, const char* text) {
    vuxo_check(text);
    gfx_label_set_text(label, text);
}

} // namespace

extern "C" {

MirrorCard* mirror_card_alloc(Widget* parent) {
    return modules::create<MirrorCard>(&mirror_card_class, parent);
}

void mirror_card_free(MirrorCard* mirror_card) {
    modules::free_module(mirror_card);
}

Widget* mirror_card_get_base(MirrorCard* mirror_card) {
    return modules::base_of(mirror_card);
}

void mirror_card_set_header_text(MirrorCard* mirror_card, const char* text) {
    vuxo_check(mirror_card);
    set_text(mirror_card->header_label, text);
}

void mirror_card_set_footer_primary_text(MirrorCard* mirror_card, const char* text) {
    vuxo_check(mirror_card);
    set_text(mirror_card->footer_primary_label, text);
}

void mirror_card_set_footer_secondary_text(MirrorCard* mirror_card, const char* text) {
    vuxo_check(mirror_card);
    set_text(mirror_card->footer_secondary_label, text);
}

// Hides by opacity and not with the hidden flag, so the header keeps its place and the mirror does
// not move. Text and images have separate opacity properties, so each part is set through its own.
void mirror_card_set_show_header(MirrorCard* mirror_card, bool show) {
    vuxo_check(mirror_card);
    const int32_t opa = show ? GFX_OPA_COVER : GFX_OPA_TRANSP;
    gfx_obj_set_style_text_opa(mirror_card->header_label, opa, GFX_PART_MAIN);
    gfx_obj_set_style_image_opa(mirror_card->header_left_image, opa, GFX_PART_MAIN);
    gfx_obj_set_style_image_opa(mirror_card->header_right_image, opa, GFX_PART_MAIN);
}

// As for the header, the row keeps its height while hidden. Only the texts need changing, since
// the footer's background is already transparent.
void mirror_card_set_show_footer(MirrorCard* mirror_card, bool show) {
    vuxo_check(mirror_card);
    const int32_t opa = show ? GFX_OPA_COVER : GFX_OPA_TRANSP;
    gfx_obj_set_style_text_opa(mirror_card->footer_primary_label, opa, GFX_PART_MAIN);
    gfx_obj_set_style_text_opa(mirror_card->footer_secondary_label, opa, GFX_PART_MAIN);
}

} // extern "C"
