// The widgets between and after intervals: overview label, progress view and counter, summary
// view and label, prompt overlay; and the theme picker of the setup.
#include "tazu_widgets_i.h"
#include "../tazu_app_i.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vuxo/core/check.h>

using namespace tazu_widgets;

namespace {

// The bytes stand in the reverse order of the hex value in the trailing note: 3F444D is written
// 4D, 44, 3F, and 255 comes last.
constexpr Color kGrey{0x4D, 0x44, 0x3F, 255};    // 3F444D
constexpr Color kBarIdle{0x6F, 0x6C, 0x65, 255}; // 656C6F

} // namespace

// ---- OverviewLabel ----

struct OverviewLabel {
    Widget* base;
    Label* titles[2];
    Label* values[2];
};

namespace {

// Each column lights up in turn: v goes 0 -> 255 -> 0 with a hold, WORK first.
void overview_exec(void* var, int32_t t) {
    auto* l = static_cast<OverviewLabel*>(gfx_obj_get_user_data(static_cast<gfx_obj_t*>(var)));
    static const Color kTitle[2] = {rgb(0xFF0000), rgb(0x13F562)};
    for(int i = 0; i < 2; i++) {
        // Each column runs on its own clock, with REST 1000 behind WORK, so the fall of one
        // overlaps the rise of the other. At t = 1125, WORK has local 1125 and v = 255 - 127 =
        // 128, while REST has local 125 and v = 127.
        const int32_t local = t - i * 1000;
        int32_t v = 0;
        if(local >= 0 && local < 250)
            v = local * 255 / 250;
        else if(local >= 250 && local < 1000)
            v = 255;
        else if(local >= 1000 && local < 1250)
            v = 255 - (local - 1000) * 255 / 250;
        label_set_text_color(l->titles[i], mix(kTitle[i], kGrey, static_cast<uint8_t>(v)));
        label_set_text_color(l->values[i], mix(kWhite, kGrey, static_cast<uint8_t>(v)));
    }
}

} // namespace

OverviewLabel* overview_label_alloc(Widget* parent) {
    auto* l = static_cast<OverviewLabel*>(calloc(1, sizeof(OverviewLabel)));
    vuxo_check(l);
    FlexLayout* row = flex_layout_alloc(parent, FlexLayoutTypeRow);
    flex_layout_set_spacing(row, 6);
    l->base = flex_layout_get_base(row);
    // Has to be in place before the animation starts, because overview_exec finds the label
    // through the user data of the base object.
    gfx_obj_set_user_data(obj(l->base), l);
    const char* names[2] = {"WORK", "REST"};
    for(int i = 0; i < 2; i++) {
        FlexLayout* column = flex_layout_alloc(l->base, FlexLayoutTypeColumn);
        l->titles[i] = text(flex_layout_get_base(column), names[i], GuiFontTiny5_8, kGrey);
        l->values[i] = text(flex_layout_get_base(column), "", GuiFontArkRegular10, kGrey);
    }
    // The range ends where REST has gone dark again: its start at 1000 plus the 1250 of its rise,
    // hold and fall. A change to the timings in overview_exec must be carried over here.
    animate(obj(l->base), overview_exec, 0, 2250, 2250);
    return l;
}

void overview_label_free(OverviewLabel* l) {
    vuxo_check(l);
    // The widget goes before the struct, because the animation on the base reads the struct
    // through the user data.
    widget_free(l->base);
    free(l);
}

Widget* overview_label_get_base(OverviewLabel* l) {
    return l->base;
}

void overview_label_set_intervals(OverviewLabel* l, uint32_t work_minutes, uint32_t rest_minutes) {
    // The longest result, "71582788:15" for the largest uint32_t, has 11 characters and fills the
    // buffer exactly with its terminator.
    char text_buf[12];
    overview_label_format_minutes(work_minutes, text_buf, sizeof(text_buf));
    label_set_text(l->values[0], text_buf);
    overview_label_format_minutes(rest_minutes, text_buf, sizeof(text_buf));
    label_set_text(l->values[1], text_buf);
}

// ---- ProgressView ----

struct ProgressView {
    Widget* base;
};

ProgressView* progress_view_alloc(Widget* parent) {
    auto* v = static_cast<ProgressView*>(calloc(1, sizeof(ProgressView)));
    vuxo_check(v);
    FlexLayout* row = flex_layout_alloc(parent, FlexLayoutTypeRow);
    flex_layout_set_spacing(row, 1);
    v->base = flex_layout_get_base(row);
    return v;
}

void progress_view_free(ProgressView* v) {
    vuxo_check(v);
    widget_free(v->base);
    free(v);
}

Widget* progress_view_get_base(ProgressView* v) {
    return v->base;
}

// Rebuilds the whole row on each call. The index counts work and rest bars together: 0 is the
// first work interval, 1 the first rest, 2 the second work.
void progress_view_set_progress(ProgressView* v, uint32_t index, uint32_t cycles, bool waiting) {
    // Must come before the bar count is computed, since 2 * 0 - 1 would wrap round to a huge
    // unsigned number.
    if(cycles == 0) vuxo_crash("Progress view without cycles");
    gfx_obj_clean(obj(v->base));
    const ProgressViewWidths w = progress_view_widths(cycles);
    // Rests lie only between work intervals, so four cycles give four work bars and three rest
    // bars, seven in all.
    const uint32_t count = 2 * cycles - 1;
    for(uint32_t i = 0; i < count; i++) {
        const bool work = (i % 2) == 0;
        Widget* bar = box(v->base, static_cast<int32_t>(work ? w.work_px : w.rest_px), 3, kBarIdle);
        gfx_obj_set_style_radius(obj(bar), 1, GFX_PART_MAIN);
        // Bars up to and including the index are lit. While waiting they are dimmed and the bar
        // after them gets a bright flat colour, which marks the interval about to start; later
        // bars keep the idle colour.
        if(i <= index) {
            Color from = work ? rgb(0xFF0002) : rgb(0x00E96B), to = work ? rgb(0x9B0000) : rgb(0x00833D);
            if(waiting) {
                from = mix(from, Color{0, 0, 0, 255}, 128);
                to = mix(to, Color{0, 0, 0, 255}, 128);
            }
            set_gradient(bar, from, to, GFX_GRAD_DIR_VER);
        } else if(waiting && i == index + 1) {
            widget_set_background_color(bar, work ? rgb(0xFE567A) : rgb(0x00FB91));
        }
    }
    // With seven or more cycles the first 13 bars fill the 72 pixels. For an index up to 5, the
    // bar seven places ahead is at most number 12 and already visible, so the row need not move.
    // Shorter rows fit as a whole.
    if(index > 5) {
        // Looks seven bars ahead but stops at the last one. With ten cycles there are 19 bars:
        // index 6 aims at bar 13, and index 14 would aim at 21 and is held to 18.
        const uint32_t target = count - 1 < index + 7 ? count - 1 : index + 7;
        gfx_obj_t* child = gfx_obj_get_child(obj(v->base), static_cast<int32_t>(target));
        if(child) gfx_obj_scroll_to_view(child, !waiting);
    }
}

// ---- ProgressCounter ----

struct ProgressCounter {
    Widget* base;
    Label* done;
    Label* total;
    // The number counter_roll will put on display; kept here because the label still shows the one
    // before it.
    uint32_t value;
};

namespace {

// Runs when the delayed animation ends and reads the value at that moment, not the one from the
// time the animation was set up.
void counter_roll(gfx_anim_t* a) {
    auto* c = static_cast<ProgressCounter*>(a->user_data);
    label_set_text_fmt(c->done, "%lu", static_cast<unsigned long>(c->value));
}

// The animation serves only as a timer, so its step does nothing. The function still matters as
// the key by which progress_counter_free finds the animation to delete.
void counter_nop(void*, int32_t) {}

} // namespace

ProgressCounter* progress_counter_alloc(Widget* parent) {
    auto* c = static_cast<ProgressCounter*>(calloc(1, sizeof(ProgressCounter)));
    vuxo_check(c);
    FlexLayout* row = flex_layout_alloc(parent, FlexLayoutTypeRow);
    c->base = flex_layout_get_base(row);
    c->done = text(c->base, "", GuiFontArkRegular10, kWhite);
    c->total = text(c->base, "", GuiFontArkRegular10, kWhite);
    return c;
}

void progress_counter_free(ProgressCounter* c) {
    vuxo_check(c);
    // A roll may still be pending, and its callback would write through the freed struct and
    // label, so it is cancelled before either is released.
    gfx_anim_delete(obj(label_get_base(c->done)), counter_nop);
    widget_free(c->base);
    free(c);
}

Widget* progress_counter_get_base(ProgressCounter* c) {
    return c->base;
}

void progress_counter_set_values(ProgressCounter* c, uint32_t done, uint32_t total) {
    // Zero has no predecessor: done - 1 below would wrap round to the largest unsigned value.
    if(done == 0) vuxo_crash("Progress counter at 0");
    c->value = done;
    // Starts with the previous number and lets the animation bring in the new one after its delay.
    // For done = 3 and total = 4 the display reads 2/4 first, then 3/4.
    label_set_text_fmt(c->done, "%lu", static_cast<unsigned long>(done - 1));
    label_set_text_fmt(c->total, "/%lu", static_cast<unsigned long>(total));
    animate(obj(label_get_base(c->done)), counter_nop, 0, 1, 1, 500, gfx_anim_path_linear, c, counter_roll);
}

// ---- SummaryView ----

struct SummaryView {
    Widget* base;
    SummaryViewCompletedCallback callback;
    void* context;
    uint32_t count;
};

namespace {

void summary_step(void* var, int32_t shown) {
    gfx_obj_t* row = static_cast<gfx_obj_t*>(var);
    // Starts from the first element each time, because the animated value can jump, say from 2 to
    // 4 between two frames. Handling only the newest element would leave the one between
    // invisible.
    for(int32_t i = 0; i < shown; i++) {
        gfx_obj_t* e = gfx_obj_get_child(row, i);
        if(e) gfx_obj_set_style_opa(e, GFX_OPA_COVER, GFX_PART_MAIN);
    }
}

void summary_done(gfx_anim_t* a) {
    auto* v = static_cast<SummaryView*>(a->user_data);
    if(v->callback) v->callback(v->context);
}

} // namespace

SummaryView* summary_view_alloc(Widget* parent) {
    auto* v = static_cast<SummaryView*>(calloc(1, sizeof(SummaryView)));
    vuxo_check(v);
    FlexLayout* row = flex_layout_alloc(parent, FlexLayoutTypeRow);
    v->base = flex_layout_get_base(row);
    set_gradient(v->base, rgb(0x4F4B4B), rgb(0x3B3939), GFX_GRAD_DIR_VER);
    gfx_obj_set_style_radius(obj(v->base), 2, GFX_PART_MAIN);
    gfx_obj_set_style_clip_corner(obj(v->base), 1, GFX_PART_MAIN);
    return v;
}

void summary_view_free(SummaryView* v) {
    vuxo_check(v);
    widget_free(v->base);
    free(v);
}

Widget* summary_view_get_base(SummaryView* v) {
    return v->base;
}

void summary_view_set_completed_callback(SummaryView* v, SummaryViewCompletedCallback callback, void* context) {
    v->callback = callback;
    v->context = context;
}

void summary_view_set_cycles_count(SummaryView* v, uint32_t cycles) {
    const SummaryViewLayout layout = summary_view_layout(cycles);
    // Removes the elements of an earlier count, so that child positions in summary_step match the
    // new elements.
    gfx_obj_clean(obj(v->base));
    v->count = layout.count;
    for(uint32_t i = 0; i < layout.count; i++) {
        // For three cycles this makes three elements of 23 pixels, 69 in total.
        Widget* e = box(v->base, static_cast<int32_t>(layout.width_px), 7, rgb(0xFF001D));
        set_gradient(e, rgb(0xFF001D), rgb(0x680000), GFX_GRAD_DIR_VER);
        // Created invisible; summary_step makes each one opaque when the animated value passes its
        // position.
        set_opa(e, 0);
    }
    // The elements fade in one after another; then the view reports completion.
    animate(obj(v->base), summary_step, 0, static_cast<int32_t>(layout.count), 1000, 500, gfx_anim_path_ease_in, v,
            summary_done);
}

// ---- SummaryLabel ----

struct SummaryLabel {
    Widget* base;
    Widget* row;
    Label* count;
    Label* message;
    bool message_shown;
};

// Builds two alternatives in the same place, a row with tick and count and a message, of which one
// is visible at a time. The message comes first, as there is no count to show yet.
SummaryLabel* summary_label_alloc(Widget* parent) {
    auto* l = static_cast<SummaryLabel*>(calloc(1, sizeof(SummaryLabel)));
    vuxo_check(l);
    l->base = widget_alloc(parent);
    widget_set_width(l->base, GUI_FRONT_WIDTH);
    widget_set_height(l->base, 8);
    FlexLayout* row = flex_layout_alloc(l->base, FlexLayoutTypeRow);
    flex_layout_set_spacing(row, 2);
    l->row = flex_layout_get_base(row);
    widget_set_align(l->row, AlignCenter);
    Image* tick = image_alloc(l->row);
    image_set_source(tick, "/ext/apps_assets/tazu/images/tick_red_6x5.bin");
    l->count = text(l->row, "", GuiFontTiny5_8, kWhite);
    widget_set_visible(l->row, false);
    l->message = text(l->base, "Well done!", GuiFontTiny5_8, kWhite);
    widget_set_align(label_get_base(l->message), AlignCenter);
    // Has to match the visibility set above, because summary_label_switch_display works out the
    // next state from this flag alone.
    l->message_shown = true;
    return l;
}

void summary_label_free(SummaryLabel* l) {
    vuxo_check(l);
    widget_free(l->base);
    free(l);
}

Widget* summary_label_get_base(SummaryLabel* l) {
    return l->base;
}

void summary_label_set_cycles_count(SummaryLabel* l, uint32_t cycles) {
    // Prints the same number on both sides, such as 4/4, as the summary stands for a completed
    // run.
    label_set_text_fmt(l->count, "%lu/%lu", static_cast<unsigned long>(cycles), static_cast<unsigned long>(cycles));
    widget_set_visible(l->row, true);
    widget_set_visible(label_get_base(l->message), false);
    l->message_shown = false;
}

void summary_label_switch_display(SummaryLabel* l) {
    // Flipped first, so that the two choices below already describe the new state.
    l->message_shown = !l->message_shown;
    Widget* shown = l->message_shown ? label_get_base(l->message) : l->row;
    Widget* other = l->message_shown ? l->row : label_get_base(l->message);
    widget_set_visible(shown, true);
    widget_set_visible(other, false);
    // Only the incoming part fades in; the outgoing one disappears at once, so the two never
    // overlap.
    animate(obj(shown), exec_opa, 0, 255, 250, 0, gfx_anim_path_ease_in_out);
}

// ---- PromptOverlay ----

struct PromptOverlay {
    Widget* base;
    AnimPlayer* player;
    Widget* target;
    PromptOverlayCallback callback;
    void* context;
    // The last phase handled by prompt_cycle, which lets it act on changes only.
    int32_t phase;
};

namespace {

// Downward shift of the target in pixels for the first twelve frames of the wave, indexed by frame
// number.
constexpr uint8_t kWaveOffsets[] = {0, 0, 1, 1, 1, 1, 2, 2, 1, 1, 1, 1};

void prompt_cycle(void* var, int32_t phase) {
    auto* o = static_cast<PromptOverlay*>(gfx_obj_get_user_data(static_cast<gfx_obj_t*>(var)));
    // The animation can deliver the same whole number many times in a row. Without this test the
    // wave would restart and the callback would fire on each of those steps.
    if(phase == o->phase) return;
    o->phase = phase;
    // Phase 1 plays the wave and phase 2 notifies the owner. The return to 0 in the next round
    // only updates the stored phase, which arms both steps again.
    if(phase == 1) {
        anim_player_set_section(o->player, 0, "default");
        anim_player_start(o->player);
    } else if(phase == 2 && o->callback) {
        o->callback(o->context);
    }
}

void prompt_frame(AnimPlayer*, const AnimFileFrameInfo* frame, void* context) {
    auto* o = static_cast<PromptOverlay*>(context);
    if(!o->target) return;
    const size_t i = frame->index;
    // Frames 0 to 11 follow the table, 12 to 23 rest at 0, 24 to 29 sit one pixel lower, and later
    // frames return to 0. The sizeof equals the number of entries only because each entry is one
    // byte.
    const int32_t dy = i < sizeof(kWaveOffsets) ? kWaveOffsets[i] : i < 24 ? 0 : i < 30 ? 1 : 0;
    gfx_obj_set_style_translate_y(obj(o->target), dy, GFX_PART_MAIN);
}

void prompt_start_cycle(PromptOverlay* o) {
    // Makes the function fit for restarts: a cycle still running is dropped first, so two of them
    // never drive the same phase.
    gfx_anim_delete(obj(o->base), prompt_cycle);
    o->phase = 0;
    gfx_anim_t a;
    gfx_anim_init(&a);
    gfx_anim_set_var(&a, obj(o->base));
    gfx_anim_set_exec_cb(&a, prompt_cycle);
    gfx_anim_set_values(&a, 0, 3);
    gfx_anim_set_duration(&a, 3000);
    gfx_anim_set_delay(&a, 1000);
    gfx_anim_set_repeat_count(&a, GFX_ANIM_REPEAT_INFINITE);
    gfx_anim_start(&a);
}

} // namespace

PromptOverlay* prompt_overlay_alloc(Widget* parent) {
    auto* o = static_cast<PromptOverlay*>(calloc(1, sizeof(PromptOverlay)));
    vuxo_check(o);
    o->base = widget_alloc(parent);
    widget_set_width(o->base, GUI_FRONT_WIDTH);
    widget_set_height(o->base, GUI_FRONT_HEIGHT);
    gfx_obj_set_user_data(obj(o->base), o);
    o->player = anim_player_alloc(o->base);
    anim_player_set_source(o->player, "/ext/apps_assets/shared/animations/wave_invitation_72x16.anim");
    if(!anim_player_set_section(o->player, 0, "default")) vuxo_crash("Prompt animation without a default section");
    // Holds the wave still until prompt_cycle reaches phase 1 and starts it.
    anim_player_pause(o->player);
    // Adding black changes nothing, so the dark parts of the animation let the content beneath
    // show through.
    widget_set_blend_mode(anim_player_get_base(o->player), WidgetBlendModeAdditive);
    anim_player_set_frame_callback(o->player, prompt_frame, o);
    prompt_start_cycle(o);
    return o;
}

void prompt_overlay_free(PromptOverlay* o) {
    vuxo_check(o);
    // Detached first, so that no frame can reach the overlay during teardown. The player is then
    // freed before the base widget it was created under.
    anim_player_set_frame_callback(o->player, nullptr, nullptr);
    anim_player_free(o->player);
    widget_free(o->base);
    free(o);
}

Widget* prompt_overlay_get_base(PromptOverlay* o) {
    return o->base;
}

void prompt_overlay_set_animation_target(PromptOverlay* o, Widget* target) {
    o->target = target;
}

void prompt_overlay_set_callback(PromptOverlay* o, PromptOverlayCallback callback, void* context) {
    o->callback = callback;
    o->context = context;
}

// While the key is held, the idle section plays and the cycle is gone, so the callback stays
// silent. Release puts the target back to 0 and begins a new cycle with its full delay.
void prompt_overlay_set_pressed(PromptOverlay* o, bool pressed) {
    if(pressed) {
        anim_player_set_section(o->player, AnimFilePlayFlagLoop, "idle");
        gfx_anim_delete(obj(o->base), prompt_cycle);
        if(o->target) gfx_obj_set_style_translate_y(obj(o->target), 2, GFX_PART_MAIN);
    } else {
        if(o->target) gfx_obj_set_style_translate_y(obj(o->target), 0, GFX_PART_MAIN);
        prompt_start_cycle(o);
    }
}

// ---- ThemePicker ----

struct ThemePicker {
    Widget* base;
    Image* image;
    AnimPlayer* player;
    const ThemePickerModel* model;
    // Index into the model; it stays below the item count, or at 0 when the model is empty.
    uint32_t current;
    ThemePickerCallback callback;
    void* context;
};

namespace {

// Image and player both exist all the time, and the type of the current theme decides which one is
// visible and gets the source. With no model or an empty one, the display is left as it is.
void picker_show(ThemePicker* p) {
    if(!p->model || theme_picker_model_get_item_count(p->model) == 0) return;
    const TazuThemeInfo info = tazu_theme_get_info(theme_picker_model_get_item(p->model, p->current));
    const bool image = info.bg_type == TazuThemeFileTypeImage;
    widget_set_visible(image_get_base(p->image), image);
    widget_set_visible(anim_player_get_base(p->player), !image);
    if(image)
        image_set_source(p->image, info.bg_path);
    else
        anim_player_set_source(p->player, info.bg_path);
}

bool picker_input(Widget* widget, const InputEvent* event) {
    auto* p = static_cast<ThemePicker*>(gfx_obj_get_user_data(obj(widget)));
    // Acts on short presses only; other events, and any event before a model is set, are answered
    // with false.
    if(event->type != InputTypeShort || !p->model) return false;
    const uint32_t count = static_cast<uint32_t>(theme_picker_model_get_item_count(p->model));
    switch(event->key) {
    case InputKeyUp:
        // Wraps from the last item to the first; the test for 0 keeps the remainder from dividing
        // by zero.
        if(count) p->current = (p->current + 1) % count;
        picker_show(p);
        return true;
    case InputKeyDown:
        // Adds the count before subtracting, so that the unsigned index cannot drop below zero:
        // with five items, 0 becomes (0 + 5 - 1) % 5 = 4.
        if(count) p->current = (p->current + count - 1) % count;
        picker_show(p);
        return true;
    case InputKeyOk:
    case InputKeyStart:
    // Back reports the current item just like Ok and Start; it does not restore an earlier choice.
    case InputKeyBack:
        if(p->callback) p->callback(p->current, p->context);
        return true;
    default: return false;
    }
}

} // namespace

ThemePicker* theme_picker_alloc(Widget* parent) {
    auto* p = static_cast<ThemePicker*>(calloc(1, sizeof(ThemePicker)));
    vuxo_check(p);
    p->base = widget_alloc(parent);
    widget_set_size_content(p->base);
    gfx_obj_set_user_data(obj(p->base), p);
    widget_set_input_feed_callback(p->base, picker_input);
    p->image = image_alloc(p->base);
    p->player = anim_player_alloc(p->base);
    for(int side = 0; side < 2; side++) {
        Widget* deco = box(p->base, 10, 16, kWhite);
        set_gradient(deco, side ? Color{0, 0, 0, 255} : kWhite, side ? kWhite : Color{0, 0, 0, 255}, GFX_GRAD_DIR_HOR);
        widget_set_blend_mode(deco, WidgetBlendModeMultiply);
        widget_set_align(deco, side ? AlignTopRight : AlignTopLeft);
        Label* arrow = text(p->base, side ? "▹" : "◃", GuiFontTiny5_8, kWhite);
        widget_set_align(label_get_base(arrow), side ? AlignRightMid : AlignLeftMid);
    }
    return p;
}

void theme_picker_free(ThemePicker* p) {
    vuxo_check(p);
    anim_player_free(p->player);
    widget_free(p->base);
    free(p);
}

Widget* theme_picker_get_base(ThemePicker* p) {
    return p->base;
}

void theme_picker_set_model(ThemePicker* p, const ThemePickerModel* model) {
    p->model = model;
    // The old index could lie past the end of the new model.
    p->current = 0;
    picker_show(p);
}

void theme_picker_set_current_item(ThemePicker* p, uint32_t index) {
    if(p->model && index < theme_picker_model_get_item_count(p->model)) p->current = index;
    picker_show(p);
}

uint32_t theme_picker_get_current_item(const ThemePicker* p) {
    return p->current;
}

void theme_picker_set_callback(ThemePicker* p, ThemePickerCallback callback, void* context) {
    p->callback = callback;
    p->context = context;
}
