/*
 * The entry of a settings application in the settings menu. The menu resets one descriptor for
 * each application in turn and hands it to the application's describe function, which fills it: the
 * titles of each display, the menu row's second text, an icon path per display, and whether the
 * entry is shown at all. The menu rows copy what they take, so one descriptor serves every
 * application.
 */
#pragma once

#include <vuxo/core/string.h>

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SettingsAppDescriptor {
    VuxoString* front_title;
    VuxoString* back_title;
    VuxoString* menu_extra; /* second text of the row, both displays */
    VuxoString* front_icon; /* image path */
    VuxoString* back_icon;
    bool display_in_menu;
} SettingsAppDescriptor;

/* Five empty strings, shown in the menu. */
SettingsAppDescriptor* settings_app_descriptor_alloc(void);
/* Empties the strings and shows the entry again. NULL halts. */
void settings_app_descriptor_reset(SettingsAppDescriptor* descriptor);
/* NULL halts. */
void settings_app_descriptor_free(SettingsAppDescriptor* descriptor);

#ifdef __cplusplus
}
#endif
