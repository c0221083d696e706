// The widgets of the running timer: transition overlay, timer indicator, timer label and pause
// overlay.
#include "tazu_widgets_i.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vuxo/core/check.h>

using namespace tazu_widgets;

// ---- TransitionOverlay ----

struct TransitionOverlay {
    Widget* base;
    SnapImage* snapshot;
    Widget* colour_box;
    AnimPlayer* mask;
    // Borrowed from the caller and may be null. It is not freed with the overlay, so it must stay
    // alive for as long as it is set here.
    Widget* pressed;
    TransitionOverlayPreset preset;
};

namespace {

// One animation over the cover (in) and the reveal (out): at the top the old screen goes away.
void overlay_exec(void* var, int32_t t) {
    // The callback receives only the animated object, so the overlay is found through the user
    // data that transition_overlay_alloc put on its base.
    auto* o = static_cast<TransitionOverlay*>(gfx_obj_get_user_data(static_cast<gfx_obj_t*>(var)));
    const int32_t in = static_cast<int32_t>(o->preset.timings.in_ms);
    const int32_t out = static_cast<int32_t>(o->preset.timings.out_ms);
    // t is the elapsed time in milliseconds, because the animation runs from 0 to in + out over
    // that same duration. With in = 200 and out = 300, t = 100 gives 127, t = 200 gives 255, t =
    // 350 gives 128 and t = 500 gives 0. A phase of length 0 is tested for first, which avoids a
    // division by zero.
    const int32_t level = t <= in ? (in ? t * 255 / in : 255) : (out ? 255 - (t - in) * 255 / out : 0);
    // The old picture is dropped once the cover has reached its full level, so the change to the
    // live screen happens under it. The test is >= because a step of the animation may pass over t
    // = in.
    if(t >= in) widget_set_visible(snap_image_get_base(o->snapshot), false);
    if(o->preset.type == TransitionOverlayTypeColor)
        set_opa(o->colour_box, level);
    else
        set_opa(anim_player_get_base(o->mask), level);
    if(o->preset.effect == TransitionOverlayEffectPress && o->pressed) {
        // The press goes down 3 pixels during in and comes back over a second span of the same
        // length. With in = 90, t = 45 gives 1, t = 90 gives 3, t = 120 gives 2 and t = 180 gives
        // 0. With in = 0 neither division is reached.
        const int32_t dy = t <= in ? (in ? 3 * t / in : 3) : (t < 2 * in ? 3 - 3 * (t - in) / in : 0);
        gfx_obj_set_y(obj(o->pressed), dy);
        // The snapshot moves by the same amount, so the old picture and the live widget are at the
        // same height when one replaces the other.
        gfx_obj_set_y(obj(snap_image_get_base(o->snapshot)), dy);
    }
}

// Runs at the end of the animation. The pressed widget is put back to 0 because an out shorter
// than in ends the run while the press is still returning. The snapshot is made visible again
// inside a base that is hidden in the same call.
void overlay_done(gfx_anim_t* a) {
    auto* o = static_cast<TransitionOverlay*>(a->user_data);
    widget_set_visible(snap_image_get_base(o->snapshot), true);
    if(o->pressed) gfx_obj_set_y(obj(o->pressed), 0);
    widget_set_visible(o->base, false);
}

} // namespace

TransitionOverlay* transition_overlay_alloc(Widget* parent) {
    auto* o = static_cast<TransitionOverlay*>(calloc(1, sizeof(TransitionOverlay)));
    vuxo_check(o);
    o->base = box(parent, GUI_FRONT_WIDTH, GUI_FRONT_HEIGHT, Color{0, 0, 0, 0});
    gfx_obj_set_user_data(obj(o->base), o);
    o->snapshot = snap_image_alloc(o->base);
    o->colour_box = box(o->base, GUI_FRONT_WIDTH, GUI_FRONT_HEIGHT, Color{0, 0, 0, 255});
    o->mask = anim_player_alloc(o->base);
    widget_set_visible(o->base, false);
    return o;
}

void transition_overlay_free(TransitionOverlay* o) {
    vuxo_check(o);
    // The animation goes first, since overlay_exec uses the overlay and its children, which are
    // freed below.
    gfx_anim_delete(obj(o->base), overlay_exec);
    anim_player_free(o->mask);
    snap_image_free(o->snapshot);
    widget_free(o->base);
    free(o);
}

Widget* transition_overlay_get_base(TransitionOverlay* o) {
    return o->base;
}

void transition_overlay_set_pressed_widget(TransitionOverlay* o, Widget* widget) {
    o->pressed = widget;
}

// Call this before transition_overlay_show and transition_overlay_start: both read the type from
// the copy made here, and the start also takes the blend mode and the timings from it.
void transition_overlay_set_preset(TransitionOverlay* o, const TransitionOverlayPreset* preset) {
    vuxo_check(o && preset);
    o->preset = *preset;
    if(preset->type == TransitionOverlayTypeMask) {
        anim_player_set_source(o->mask, preset->mask.file_path);
        anim_player_pause(o->mask);
    } else {
        widget_set_background_color(o->colour_box, preset->mask.color);
    }
}

// First step of a transition: it freezes the current screen in a snapshot and leaves that
// standing, so the caller can change the widgets below before calling transition_overlay_start.
void transition_overlay_show(TransitionOverlay* o) {
    gfx_anim_delete(obj(o->base), overlay_exec);
    if(o->preset.type == TransitionOverlayTypeMask) {
        anim_player_set_section(o->mask, 0, "default");
        anim_player_pause(o->mask);
    }
    // A run dropped above may have left both a few pixels down, and the capture below would record
    // that offset.
    if(o->pressed) gfx_obj_set_pos(obj(o->pressed), 0, 0);
    gfx_obj_set_pos(obj(snap_image_get_base(o->snapshot)), 0, 0);
    // Captured before it shows, so the overlay does not capture itself.
    widget_set_visible(o->base, false);
    snap_image_capture_display(o->snapshot);
    widget_set_visible(snap_image_get_base(o->snapshot), true);
    widget_set_visible(o->colour_box, false);
    widget_set_visible(anim_player_get_base(o->mask), false);
    widget_set_visible(o->base, true);
}

void transition_overlay_start(TransitionOverlay* o) {
    // The base is visible only between a show and the end of the run, so a start without a show
    // does nothing.
    if(!widget_is_visible(o->base)) return;
    if(o->preset.type == TransitionOverlayTypeColor) {
        widget_set_blend_mode(o->colour_box,
                              o->preset.blend_mode == TransitionOverlayBlendModeMultiply  ? WidgetBlendModeMultiply
                                  : o->preset.blend_mode == TransitionOverlayBlendModeAdd ? WidgetBlendModeAdditive
                                                                                          : WidgetBlendModeNormal);
        // The opacity is 0 before the box becomes visible, so it cannot appear at full strength
        // ahead of the first animation step.
        set_opa(o->colour_box, 0);
        widget_set_visible(o->colour_box, true);
    } else {
        // A mask preset must ask for multiply or add. A normal blend mode is accepted by
        // transition_overlay_set_preset and stops the program only here.
        if(o->preset.blend_mode == TransitionOverlayBlendModeNormal) vuxo_crash("Mask transitions blend");
        widget_set_blend_mode(anim_player_get_base(o->mask),
                              o->preset.blend_mode == TransitionOverlayBlendModeMultiply ? WidgetBlendModeMultiply
                                                                                         : WidgetBlendModeAdditive);
        set_opa(anim_player_get_base(o->mask), 0);
        widget_set_visible(anim_player_get_base(o->mask), true);
        anim_player_start(o->mask);
    }
    const uint32_t total = o->preset.timings.in_ms + o->preset.timings.out_ms;
    // If both timings are 0, animate raises the duration to 1 ms, so the run still ends through
    // overlay_done.
    animate(obj(o->base), overlay_exec, 0, static_cast<int32_t>(total), total, 0, gfx_anim_path_linear, o,
            overlay_done);
}

bool transition_overlay_is_visible(TransitionOverlay* o) {
    return widget_is_visible(o->base);
}

// ---- TimerIndicator ----

struct TimerIndicator {
    Widget* base;
    AnimPlayer* background;
    LottieAnimation* progress;
    Image* foreground;
    TimerIndicatorPreset preset;
    int32_t last_offset_x100; // the slot is rewritten only when the shown offset changes
};

namespace {

// Frees the layers that exist and clears their pointers, so it can be called again at any time and
// timer_indicator_set_progress can tell from a null progress that there is nothing to move.
void indicator_clear(TimerIndicator* ind) {
    if(ind->background) anim_player_free(ind->background);
    if(ind->progress) lottie_animation_free(ind->progress);
    if(ind->foreground) image_free(ind->foreground);
    ind->background = nullptr;
    ind->progress = nullptr;
    ind->foreground = nullptr;
}

// Rebuilds the layers from the stored preset; a null path leaves its layer out. It serves both a
// direct change of preset and the end of a transition.
void indicator_apply(TimerIndicator* ind) {
    indicator_clear(ind);
    const TimerIndicatorPreset& p = ind->preset;
    if(p.background_config.anim_path) {
        ind->background = anim_player_alloc(ind->base);
        anim_player_set_source(ind->background, p.background_config.anim_path);
    }
    if(p.progress_config.lottie_path) {
        ind->progress = lottie_animation_alloc(ind->base);
        lottie_animation_set_source(ind->progress, p.progress_config.lottie_path);
    }
    if(p.foreground_config.image_path) {
        ind->foreground = image_alloc(ind->base);
        image_set_source(ind->foreground, p.foreground_config.image_path);
    }
    // The new animation has not been given a slot yet, so the offset remembered for the old one
    // must not suppress the first write.
    ind->last_offset_x100 = -1;
    // Returns the width to the content after a transition, which drives it with fixed pixel
    // values.
    widget_set_size_content(ind->base);
}

void indicator_width(void* var, int32_t v) {
    gfx_obj_set_width(static_cast<gfx_obj_t*>(var), v);
}

void indicator_transition_done(gfx_anim_t* a) {
    indicator_apply(static_cast<TimerIndicator*>(a->user_data));
}

} // namespace

TimerIndicator* timer_indicator_alloc(Widget* parent) {
    auto* ind = static_cast<TimerIndicator*>(calloc(1, sizeof(TimerIndicator)));
    vuxo_check(ind);
    ind->base = widget_alloc(parent);
    widget_set_size_content(ind->base);
    ind->last_offset_x100 = -1;
    return ind;
}

void timer_indicator_free(TimerIndicator* ind) {
    vuxo_check(ind);
    gfx_anim_delete(obj(ind->base), indicator_width);
    indicator_clear(ind);
    widget_free(ind->base);
    free(ind);
}

Widget* timer_indicator_get_base(TimerIndicator* ind) {
    return ind->base;
}

void timer_indicator_set_preset(TimerIndicator* ind, const TimerIndicatorPreset* preset,
                                const TimerIndicatorTransition* transition) {
    vuxo_check(ind && preset);
    // Stored even when a transition runs first, because indicator_transition_done builds the
    // layers from it later. Only the path pointers are kept, so the strings must stay valid until
    // then.
    ind->preset = *preset;
    if(!transition) {
        // A transition still running would go on changing the width and rebuild the layers once
        // more at its end.
        gfx_anim_delete(obj(ind->base), indicator_width);
        indicator_apply(ind);
        return;
    }
    // During the transition only its own animation is present. The progress layer is null for that
    // time, so progress set meanwhile is ignored and has to be sent again afterwards.
    indicator_clear(ind);
    ind->background = anim_player_alloc(ind->base);
    anim_player_set_source(ind->background, transition->anim_path);
    widget_set_width(ind->base, static_cast<int32_t>(transition->start_width_px));
    gfx_anim_t a;
    gfx_anim_init(&a);
    gfx_anim_set_var(&a, obj(ind->base));
    gfx_anim_set_exec_cb(&a, indicator_width);
    gfx_anim_set_values(&a, static_cast<int32_t>(transition->start_width_px),
                        static_cast<int32_t>(transition->end_width_px));
    gfx_anim_set_duration(&a, transition->duration_ms);
    gfx_anim_set_path_cb(&a, gfx_anim_path_bezier3);
    gfx_anim_set_bezier3_param(&a, 307, 0, 307, 1024);
    gfx_anim_set_user_data(&a, ind);
    gfx_anim_set_completed_cb(&a, indicator_transition_done);
    // An earlier transition on the same object is removed, so that two animations do not both
    // drive the width.
    gfx_anim_delete(obj(ind->base), indicator_width);
    gfx_anim_start(&a);
}

void timer_indicator_set_progress(TimerIndicator* ind, float fraction) {
    if(!ind->progress) return;
    char slot[TIMER_INDICATOR_SLOT_SIZE];
    if(!timer_indicator_format_slot(&ind->preset, fraction, slot, sizeof(slot)))
        vuxo_crash("Invalid TimerIndicatorProgressDirection value");
    // The marker moves in steps of the printed precision; the same text is not loaded again.
    const auto& p = ind->preset.progress_config;
    // The offset in hundredths of a pixel. From 2 to 52, a fraction of 0.5 gives 2700, and 0.50001
    // is cut to 2700 as well, so that second call returns early. The subtraction is done in float,
    // so an end left of the start gives a negative span.
    const int32_t x100 = static_cast<int32_t>(
        (p.start_offset_px + (static_cast<float>(p.end_offset_px) - p.start_offset_px) * fraction) * 100.0f);
    if(x100 == ind->last_offset_x100) return;
    ind->last_offset_x100 = x100;
    lottie_animation_override_slot(ind->progress, slot);
}

// ---- TimerLabel ----

struct TimerLabel {
    Widget* base;
    Widget* gradient;
    Widget* column;
    Label* main;
    Label* seconds;
    Label* left;
    TimerLabelPreset preset;
    bool shown;
    // Flipped by each timer_label_set_time call at 3 seconds or less, and not reset between runs.
    bool blink_phase;
};

namespace {

void label_colours(TimerLabel* l, Color c) {
    label_set_text_color(l->main, c);
    label_set_text_color(l->seconds, c);
    label_set_text_color(l->left, c);
}

void exec_gradient_x(void* var, int32_t v) {
    gfx_obj_set_x(static_cast<gfx_obj_t*>(var), v);
}

} // namespace

TimerLabel* timer_label_alloc(Widget* parent) {
    auto* l = static_cast<TimerLabel*>(calloc(1, sizeof(TimerLabel)));
    vuxo_check(l);
    l->base = widget_alloc(parent);
    widget_set_width(l->base, 40);
    widget_set_height(l->base, GUI_FRONT_HEIGHT);
    l->gradient = box(l->base, 40, GUI_FRONT_HEIGHT, kWhite);
    // Under multiply blending white leaves the screen unchanged and black darkens it completely,
    // so what lies below fades out along the gradient.
    set_gradient(l->gradient, kWhite, Color{0, 0, 0, 255}, GFX_GRAD_DIR_HOR);
    widget_set_blend_mode(l->gradient, WidgetBlendModeMultiply);
    widget_set_visible(l->gradient, false);
    FlexLayout* column = flex_layout_alloc(l->base, FlexLayoutTypeColumn);
    l->column = flex_layout_get_base(column);
    flex_layout_set_spacing(column, 1);
    widget_set_align(l->column, AlignLeftMid);
    gfx_obj_set_x(obj(l->column), 10);
    FlexLayout* row = flex_layout_alloc(l->column, FlexLayoutTypeRow);
    flex_layout_set_spacing(row, 1);
    Widget* row_base = flex_layout_get_base(row);
    l->main = text(row_base, "00:00", GuiFontArkNumeralsRegular10, kWhite);
    l->seconds = text(row_base, "00", GuiFontArkNumeralsSmall10, kWhite);
    widget_set_visible(label_get_base(l->seconds), false);
    l->left = text(l->column, "LEFT", GuiFontTiny5_8, kWhite);
    l->preset = {kWhite, kWhite};
    // The text is created visible, so the flag starts as true and a first timer_label_show returns
    // at once.
    l->shown = true;
    return l;
}

void timer_label_free(TimerLabel* l) {
    vuxo_check(l);
    widget_free(l->base);
    free(l);
}

Widget* timer_label_get_base(TimerLabel* l) {
    return l->base;
}

// Sets the text and picks a colour from the remaining seconds. On a new label, calls with 3, 2, 1
// and 0 give blink, base, blink and base. The colour turns per call and not by time, so repeating
// a call with the same value flips it too.
void timer_label_set_time(TimerLabel* l, uint32_t seconds) {
    TimerLabelText t;
    timer_label_format(seconds, &t);
    label_set_font(l->main, t.font);
    label_set_text(l->main, t.main);
    label_set_text(l->seconds, t.seconds);
    widget_set_visible(label_get_base(l->seconds), t.show_seconds);
    if(seconds > 4) {
        label_colours(l, kWhite);
    } else if(seconds == 4) {
        label_colours(l, l->preset.base);
    } else {
        // Each call blinks: blink colour and base colour in turn.
        l->blink_phase = !l->blink_phase;
        label_colours(l, l->blink_phase ? l->preset.blink : l->preset.base);
    }
}

// Nothing is recoloured here; the new colours appear with the next timer_label_set_time at 4
// seconds or less.
void timer_label_set_preset(TimerLabel* l, const TimerLabelPreset* preset) {
    l->preset = *preset;
}

void timer_label_enable_background(TimerLabel* l, bool on) {
    widget_set_visible(l->gradient, on);
}

void timer_label_show(TimerLabel* l, bool animated) {
    if(l->shown) return;
    // The flag changes when the movement starts, so timer_label_is_shown tells where the label is
    // heading, not whether it has arrived.
    l->shown = true;
    if(animated) {
        // Starting from the current x lets a show that interrupts a hide turn the gradient round
        // where it stands. The hide's animation is dropped by animate, as object and callback are
        // the same.
        animate(obj(l->gradient), exec_gradient_x, gfx_obj_get_x(obj(l->gradient)), 0, 667);
        // The text waits 250 ms and is fully visible at 583 ms, shortly before the gradient
        // arrives at 667 ms.
        animate(obj(l->column), exec_opa, 0, 255, 333, 250);
    } else {
        gfx_obj_set_x(obj(l->gradient), 0);
        set_opa(l->column, 255);
    }
}

void timer_label_hide(TimerLabel* l, bool animated) {
    if(!l->shown) return;
    l->shown = false;
    if(animated) {
        // 40 is the width of the label's base, so the gradient ends just past its right edge. The
        // text is gone after 333 ms, about halfway through the slide.
        animate(obj(l->gradient), exec_gradient_x, gfx_obj_get_x(obj(l->gradient)), 40, 667);
        animate(obj(l->column), exec_opa, 255, 0, 333);
    } else {
        gfx_obj_set_x(obj(l->gradient), 40);
        set_opa(l->column, 0);
    }
}

bool timer_label_is_shown(const TimerLabel* l) {
    return l->shown;
}

// ---- PauseOverlay ----

struct PauseOverlay {
    Widget* base;
    SnapImage* snapshot;
    Widget* row;
    Image* icon;
    AnimPlayer* player;
};

namespace {

void pause_hidden(gfx_anim_t* a) {
    auto* o = static_cast<PauseOverlay*>(a->user_data);
    widget_set_visible(o->base, false);
    set_opa(o->base, 255);
}

} // namespace

PauseOverlay* pause_overlay_alloc(Widget* parent) {
    auto* o = static_cast<PauseOverlay*>(calloc(1, sizeof(PauseOverlay)));
    vuxo_check(o);
    o->base = box(parent, GUI_FRONT_WIDTH, GUI_FRONT_HEIGHT, Color{0, 0, 0, 0});
    o->snapshot = snap_image_alloc(o->base);
    snap_image_set_effect(o->snapshot, SnapImageEffectBlur, 255);
    snap_image_set_effect(o->snapshot, SnapImageEffectDim, 160);
    FlexLayout* row = flex_layout_alloc(o->base, FlexLayoutTypeRow);
    flex_layout_set_spacing(row, 4);
    o->row = flex_layout_get_base(row);
    widget_set_align(o->row, AlignCenter);
    // The resting position of the row; the slide in pause_overlay_show ends at the same value.
    gfx_obj_set_y(obj(o->row), -1);
    o->icon = image_alloc(o->row);
    image_set_source(o->icon, "/ext/apps_assets/tazu/images/pause_5x5.bin");
    text(o->row, "PAUSED", GuiFontTiny5_8, kWhite);
    o->player = anim_player_alloc(o->base);
    anim_player_set_source(o->player, "/ext/apps_assets/tazu/animations/transition_pause_72x16.anim");
    widget_set_blend_mode(anim_player_get_base(o->player), WidgetBlendModeAdditive);
    anim_player_pause(o->player);
    widget_set_visible(o->base, false);
    return o;
}

void pause_overlay_free(PauseOverlay* o) {
    vuxo_check(o);
    anim_player_free(o->player);
    snap_image_free(o->snapshot);
    widget_free(o->base);
    free(o);
}

Widget* pause_overlay_get_base(PauseOverlay* o) {
    return o->base;
}

void pause_overlay_show(PauseOverlay* o, bool show) {
    Widget* icon = image_get_base(o->icon);
    if(!show) {
        // The blink repeats without end, so it has to be removed explicitly.
        gfx_anim_delete(obj(icon), exec_opa);
        if(widget_is_visible(o->base))
            animate(obj(o->base), exec_opa, 255, 0, 200, 0, gfx_anim_path_ease_in_out, o, pause_hidden);
        return;
    }
    // A fade-out still running would reach pause_hidden and hide the overlay that is being shown
    // now.
    gfx_anim_delete(obj(o->base), exec_opa);
    // Hidden during the capture, so that a repeated show does not take the overlay's own picture
    // and blur it again.
    widget_set_visible(o->base, false);
    snap_image_capture_display(o->snapshot);
    // A fade-out that was cut short leaves the opacity somewhere between 255 and 0.
    set_opa(o->base, 255);
    // The pause sign blinks for as long as the run is paused.
    gfx_anim_t a;
    // Set up by hand because animate offers neither a reverse phase nor repetition. One blink
    // takes 666 ms out and 666 ms back, 1332 ms together.
    gfx_anim_init(&a);
    gfx_anim_set_var(&a, obj(icon));
    gfx_anim_set_exec_cb(&a, exec_opa);
    gfx_anim_set_values(&a, 255, 0);
    gfx_anim_set_duration(&a, 666);
    gfx_anim_set_reverse_duration(&a, 666);
    // The row's slide below waits 83 ms and takes 333 ms, so it ends at 416 ms and the blinking
    // begins once the row is at rest.
    gfx_anim_set_delay(&a, 416);
    gfx_anim_set_repeat_count(&a, GFX_ANIM_REPEAT_INFINITE);
    gfx_anim_set_path_cb(&a, gfx_anim_path_ease_in_out);
    gfx_anim_delete(obj(icon), exec_opa);
    gfx_anim_start(&a);
    animate(obj(o->row), exec_y, -4, -1, 333, 83, gfx_anim_path_ease_out);
    anim_player_set_section(o->player, 0, "default");
    anim_player_start(o->player);
    widget_set_visible(o->base, true);
}
