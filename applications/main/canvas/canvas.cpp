// The canvas application: one widget per element id on the Main layer, kept by the canvas thread
// (clients only post requests and wait), each with its own lifetime timer. The back display
// shows a mirror of the front one while no element is placed there.
#include <services/canvas/canvas.h>

#include <services/gui/modules/anim_player.h>
#include <services/gui/modules/display_mirror.h>
#include <services/gui/modules/image.h>
#include <services/gui/modules/label.h>
#include <services/loader/loader.h>

#include <vuxo/core/api_lock.h>
#include <vuxo/core/check.h>
#include <vuxo/core/event_loop.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/message_queue.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>
#include <vuxo_hal/vuxo_hal_rtc.h>

#include <stdlib.h>
#include <string.h>

// Runs the canvas as one thread around an event loop. Clients call post, which puts a request with
// its own copies in the queue and waits on a lock; queue_handler applies the request on the canvas
// thread and answer wakes the client. The widget list is touched by that thread alone and needs no
// lock, while the GUI objects behind it are touched under the GUI lock. Back, the exit signal, a
// clear request or an empty list stops the loop. After that, canvas_app refuses requests until the
// record can be destroyed, and then frees everything.
#define TAG "Canvas"

namespace {

constexpr uint32_t kQueueSize = 8;
// Kept apart from 0, which lifetime_of returns for an element whose time is already over.
constexpr int64_t kForever = -1;

typedef enum : uint8_t {
    CanvasAppEventUpdate = 0,
    CanvasAppEventClear = 1,
} CanvasAppEventType;

// The queue carries this struct by value. app_id and elements are heap copies that answer frees;
// result and priority point into the stack frame of post, which stays valid only because post
// waits for the lock.
struct CanvasAppQueueEvent {
    CanvasAppEventType type;
    VuxoApiLock lock;
    bool* result;
    char* app_id;
    const uint32_t* priority;
    CanvasElementsArray elements;
};

struct CanvasWidget;

// Has its own copy of the id, so the timer callback finds its widget through the list and not
// through a stored pointer.
struct CanvasWidgetTimeoutContext {
    Canvas* canvas;
    char* id;
};

struct CanvasWidget {
    char* id;
    VuxoEventLoopTimer* timeout_timer;
    CanvasWidgetTimeoutContext* timeout_context;
    // Selects the live union member. It is set once on creation, and update_element refuses an
    // element of another type for the same id.
    CanvasElementType type;
    GuiDisplayId display;
    union {
        Image* image;
        AnimPlayer* anim;
        Label* label;
        Countdown* countdown;
    };
    CanvasWidget* next;
};

} // namespace

struct Canvas {
    VuxoEventLoop* event_loop;
    VuxoMessageQueue* event_queue;
    Gui* gui;
    CanvasWidget* widgets; // few elements: a list keyed by id
    DisplayMirror* display_mirror;
    Loader* loader;
    // Owner of the canvas, null until the first update. It is a heap copy, replaced when another
    // client takes over.
    char* app_id;
    uint32_t priority;
};

namespace {

// Ids are unique in the list because update_element looks here before it creates a widget. Returns
// null for an unknown id.
CanvasWidget* find_widget(Canvas* canvas, const char* id) {
    for(CanvasWidget* w = canvas->widgets; w; w = w->next) {
        if(strcmp(w->id, id) == 0) return w;
    }
    return nullptr;
}

Widget* widget_base(const CanvasWidget* w) {
    switch(w->type) {
    case CanvasElementTypeImage: return image_get_base(w->image);
    case CanvasElementTypeAnimPlayer: return anim_player_get_base(w->anim);
    case CanvasElementTypeText: return label_get_base(w->label);
    case CanvasElementTypeCountdown: return countdown_get_base(w->countdown);
    }
    return nullptr;
}

// Under the GUI lock.
void free_object(CanvasWidget* w) {
    switch(w->type) {
    case CanvasElementTypeImage: image_free(w->image); break;
    case CanvasElementTypeAnimPlayer: anim_player_free(w->anim); break;
    case CanvasElementTypeText: label_free(w->label); break;
    case CanvasElementTypeCountdown: countdown_free(w->countdown); break;
    }
}

// Takes the widget off the list and frees all it owns. The timer goes first because its callback
// uses timeout_context, which is freed further down. Must be called without the GUI lock, which it
// takes itself.
void destroy_widget(Canvas* canvas, CanvasWidget* w) {
    if(w->timeout_timer) vuxo_event_loop_timer_free(w->timeout_timer);
    gui_lock(canvas->gui);
    free_object(w);
    gui_unlock(canvas->gui);
    if(w->timeout_context) {
        free(w->timeout_context->id);
        free(w->timeout_context);
    }
    // Walks the links instead of the nodes, so removing the first widget needs no special case:
    // link then points at canvas->widgets itself.
    for(CanvasWidget** link = &canvas->widgets; *link; link = &(*link)->next) {
        if(*link != w) continue;
        *link = w->next;
        break;
    }
    free(w->id);
    free(w);
}

void destroy_all(Canvas* canvas) {
    while(canvas->widgets) destroy_widget(canvas, canvas->widgets);
}

// Must follow every change of the list outside shutdown, since the mirror's visibility is derived
// from the widgets present and not tracked on its own.
void check_back_display(Canvas* canvas) {
    bool back_used = false;
    for(CanvasWidget* w = canvas->widgets; w; w = w->next) back_used = back_used || w->display == GuiDisplayIdBack;
    gui_lock(canvas->gui);
    widget_set_visible(display_mirror_get_base(canvas->display_mirror), !back_used);
    gui_unlock(canvas->gui);
}

// Called after a request or a timeout, not at start, so a fresh canvas waits for its first request
// although it is empty. An update whose elements have all expired ends the application too.
void stop_when_empty(Canvas* canvas) {
    if(!canvas->widgets) vuxo_event_loop_stop(canvas->event_loop);
}

void element_timeout(void* context) {
    auto* timeout = static_cast<CanvasWidgetTimeoutContext*>(context);
    // Read before destroy_widget, which frees the context this pointer comes from.
    Canvas* canvas = timeout->canvas;
    CanvasWidget* w = find_widget(canvas, timeout->id);
    // A widget's timer is freed together with it, so a timeout without a widget means broken
    // bookkeeping and halts.
    vuxo_check(w);
    destroy_widget(canvas, w);
    check_back_display(canvas);
    stop_when_empty(canvas);
}

// Seconds to live; kForever without a limit.
int64_t lifetime_of(const CanvasElement* e) {
    // A relative timeout and an absolute end exclude each other; an element with both halts here.
    if(e->timeout) {
        vuxo_check(e->display_until <= 0);
        return e->timeout;
    }
    if(e->display_until <= 0) return kForever;
    const int64_t now = vuxo_hal_rtc_get_timestamp();
    // With display_until 1000, a clock at 940 gives 60 seconds, and a clock at 1000 or later gives
    // 0, which update_element takes as expired.
    return int64_t(e->display_until) < now ? 0 : int64_t(e->display_until) - now;
}

// The text's vertical nudge so that the glyphs, not the font's box, sit on the anchor.
int32_t font_nudge(GuiFont font, AlignBitmask mask) {
    // Neither bit set means top alignment, the last value in both returns below.
    const bool bottom = mask & AlignBitmaskBottom;
    const bool middle = mask & AlignBitmaskVerCenter;
    if(font == GuiFontBf7x10) return bottom ? 2 : middle ? 0 : -2;
    return bottom ? 0 : middle ? -1 : -2;
}

// The element's x and y count from the display's top left, but the widget's position counts from
// the point its alignment picks. So the root's size is taken off: on a root 72 wide, a
// right-aligned element at x 72 gets offset 0, and a centred one at x 36 gets 0 too.
void place(CanvasWidget* w, Widget* root, const CanvasElement* e) {
    const AlignBitmask mask = widget_align_to_bitmask(e->align);
    const int32_t width = widget_get_width(root);
    const int32_t height = widget_get_height(root);
    int32_t x = e->x;
    int32_t y = e->y;
    if(mask & AlignBitmaskRight)
        x -= width;
    else if(mask & AlignBitmaskHorCenter)
        x -= width / 2;
    if(mask & AlignBitmaskBottom)
        y -= height;
    else if(mask & AlignBitmaskVerCenter)
        y -= height / 2;
    // In GuiFontBf7x10 a bottom-aligned text moves down by 2 and a top-aligned one up by 2; in the
    // other fonts the values are 0 and -2.
    if(e->type == CanvasElementTypeText) y += font_nudge(e->text.font, mask);
    Widget* base = widget_base(w);
    widget_set_align(base, e->align);
    widget_set_pos(base, x, y);
}

// Needs w->type set and the GUI lock held. The object becomes a child of the root of one display,
// which is why a change of display needs a new widget.
void create_object(CanvasWidget* w, Widget* root) {
    switch(w->type) {
    case CanvasElementTypeImage: w->image = image_alloc(root); break;
    case CanvasElementTypeAnimPlayer: w->anim = anim_player_alloc(root); break;
    case CanvasElementTypeText: w->label = label_alloc(root); break;
    case CanvasElementTypeCountdown: w->countdown = countdown_alloc(root); break;
    }
}

// Runs for new and existing widgets alike, so each property has to be set in both directions:
// without the else branches a label would keep the width or scrolling of its previous update.
void apply(CanvasWidget* w, const CanvasElement* e) {
    switch(e->type) {
    case CanvasElementTypeImage: image_set_source_no_cache(w->image, vuxo_string_get_cstr(e->image.file_path)); break;
    case CanvasElementTypeAnimPlayer:
        // The section is chosen only once the source was accepted.
        if(anim_player_set_source(w->anim, vuxo_string_get_cstr(e->anim_player.file_path)))
            anim_player_set_section(w->anim, e->anim_player.flags, vuxo_string_get_cstr(e->anim_player.section));
        break;
    case CanvasElementTypeText: {
        Label* label = w->label;
        label_set_text(label, e->text.text_str);
        label_set_font(label, e->text.font);
        label_set_text_color(label, e->text.color);
        if(e->text.width)
            widget_set_width(label_get_base(label), int32_t(e->text.width));
        else
            widget_set_width_content(label_get_base(label));
        // The duration is worked out from the label itself, so text, font and width are set before
        // this point.
        if(e->text.scroll_rate_cpm)
            label_set_long_content_mode(label, LabelLongContentModeScrollCircular,
                                        label_calculate_scroll_duration(label, uint32_t(e->text.scroll_rate_cpm)));
        else
            label_set_long_content_mode(label, LabelLongContentModeClip, 0);
        break;
    }
    case CanvasElementTypeCountdown:
        countdown_set_text_color(w->countdown, e->countdown.color);
        countdown_begin(w->countdown, e->countdown.timestamp, e->countdown.direction, e->countdown.hours);
        break;
    }
}

// Creates, updates or removes one widget. False means a type conflict, and then the existing
// widget is left as it was.
bool update_element(Canvas* canvas, const CanvasElement* e) {
    CanvasWidget* w = find_widget(canvas, e->id);
    if(w && w->type != e->type) return false;
    const int64_t lifetime = lifetime_of(e);
    // An expired element removes the widget with its id, and counts as success even when there is
    // none.
    if(lifetime == 0) {
        if(w) destroy_widget(canvas, w);
        return true;
    }
    if(w && w->display != e->display) {
        // Widgets cannot move between displays: a new one takes its place.
        destroy_widget(canvas, w);
        w = nullptr;
    }
    const bool is_new = !w;
    if(is_new) {
        // Zeroed memory matters: the null timer and context tell the code below that neither
        // exists yet.
        w = static_cast<CanvasWidget*>(calloc(1, sizeof(CanvasWidget)));
        w->id = strdup(e->id);
        w->type = e->type;
        w->display = e->display;
    }
    gui_lock(canvas->gui);
    Widget* root = gui_layer_get_root_widget(gui_get_layer(canvas->gui, GuiLayerIdMain), e->display);
    if(is_new) create_object(w, root);
    apply(w, e);
    place(w, root, e);
    gui_unlock(canvas->gui);

    // The context is made once, before the timer that takes it as its argument. It stays with the
    // widget when the timer is dropped, so a later limit can use it again.
    if((lifetime > 0 || w->timeout_timer) && !w->timeout_context) {
        w->timeout_context = static_cast<CanvasWidgetTimeoutContext*>(calloc(1, sizeof(CanvasWidgetTimeoutContext)));
        w->timeout_context->canvas = canvas;
        w->timeout_context->id = strdup(e->id);
    }
    if(lifetime > 0) {
        if(!w->timeout_timer)
            w->timeout_timer = vuxo_event_loop_timer_alloc(canvas->event_loop, element_timeout,
                                                           VuxoEventLoopTimerTypeOnce, w->timeout_context);
        // Multiplied in 64 bits and then capped at 2147483647 ms, about 24.8 days: 60 seconds give
        // 60000, while 30 days would be 2592000000 and are cut to the cap.
        const int64_t ms = lifetime * 1000;
        vuxo_event_loop_timer_start(w->timeout_timer, ms > 0x7FFFFFFF ? 0x7FFFFFFF : uint32_t(ms));
    } else if(w->timeout_timer) {
        vuxo_event_loop_timer_free(w->timeout_timer);
        w->timeout_timer = nullptr;
    }
    if(is_new) {
        w->next = canvas->widgets;
        canvas->widgets = w;
    }
    return true;
}

// Elements applied before a refused one stay on the display, and the mirror and the empty check
// are brought up to date in either case.
bool handle_update(Canvas* canvas, CanvasAppQueueEvent* event) {
    vuxo_check(event->result && event->priority);
    if(canvas->app_id && strcmp(canvas->app_id, event->app_id) != 0) {
        // The last writer takes the whole canvas; the caller has compared priorities.
        destroy_all(canvas);
        free(canvas->app_id);
        canvas->app_id = nullptr;
    }
    if(!canvas->app_id) canvas->app_id = strdup(event->app_id);
    // Copied now, as the pointer is good only until answer releases the client.
    canvas->priority = *event->priority;
    loader_set_priority(canvas->loader, canvas->priority);
    bool ok = true;
    for(size_t i = 0; ok && i < event->elements.count; i++) ok = update_element(canvas, &event->elements.items[i]);
    check_back_display(canvas);
    stop_when_empty(canvas);
    return ok;
}

// A null id on either side matches, so a canvas without an owner can be ended by any client. A
// refused request changes nothing.
bool handle_clear(Canvas* canvas, CanvasAppQueueEvent* event) {
    if(event->app_id && canvas->app_id && strcmp(event->app_id, canvas->app_id) != 0) return false;
    destroy_all(canvas);
    check_back_display(canvas);
    vuxo_event_loop_stop(canvas->event_loop);
    loader_set_priority(canvas->loader, 0);
    return true;
}

// Every request taken from the queue must come through here exactly once, or its client waits
// forever.
void answer(CanvasAppQueueEvent* event, bool result) {
    canvas_elements_array_clear(&event->elements);
    free(event->app_id);
    *event->result = result;
    // Has to be last: once released, post returns, its result variable is gone and it frees the
    // lock.
    api_lock_unlock(event->lock);
}

void queue_handler(void*, void* context) {
    auto* canvas = static_cast<Canvas*>(context);
    CanvasAppQueueEvent event;
    if(vuxo_message_queue_get(canvas->event_queue, &event, 0) != VuxoStatusOk) return;
    // A request of unknown type keeps this false and is still answered.
    bool result = false;
    if(event.type == CanvasAppEventUpdate)
        result = handle_update(canvas, &event);
    else if(event.type == CanvasAppEventClear)
        result = handle_clear(canvas, &event);
    answer(&event, result);
}

// Requests that reach the canvas after its loop stopped are answered false, so no caller waits
// on an application that is gone.
void refuse_queued(Canvas* canvas) {
    CanvasAppQueueEvent event;
    while(vuxo_message_queue_get(canvas->event_queue, &event, 0) == VuxoStatusOk) answer(&event, false);
}

// GUI thread, lock held.
bool on_input(const InputEvent* event, void* context) {
    auto* canvas = static_cast<Canvas*>(context);
    if(event->key == InputKeyBack && event->type == InputTypeShort) vuxo_event_loop_stop(canvas->event_loop);
    return false;
}

bool on_signal(uint32_t signal, void*, void* context) {
    if(signal != VuxoSignalExit) return false;
    vuxo_event_loop_stop(static_cast<Canvas*>(context)->event_loop);
    return true;
}

// Zeroed memory gives an empty widget list and no owner. The mirror is created at once on the back
// display, where elements will cover its role only after an update.
Canvas* canvas_alloc(void) {
    auto* canvas = static_cast<Canvas*>(calloc(1, sizeof(Canvas)));
    canvas->event_loop = vuxo_event_loop_alloc();
    canvas->event_queue = vuxo_message_queue_alloc(kQueueSize, sizeof(CanvasAppQueueEvent));
    vuxo_event_loop_subscribe_message_queue(canvas->event_loop, canvas->event_queue, VuxoEventLoopEventIn,
                                            queue_handler, canvas);
    canvas->gui = static_cast<Gui*>(vuxo_record_open(RECORD_GUI));
    canvas->loader = static_cast<Loader*>(vuxo_record_open(RECORD_LOADER));
    gui_lock(canvas->gui);
    GuiLayer* layer = gui_get_layer(canvas->gui, GuiLayerIdMain);
    gui_layer_add_input_callback(layer, on_input, canvas);
    canvas->display_mirror = display_mirror_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack));
    gui_unlock(canvas->gui);
    loader_set_priority(canvas->loader, 0);
    vuxo_thread_set_signal_callback(vuxo_thread_get_current(), on_signal, canvas);
    return canvas;
}

// Widgets go first, while the GUI record and the event loop that their timers belong to still
// exist. The queue is drained once more before it is freed, because a client could be waiting for
// an answer to a request left in it.
void canvas_free(Canvas* canvas) {
    destroy_all(canvas);
    gui_lock(canvas->gui);
    gui_layer_remove_input_callback(gui_get_layer(canvas->gui, GuiLayerIdMain), on_input);
    display_mirror_free(canvas->display_mirror);
    gui_unlock(canvas->gui);
    vuxo_record_close(RECORD_LOADER);
    vuxo_record_close(RECORD_GUI);
    vuxo_event_loop_unsubscribe(canvas->event_loop, canvas->event_queue);
    refuse_queued(canvas);
    vuxo_message_queue_free(canvas->event_queue);
    vuxo_event_loop_free(canvas->event_loop);
    free(canvas->app_id);
    free(canvas);
}

// Must not be called from the canvas thread: it would wait for an answer that only this same
// thread can give.
bool post(Canvas* canvas, CanvasAppEventType type, const char* app_id, uint32_t priority,
          const CanvasElementsArray* elements) {
    vuxo_check(canvas);
    bool result = false;
    // Zero-initialised so that elements is an empty array, which the copy below requires and which
    // answer can clear when a request has none.
    CanvasAppQueueEvent event{};
    event.type = type;
    event.lock = api_lock_alloc_locked();
    event.result = &result;
    event.app_id = app_id ? strdup(app_id) : nullptr;
    event.priority = &priority;
    if(elements) canvas_elements_array_copy(&event.elements, elements);
    // Blocks while the queue is full. From here on the copies belong to the canvas thread.
    vuxo_check(vuxo_message_queue_put(canvas->event_queue, &event, VuxoWaitForever) == VuxoStatusOk);
    api_lock_wait_unlock_and_free(event.lock);
    return result;
}

} // namespace

extern "C" {

bool canvas_show_elements(Canvas* canvas, const char* app_id, uint32_t priority, const CanvasElementsArray* elements) {
    // handle_update compares and duplicates the id without a null check, so null is stopped here.
    // A clear request may carry null.
    vuxo_check(app_id && elements);
    return post(canvas, CanvasAppEventUpdate, app_id, priority, elements);
}

bool canvas_delete_elements(Canvas* canvas, const char* app_id) {
    return post(canvas, CanvasAppEventClear, app_id, 0, nullptr);
}

int32_t canvas_app(void* p) {
    (void)p;
    Canvas* canvas = canvas_alloc();
    // Published only when the canvas is complete, since a client may post as soon as it finds the
    // record.
    vuxo_record_create(RECORD_CANVAS, canvas);
    VUXO_LOG_I(TAG, "Started");
    vuxo_event_loop_run(canvas->event_loop);
    // Clients holding the record may still post: answer them while waiting for them to let go.
    while(!vuxo_record_destroy(RECORD_CANVAS)) {
        refuse_queued(canvas);
        vuxo_delay_ms(1);
    }
    canvas_free(canvas);
    VUXO_LOG_I(TAG, "Ended");
    return 0;
}

} // extern "C"
