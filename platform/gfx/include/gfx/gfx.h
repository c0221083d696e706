/*
 * gfx: the device's graphics library for its two displays.
 *
 * An object tree (classes with constructors, destructors and event hooks), styles with state
 * selectors, layout (sizes, alignment, flex), scrolling and focus groups, timers and animations,
 * displays in direct render mode with four layers each, a software renderer for RGB888 (bytes
 * blue, green, red), L8 and ARGB8888 targets, bitmap fonts, and the widgets the firmware builds
 * its screens from: label, image, canvas, bar and QR code.
 *
 * Every call but gfx_lock/gfx_lock_timeout is made with the library's lock held (the timer
 * handler takes it itself). Memory comes from the system heap (malloc/free).
 */
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* One header an area; this one brings them all. */
#include <gfx/gfx_types.h>
#include <gfx/gfx_image_data.h>
#include <gfx/gfx_font.h>
#include <gfx/gfx_core.h>
#include <gfx/gfx_timer.h>
#include <gfx/gfx_anim.h>
#include <gfx/gfx_event.h>
#include <gfx/gfx_obj.h>
#include <gfx/gfx_layout.h>
#include <gfx/gfx_scroll.h>
#include <gfx/gfx_style.h>
#include <gfx/gfx_theme.h>
#include <gfx/gfx_group.h>
#include <gfx/gfx_display.h>
#include <gfx/gfx_draw.h>
#include <gfx/gfx_label.h>
#include <gfx/gfx_image.h>
#include <gfx/gfx_canvas.h>
#include <gfx/gfx_bar.h>
#include <gfx/gfx_qrcode.h>
#include <gfx/gfx_fs.h>
