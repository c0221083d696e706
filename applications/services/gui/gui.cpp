// The GUI service: the graphics library's one instance, the displays and their layers, key
// routing and the frame hand-off to the display services.
#include "gui_i.h"

#include <lvgl_addons/lv_fonts.h>
#include <lvgl_addons/lv_storage.h>
#include <lvgl_addons/lv_themes.h>
#include <services/back_display/back_display.h>
#include <services/front_display/front_display.h>

#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>

#include <stdlib.h>
#include <string.h>

namespace {

// Turns key events, library timers and finished frames into work on a single event loop. gui_alloc
// builds the loop, both displays and the layer roots, then publishes the object; gui_srv runs that
// loop on the same thread. Keys go from the pubsub through a queue to the layers, while the tick
// runs the library's timer handler, whose rendering ends in the flush callbacks that pass the draw
// buffer to a display service. The library's lock guards objects and callback lists; the tick's
// sleep state is shared through two atomic flags, since wakes may come from other threads.
constexpr const char* kTag = "Gui";

// ---- Graphics library hooks ----

void gui_log_callback(gfx_log_level_t level, const char* text) {
    // A level without a branch below is logged as Debug.
    VuxoLogLevel to = VuxoLogLevelDebug;
    if(level == GFX_LOG_LEVEL_INFO)
        to = VuxoLogLevelInfo;
    else if(level == GFX_LOG_LEVEL_WARN)
        to = VuxoLogLevelWarn;
    else if(level == GFX_LOG_LEVEL_ERROR)
        to = VuxoLogLevelError;
    // The library ends each line with a newline; the log adds its own.
    char line[192];
    // At most 191 bytes are taken, leaving room for the terminator. "abc\n" gives n = 4, text[4]
    // is the terminator, so n drops to 3 and "abc" is logged. A longer text is cut at 191 bytes
    // and keeps its last one, because text[191] is not the terminator and the newline was never
    // copied.
    size_t n = strnlen(text, sizeof(line) - 1);
    memcpy(line, text, n);
    if(n > 0 && text[n] == '\0') n--;
    line[n] = '\0';
    // The text goes through "%s" so that a percent sign in a library message is not read as a
    // format.
    vuxo_log_print_format(to, kTag, "%s", line);
}

// Finds the GuiDisplay that display_init stored as user data. The flush callbacks send
// d->draw_buffer as a whole frame, so a flush of any other buffer would show the wrong pixels; it
// halts instead.
GuiDisplay* display_of(gfx_display_t* disp, uint8_t* px_map) {
    auto* d = static_cast<GuiDisplay*>(gfx_display_get_user_data(disp));
    vuxo_check(d);
    if(px_map != d->draw_buffer) vuxo_crash("Gui: flush of a foreign buffer");
    return d;
}

void gui_flush_front_callback(gfx_display_t* disp, const gfx_area_t*, uint8_t* px_map) {
    GuiDisplay* d = display_of(disp, px_map);
    // The area is ignored because the buffer holds the whole frame. The cast relies on
    // display_init having opened the front record for this display.
    front_display_draw(static_cast<FrontDisplaySrv*>(d->driver), d->draw_buffer);
    // Reported only after the draw call has returned; until then the library must not reuse the
    // buffer.
    gfx_display_flush_ready(disp);
}

void gui_flush_back_callback(gfx_display_t* disp, const gfx_area_t*, uint8_t* px_map) {
    GuiDisplay* d = display_of(disp, px_map);
    back_display_draw(static_cast<BackDisplaySrv*>(d->driver), d->draw_buffer);
    gfx_display_flush_ready(disp);
}

constexpr uint32_t kGuiEventWake = 1;

void gui_tick_callback(void* context);

// Runs on the loop's thread, or in gui_alloc before the loop starts, so ticking needs no atomic
// access.
void gui_tick_on(Gui* gui) {
    gui->ticking = true;
    vuxo_event_loop_tick_set(gui->event_loop, vuxo_ms_to_ticks(GUI_TICK_MS), gui_tick_callback, gui);
}

void gui_tick_callback(void* context) {
    Gui* gui = static_cast<Gui*>(context);
    // Set before the handler looks: new work from now on wakes the loop, whatever tick is chosen.
    __atomic_store_n(&gui->deferred, true, __ATOMIC_SEQ_CST);
    // The timer handler takes the library's lock itself for its whole run.
    const uint32_t next = gfx_timer_periodic_handler();
    if(next != GFX_NO_TIMER_READY) {
        // Ticks with no timer due are skipped, the grid kept: every timer runs on the tick it
        // would run on anyway, and a playing animation no longer wakes the device every tick.
        vuxo_event_loop_tick_defer(gui->event_loop, next);
        // deferred stays set here, so the next wake callback posts an event and cuts the skipped
        // ticks short.
        return;
    }
    // No timer runs (every display drawn, no animation): stop ticking until the library tells
    // of new work, so an idle device sleeps. Asleep is set before a second look under the lock,
    // so a timer started in between is either seen here or wakes the loop.
    __atomic_store_n(&gui->asleep, true, __ATOMIC_SEQ_CST);
    if(gfx_timer_periodic_handler() != GFX_NO_TIMER_READY) {
        __atomic_store_n(&gui->asleep, false, __ATOMIC_SEQ_CST);
        vuxo_event_loop_tick_defer(gui->event_loop, 0);
        return;
    }
    // A wake that came after asleep was set has already posted its event. The loop handles it once
    // this callback returns, finds ticking false and turns the tick on again, so that wake is not
    // lost.
    gui->ticking = false;
    vuxo_event_loop_tick_set(gui->event_loop, 0, nullptr, nullptr);
}

// Library lock held, any thread: only flags and the loop's event.
void gui_timer_wake_callback(void* context) {
    Gui* gui = static_cast<Gui*>(context);
    // Both flags are exchanged in separate statements so that both are cleared whichever was set.
    // The first wake posts the event; further wakes post nothing until gui_tick_callback sets a
    // flag again.
    const bool asleep = __atomic_exchange_n(&gui->asleep, false, __ATOMIC_SEQ_CST);
    const bool deferred = __atomic_exchange_n(&gui->deferred, false, __ATOMIC_SEQ_CST);
    if(asleep || deferred) vuxo_event_loop_set_custom_event(gui->event_loop, kGuiEventWake);
}

void gui_custom_event_callback(uint32_t events, void* context) {
    if(events & kGuiEventWake) {
        Gui* gui = static_cast<Gui*>(context);
        if(gui->ticking)
            vuxo_event_loop_tick_defer(gui->event_loop, 0); // back to every tick, on the same grid
        else
            gui_tick_on(gui);
        // Called directly rather than left to the next tick, which could be up to GUI_TICK_MS (8
        // ms) away. It also sets deferred again and picks the next delay.
        gui_tick_callback(gui); // what woke us may be due now
    }
}

// ---- Input ----

void gui_input_pubsub_callback(const void* message, void* context) {
    vuxo_check(message && context);
    Gui* gui = static_cast<Gui*>(context);
    // With 16 events waiting, the put blocks until gui_input_queue_callback takes one out, and
    // that needs the GUI lock. No key is dropped; a failed put halts.
    vuxo_check(vuxo_message_queue_put(gui->input_queue, message, VuxoWaitForever) == VuxoStatusOk);
}

// Offers the event to the widgets directly under the layer's roots, front display first. Widgets
// nested deeper are not visited here; reaching them is up to widget_input.
bool gui_layer_feed_input(GuiLayer* layer, const InputEvent* event) {
    bool consumed = false;
    for(gfx_obj_t* root : layer->root_objs) {
        // The count is read again on each pass, because handling a key may add or delete children.
        for(uint32_t i = 0; i < gfx_obj_get_child_count(root); i++) {
            gfx_obj_t* child = gfx_obj_get_child(root, static_cast<int32_t>(i));
            if(gfx_obj_is_kind_of(child, &widget_lvgl_class))
                consumed |= widget_input(reinterpret_cast<Widget*>(child), event);
        }
    }
    return consumed;
}

// Calls the layer's callbacks newest first, and goes on after one has consumed the event. An entry
// added during the walk goes in at the head, so it first sees the next event.
bool gui_layer_feed_user_input(GuiLayer* layer, const InputEvent* event) {
    bool consumed = false;
    for(GuiInputItem* item = layer->input_list; item;) {
        GuiInputItem* next = item->next; // a callback may remove itself
        consumed |= item->callback(event, item->context);
        item = next;
    }
    return consumed;
}

void gui_input_queue_callback(void* object, void* context) {
    Gui* gui = static_cast<Gui*>(context);
    vuxo_check(object == gui->input_queue);
    gui_lock(gui);
    InputEvent event;
    // A timeout of 0 ends the loop once the queue is empty, so one wake-up handles every waiting
    // key under a single hold of the lock.
    while(vuxo_message_queue_get(gui->input_queue, &event, 0) == VuxoStatusOk) {
        for(GuiLayer& layer : gui->layers) {
            // Within a layer, widgets come before callbacks, and consumption stops the event
            // there. If a widget on Top takes a key, Top's callbacks and the Main and Bottom
            // layers do not see it, while System has already declined it.
            if(gui_layer_feed_input(&layer, &event)) break;
            if(gui_layer_feed_user_input(&layer, &event)) break;
        }
    }
    gui_unlock(gui);
}

// ---- Start-up ----

struct DisplayLayout {
    int32_t width;
    int32_t height;
    gfx_color_format_t format;
    const char* record;
    gfx_display_flush_cb_t flush;
    gfx_theme_t* (*theme_alloc)(gfx_display_t*);
};

// Sets up one display with a single full-frame buffer; the caller holds the library lock. The
// buffer and the opened record are kept for the life of the service.
void display_init(GuiDisplay* d, const DisplayLayout& layout) {
    // Any format other than RGB888 counts as one byte per pixel, which fits L8. The front buffer
    // is 72 * 16 * 3 = 3456 bytes; a 160 x 80 L8 panel takes 12800.
    const uint32_t bpp = layout.format == GFX_COLOR_FORMAT_RGB888 ? 3 : 1;
    const uint32_t size = static_cast<uint32_t>(layout.width * layout.height) * bpp;
    d->draw_buffer = static_cast<uint8_t*>(calloc(1, size));
    vuxo_check(d->draw_buffer);
    d->lv_display = gfx_display_create(layout.width, layout.height);
    d->driver = vuxo_record_open(layout.record);
    // The user data must be in place before the first flush, since display_of halts without it.
    gfx_display_set_user_data(d->lv_display, d);
    gfx_display_set_flush_cb(d->lv_display, layout.flush);
    gfx_display_set_color_format(d->lv_display, layout.format);
    gfx_display_set_buffer(d->lv_display, d->draw_buffer, size);
    gfx_display_set_theme(d->lv_display, layout.theme_alloc(d->lv_display));
}

// Picks the object that a layer's content hangs under on one display. System, Top and Bottom use
// the library's own layers; Main uses the active screen, or on the back display a narrower object
// inside it.
gfx_obj_t* make_root(Gui* gui, GuiLayerId layer, GuiDisplayId id) {
    gfx_display_t* disp = gui->displays[id].lv_display;
    switch(layer) {
    case GuiLayerIdSystem: return gfx_display_get_layer_sys(disp);
    case GuiLayerIdTop: return gfx_display_get_layer_top(disp);
    case GuiLayerIdBottom: return gfx_display_get_layer_bottom(disp);
    case GuiLayerIdMain: break;
    default: vuxo_crash("Gui: invalid layer");
    }
    gfx_obj_t* screen = gfx_display_get_screen_active(disp);
    if(id == GuiDisplayIdFront) return screen;
    // The right-hand column stays free for the status bar on the System layer.
    gfx_obj_t* main = gfx_obj_create(screen);
    gfx_obj_set_pos(main, 0, 0);
    // On a panel 160 pixels wide this gives 160 - 12 = 148, at full height.
    gfx_obj_set_size(main, gfx_display_get_horizontal_resolution(disp) - GUI_BACK_STATUS_BAR_WIDTH,
                     gfx_display_get_vertical_resolution(disp));
    return main;
}

} // namespace

extern "C" {

Gui* gui_alloc(void) {
    // Zeroed memory matters: asleep and deferred start false, and the root check below expects
    // null pointers.
    Gui* gui = static_cast<Gui*>(calloc(1, sizeof(Gui)));
    vuxo_check(gui);
    gui->event_loop = vuxo_event_loop_alloc();
    gui->input_queue = vuxo_message_queue_alloc(GUI_INPUT_QUEUE_SIZE, sizeof(InputEvent));
    vuxo_event_loop_subscribe_message_queue(gui->event_loop, gui->input_queue, VuxoEventLoopEventIn,
                                            gui_input_queue_callback, gui);
    vuxo_event_loop_set_custom_event_callback(gui->event_loop, gui_custom_event_callback, gui);
    // The first tick must be armed here. With both flags still false, gui_timer_wake_callback
    // posts nothing, so no event would start the tick later. The callback cannot run before
    // gui_srv enters the loop, by which time the library is initialised.
    gui_tick_on(gui);

    gfx_init(gfx_os_port_vuxo());
    // The callback uses gui->event_loop, so the loop has to exist before this registration.
    gfx_timer_set_wake_cb(gui_timer_wake_callback, gui);
    lv_storage_driver_init();
    gfx_log_register_print_cb(gui_log_callback);

    gfx_lock();
    const DisplayLayout front = {GUI_FRONT_WIDTH,      GUI_FRONT_HEIGHT,         GFX_COLOR_FORMAT_RGB888,
                                 RECORD_FRONT_DISPLAY, gui_flush_front_callback, lv_theme_front_alloc};
    const DisplayLayout back = {static_cast<int32_t>(back_display_get_width()),
                                static_cast<int32_t>(back_display_get_height()),
                                GFX_COLOR_FORMAT_L8,
                                RECORD_BACK_DISPLAY,
                                gui_flush_back_callback,
                                lv_theme_back_alloc};
    display_init(&gui->displays[GuiDisplayIdFront], front);
    display_init(&gui->displays[GuiDisplayIdBack], back);
    for(uint32_t l = 0; l < GuiLayerIdMax; l++) {
        for(uint32_t d = 0; d < GuiDisplayIdMax; d++) {
            GuiLayer& layer = gui->layers[l];
            vuxo_check(!layer.root_objs[d]);
            gfx_obj_t* root = make_root(gui, static_cast<GuiLayerId>(l), static_cast<GuiDisplayId>(d));
            // Content larger than the root must not make the root itself scroll.
            gfx_obj_remove_flag(root, GFX_OBJ_FLAG_SCROLLABLE);
            layer.root_objs[d] = root;
        }
        gui->layers[l].input_list = nullptr;
    }
    gfx_unlock();

    gui->input_events = static_cast<VuxoPubSub*>(vuxo_record_open(RECORD_INPUT_EVENTS));
    gui->input_subscription = vuxo_pubsub_subscribe(gui->input_events, gui_input_pubsub_callback, gui);
    // Published last, so whoever opens the record finds displays, roots and input ready.
    vuxo_record_create(RECORD_GUI, gui);
    return gui;
}

int32_t gui_srv(void*) {
    Gui* gui = gui_alloc();
    vuxo_event_loop_run(gui->event_loop);
    return 0;
}

// This is the library's own lock; gui is only checked. It therefore also excludes the timer
// handler, and with it rendering, while a caller changes objects.
void gui_lock(Gui* gui) {
    vuxo_check(gui);
    gfx_lock();
}

void gui_unlock(Gui* gui) {
    vuxo_check(gui);
    gfx_unlock();
}

// The layer is part of the Gui object, so the pointer stays valid and is not the caller's to free.
GuiLayer* gui_get_layer(Gui* gui, GuiLayerId layer) {
    vuxo_check(gui);
    vuxo_check(layer < GuiLayerIdMax);
    return &gui->layers[layer];
}

// A widget has to be created directly under this root for gui_layer_feed_input to offer it keys.
Widget* gui_layer_get_root_widget(GuiLayer* layer, GuiDisplayId display) {
    vuxo_check(layer);
    vuxo_check(display < GuiDisplayIdMax);
    return reinterpret_cast<Widget*>(layer->root_objs[display]);
}

void gui_layer_add_input_callback(GuiLayer* layer, GuiInputCallback callback, void* context) {
    vuxo_check(layer && callback);
    for(GuiInputItem* item = layer->input_list; item; item = item->next) {
        // Only the function is compared, so the same callback with another context halts too.
        // Removal also goes by function alone and relies on this uniqueness.
        if(item->callback == callback) vuxo_crash("Gui: Callback already registered");
    }
    auto* item = static_cast<GuiInputItem*>(malloc(sizeof(GuiInputItem)));
    vuxo_check(item);
    *item = {callback, context, layer->input_list};
    layer->input_list = item;
}

void gui_layer_remove_input_callback(GuiLayer* layer, GuiInputCallback callback) {
    vuxo_check(layer && callback);
    // link points at the pointer that leads to the current entry, either the list head or the
    // previous entry's next, so removing the first entry needs no special case.
    for(GuiInputItem** link = &layer->input_list; *link; link = &(*link)->next) {
        if((*link)->callback != callback) continue;
        GuiInputItem* item = *link;
        *link = item->next;
        free(item);
        return;
    }
}

const uint8_t* gui_display_get_frame_buffer(Gui* gui, GuiDisplayId display) {
    vuxo_check(gui);
    vuxo_check(display < GuiDisplayIdMax);
    return gui->displays[display].draw_buffer;
}

const gfx_font_t* gui_font_to_lvgl(GuiFont font) {
    // Indexed by the GuiFont value, so the order must match the enumeration: GuiFontBf5x7 is 7 and
    // picks the eighth entry, lv_font_bf_5x7. A value added to the enumeration without an entry
    // here would yield a null font.
    static const gfx_font_t* const font_lut[GuiFontMax] = {
        &lv_font_ark_numerals_condensed_10,
        &lv_font_ark_numerals_regular_10,
        &lv_font_ark_numerals_small_10,
        &lv_font_ark_regular_10,
        &lv_font_ark_regular_20,
        &lv_font_bf_4x5,
        &lv_font_bf_5x7_condensed_numerals,
        &lv_font_bf_5x7,
        &lv_font_bf_7x10,
        &lv_font_cubic_12,
        &lv_font_somybmp_7,
        &lv_font_tiny_6,
        &lv_font_tiny5_8,
    };
    vuxo_check(font < GuiFontMax);
    return font_lut[font];
}

} // extern "C"
