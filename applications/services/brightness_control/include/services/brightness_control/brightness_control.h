/* Brightness control: one internal level 0-10 sets the front LED matrix, the back OLED and the
 * status lights. In automatic mode the level is the light sensor's; in manual mode it is the
 * owner's setting (0-100 %) / 10. Each output can be overridden by its owner (a test screen, say)
 * until reset. The mode and the setting are kept in the service's "/data/config.json".
 *
 * Every call queues a message (waiting for room) and returns at once; the service thread does
 * all the work. The state value tells subscribers the mode, the level in use and the setting. */
#pragma once

#include <stdint.h>
#include <vuxo/core/state.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_BRIGHTNESS_CONTROL "brightness_control"

typedef uint8_t UserBrightness;     /* percent, 0-100 */
typedef uint8_t InternalBrightness; /* 0-10 */

typedef enum {
    BrightnessControlModuleFrontDisplay = 0,
    BrightnessControlModuleBackDisplay = 1,
    BrightnessControlModuleStatusLights = 2,
    BrightnessControlModuleMax = 3,
} BrightnessControlModuleValues;
typedef uint8_t BrightnessControlModule;

typedef enum {
    BrightnessControlBrightnessModeAuto = 0,
    BrightnessControlBrightnessModeManual = 1,
} BrightnessControlBrightnessModeValues;
typedef uint8_t BrightnessControlBrightnessMode;

/* The state value's item (3 bytes). */
typedef struct {
    BrightnessControlBrightnessMode mode;
    UserBrightness effective_brightness; /* the level in use x 10 */
    UserBrightness brightness_setting;   /* the manual setting */
} BrightnessControlState;

typedef struct BrightnessControl BrightnessControl;

/* The service's entry (services table row "BrightnessControl"). */
int32_t brightness_control_srv(void* p);

/* Manual mode with the value clamped to 0-100; stored. */
void brightness_control_set_manual_brightness(BrightnessControl* control, int32_t value);
/* Automatic mode; stored. */
void brightness_control_set_auto_brightness(BrightnessControl* control);
/* The module keeps clamp(value, 0-100) / 10 until reset (or restart: overrides are not stored).
 * A module of BrightnessControlModuleMax or more halts. */
void brightness_control_set_brightness_override(BrightnessControl* control, BrightnessControlModule module,
                                                int32_t value);
void brightness_control_reset_brightness_override(BrightnessControl* control, BrightnessControlModule module);
/* The state value (of BrightnessControlState): read it with vuxo_state_get, subscribe to it. */
VuxoState* brightness_control_get_state(BrightnessControl* control);

#ifdef __cplusplus
}
#endif
