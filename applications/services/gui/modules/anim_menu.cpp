// AnimMenu: an animation player with an input hook that moves between the file's item sections
// through its transition sections.
#include <services/gui/modules/anim_menu.h>

#include "anim_player_i.h"
#include "modules_i.h"

#include <stdio.h>

struct AnimMenu {
    AnimPlayer player;
    AnimMenuCallback callback;
    void* context;
    size_t option_count;
    size_t current_idx;
};

namespace {

constexpr size_t kSectionName = 48;

// The move from option `from` to `to`: its transition, then the new item looped when that ends.
// A file without the transition shows the new item at once, so that the picture always matches
// the option Ok reports.
void move(AnimMenu* m, size_t from, size_t to) {
    char name[kSectionName];
    char item[kSectionName];
    snprintf(name, sizeof(name), "transition-%zu-to-%zu", from, to);
    snprintf(item, sizeof(item), "item-%zu", to);
    m->current_idx = to;
    if(anim_player_set_section(&m->player, AnimFilePlayFlagNone, name))
        anim_player_set_section(&m->player, AnimFilePlayFlagFinishCurrent | AnimFilePlayFlagLoop, item);
    else
        anim_player_set_section(&m->player, AnimFilePlayFlagLoop, item);
}

bool anim_menu_input(Widget* widget, const InputEvent* event) {
    auto* m = reinterpret_cast<AnimMenu*>(widget);
    if(event->type != InputTypeShort) return false;
    switch(event->key) {
    case InputKeyUp:
        if(m->option_count && m->current_idx + 1 < m->option_count) move(m, m->current_idx, m->current_idx + 1);
        return true;
    case InputKeyDown:
        if(m->current_idx > 0) move(m, m->current_idx, m->current_idx - 1);
        return true;
    case InputKeyOk:
    case InputKeyStart:
        if(m->callback) m->callback(static_cast<uint32_t>(m->current_idx), m->context);
        return true;
    default: return false;
    }
}

void anim_menu_constructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    widget_set_input_feed_callback(reinterpret_cast<Widget*>(obj), anim_menu_input);
}

const gfx_obj_class_t anim_menu_class = {
    &anim_player_class, "widget-anim-menu", anim_menu_constructor, nullptr, nullptr,
    sizeof(AnimMenu),   GFX_SIZE_CONTENT,   GFX_SIZE_CONTENT,      false,
};

} // namespace

extern "C" {

AnimMenu* anim_menu_alloc(Widget* parent) {
    return modules::create<AnimMenu>(&anim_menu_class, parent);
}

void anim_menu_free(AnimMenu* menu) {
    modules::free_module(menu);
}

Widget* anim_menu_get_base(AnimMenu* menu) {
    return modules::base_of(menu);
}

AnimPlayer* anim_menu_get_player(AnimMenu* menu) {
    vuxo_check(menu);
    return &menu->player;
}

bool anim_menu_set_source(AnimMenu* menu, const char* path, size_t options) {
    vuxo_check(menu);
    vuxo_check(path);
    vuxo_check(options > 0);
    if(!anim_player_set_source(&menu->player, path)) return false;
    menu->option_count = options;
    if(menu->current_idx >= options) menu->current_idx = options - 1;
    return anim_player_set_section(&menu->player, AnimFilePlayFlagLoop, "item-0");
}

void anim_menu_set_callback(AnimMenu* menu, AnimMenuCallback callback, void* context) {
    vuxo_check(menu);
    menu->callback = callback;
    menu->context = context;
}

uint32_t anim_menu_get_current(const AnimMenu* menu) {
    vuxo_check(menu);
    return static_cast<uint32_t>(menu->current_idx);
}

} // extern "C"
