/*
 * Label: one text, copied into the widget and shown without a second copy. Sized to its text
 * by default; given a fixed size in a direction, the text wraps, scrolls or clips inside it (the
 * long-content mode). Its look comes from the theme of the widget class and of "widget-label".
 * All calls under the GUI lock; a NULL label, parent or text halts, and so do enumeration values
 * out of range.
 */
#pragma once

#include <services/gui/gui.h>
#include <services/gui/widget.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Label Label;

/* The graphics library's label long modes, in the same order. */
typedef enum {
    LabelLongContentModeWrap = 0,
    LabelLongContentModeDots = 1,
    LabelLongContentModeScroll = 2,
    LabelLongContentModeScrollCircular = 3,
    LabelLongContentModeClip = 4,
    LabelLongContentModeCount = 5,
} LabelLongContentMode;

/* The theme's small, normal and large fonts. */
typedef enum {
    LabelFontSizeSmall = 0,
    LabelFontSizeNormal = 1,
    LabelFontSizeLarge = 2,
} LabelFontSize;

/* The library's text alignments. */
typedef enum {
    TextAlignAuto = 0,
    TextAlignLeft = 1,
    TextAlignCenter = 2,
    TextAlignRight = 3,
    TextAlignMax = 4,
} TextAlign;

Label* label_alloc(Widget* parent);
void label_free(Label* label);
Widget* label_get_base(Label* label);

void label_set_text(Label* label, const char* text);
void label_set_text_fmt(Label* label, const char* format, ...) __attribute__((format(printf, 2, 3)));
const char* label_get_text(const Label* label);
/* Colour, and text opacity from the alpha byte. */
void label_set_text_color(Label* label, Color color);
/* "#RRGGBB words#" colours the words; "##" is a literal '#'. */
void label_set_inline_text_color_formatting(Label* label, bool enabled);
void label_set_text_font_size(Label* label, LabelFontSize size);
void label_set_font(Label* label, GuiFont font);
void label_set_line_spacing(Label* label, int32_t spacing);
void label_set_text_align(Label* label, TextAlign align);
/* duration: the scroll time of the Scroll modes, in milliseconds. */
void label_set_long_content_mode(Label* label, LabelLongContentMode mode, uint32_t duration);
/* The scroll time in milliseconds (for the Scroll modes) at `rate` pixels a minute: the text's
 * width plus the three-space gap of a circular scroll. A rate of 0 halts. */
uint32_t label_calculate_scroll_duration(Label* label, uint32_t rate);

#ifdef __cplusplus
}
#endif
