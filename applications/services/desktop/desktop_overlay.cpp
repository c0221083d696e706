// The desktop's overlay on the front display's System layer: a black fade while an application
// changes, then a wipe (a multiplying mask animation) that uncovers the new one.
#include "desktop_i.h"

#include <anim_file/anim_file.h>
#include <gfx/gfx_anim.h>
#include <gfx/gfx_layout.h>
#include <gfx/gfx_obj.h>
#include <gfx/gfx_style.h>
#include <stdlib.h>
#include <vuxo/core/check.h>
#include <vuxo/core/log.h>

namespace {

// Covers an application change in two halves: show raises a black widget and fades it in, hide
// takes it away and may start a mask animation, which later hides and pauses itself from its frame
// callback. Both halves work on the same two widgets under the GUI lock, while the request flag is
// set and read outside it and so relies on its users sharing one thread. Without the animation
// file only the wipe is lost.
constexpr const char* kTag = "Desktop";

gfx_obj_t* obj(Widget* widget) {
    return &widget->base;
}

// Also half of the fade's key: show starts the animation with this function and the fade object,
// and hide and free pass the same pair to gfx_anim_delete to stop it.
void set_fade_opacity(void* var, int32_t value) {
    gfx_obj_set_style_bg_opa(static_cast<gfx_obj_t*>(var), value, GFX_PART_MAIN);
}

// GUI thread, lock held: the mask hides itself once its section has played, and pauses, since a
// finished section only holds its last frame and would keep the GUI waking at the file's rate.
void on_mask_frame(AnimPlayer* player, const AnimFileFrameInfo* frame, void* context) {
    (void)context;
    if(!(frame->flags & AnimFileFrameFlagFinished)) return;
    widget_set_visible(anim_player_get_base(player), false);
    anim_player_pause(player);
}

} // namespace

DesktopOverlay* desktop_overlay_alloc(Gui* gui) {
    vuxo_check(gui);
    auto* overlay = static_cast<DesktopOverlay*>(calloc(1, sizeof(DesktopOverlay)));
    overlay->gui = gui;
    gui_lock(gui);
    Widget* root = gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdSystem), GuiDisplayIdFront);
    overlay->fade_out_widget = widget_alloc(root);
    gfx_obj_set_size(obj(overlay->fade_out_widget), GFX_PCT(100), GFX_PCT(100));
    widget_set_background_color(overlay->fade_out_widget, Color{0, 0, 0, 0xFF});
    gfx_obj_set_style_bg_opa(obj(overlay->fade_out_widget), GFX_OPA_COVER, GFX_PART_MAIN);
    widget_set_visible(overlay->fade_out_widget, false);

    overlay->mask_anim = anim_player_alloc(root);
    // The player is kept even when its source can't be set, so the other methods use mask_anim
    // without a null test.
    if(anim_player_set_source(overlay->mask_anim, DESKTOP_OVERLAY_ANIM_PATH)) {
        anim_player_set_section(overlay->mask_anim, AnimFilePlayFlagNone, "default");
        anim_player_pause(overlay->mask_anim);
    } else {
        VUXO_LOG_W(kTag, "No transition animation: changes show without the wipe");
    }
    widget_set_blend_mode(anim_player_get_base(overlay->mask_anim), WidgetBlendModeMultiply);
    widget_set_visible(anim_player_get_base(overlay->mask_anim), false);
    anim_player_set_frame_callback(overlay->mask_anim, on_mask_frame, overlay);
    gui_unlock(gui);
    return overlay;
}

void desktop_overlay_free(DesktopOverlay* overlay) {
    vuxo_check(overlay);
    gui_lock(overlay->gui);
    // The animation refers to the fade widget by pointer, so it goes before the widget is freed.
    gfx_anim_delete(obj(overlay->fade_out_widget), set_fade_opacity);
    anim_player_free(overlay->mask_anim);
    widget_free(overlay->fade_out_widget);
    gui_unlock(overlay->gui);
    free(overlay);
}

void desktop_overlay_show(DesktopOverlay* overlay, DesktopOverlayTransitionType type) {
    vuxo_check(overlay && type <= DesktopOverlayTransitionTypeNone);
    overlay->show_requested = true;
    if(type == DesktopOverlayTransitionTypeNone) return;
    gui_lock(overlay->gui);
    gfx_obj_t* fade = obj(overlay->fade_out_widget);
    // A wipe from the previous change may still be playing, and its mask must not lie over the new
    // fade.
    widget_set_visible(anim_player_get_base(overlay->mask_anim), false);
    widget_set_visible(overlay->fade_out_widget, true);
    gfx_anim_t a;
    gfx_anim_init(&a);
    gfx_anim_set_var(&a, fade);
    gfx_anim_set_exec_cb(&a, set_fade_opacity);
    gfx_anim_set_values(&a, GFX_OPA_TRANSP, GFX_OPA_COVER);
    gfx_anim_set_duration(&a, DESKTOP_FADE_MS);
    gfx_anim_set_path_cb(&a, gfx_anim_path_ease_in_out);
    // The widget can still be opaque from alloc or an earlier fade, so the transparent start value
    // is applied at once; otherwise a fully black frame could come first.
    gfx_anim_set_early_apply(&a, true);
    gfx_anim_start(&a);
    gui_unlock(overlay->gui);
    VUXO_LOG_D(kTag, "Overlay shown");
}

void desktop_overlay_hide(DesktopOverlay* overlay, DesktopOverlayTransitionType type) {
    vuxo_check(overlay && type <= DesktopOverlayTransitionTypeNone);
    // Cleared for None too: otherwise a change to Off would leave every later move unfaded.
    overlay->show_requested = false;
    gui_lock(overlay->gui);
    // Hide may come within the 100 ms of the fade, so the animation is stopped before its widget
    // is hidden.
    gfx_anim_delete(obj(overlay->fade_out_widget), set_fade_opacity);
    widget_set_visible(overlay->fade_out_widget, false);
    const char* section = nullptr;
    if(type == DesktopOverlayTransitionTypeUp) section = "right_to_left";
    if(type == DesktopOverlayTransitionTypeDown) section = "left_to_right";
    bool wipe = false;
    // None leaves section null and skips the wipe. The mask becomes visible only once its section
    // is set, so a refused section shows the new application at once.
    if(section && anim_player_set_section(overlay->mask_anim, AnimFilePlayFlagNone, section)) {
        widget_set_visible(anim_player_get_base(overlay->mask_anim), true);
        wipe = anim_player_start(overlay->mask_anim);
    }
    gui_unlock(overlay->gui);
    VUXO_LOG_I(kTag, "Overlay hidden, wipe %s", wipe ? section : "none");
}

bool desktop_overlay_is_show_requested(const DesktopOverlay* overlay) {
    vuxo_check(overlay);
    return overlay->show_requested;
}
