// AnimTitleCard: a flex row of an icon player and a label, and a background player outside the
// layout whose frames move the row.
#include <services/gui/modules/anim_player.h>
#include <services/gui/modules/anim_title_card.h>

#include "modules_i.h"

#include <vuxo/core/log.h>

// Shows an icon animation beside a title, with a second, additively blended animation that hides
// itself when it ends. Setting an icon or a title only prepares the row, while the two run
// functions pick a section and start playback. The background's frame callback ties the parts
// together: each good frame sets the same vertical shift on the label and the icon, and the
// finishing one puts the background away.
#define TAG "AnimTitleCard"

struct AnimTitleCard {
    Widget base;
    AnimPlayer* background_anim;
    AnimPlayer* icon_anim;
    gfx_obj_t* title_label;
};

namespace {

// Pixels the row is moved down at each display frame of the background.
constexpr int32_t card_offset_animation[30] = {
    0, 0, 1, 1, 1, 1, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1,
};

// Adds no fields or handlers to the library label; having its own class makes the title
// distinguishable from other labels.
const gfx_obj_class_t label_class = {
    &gfx_label_class, "anim-title-card-label", nullptr, nullptr, nullptr, 0, 0, 0, false};

// Installed on the background player alone, so player is the background here and the icon is
// reached through context.
void anim_title_card_frame(AnimPlayer* player, const AnimFileFrameInfo* frame, void* context) {
    auto* m = static_cast<AnimTitleCard*>(context);
    // An error frame changes neither the shift nor the visibility.
    if(frame->flags & AnimFileFrameFlagError) return;
    const size_t n = sizeof(card_offset_animation) / sizeof(card_offset_animation[0]);
    // Frame 6 shifts the row by 2 pixels and frame 24 by 1. From frame 30 on there is no entry, so
    // the shift is 0 and the read stays inside the table.
    const int32_t offset = frame->index < n ? card_offset_animation[frame->index] : 0;
    // Inside a flex row: a translate, which the layout leaves alone.
    gfx_obj_set_style_translate_y(m->title_label, offset, GFX_PART_MAIN);
    gfx_obj_set_style_translate_y(&anim_player_get_base(m->icon_anim)->base, offset, GFX_PART_MAIN);
    if(frame->flags & AnimFileFrameFlagFinished) {
        // Hidden and paused until anim_title_card_run_background_anim shows it again.
        widget_set_visible(anim_player_get_base(player), false);
        anim_player_pause(player);
    }
}

void anim_title_card_constructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    auto* m = reinterpret_cast<AnimTitleCard*>(obj);
    gfx_obj_set_flex_flow(obj, GFX_FLEX_FLOW_ROW);
    gfx_obj_set_flex_align(obj, GFX_FLEX_ALIGN_CENTER, GFX_FLEX_ALIGN_CENTER, GFX_FLEX_ALIGN_CENTER);
    // A flex row places its children in creation order, so the icon has to be made before the
    // label.
    m->icon_anim = anim_player_alloc(&m->base);
    m->title_label = modules::create_part(&label_class, obj);
    gfx_obj_set_style_text_color(m->title_label, gfx_color_white(), GFX_PART_MAIN);
    gfx_obj_set_style_text_opa(m->title_label, GFX_OPA_COVER, GFX_PART_MAIN);
    gfx_label_set_text(m->title_label, "");
    m->background_anim = anim_player_alloc(&m->base);
    Widget* bg = anim_player_get_base(m->background_anim);
    // Otherwise the background would take a place in the row next to the icon and the label.
    widget_set_ignore_layout(bg, true);
    widget_set_visible(bg, false);
    widget_set_blend_mode(bg, WidgetBlendModeAdditive);
    anim_player_set_frame_callback(m->background_anim, anim_title_card_frame, m);
    anim_player_set_source(m->background_anim, ANIM_TITLE_CARD_BACKGROUND);
    // The source is set once here and held, so a run only has to select the section and start.
    anim_player_pause(m->background_anim);
}

const gfx_obj_class_t anim_title_card_class = {
    &widget_lvgl_class,
    "widget-anim-title-card",
    anim_title_card_constructor,
    nullptr,
    nullptr,
    sizeof(AnimTitleCard),
    GFX_PCT(100),
    GFX_PCT(100),
    false,
};

} // namespace

extern "C" {

AnimTitleCard* anim_title_card_alloc(Widget* parent) {
    return modules::create<AnimTitleCard>(&anim_title_card_class, parent);
}

void anim_title_card_free(AnimTitleCard* card) {
    modules::free_module(card);
}

Widget* anim_title_card_get_base(AnimTitleCard* card) {
    return modules::base_of(card);
}

void anim_title_card_set_icon(AnimTitleCard* card, const char* path) {
    vuxo_check(card);
    vuxo_check(path);
    anim_player_set_source(card->icon_anim, path);
    // Holds the new icon still until anim_title_card_run_icon_anim starts it.
    anim_player_pause(card->icon_anim);
}

void anim_title_card_set_title(AnimTitleCard* card, const char* text) {
    vuxo_check(card);
    vuxo_check(text);
    gfx_label_set_text(card->title_label, text);
}

void anim_title_card_run_icon_anim(AnimTitleCard* card, const char* section) {
    vuxo_check(card);
    vuxo_check(section);
    // A section that cannot be selected is logged, and the player is started all the same.
    if(!anim_player_set_section(card->icon_anim, AnimFilePlayFlagNone, section))
        VUXO_LOG_E(TAG, "icon doesn't have \"%s\" section", section);
    anim_player_start(card->icon_anim);
}

void anim_title_card_run_background_anim(AnimTitleCard* card) {
    vuxo_check(card);
    // Undoes the hiding done by the constructor or by the end of the previous run.
    widget_set_visible(anim_player_get_base(card->background_anim), true);
    if(!anim_player_set_section(card->background_anim, AnimFilePlayFlagNone, "default"))
        VUXO_LOG_E(TAG, "failed to reset icon animation");
    anim_player_start(card->background_anim);
}

} // extern "C"
