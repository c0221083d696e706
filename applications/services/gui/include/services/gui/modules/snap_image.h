/*
 * SnapImage: a frozen copy of its display's current frame, optionally blurred and dimmed, shown
 * behind overlays. Works on both displays (RGB888 front, L8 back). Every call runs under the GUI
 * lock; a NULL module or parent, or an effect value of SnapImageEffectMax or more, halts.
 */
#pragma once

#include <services/gui/widget.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SnapImage SnapImage;

typedef enum {
    SnapImageEffectBlur = 0, /* strength / 127 passes of a 3 x 3 box blur */
    SnapImageEffectDim = 1,  /* towards black in proportion strength / 255 */
    SnapImageEffectMax = 2,
} SnapImageEffect;

SnapImage* snap_image_alloc(Widget* parent);
void snap_image_free(SnapImage* snap_image);
Widget* snap_image_get_base(SnapImage* snap_image);
/* 0 turns the effect off. Applies from the next capture on. */
void snap_image_set_effect(SnapImage* snap_image, SnapImageEffect effect, uint8_t strength);
/* Copies the display's frame as it stands, then blurs, then dims. */
void snap_image_capture_display(SnapImage* snap_image);

#ifdef __cplusplus
}
#endif
