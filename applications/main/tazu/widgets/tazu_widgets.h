/* The timer application's own widgets on the front display (72 x 16). Each is allocated under a
 * parent widget and freed with its free operation; get_base gives the plain widget to place.
 * Every call runs in the application thread under the GUI lock. The *_format and *_layout helpers
 * are the widgets' arithmetic without drawing (any thread). */
#pragma once

#include <services/gui/gui.h>
#include <services/gui/widget.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- TransitionOverlay ---- */
typedef enum { TransitionOverlayTypeColor = 0, TransitionOverlayTypeMask = 1 } TransitionOverlayType;
typedef enum {
    TransitionOverlayBlendModeNormal = 0,
    TransitionOverlayBlendModeMultiply = 1,
    TransitionOverlayBlendModeAdd = 2,
} TransitionOverlayBlendMode;
typedef enum { TransitionOverlayEffectNone = 0, TransitionOverlayEffectPress = 1 } TransitionOverlayEffect;
typedef struct {
    uint32_t in_ms;
    uint32_t out_ms;
} TransitionOverlayTimings;
typedef struct {
    TransitionOverlayType type;
    TransitionOverlayBlendMode blend_mode;
    TransitionOverlayTimings timings;
    TransitionOverlayEffect effect;
    /* The two members share storage, so writing one overwrites the other, and only the one stored
       last may be read. */
    union {
        Color color;
        const char* file_path;
    } mask;
} TransitionOverlayPreset;

typedef struct TransitionOverlay TransitionOverlay;
TransitionOverlay* transition_overlay_alloc(Widget* parent);
void transition_overlay_free(TransitionOverlay* overlay);
Widget* transition_overlay_get_base(TransitionOverlay* overlay);
void transition_overlay_set_pressed_widget(TransitionOverlay* overlay, Widget* widget);
void transition_overlay_set_preset(TransitionOverlay* overlay, const TransitionOverlayPreset* preset);
/* Freezes the current screen on top. */
void transition_overlay_show(TransitionOverlay* overlay);
/* Reveals what was built underneath; only while shown. */
void transition_overlay_start(TransitionOverlay* overlay);
bool transition_overlay_is_visible(TransitionOverlay* overlay);

/* ---- TimerIndicator ---- */
typedef enum {
    TimerIndicatorProgressDirectionHorizontal = 0,
    TimerIndicatorProgressDirectionVertical = 1,
    /* Counts the directions above and is not one itself; timer_indicator_format_slot answers false
       for it. */
    TimerIndicatorProgressDirectionMax = 2,
} TimerIndicatorProgressDirection;
typedef struct {
    struct {
        const char* anim_path;
    } background_config;
    struct {
        const char* lottie_path;
        /* Picks the axis that moves: horizontal fills x of the slot "hor_offset", vertical fills y
           of "ver_offset", and the other coordinate stays 0. */
        TimerIndicatorProgressDirection direction;
        /* Offset at fraction 0, with end_offset_px reached at fraction 1 and a straight line
           between them. The end may be smaller than the start, which makes the offset shrink as
           progress grows. */
        uint8_t start_offset_px;
        uint8_t end_offset_px;
    } progress_config;
    struct {
        const char* image_path;
    } foreground_config;
} TimerIndicatorPreset;
typedef struct {
    const char* anim_path;
    uint32_t duration_ms;
    uint32_t start_width_px;
    uint32_t end_width_px;
} TimerIndicatorTransition;

/* The longest text timer_indicator_format_slot can write has 62 characters, reached with an offset
   such as 255.00 on one axis and 0.00 on the other. With the terminator that is 63 bytes, so a
   buffer of this size is never cut short. */
#define TIMER_INDICATOR_SLOT_SIZE 73
/* The slot override for a progress fraction: false for a direction out of range. */
bool timer_indicator_format_slot(const TimerIndicatorPreset* preset, float fraction, char* out, size_t size);

typedef struct TimerIndicator TimerIndicator;
TimerIndicator* timer_indicator_alloc(Widget* parent);
void timer_indicator_free(TimerIndicator* indicator);
Widget* timer_indicator_get_base(TimerIndicator* indicator);
void timer_indicator_set_preset(TimerIndicator* indicator, const TimerIndicatorPreset* preset,
                                const TimerIndicatorTransition* transition);
void timer_indicator_set_progress(TimerIndicator* indicator, float fraction);

/* ---- TimerLabel ---- */
typedef struct {
    Color base;
    Color blink;
} TimerLabelPreset;
typedef struct {
    /* Holds MM:SS below one hour and H:MM from there on. The largest uint32_t gives "1193046:28",
       ten characters and the terminator, so each input fits. */
    char main[12];
    /* Two digits and the terminator; an empty string below one hour. */
    char seconds[4];
    /* False below one hour, because main already ends in the seconds then. */
    bool show_seconds;
    /* Switches to the condensed face from ten hours on, when the hours take a second digit. */
    GuiFont font;
} TimerLabelText;
void timer_label_format(uint32_t seconds, TimerLabelText* out);

typedef struct TimerLabel TimerLabel;
TimerLabel* timer_label_alloc(Widget* parent);
void timer_label_free(TimerLabel* label);
Widget* timer_label_get_base(TimerLabel* label);
void timer_label_set_time(TimerLabel* label, uint32_t seconds);
void timer_label_set_preset(TimerLabel* label, const TimerLabelPreset* preset);
void timer_label_enable_background(TimerLabel* label, bool on);
void timer_label_show(TimerLabel* label, bool animated);
void timer_label_hide(TimerLabel* label, bool animated);
bool timer_label_is_shown(const TimerLabel* label);

/* ---- PauseOverlay ---- */
typedef struct PauseOverlay PauseOverlay;
PauseOverlay* pause_overlay_alloc(Widget* parent);
void pause_overlay_free(PauseOverlay* overlay);
Widget* pause_overlay_get_base(PauseOverlay* overlay);
void pause_overlay_show(PauseOverlay* overlay, bool show);

/* ---- OverviewLabel ---- */
void overview_label_format_minutes(uint32_t minutes, char* out, size_t size);
typedef struct OverviewLabel OverviewLabel;
OverviewLabel* overview_label_alloc(Widget* parent);
void overview_label_free(OverviewLabel* label);
Widget* overview_label_get_base(OverviewLabel* label);
void overview_label_set_intervals(OverviewLabel* label, uint32_t work_minutes, uint32_t rest_minutes);

/* ---- ProgressView ---- */
typedef struct {
    /* Width of the bars at even positions; a progress row begins and ends with a work bar. */
    uint32_t work_px;
    /* Width of the bars at odd positions. It is 0 for a single cycle, which has no rest bar to
       draw. */
    uint32_t rest_px;
} ProgressViewWidths;
/* Needs at least one cycle; 0 fails a check. From seven cycles on the widths stay the same, so
   longer rows outgrow the display and have to scroll. */
ProgressViewWidths progress_view_widths(uint32_t cycles);
typedef struct ProgressView ProgressView;
ProgressView* progress_view_alloc(Widget* parent);
void progress_view_free(ProgressView* view);
Widget* progress_view_get_base(ProgressView* view);
/* cycles 0 halts. */
void progress_view_set_progress(ProgressView* view, uint32_t index, uint32_t cycles, bool waiting);

/* ---- ProgressCounter ---- */
typedef struct ProgressCounter ProgressCounter;
ProgressCounter* progress_counter_alloc(Widget* parent);
void progress_counter_free(ProgressCounter* counter);
Widget* progress_counter_get_base(ProgressCounter* counter);
/* done 0 halts. */
void progress_counter_set_values(ProgressCounter* counter, uint32_t done, uint32_t total);

/* ---- SummaryView ---- */
typedef struct {
    /* One element per cycle, but at most 10 however many cycles were done. */
    uint32_t count;
    /* Width of one element, not of the row; count times width_px never exceeds 70. */
    uint32_t width_px;
} SummaryViewLayout;
/* No elements (and no width) for 0 cycles. */
SummaryViewLayout summary_view_layout(uint32_t cycles);
typedef void (*SummaryViewCompletedCallback)(void* context);
typedef struct SummaryView SummaryView;
SummaryView* summary_view_alloc(Widget* parent);
void summary_view_free(SummaryView* view);
Widget* summary_view_get_base(SummaryView* view);
/* Replaces the earlier callback and context; a null callback turns the report off. Set it before
   summary_view_set_cycles_count, which starts the animation that ends in the call. */
void summary_view_set_completed_callback(SummaryView* view, SummaryViewCompletedCallback callback, void* context);
void summary_view_set_cycles_count(SummaryView* view, uint32_t cycles);

/* ---- SummaryLabel ---- */
typedef struct SummaryLabel SummaryLabel;
SummaryLabel* summary_label_alloc(Widget* parent);
void summary_label_free(SummaryLabel* label);
Widget* summary_label_get_base(SummaryLabel* label);
/* Also brings the tick and the count to the front and hides the message, whichever of the two was
   visible before. */
void summary_label_set_cycles_count(SummaryLabel* label, uint32_t cycles);
void summary_label_switch_display(SummaryLabel* label);

/* ---- PromptOverlay ---- */
typedef void (*PromptOverlayCallback)(void* context);
typedef struct PromptOverlay PromptOverlay;
PromptOverlay* prompt_overlay_alloc(Widget* parent);
void prompt_overlay_free(PromptOverlay* overlay);
Widget* prompt_overlay_get_base(PromptOverlay* overlay);
/* The overlay shifts this widget up and down with the wave but does not own it. Pass null to
   detach it, and do so before the widget is freed, since later frames would still reach for it. A
   null target is skipped. */
void prompt_overlay_set_animation_target(PromptOverlay* overlay, Widget* target);
/* Called once in each round of the prompt cycle, not just once overall, so the receiver must
   expect repeats until the key is pressed or the overlay is freed. */
void prompt_overlay_set_callback(PromptOverlay* overlay, PromptOverlayCallback callback, void* context);
/* The Start key: pressed (true) or released. */
void prompt_overlay_set_pressed(PromptOverlay* overlay, bool pressed);

/* ---- ThemePicker ---- */
typedef struct ThemePickerModel ThemePickerModel;
/* Receives the index of the item on display when the user leaves the picker with a key. */
typedef void (*ThemePickerCallback)(uint32_t index, void* context);
typedef struct ThemePicker ThemePicker;
ThemePicker* theme_picker_alloc(Widget* parent);
void theme_picker_free(ThemePicker* picker);
Widget* theme_picker_get_base(ThemePicker* picker);
/* Keeps the pointer, not a copy, so the model must outlive its use by the picker. The selection
   goes back to item 0. */
void theme_picker_set_model(ThemePicker* picker, const ThemePickerModel* model);
/* An index past the end of the model is ignored and the present item stays selected. */
void theme_picker_set_current_item(ThemePicker* picker, uint32_t index);
uint32_t theme_picker_get_current_item(const ThemePicker* picker);
void theme_picker_set_callback(ThemePicker* picker, ThemePickerCallback callback, void* context);

#ifdef __cplusplus
}
#endif
