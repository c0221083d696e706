/* The timer application's scene flow decisions, apart from the scenes that act on them, so that
 * they can be checked case by case (any thread, no side effects). */
#pragma once

#include "tazu_app_i.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    TazuAppSceneId scene;
    TazuTransitionType transition;
} TazuFlowStep;

/* Start pressed on the start screen: an Interval run shows its overview first. */
TazuFlowStep tazu_flow_after_start(TazuTimerMode mode);
/* An interval ended, as the Timer scene saw it (the state it held, not the service's next one). */
TazuFlowStep tazu_flow_after_interval(TazuTimerMode mode, TazuTimerState state, bool is_forced);

typedef struct {
    uint32_t done;
    uint32_t total;
    TazuStatusLightsType lights;
} TazuFlowProgress;
/* The progress screen after an interval; false when the run does not fit the screen (not an
 * Interval run, or nothing done yet). */
bool tazu_flow_progress(const TazuTimerRunInfo* info, TazuFlowProgress* out);

/* Whether a scene that needs an Interval run in a given state can show this run (a remote
 * snapshot may have changed it underneath). */
bool tazu_flow_fits_interval(const TazuTimerRunInfo* info);
/* Next needs the upcoming state too: Work or Rest. */
bool tazu_flow_fits_next(const TazuTimerRunInfo* info);

typedef enum {
    TazuFlowIndicatorKeep = 0,
    TazuFlowIndicatorCustom = 1,
    TazuFlowIndicatorInfinite = 2,
    TazuFlowIndicatorWork = 3,
    TazuFlowIndicatorRest = 4,
} TazuFlowIndicator;
/* The indicator for a state; whether the shrink transition plays (an Infinite run just became a
 * countdown). */
TazuFlowIndicator tazu_flow_indicator(TazuTimerState state, TazuTimerMode mode, TazuTimerMode prev_mode,
                                      bool is_custom_theme, bool label_tweaks, bool* shrink);

/* Lights, Matter and priority, blanking for the running timer. */
typedef struct {
    TazuStatusLightsType lights;
    bool active; /* Matter switch on, priority 90 */
    bool blanked;
} TazuFlowOutputs;
TazuFlowOutputs tazu_flow_outputs(TazuTimerState state, bool is_paused);

#ifdef __cplusplus
}
#endif
