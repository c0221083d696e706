/*
 * Creates, empties and frees the record of five strings and one flag that describes an
 * application's menu entry. The descriptor owns its strings: alloc makes them, reset empties them
 * in place, free releases them before the record itself. A string added to the struct therefore
 * needs a line in all three functions.
 */
#include "settings_app_descriptor.h"

#include <vuxo/core/check.h>

#include <stdlib.h>

extern "C" {

SettingsAppDescriptor* settings_app_descriptor_alloc(void) {
    auto* d = static_cast<SettingsAppDescriptor*>(malloc(sizeof(SettingsAppDescriptor)));
    vuxo_check(d);
    d->front_title = vuxo_string_alloc();
    d->back_title = vuxo_string_alloc();
    d->menu_extra = vuxo_string_alloc();
    d->front_icon = vuxo_string_alloc();
    d->back_icon = vuxo_string_alloc();
    d->display_in_menu = true;
    return d;
}

void settings_app_descriptor_reset(SettingsAppDescriptor* descriptor) {
    vuxo_check(descriptor);
    vuxo_string_reset(descriptor->front_title);
    vuxo_string_reset(descriptor->back_title);
    vuxo_string_reset(descriptor->menu_extra);
    vuxo_string_reset(descriptor->front_icon);
    vuxo_string_reset(descriptor->back_icon);
    // Same default as in alloc; otherwise one hidden entry would hide the next one too.
    descriptor->display_in_menu = true;
}

void settings_app_descriptor_free(SettingsAppDescriptor* descriptor) {
    vuxo_check(descriptor);
    vuxo_string_free(descriptor->front_title);
    vuxo_string_free(descriptor->back_title);
    vuxo_string_free(descriptor->menu_extra);
    vuxo_string_free(descriptor->front_icon);
    vuxo_string_free(descriptor->back_icon);
    free(descriptor);
}

} // extern "C"
