/* vg: our vector renderer, in the vector renderer's place. It renders Lottie animations (their
 * JSON text) into premultiplied ARGB8888 buffers (0xAARRGGBB a pixel, that is the bytes B, G, R,
 * A). On the host it stands on rlottie and is host code; the device build links its calls to
 * traps (tools/device_check.py), where the device's renderer would take its place.
 *
 * An animation is used by one thread at a time; different animations may be used side by side. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vg_lottie vg_lottie_t;

/* An animation from its JSON text (`length` bytes, no terminator needed); NULL when the text is
 * not a Lottie animation. The text is not kept. */
vg_lottie_t* vg_lottie_load(const char* json, size_t length);
void vg_lottie_free(vg_lottie_t* anim);

/* The canvas size the animation was made for, in pixels. */
void vg_lottie_get_size(const vg_lottie_t* anim, float* width, float* height);
/* Frames of the animation (frame numbers run from 0 to count - 1). */
float vg_lottie_get_total_frames(const vg_lottie_t* anim);
/* Seconds the animation lasts: its frames over its frame rate (0 without a frame rate). */
float vg_lottie_get_duration(const vg_lottie_t* anim);

/* Renders frame `frame` (clamped to the last) scaled into the buffer's width x height, whose rows
 * are `stride` pixels apart; the whole buffer is cleared first. Returns when it is drawn. False
 * for a buffer that cannot hold the picture. */
bool vg_lottie_render(vg_lottie_t* anim, uint32_t frame, uint32_t* buffer, uint32_t width, uint32_t height,
                      uint32_t stride);

#ifdef __cplusplus
}
#endif
