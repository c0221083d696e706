// The USB device layer's port on the core runtime: its signal is a core event flag.
#include <usb/usb_port.h>

#include <vuxo/core/check.h>
#include <vuxo/core/event_flag.h>
#include <vuxo/core/kernel.h>

namespace {

VuxoEventFlag* flag(UsbPortSignal* signal) {
    return reinterpret_cast<VuxoEventFlag*>(signal);
}

} // namespace

extern "C" {

UsbPortSignal* usb_port_signal_alloc(void) {
    return reinterpret_cast<UsbPortSignal*>(vuxo_event_flag_alloc());
}

void usb_port_signal_set(UsbPortSignal* signal, uint32_t bits) {
    vuxo_event_flag_set(flag(signal), bits);
}

uint32_t usb_port_signal_wait(UsbPortSignal* signal, uint32_t bits, uint32_t timeout) {
    const uint32_t raised = vuxo_event_flag_wait(flag(signal), bits, VuxoFlagWaitAny, timeout);
    return (raised & VuxoFlagError) ? 0 : raised; // timed out
}

void usb_port_check_failed(void) {
    vuxo_crash(VUXO_CRASH_CODE_CHECK);
}

} // extern "C"
