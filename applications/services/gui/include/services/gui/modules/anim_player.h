/*
 * AnimPlayer: plays an ".anim" file on a canvas, one display frame per tick of a library timer
 * (every 1000 / fps ms) on the GUI thread. A file that cannot be opened shows the load-error
 * picture. Every call runs under the GUI lock; a NULL module or parent, or a NULL frame callback
 * given with a context, halts.
 */
#pragma once

#include <services/gui/widget.h>

#include <anim_file/anim_file.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AnimPlayer AnimPlayer;

/* Called after every frame step with what the step did. */
typedef void (*AnimPlayerFrameCallback)(AnimPlayer* player, const AnimFileFrameInfo* frame, void* context);

AnimPlayer* anim_player_alloc(Widget* parent);
void anim_player_free(AnimPlayer* player);
Widget* anim_player_get_base(AnimPlayer* player);
/* Loads and starts the file (section "default", looped); the path already playing does nothing.
 * False when the file cannot be opened (the load-error picture shows) or for NULL (empty). The
 * result is whether a file is loaded. */
bool anim_player_set_source(AnimPlayer* player, const char* path);
/* anim_file_set_section on the loaded file; false without a file or without that section. */
bool anim_player_set_section(AnimPlayer* player, uint32_t play_flags, const char* name);
/* Resumes, with the next frame at once; false without a file. */
bool anim_player_start(AnimPlayer* player);
bool anim_player_pause(AnimPlayer* player);
void anim_player_set_frame_callback(AnimPlayer* player, AnimPlayerFrameCallback callback, void* context);

#ifdef __cplusplus
}
#endif
