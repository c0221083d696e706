/*
 * LottieAnimation: a Lottie animation rendered in real time by the Lottie service and shown on a
 * canvas. Frames arrive on the service's thread; one that cannot get the GUI lock within 16 ms is
 * dropped, so the renderer is never held up by the GUI. Every call runs under the GUI lock; a
 * NULL module, parent, path or slot text halts.
 */
#pragma once

#include <services/gui/widget.h>

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LottieAnimation LottieAnimation;

LottieAnimation* lottie_animation_alloc(Widget* parent);
void lottie_animation_free(LottieAnimation* animation);
Widget* lottie_animation_get_base(LottieAnimation* animation);
/* Loads the file, sizes the canvas to it and starts playing; false when any step fails. */
bool lottie_animation_set_source(LottieAnimation* animation, const char* path);
/* Replaces named properties' values (the service's slot text, e.g. {"hor_offset": {...}}). */
bool lottie_animation_override_slot(LottieAnimation* animation, const char* slot);

#ifdef __cplusplus
}
#endif
