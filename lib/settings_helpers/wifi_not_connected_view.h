/*
 * The Wi-Fi settings' views for a device without a network: on the front display a short text,
 * on the back display (meant for its System layer, over the status bar) a text beside a QR code
 * of the documentation page on connecting to Wi-Fi (a link set when the firmware is built). Under
 * the GUI lock; NULL arguments halt.
 */
#pragma once

#include <services/gui/widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct WifiNotConnectedView WifiNotConnectedView;

extern const gfx_obj_class_t wifi_not_connected_view_front_lvgl_class;
extern const gfx_obj_class_t wifi_not_connected_view_back_lvgl_class;

WifiNotConnectedView* wifi_not_connected_view_front_alloc(Widget* parent);
WifiNotConnectedView* wifi_not_connected_view_back_alloc(Widget* parent);
void wifi_not_connected_view_free(WifiNotConnectedView* view);
Widget* wifi_not_connected_view_get_base(WifiNotConnectedView* view);
/* The link the back view's QR code holds. */
const char* wifi_not_connected_view_help_link(void);

#ifdef __cplusplus
}
#endif
