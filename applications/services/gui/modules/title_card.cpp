// Title card: a centred flex row of an image and a white title.
#include "modules_i.h"

#include <services/gui/modules/title_card.h>

// Shows one picture beside one text, filling its parent. Allocation goes through title_card_class,
// whose constructor creates both children, so the setters can rely on them and only replace the
// image source or the text. The Widget must stay the first member, since the constructor casts the
// plain object pointer to TitleCard.
struct TitleCard {
    Widget base;
    gfx_obj_t* icon_image;
    gfx_obj_t* title_label;
};

namespace {

const gfx_obj_class_t title_card_label_class = {
    &gfx_label_class, "title-card-label", nullptr, nullptr, nullptr, 0, 0, 0, false,
};

void title_card_constructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    auto* card = reinterpret_cast<TitleCard*>(obj);
    gfx_obj_set_flex_flow(obj, GFX_FLEX_FLOW_ROW);
    gfx_obj_set_flex_align(obj, GFX_FLEX_ALIGN_CENTER, GFX_FLEX_ALIGN_CENTER, GFX_FLEX_ALIGN_CENTER);
    card->icon_image = gfx_image_create(obj);
    card->title_label = modules::create_part(&title_card_label_class, obj);
    // The card starts without a title; title_card_set_title fills it in later.
    gfx_label_set_text(card->title_label, "");
    gfx_obj_set_style_text_color(card->title_label, gfx_color_white(), GFX_PART_MAIN);
    gfx_obj_set_style_text_opa(card->title_label, GFX_OPA_COVER, GFX_PART_MAIN);
}

// The instance size must be that of TitleCard, or the two child pointers would lie outside the
// allocated object.
const gfx_obj_class_t title_card_class = {
    &widget_lvgl_class, "widget-title-card", title_card_constructor, nullptr, nullptr,
    sizeof(TitleCard),  GFX_PCT(100),        GFX_PCT(100),           false,
};

} // namespace

extern "C" {

TitleCard* title_card_alloc(Widget* parent) {
    return modules::create<TitleCard>(&title_card_class, parent);
}

void title_card_free(TitleCard* card) {
    modules::free_module(card);
}

Widget* title_card_get_base(TitleCard* card) {
    vuxo_check(card);
    return &card->base;
}

void title_card_set_icon(TitleCard* card, const char* path) {
    vuxo_check(card);
    vuxo_check(path);
    gfx_image_set_src(card->icon_image, path);
}

void title_card_set_title(TitleCard* card, const char* text) {
    vuxo_check(card);
    vuxo_check(text);
    gfx_label_set_text(card->title_label, text);
}

} // extern "C"
