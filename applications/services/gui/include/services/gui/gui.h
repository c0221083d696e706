/*
 * The GUI service: the one graphics-library instance of the system, its two displays (the 72 x 16
 * front matrix, RGB888; the 160 x 80 back panel, L8) with four layers each, the routing of key
 * events from "input_events" to widgets and layer callbacks, and the hand-off of each finished
 * frame to the front and back display services.
 *
 * Every graphics-library or widget call of another thread is made between gui_lock and
 * gui_unlock. Layer callbacks and widget input run on the GUI thread with the lock already held
 * and never take it again (the lock is not recursive). Misuse (NULL arguments, ids out of range,
 * a callback registered twice) halts with a crash report; there are no error results.
 */
#pragma once

#include <services/input/input.h>

#include <gfx/gfx_font.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_GUI "gui"

typedef struct Gui Gui;
typedef struct GuiLayer GuiLayer;
typedef struct Widget Widget;

typedef enum {
    GuiDisplayIdFront = 0,
    GuiDisplayIdBack = 1,
    GuiDisplayIdMax = 2,
} GuiDisplayId;

/* Drawn Bottom, Main, Top, System; input is offered System first. */
typedef enum {
    GuiLayerIdSystem = 0,
    GuiLayerIdTop = 1,
    GuiLayerIdMain = 2,
    GuiLayerIdBottom = 3,
    GuiLayerIdMax = 4,
} GuiLayerId;

/* The fonts of the system (the numbers are an interface). */
typedef enum {
    GuiFontArkNumeralsCondensed10 = 0,
    GuiFontArkNumeralsRegular10 = 1,
    GuiFontArkNumeralsSmall10 = 2,
    GuiFontArkRegular10 = 3,
    GuiFontArkRegular20 = 4,
    GuiFontBf4x5 = 5,
    GuiFontBf5x7CondensedNumerals = 6,
    GuiFontBf5x7 = 7,
    GuiFontBf7x10 = 8,
    GuiFontCubic12 = 9,
    GuiFontSomybmp7 = 10,
    GuiFontTiny6 = 11,
    GuiFontTiny5_8 = 12,
    GuiFontMax = 13,
} GuiFont;

/* True when the event was consumed. */
typedef bool (*GuiInputCallback)(const InputEvent* event, void* context);

/* Frame sizes: front 72 x 16 x 3 bytes (blue, green, red), back 160 x 80 grey levels. */
#define GUI_FRONT_WIDTH 72
#define GUI_FRONT_HEIGHT 16
#define GUI_FRONT_FRAME_SIZE (GUI_FRONT_WIDTH * GUI_FRONT_HEIGHT * 3)
#define GUI_BACK_FRAME_SIZE (160 * 80)
/* The back Main root leaves this column on the right to the status bar. */
#define GUI_BACK_STATUS_BAR_WIDTH 12

/* Service entry of the thread "Gui": builds the GUI, publishes "gui" and runs for ever. */
int32_t gui_srv(void* argument);

void gui_lock(Gui* gui);
void gui_unlock(Gui* gui);

GuiLayer* gui_get_layer(Gui* gui, GuiLayerId layer);
/* The layer's parent object on a display, typed as a Widget to allocate modules under; it is
 * not a widget itself. */
Widget* gui_layer_get_root_widget(GuiLayer* layer, GuiDisplayId display);
/* Adds at the head (the newest is called first); the same function twice on one layer halts. */
void gui_layer_add_input_callback(GuiLayer* layer, GuiInputCallback callback, void* context);
/* Removes the first entry with that function; none: nothing happens. */
void gui_layer_remove_input_callback(GuiLayer* layer, GuiInputCallback callback);

/* The display's render buffer (the whole current frame); read it under the GUI lock. */
const uint8_t* gui_display_get_frame_buffer(Gui* gui, GuiDisplayId display);

const gfx_font_t* gui_font_to_lvgl(GuiFont font);

#ifdef __cplusplus
}
#endif
