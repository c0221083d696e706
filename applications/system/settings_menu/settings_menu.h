/* The settings menu, the application of the mode switch's Settings position: a title card, then
 * the list of the settings applications as each describes itself; the chosen one is started
 * through the desktop. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SETTINGS_MENU_FRONT_ICON_PATH "/ext/apps_assets/settings/animations/settings_front_13x13.anim"
#define SETTINGS_MENU_BACK_ICON_PATH "/ext/apps_assets/settings/images/settings_back_18x18.bin"
#define SETTINGS_MENU_NAV_ICON_PATH "/ext/apps_assets/settings/images/settings_back_7x7.bin"

/* The entry of "settings_menu" (system applications table). The argument, when given, is the
 * application id of a settings application: the menu opens on the list with it selected. */
int32_t settings_app(void* p);

#ifdef __cplusplus
}
#endif
