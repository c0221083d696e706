// The two Wi-Fi-not-connected views, each built whole by its class's constructor.
#include "wifi_not_connected_view.h"

#include <gfx/gfx.h>
#include <vuxo/core/check.h>

#include <string.h>

#ifndef TAZU_WIFI_HELP_URL
#error "TAZU_WIFI_HELP_URL: the build sets the documentation link"
#endif

// Nothing is kept beyond the Widget: the content is fixed once built, so no child needs to be
// found again. With the Widget first, the object's address is also the view's.
struct WifiNotConnectedView {
    Widget base;
};

namespace {

// An array and not a pointer, so that sizeof below counts the characters and the terminator.
constexpr char kHelpLink[] = TAZU_WIFI_HELP_URL;
static_assert(sizeof kHelpLink > 9 && kHelpLink[0] == 'h' && kHelpLink[4] == 's', "the link is https");

constexpr const char* kFrontImage = "/ext/apps_assets/settings/images/wifi_front_7x7.bin";
constexpr const char* kBackImage = "/ext/apps_assets/settings/images/wifi_back_12x12.bin";
// Fits the back panel's height exactly: 66 plus a margin of 3 on both sides is 72, and the view's
// padding of 4 above and below makes 80.
constexpr int32_t kQrSize = 66;

void white_text(gfx_obj_t* label) {
    gfx_obj_set_style_text_color(label, gfx_color_white(), GFX_PART_MAIN);
    gfx_obj_set_style_text_opa(label, GFX_OPA_COVER, GFX_PART_MAIN);
}

// A row of icon box and label, 2 pixels apart. The view's own padding is zero, since the front
// panel has just 16 rows for two lines of text.
void front_constructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    gfx_obj_set_flex_flow(obj, GFX_FLEX_FLOW_ROW);
    gfx_obj_set_flex_align(obj, GFX_FLEX_ALIGN_START, GFX_FLEX_ALIGN_CENTER, GFX_FLEX_ALIGN_CENTER);
    gfx_obj_remove_flag(obj, GFX_OBJ_FLAG_SCROLLABLE);
    gfx_obj_set_style_pad_all(obj, 0, GFX_PART_MAIN);
    gfx_obj_set_style_pad_column(obj, 2, GFX_PART_MAIN);

    // The box shrinks to the image, so its padding and border are cleared; either would make it
    // larger than the icon and push the text to the right.
    gfx_obj_t* icon_box = gfx_obj_create(obj);
    gfx_obj_set_size(icon_box, GFX_SIZE_CONTENT, GFX_SIZE_CONTENT);
    gfx_obj_set_style_pad_all(icon_box, 0, GFX_PART_MAIN);
    gfx_obj_set_style_border_width(icon_box, 0, GFX_PART_MAIN);
    gfx_obj_set_flex_grow(icon_box, 0);
    gfx_obj_t* icon = gfx_image_create(icon_box);
    gfx_image_set_src(icon, kFrontImage);
    gfx_obj_set_align(icon, GFX_ALIGN_RIGHT_MID);

    gfx_obj_t* text = gfx_label_create(obj);
    // The label may keep this pointer, as a literal lives as long as the program.
    gfx_label_set_text_static(text, "Connect Wi-Fi via\nPC or TAZU App");
    white_text(text);
}

// Text column on the left, QR code on the right. The opaque black ground covers whatever lies
// beneath, such as the status bar when the view is put on the System layer.
void back_constructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    gfx_obj_set_style_bg_color(obj, gfx_color_black(), GFX_PART_MAIN);
    gfx_obj_set_style_bg_opa(obj, GFX_OPA_COVER, GFX_PART_MAIN);
    gfx_obj_set_scrollbar_mode(obj, GFX_SCROLLBAR_MODE_OFF);
    gfx_obj_set_flex_flow(obj, GFX_FLEX_FLOW_ROW);
    gfx_obj_set_flex_align(obj, GFX_FLEX_ALIGN_SPACE_BETWEEN, GFX_FLEX_ALIGN_CENTER, GFX_FLEX_ALIGN_CENTER);
    gfx_obj_set_style_pad_all(obj, 4, GFX_PART_MAIN);

    gfx_obj_t* column = gfx_obj_create(obj);
    gfx_obj_set_flex_flow(column, GFX_FLEX_FLOW_COLUMN);
    gfx_obj_set_flex_align(column, GFX_FLEX_ALIGN_START, GFX_FLEX_ALIGN_START, GFX_FLEX_ALIGN_START);
    // Half the width for the column keeps the text clear of the code.
    gfx_obj_set_size(column, GFX_PCT(50), GFX_PCT(100));
    gfx_obj_set_style_pad_top(column, 6, GFX_PART_MAIN);
    gfx_obj_set_style_pad_bottom(column, 6, GFX_PART_MAIN);
    gfx_obj_set_style_pad_row(column, 9, GFX_PART_MAIN);
    gfx_obj_set_style_pad_column(column, 9, GFX_PART_MAIN);
    gfx_obj_set_scrollbar_mode(column, GFX_SCROLLBAR_MODE_OFF);
    gfx_obj_t* icon = gfx_image_create(column);
    gfx_image_set_src(icon, kBackImage);
    // Recolouring at full strength makes the icon white whatever colours its file holds.
    gfx_obj_set_style_image_recolor(icon, gfx_color_white(), GFX_PART_MAIN);
    gfx_obj_set_style_image_recolor_opa(icon, GFX_OPA_COVER, GFX_PART_MAIN);
    gfx_obj_t* text = gfx_label_create(column);
    gfx_label_set_text_static(text, "Connect to  Wi-Fi via PC or TAZU App");
    white_text(text);
    // Wrapping needs a set width; a label sized by its content would grow along one line instead.
    gfx_obj_set_width(text, GFX_PCT(100));
    gfx_label_set_long_mode(text, GFX_LABEL_LONG_WRAP);

    gfx_obj_t* qr = gfx_qrcode_create(obj);
    gfx_qrcode_set_size(qr, kQrSize);
    gfx_obj_set_style_radius(qr, 3, GFX_PART_MAIN);
    // The margin is painted white by the background below. A reader needs such a light border to
    // find the code's edge against the black view.
    gfx_obj_set_style_pad_all(qr, 3, GFX_PART_MAIN);
    gfx_obj_set_style_bg_color(qr, gfx_color_white(), GFX_PART_MAIN);
    gfx_obj_set_style_bg_opa(qr, GFX_OPA_COVER, GFX_PART_MAIN);
    // The length leaves out the terminator, which must not become part of the link. If the link
    // cannot be encoded, for instance because it is too long, the program halts here instead of
    // showing a view without its code.
    vuxo_check(gfx_qrcode_update(qr, kHelpLink, static_cast<uint32_t>(strlen(kHelpLink))));
}

// The parent is checked before its base is used. gfx_obj_class_init_obj runs the class's
// constructor, so the returned view already has its content.
WifiNotConnectedView* create(const gfx_obj_class_t* klass, Widget* parent) {
    vuxo_check(parent);
    gfx_obj_t* obj = gfx_obj_class_create_obj(klass, &parent->base);
    gfx_obj_class_init_obj(obj);
    return reinterpret_cast<WifiNotConnectedView*>(obj);
}

} // namespace

extern "C" {

const gfx_obj_class_t wifi_not_connected_view_front_lvgl_class = {
    &widget_lvgl_class,
    "widget-wifi-not-connected-view-front",
    front_constructor,
    nullptr,
    nullptr,
    sizeof(WifiNotConnectedView),
    GFX_PCT(100),
    GFX_PCT(100),
    false,
};
// Differs from the front class in name and constructor alone; the size and the base class are the
// same, which is why one free and one get_base serve both.
const gfx_obj_class_t wifi_not_connected_view_back_lvgl_class = {
    &widget_lvgl_class,
    "widget-wifi-not-connected-view-back",
    back_constructor,
    nullptr,
    nullptr,
    sizeof(WifiNotConnectedView),
    GFX_PCT(100),
    GFX_PCT(100),
    false,
};

WifiNotConnectedView* wifi_not_connected_view_front_alloc(Widget* parent) {
    return create(&wifi_not_connected_view_front_lvgl_class, parent);
}

WifiNotConnectedView* wifi_not_connected_view_back_alloc(Widget* parent) {
    return create(&wifi_not_connected_view_back_lvgl_class, parent);
}

void wifi_not_connected_view_free(WifiNotConnectedView* view) {
    vuxo_check(view);
    gfx_obj_delete(&view->base.base);
}

Widget* wifi_not_connected_view_get_base(WifiNotConnectedView* view) {
    vuxo_check(view);
    return &view->base;
}

// The same array that the QR code is made from, so the two cannot differ. It is static: the caller
// must not free it.
const char* wifi_not_connected_view_help_link(void) {
    return kHelpLink;
}

} // extern "C"
