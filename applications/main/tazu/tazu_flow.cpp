// The timer application's scene flow decisions.
#include "tazu_flow.h"

// Turns the timer's mode, state and run snapshot into the next scene, the progress counts, the
// indicator and the outputs. Nothing is kept between calls, so a result depends on the arguments
// alone. The progress and next checks both go through tazu_flow_fits_interval first, which rules
// out other modes and zero cycles.
TazuFlowStep tazu_flow_after_start(TazuTimerMode mode) {
    return {mode == TazuTimerModeInterval ? TazuAppSceneIdOverview : TazuAppSceneIdTimer, TazuTransitionTypeSelect};
}

TazuFlowStep tazu_flow_after_interval(TazuTimerMode mode, TazuTimerState state, bool is_forced) {
    TazuFlowStep step;
    // A forced end wins over the state: a skipped rest gives Skip, not RestDone.
    step.transition = is_forced       ? TazuTransitionTypeSkip
        : state == TazuTimerStateRest ? TazuTransitionTypeRestDone
                                      : TazuTransitionTypeWorkDone;
    if(mode != TazuTimerModeInterval)
        step.scene = TazuAppSceneIdFinish;
    else if(state == TazuTimerStateIdle)
        step.scene = TazuAppSceneIdEnding;
    else
        step.scene = TazuAppSceneIdProgress;
    return step;
}

bool tazu_flow_fits_interval(const TazuTimerRunInfo* info) {
    return info->config.mode == TazuTimerModeInterval && info->config.interval.cycles_count > 0;
}

bool tazu_flow_fits_next(const TazuTimerRunInfo* info) {
    return tazu_flow_fits_interval(info) && (info->state == TazuTimerStateWork || info->state == TazuTimerStateRest) &&
        info->current_interval_idx > 0;
}

bool tazu_flow_progress(const TazuTimerRunInfo* info, TazuFlowProgress* out) {
    // Must come first: with zero cycles, cycles - 1 below would wrap around.
    if(!tazu_flow_fits_interval(info)) return false;
    // Counted from 0, even for work and odd for rest. With 3 cycles, index 2 in Work gives 2 / 2 =
    // 1 of 2 rests; index 1 in Rest gives (1 + 1) / 2 = 1 of 3 work intervals.
    const uint32_t index = info->current_interval_idx;
    const uint32_t cycles = info->config.interval.cycles_count;
    if(info->state == TazuTimerStateWork) {
        // A rest ended: rests done of the rests there are.
        *out = {index / 2, cycles - 1, TazuStatusLightsTypeRest};
    } else {
        // A work interval ended (the service is in Rest, or Idle after the last one).
        *out = {(index + 1) / 2, cycles, TazuStatusLightsTypeWork};
    }
    // out is already filled here, even when the result is false because nothing is done.
    return out->done > 0;
}

// shrink is written whatever the state. A custom theme replaces both Work indicators but not the
// Rest one.
TazuFlowIndicator tazu_flow_indicator(TazuTimerState state, TazuTimerMode mode, TazuTimerMode prev_mode,
                                      bool is_custom_theme, bool label_tweaks, bool* shrink) {
    *shrink = state == TazuTimerStateWork && !label_tweaks &&
        (mode == TazuTimerModeSimple || mode == TazuTimerModeInterval) && prev_mode == TazuTimerModeInfinite;
    switch(state) {
    case TazuTimerStateWork:
        if(is_custom_theme) return TazuFlowIndicatorCustom;
        return mode == TazuTimerModeInfinite ? TazuFlowIndicatorInfinite : TazuFlowIndicatorWork;
    case TazuTimerStateRest: return TazuFlowIndicatorRest;
    default: return TazuFlowIndicatorKeep;
    }
}

TazuFlowOutputs tazu_flow_outputs(TazuTimerState state, bool is_paused) {
    TazuFlowOutputs o;
    o.lights = is_paused              ? TazuStatusLightsTypeOff
        : state == TazuTimerStateWork ? TazuStatusLightsTypeWork
        : state == TazuTimerStateRest ? TazuStatusLightsTypeRest
                                      : TazuStatusLightsTypeOff;
    o.active = state == TazuTimerStateWork && !is_paused;
    o.blanked = state != TazuTimerStateWork || is_paused;
    return o;
}
