// The device layer on the controller's device block: bus state and NCM frames.
#include <usb/usb_device.h>

#include "otg_device.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <vuxo/core/check.h>
#include <vuxo/core/event_flag.h>
#include <vuxo/core/kernel.h>

namespace {

constexpr uint32_t kWorkFlag = 1u << 0;

struct UsbDevice {
    VuxoEventFlag* work = nullptr;
    bool started = false;
    bool mounted = false;
    bool suspended = false;
    bool high_speed = false;
    bool rx_armed = true;
    UsbDeviceStateCallback state_cb = nullptr;
    void* state_ctx = nullptr;
    UsbDeviceLogCallback log_cb = nullptr;
    void* log_ctx = nullptr;
    UsbNcmReceiveCallback rx_cb = nullptr;
    void* rx_ctx = nullptr;
    alignas(4) uint8_t rx_buffer[USB_NCM_MAX_FRAME];
    alignas(4) uint8_t tx_buffer[USB_NCM_MAX_FRAME];
};

UsbDevice device;

void debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void debug(const char* format, ...) {
    if(!device.log_cb) return;
    char line[96];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    device.log_cb(line, device.log_ctx);
}

uint32_t address_of(const void* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

void read_state() {
    UsbOtgDevice& otg = usb_otg_device();
    const uint32_t status = otg.status;
    const bool mounted = status & UsbOtgDevice::StatusMounted;
    const bool suspended = status & UsbOtgDevice::StatusSuspended;
    device.high_speed = status & UsbOtgDevice::StatusHighSpeed;
    if(mounted == device.mounted && suspended == device.suspended) return;
    if(mounted != device.mounted) debug("%s\r\n", mounted ? "Device mounted" : "Device unmounted");
    if(suspended != device.suspended) debug("%s\r\n", suspended ? "Bus suspended" : "Bus resumed");
    device.mounted = mounted;
    device.suspended = suspended;
    if(device.state_cb) device.state_cb(mounted, suspended, device.state_ctx);
}

// One waiting frame into the receive buffer and on to the class's client.
bool receive_one() {
    if(!device.rx_armed) return false;
    UsbOtgDevice& otg = usb_otg_device();
    if(!(otg.status & UsbOtgDevice::StatusRxWaiting)) return false;
    otg.rx_address = address_of(device.rx_buffer);
    otg.rx_size = sizeof device.rx_buffer;
    otg.rx_take = 1;
    const uint32_t size = otg.rx_length;
    if(size == 0 || size > sizeof device.rx_buffer) return true; // nothing, or dropped by the controller
    if(!device.rx_cb) return true;
    device.rx_armed = false;
    device.rx_cb(device.rx_buffer, size, device.rx_ctx);
    return true;
}

} // namespace

extern "C" {

void usb_device_set_state_callback(UsbDeviceStateCallback callback, void* context) {
    device.state_cb = callback;
    device.state_ctx = context;
}

void usb_device_set_log_callback(UsbDeviceLogCallback callback, void* context) {
    device.log_cb = callback;
    device.log_ctx = context;
}

bool usb_device_init(uint8_t port, UsbSpeed speed) {
    (void)speed; // the controller negotiates; the host decides full or high speed
    if(port != 0 || device.started) return false;
    device.work = vuxo_event_flag_alloc();
    device.started = true;
    UsbOtgDevice& otg = usb_otg_device();
    otg.int_flags = UsbOtgDevice::IntState | UsbOtgDevice::IntRx;
    otg.int_mask = UsbOtgDevice::IntState | UsbOtgDevice::IntRx;
    otg.control = UsbOtgDevice::ControlConnect;
    debug("USB device on port %u connected\r\n", port);
    vuxo_event_flag_set(device.work, kWorkFlag); // the bus may be up already
    return true;
}

void usb_device_irq(uint8_t port) {
    if(port != 0 || !device.started) return;
    UsbOtgDevice& otg = usb_otg_device();
    const uint32_t flags = otg.int_flags;
    otg.int_flags = flags; // the task reads the state and the frames itself
    vuxo_event_flag_set(device.work, kWorkFlag);
}

void usb_device_task(uint32_t timeout) {
    vuxo_check(device.started);
    vuxo_event_flag_wait(device.work, kWorkFlag, VuxoFlagWaitAny, timeout);
    read_state();
    // A bounded batch, so that a flood of frames cannot starve the state changes.
    for(int i = 0; i < 32 && receive_one(); i++) {
    }
    if(device.rx_armed && (usb_otg_device().status & UsbOtgDevice::StatusRxWaiting)) {
        vuxo_event_flag_set(device.work, kWorkFlag);
    }
}

bool usb_device_mounted(void) { return device.mounted; }
bool usb_device_suspended(void) { return device.suspended; }
UsbSpeed usb_device_speed(void) { return device.high_speed ? UsbSpeedHigh : UsbSpeedFull; }

void usb_ncm_set_receive_callback(UsbNcmReceiveCallback callback, void* context) {
    device.rx_cb = callback;
    device.rx_ctx = context;
}

void usb_ncm_receive_renew(void) {
    device.rx_armed = true;
    if(device.work) vuxo_event_flag_set(device.work, kWorkFlag);
}

bool usb_ncm_can_transmit(size_t size) {
    if(!device.started || size == 0 || size > USB_NCM_MAX_FRAME) return false;
    const uint32_t status = usb_otg_device().status;
    return (status & UsbOtgDevice::StatusMounted) && !(status & UsbOtgDevice::StatusSuspended);
}

bool usb_ncm_transmit(size_t size, UsbNcmFillCallback fill, void* context) {
    if(!usb_ncm_can_transmit(size) || !fill) return false;
    const size_t length = fill(device.tx_buffer, size, context);
    if(length == 0 || length > size) return false;
    UsbOtgDevice& otg = usb_otg_device();
    otg.tx_address = address_of(device.tx_buffer);
    otg.tx_length = static_cast<uint32_t>(length);
    otg.tx_send = 1;
    return otg.tx_result == 1;
}

void usb_ncm_get_stats(UsbNcmStats* stats) {
    UsbOtgDevice& otg = usb_otg_device();
    stats->rx_frames = otg.rx_frames;
    stats->tx_frames = otg.tx_frames;
    stats->rx_dropped = otg.rx_dropped;
    stats->tx_refused = otg.tx_refused;
}

} // extern "C"
