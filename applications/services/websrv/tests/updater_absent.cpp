// The updater for web server tests that never reach the update routes: any call halts, so a
// test that does reach them fails loudly.
#include <services/updater/updater.h>

#include <vuxo/core/check.h>

namespace {
[[noreturn]] void absent() {
    vuxo_crash("the updater is not part of this test");
}
} // namespace

extern "C" {
UpdaterStatus updater_session_start(Updater*) {
    absent();
}
void updater_session_stop(Updater*) {
    absent();
}
UpdaterStatus updater_get_allowance_status(Updater*) {
    absent();
}
void updater_abort_download(Updater*) {
    absent();
}
UpdaterStatus updater_unpack(Updater*, const char*, const char*, VuxoString*, bool) {
    absent();
}
UpdaterStatus updater_installation_prepare(Updater*, const char*, bool) {
    absent();
}
UpdaterStatus updater_installation_apply(Updater*, bool) {
    absent();
}
void updater_install_from_url(Updater*, const char*, const char*) {
    absent();
}
UpdaterStatus updater_check_for_update(Updater*) {
    absent();
}
void updater_get_check_info(Updater*, UpdaterCheckerInfo*) {
    absent();
}
VuxoState* updater_get_update_state(Updater*) {
    absent();
}
VuxoState* updater_get_check_state(Updater*) {
    absent();
}
void updater_get_settings(Updater*, UpdaterSettings*) {
    absent();
}
bool updater_set_settings(Updater*, const UpdaterSettings*) {
    absent();
}
const char* updater_get_status_string(UpdaterStatus) {
    absent();
}
}
