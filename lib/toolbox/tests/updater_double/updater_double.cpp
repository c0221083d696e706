/*
 * Stands in for the updater by recording calls in one static structure instead of installing
 * anything. A test resets it with the result that prepare should return, runs the code under test,
 * and reads the counters and arguments back through the getter. Apply reports 0 each time.
 */
#include "updater_double.h"

#include <toolbox/factory_reset/handoff.h>

#include <cstring>

namespace {

UpdaterDouble state;

} // namespace

extern "C" {

UpdaterDouble* updater_double_get(void) {
    return &state;
}

void updater_double_reset(uint8_t prepare_result) {
    memset(&state, 0, sizeof(state));
    state.prepare_result = prepare_result;
}

uint8_t updater_installation_prepare(Updater*, const char* manifest_path, bool do_wait) {
    state.prepare_calls++;
    // Copies at most 63 characters, so the last byte keeps its zero and the path stays terminated;
    // a longer path is cut.
    strncpy(state.prepare_path, manifest_path, sizeof(state.prepare_path) - 1);
    state.prepare_waited = do_wait;
    return state.prepare_result;
}

uint8_t updater_installation_apply(Updater*, bool do_wait) {
    state.apply_calls++;
    state.apply_waited = do_wait;
    return 0;
}

const char* updater_get_status_string(uint8_t status) {
    return status == 10 ? "Failed to validate manifest" : "Unknown error code";
}

} // extern "C"
