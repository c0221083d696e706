// The settings menu's test tables: the menu itself and three settings applications, whose
// describe functions show or hide them as the test says (settings_test_apps.h).
#include "settings_test_apps.h"

#include "settings_menu.h"

#include <settings_helpers/settings_app_descriptor.h>
#include <string.h>
#include <vuxo/core/kernel.h>
#include <zembrik.h>

SettingsTestTables settings_test_tables;

namespace {

// The menu never calls an entry: its argument is text, whoever starts it.
int32_t settings_row_app(void* p) {
    strncpy(settings_test_tables.last_args, p ? static_cast<const char*>(p) : "",
            sizeof(settings_test_tables.last_args) - 1);
    __atomic_add_fetch(&settings_test_tables.entries, 1, __ATOMIC_SEQ_CST);
    return 0;
}

void describe(SettingsAppDescriptor* d, int32_t row, const char* front, const char* back) {
    vuxo_string_set_str(d->front_title, front);
    vuxo_string_set_str(d->back_title, back);
    vuxo_string_set_str(d->menu_extra, "");
    d->display_in_menu = !(settings_test_tables.hidden_rows & (1 << row));
}

void describe_alpha(SettingsAppDescriptor* d) {
    describe(d, 0, "Alpha", "ALPHA");
}

void describe_beta(SettingsAppDescriptor* d) {
    describe(d, 1, "Beta", "BETA");
}

// Every row starts from a reset descriptor: shown, with empty texts.
void describe_gamma(SettingsAppDescriptor* d) {
    if(!d->display_in_menu || !vuxo_string_empty(d->front_title)) settings_test_tables.dirty_descriptor = 1;
    describe(d, 2, "Gamma", "GAMMA");
}

} // namespace

extern "C" {

const ZembrikInternalApplication ZEMBRIK_SETTINGS_APPS[] = {
    {settings_row_app, "Alpha settings", "alpha_settings", 2048, ZembrikInternalApplicationFlagDefault},
    {settings_row_app, "Beta settings", "beta_settings", 2048, ZembrikInternalApplicationFlagDefault},
    {settings_row_app, "Gamma settings", "gamma_settings", 2048, ZembrikInternalApplicationFlagDefault},
};
const size_t ZEMBRIK_SETTINGS_APPS_COUNT = 3;
const ZembrikSettingsDescribeCallback ZEMBRIK_SETTINGS_APPS_DESCRIBE[] = {describe_alpha, describe_beta,
                                                                          describe_gamma};
const ZembrikInternalApplication ZEMBRIK_SYSTEM_APPS[] = {
    {settings_app, "Settings menu", "settings_menu", 4096, ZembrikInternalApplicationFlagDefault},
};
const size_t ZEMBRIK_SYSTEM_APPS_COUNT = 1;
const ZembrikInternalApplication ZEMBRIK_DEBUG_APPS[] = {{}};
const size_t ZEMBRIK_DEBUG_APPS_COUNT = 0;
const ZembrikInternalApplication ZEMBRIK_APPS[] = {{}};
const size_t ZEMBRIK_APPS_COUNT = 0;
const char ZEMBRIK_AUTORUN_APP_NAME[] = "";
}
