/*
 * The canvas application "Canvas" (loader row "canvas"): shows what remote clients draw on the
 * displays (images, animations, texts, countdowns), each element kept by its id with a position,
 * a display and a lifetime. One client (its app id) owns the canvas at a time: a draw from another
 * replaces everything. The application publishes RECORD_CANVAS while it runs and ends by itself
 * when no element is left, or on a short press of Back.
 *
 * The calls below block until the canvas thread has handled the request; they return false when
 * it refused it or ended before answering. Clients never touch the widgets themselves.
 */
#pragma once

#include <services/gui/gui.h>
#include <services/gui/modules/countdown.h>
#include <services/gui/widget.h>

#include <vuxo/core/string.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_CANVAS "CANVAS"

typedef struct Canvas Canvas;

typedef enum : uint8_t {
    CanvasElementTypeImage = 0,
    CanvasElementTypeAnimPlayer = 1,
    CanvasElementTypeText = 2,
    CanvasElementTypeCountdown = 3,
} CanvasElementType;

/* One element as requested. Its texts are heap copies owned by the element (see
 * canvas_element_clear). */
typedef struct {
    char* id;             /* a later element with the same id updates it */
    uint32_t timeout;     /* seconds to show; 0: not set */
    time_t display_until; /* show until this RTC time (seconds since 1970); 0 or less: not set */
    int16_t x, y;         /* where the point chosen by align goes, from the display's top left */
    GuiDisplayId display;
    Align align;
    CanvasElementType type;
    union {
        struct {
            VuxoString* file_path;
        } image;
        struct {
            VuxoString* file_path;
            VuxoString* section;
            uint32_t flags; /* AnimFilePlayFlag */
        } anim_player;
        struct {
            char* text_str;
            GuiFont font;
            Color color;
            size_t width;           /* 0: fit the text */
            size_t scroll_rate_cpm; /* characters a minute; 0: clip */
        } text;
        struct {
            time_t timestamp;
            Color color;
            CountdownDirection direction;
            CountdownShowHour hours;
        } countdown;
    };
} CanvasElement;

/* A growable array of elements; zero-initialised it is empty. */
typedef struct {
    CanvasElement* items;
    size_t count;
    size_t capacity;
} CanvasElementsArray;

/* Frees the element's texts and zeroes it. */
void canvas_element_clear(CanvasElement* element);
/* Takes over the element's texts (the element is zeroed). */
void canvas_elements_array_push_move(CanvasElementsArray* array, CanvasElement* element);
/* A deep copy of src into dst (dst must be empty). */
void canvas_elements_array_copy(CanvasElementsArray* dst, const CanvasElementsArray* src);
/* Clears every element and frees the storage. */
void canvas_elements_array_clear(CanvasElementsArray* array);

/* Shows or updates the elements in order, owned by app_id (copied), and announces priority to
 * the loader. True when every element was applied; the first refused one (a type change for an
 * existing id) stops the rest. The caller keeps its array. A NULL canvas or app id halts. */
bool canvas_show_elements(Canvas* canvas, const char* app_id, uint32_t priority, const CanvasElementsArray* elements);
/* Clears everything and ends the application; app_id NULL: whoever owns the canvas. False when
 * another client owns it. */
bool canvas_delete_elements(Canvas* canvas, const char* app_id);

/* The application's entry (argument ignored). */
int32_t canvas_app(void* p);

#ifdef __cplusplus
}
#endif
