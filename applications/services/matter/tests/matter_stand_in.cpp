// The Matter API without a co-processor: nothing is sent, the kept values answer.
#include <services/matter/matter.h>

extern "C" {

bool matter_get_switch_state(MatterSrv*, bool* state) {
    *state = false;
    return true;
}

bool matter_set_switch_state(MatterSrv*, bool) {
    return false;
}

bool matter_set_switch_startup_mode(MatterSrv*, MatterSwitchStartupMode) {
    return false;
}

bool matter_factory_reset(MatterSrv*) {
    return false;
}

size_t matter_enable_commissioning(MatterSrv*, VuxoString* qr_code, VuxoString* manual_code) {
    vuxo_string_reset(qr_code);
    vuxo_string_reset(manual_code);
    return 0;
}

MatterCommissionedFabrics matter_commissioned_fabrics(MatterSrv*) {
    MatterCommissionedFabrics fabrics{};
    fabrics.last_status = MatterCommissioningStatusNotSet;
    return fabrics;
}

} // extern "C"
