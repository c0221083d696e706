// The status bar's indicators: widget classes of their own (so the themes can style them), each
// an image or two centred in the column's width, the battery an outline with a level bar inside
// and its charge in figures below.
#include "status_bar_i.h"

#include <gfx/gfx.h>
#include <stdio.h>
#include <vuxo/core/check.h>

// Builds the five indicators and changes their pictures, visibility and figures. Each has its own
// class made by INDICATOR_CLASS; create makes an object of that class, and the constructor adds
// the child images. The setters then mostly hide and show parts through show, with BLE and Wi-Fi
// sharing set_connection_state, which remembers the last state to skip repeated work. The two
// mapping functions turn service states into the small numbers that choose those pictures.
// Constructors do not settle what the sound, USB and battery widgets show, so their setters must
// follow creation.
struct BleStatusIndicator {
    Widget base;
    gfx_obj_t* ble_image;
    uint8_t state;
};

struct WifiStatusIndicator {
    // Must stay the first member here and in the other indicators: create and the constructors
    // cast between the object pointer and the whole structure.
    Widget base;
    gfx_obj_t* wifi_image;
    // The state now shown. The constructor does not write it, so it relies on the object's memory
    // starting zeroed, 0 being the hidden state the constructor sets up.
    uint8_t state;
};

// Holds both pictures at the same centred spot; the volume setter keeps exactly one of them
// visible.
struct AudioStatusIndicator {
    Widget base;
    gfx_obj_t* sound_on_image;
    gfx_obj_t* sound_off_image;
};

struct UsbStatusIndicator {
    Widget base;
    gfx_obj_t* usb_image;
};

// The bar and the error mark are children of the outline, and the charging mark is a child of the
// bar. Hiding the bar therefore takes the charging mark with it, while the label beside the
// outline is unaffected.
struct BatteryStatusIndicator {
    Widget base;
    gfx_obj_t* outline_image;
    gfx_obj_t* charge_level_bar;
    gfx_obj_t* is_charging_state_image;
    gfx_obj_t* is_error_state_image;
    gfx_obj_t* charge_level_label;
};

namespace {

// Creates the object under the parent's graphics object, then initialises it, which is when the
// class's constructor runs. T must be the structure whose size klass was given, or the cast result
// would reach past the allocated object.
template <typename T> T* create(const gfx_obj_class_t* klass, Widget* parent) {
    vuxo_check(parent);
    gfx_obj_t* obj = gfx_obj_class_create_obj(klass, &parent->base);
    gfx_obj_class_init_obj(obj);
    return reinterpret_cast<T*>(obj);
}

// A null path leaves the image without a source, for indicators whose picture depends on a state
// not yet known.
gfx_obj_t* centred_image(gfx_obj_t* parent, const char* path) {
    gfx_obj_t* image = gfx_image_create(parent);
    if(path) gfx_image_set_src(image, path);
    gfx_obj_center(image);
    return image;
}

void show(gfx_obj_t* obj, bool visible) {
    gfx_obj_set_flag(obj, GFX_OBJ_FLAG_HIDDEN, !visible);
}

// The three pictures of a connection state, by state 1 to 3.
void set_connection_state(gfx_obj_t* widget, gfx_obj_t* image, uint8_t* stored, uint8_t state,
                          const char* const paths[3]) {
    // Checked before anything else, as a larger state would index past the three paths.
    if(state > 3) vuxo_crash("Indicator state out of range");
    // Repeated states are common when only another part of the service's state changed; returning
    // here spares loading the same picture again.
    if(state == *stored) return;
    // The picture is set before the widget is shown. Going from 0 to 3 loads paths[2] and then
    // unhides; going from 3 to 0 loads nothing and only hides, leaving the old picture in place.
    if(state > 0) gfx_image_set_src(image, paths[state - 1]);
    show(widget, state != 0);
    *stored = state;
}

// Ordered by indicator state, so the middle picture, named for connecting, is the one shown for
// Connectable.
constexpr const char* kBleImages[3] = {STATUS_BAR_IMAGES "ble_disconnected_8x8.bin",
                                       STATUS_BAR_IMAGES "ble_connecting_8x8.bin", STATUS_BAR_IMAGES "ble_8x8.bin"};
constexpr const char* kWifiImages[3] = {STATUS_BAR_IMAGES "wifi_disconnected_8x8.bin",
                                        STATUS_BAR_IMAGES "wifi_connecting_8x8.bin", STATUS_BAR_IMAGES "wifi_8x8.bin"};

void ble_constructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    auto* i = reinterpret_cast<BleStatusIndicator*>(obj);
    i->ble_image = centred_image(obj, nullptr);
    // Hidden to agree with state 0. A first call with state 0 returns early in
    // set_connection_state, so the widget has to be hidden already.
    show(obj, false);
}

void wifi_constructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    auto* i = reinterpret_cast<WifiStatusIndicator*>(obj);
    i->wifi_image = centred_image(obj, nullptr);
    show(obj, false);
}

// Leaves both images visible, one over the other, until the first volume is set.
void audio_constructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    auto* i = reinterpret_cast<AudioStatusIndicator*>(obj);
    i->sound_on_image = centred_image(obj, STATUS_BAR_IMAGES "sound_on_8x8.bin");
    i->sound_off_image = centred_image(obj, STATUS_BAR_IMAGES "sound_off_8x8.bin");
}

// The picture never changes; the setter hides or shows the whole widget, which starts visible.
void usb_constructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    auto* i = reinterpret_cast<UsbStatusIndicator*>(obj);
    i->usb_image = centred_image(obj, STATUS_BAR_IMAGES "usb_8x12.bin");
}

// Builds an upright stack, the outline above and the figures below. Both marks start visible, so
// the charging and error setters have to be called before the battery is drawn.
void battery_constructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    auto* i = reinterpret_cast<BatteryStatusIndicator*>(obj);
    gfx_obj_set_flex_flow(obj, GFX_FLEX_FLOW_COLUMN);
    gfx_obj_set_flex_align(obj, GFX_FLEX_ALIGN_START, GFX_FLEX_ALIGN_CENTER, GFX_FLEX_ALIGN_CENTER);
    i->outline_image = gfx_image_create(obj);
    gfx_image_set_src(i->outline_image, STATUS_BAR_IMAGES "battery_8x18.bin");
    // Its size now, so that the bar inside can take it.
    gfx_image_header_t header{};
    gfx_image_get_header(i->outline_image, &header);
    i->charge_level_bar = gfx_bar_create(i->outline_image);
    // Takes the outline picture's own size, so a replacement image resizes the bar without a
    // change here. The paddings below are fixed, though, and must still fit the new picture's
    // frame.
    gfx_obj_set_size(i->charge_level_bar, header.w, header.h);
    // Matches the percentage passed in by the charge setter, which needs no scaling.
    gfx_bar_set_range(i->charge_level_bar, 0, 100);
    // The bar's background stays transparent so that the outline behind it shows through; only the
    // indicator part, the level itself, is painted opaque.
    gfx_obj_set_style_bg_opa(i->charge_level_bar, GFX_OPA_TRANSP, GFX_PART_MAIN);
    // Insets the level from the outline's frame. For a picture of 8 by 18 pixels this leaves 8 - 2
    // - 2 = 4 across and 18 - 3 - 2 = 13 down.
    gfx_obj_set_style_pad_top(i->charge_level_bar, 3, GFX_PART_MAIN);
    gfx_obj_set_style_pad_bottom(i->charge_level_bar, 2, GFX_PART_MAIN);
    gfx_obj_set_style_pad_left(i->charge_level_bar, 2, GFX_PART_MAIN);
    gfx_obj_set_style_pad_right(i->charge_level_bar, 2, GFX_PART_MAIN);
    gfx_obj_set_style_bg_opa(i->charge_level_bar, GFX_OPA_COVER, GFX_PART_INDICATOR);
    i->is_charging_state_image = centred_image(i->charge_level_bar, STATUS_BAR_IMAGES "battery_charging_4x7.bin");
    // Placed on the outline and not on the bar, because it has to be visible exactly when the bar
    // is hidden.
    i->is_error_state_image = centred_image(i->outline_image, STATUS_BAR_IMAGES "battery_error_2x9.bin");
    i->charge_level_label = gfx_label_create(obj);
    gfx_obj_set_style_margin_top(i->charge_level_label, 1, GFX_PART_MAIN);
    gfx_obj_set_style_pad_left(i->charge_level_label, 1, GFX_PART_MAIN);
    gfx_obj_set_style_text_font(i->charge_level_label, gfx_theme_get_font_small(i->charge_level_label), GFX_PART_MAIN);
    gfx_obj_set_style_text_color(i->charge_level_label, gfx_color_make(255, 255, 255), GFX_PART_MAIN);
    // Empty until the first charge is set.
    gfx_label_set_text(i->charge_level_label, "");
}

// Every class derives from the common widget class, fills its parent's width and takes its height
// from its content. The type argument sets the allocated size, so it must be the structure that
// the constructor casts to.
#define INDICATOR_CLASS(var, name, ctor, type)                                                                 \
    const gfx_obj_class_t var = {                                                                              \
        &widget_lvgl_class, name, ctor, nullptr, nullptr, sizeof(type), GFX_PCT(100), GFX_SIZE_CONTENT, false, \
    }

INDICATOR_CLASS(ble_status_indicator_lvgl_class, "widget-ble-state-indicator", ble_constructor, BleStatusIndicator);
INDICATOR_CLASS(wifi_status_indicator_lvgl_class, "widget-wifi-state-indicator", wifi_constructor, WifiStatusIndicator);
INDICATOR_CLASS(audio_status_indicator_lvgl_class, "widget-audio-state-indicator", audio_constructor,
                AudioStatusIndicator);
INDICATOR_CLASS(usb_status_indicator_lvgl_class, "widget-usb-state-indicator", usb_constructor, UsbStatusIndicator);
INDICATOR_CLASS(battery_status_indicator_lvgl_class, "widget-battery-state-indicator", battery_constructor,
                BatteryStatusIndicator);

} // namespace

extern "C" {

WifiStatusIndicatorState status_bar_wifi_indicator_state(WifiState state) {
    switch(state) {
    case WifiStateUnknown: return WifiStatusIndicatorStateUnknown;
    case WifiStateDisconnected: return WifiStatusIndicatorStateDisconnected;
    case WifiStateConnected: return WifiStatusIndicatorStateConnected;
    // Every state not listed above counts as connecting, so a state added to the service shows
    // that picture until it gets a case here.
    default: return WifiStatusIndicatorStateConnecting;
    }
}

BleStatusIndicatorState status_bar_ble_indicator_state(BleServiceStatus status) {
    switch(status) {
    case BleServiceStatusAdvertising:
    case BleServiceStatusConnectable: return BleStatusIndicatorStateConnectable;
    case BleServiceStatusConnected: return BleStatusIndicatorStateConnected;
    // An error shows the disconnected picture and keeps the indicator visible.
    case BleServiceStatusError: return BleStatusIndicatorStateDisconnected;
    // Unlike Wi-Fi, the remaining statuses hide the indicator.
    default: return BleStatusIndicatorStateUnknown;
    }
}

BleStatusIndicator* ble_status_indicator_alloc(Widget* parent) {
    return create<BleStatusIndicator>(&ble_status_indicator_lvgl_class, parent);
}

// Hands over the widget's own graphics object as well as the image, since state 0 hides the whole
// indicator.
void ble_status_indicator_set_state(BleStatusIndicator* i, BleStatusIndicatorState state) {
    vuxo_check(i);
    set_connection_state(&i->base.base, i->ble_image, &i->state, static_cast<uint8_t>(state), kBleImages);
}

WifiStatusIndicator* wifi_status_indicator_alloc(Widget* parent) {
    return create<WifiStatusIndicator>(&wifi_status_indicator_lvgl_class, parent);
}

void wifi_status_indicator_set_state(WifiStatusIndicator* i, WifiStatusIndicatorState state) {
    vuxo_check(i);
    set_connection_state(&i->base.base, i->wifi_image, &i->state, static_cast<uint8_t>(state), kWifiImages);
}

AudioStatusIndicator* audio_status_indicator_alloc(Widget* parent) {
    return create<AudioStatusIndicator>(&audio_status_indicator_lvgl_class, parent);
}

// Both lines use the same comparison, one negated, so exactly one image is visible for any input:
// 0.3 shows sound on, while 0, a negative value or NaN shows sound off.
void audio_status_indicator_set_volume(AudioStatusIndicator* i, float volume) {
    vuxo_check(i);
    show(i->sound_on_image, volume > 0);
    show(i->sound_off_image, !(volume > 0));
}

UsbStatusIndicator* usb_status_indicator_alloc(Widget* parent) {
    return create<UsbStatusIndicator>(&usb_status_indicator_lvgl_class, parent);
}

// Hides the widget itself and not just the image inside it.
void usb_status_indicator_set_connection_state(UsbStatusIndicator* i, bool connected) {
    vuxo_check(i);
    show(&i->base.base, connected);
}

BatteryStatusIndicator* battery_status_indicator_alloc(Widget* parent) {
    return create<BatteryStatusIndicator>(&battery_status_indicator_lvgl_class, parent);
}

Widget* battery_status_indicator_get_base(BatteryStatusIndicator* i) {
    vuxo_check(i);
    return &i->base;
}

void battery_status_indicator_set_charge_amount(BatteryStatusIndicator* i, uint32_t percent) {
    vuxo_check(i);
    // Halts instead of limiting the value; the service limits it beforehand in charge_shown.
    if(percent > 100) vuxo_crash("Charge out of range");
    gfx_bar_set_value(i->charge_level_bar, static_cast<int32_t>(percent), false);
    // Room for any 32-bit number: ten digits and the terminator take 11 bytes, while the largest
    // accepted value, 100, takes 4.
    char text[12];
    snprintf(text, sizeof text, "%u", static_cast<unsigned>(percent));
    gfx_label_set_text(i->charge_level_label, text);
}

// Affects only the mark on the bar. While the error state hides the bar the mark stays out of
// sight, and it reappears with the bar if charging is still set.
void battery_status_indicator_set_charging_state(BatteryStatusIndicator* i, bool charging) {
    vuxo_check(i);
    show(i->is_charging_state_image, charging);
}

// Swaps the level bar for the error mark, so one of the two is visible at a time. The figures
// below keep the last charge set.
void battery_status_indicator_set_error_state(BatteryStatusIndicator* i, bool error) {
    vuxo_check(i);
    show(i->charge_level_bar, !error);
    show(i->is_error_state_image, error);
}

} // extern "C"
