// The device layer on the controller's device block: bus state, control transfers on endpoint 0
// (standard, NCM class and vendor requests) and NCM frames.
#include <usb/usb_device.h>
#include <usb/usb_port.h>

#include "otg_device.h"

#include <atomic>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace {

// The reset has a bit of its own because the interrupt handler clears the controller's flags, and
// the task could not learn of it from the status register afterwards.
constexpr uint32_t kWorkFlag = 1u << 0, kResetFlag = 1u << 1;

// Requests (bmRequestType's type field, then bRequest).
constexpr uint8_t kDirectionIn = 0x80, kTypeMask = 0x60, kTypeStandard = 0x00, kTypeClass = 0x20, kTypeVendor = 0x40,
                  kRecipientMask = 0x1F, kRecipientDevice = 0, kRecipientInterface = 1, kRecipientEndpoint = 2;
constexpr uint8_t kGetStatus = 0, kClearFeature = 1, kSetFeature = 3, kSetAddress = 5, kGetDescriptor = 6,
                  kGetConfiguration = 8, kSetConfiguration = 9, kGetInterface = 10, kSetInterface = 11;
constexpr uint16_t kFeatureEndpointHalt = 0;
constexpr uint8_t kDescriptorDevice = 1, kDescriptorConfiguration = 2, kDescriptorString = 3, kDescriptorQualifier = 6,
                  kDescriptorOtherSpeed = 7, kDescriptorBos = 15;
// NCM class requests to the control interface.
constexpr uint8_t kSetEthernetPacketFilter = 0x43, kGetNtbParameters = 0x80, kGetNtbFormat = 0x83, kSetNtbFormat = 0x84,
                  kGetNtbInputSize = 0x85, kSetNtbInputSize = 0x86;

// The client's descriptors must use this value and the interface and endpoint numbers below, since
// requests are matched against them here.
constexpr uint8_t kConfigurationValue = 1;
constexpr uint8_t kControlInterface = 0, kDataInterface = 1;
// Bit 7 is the direction: 0x82 sends to the host, 0x02 receives from it.
constexpr uint8_t kNotifyEndpoint = 0x81, kBulkIn = 0x82, kBulkOut = 0x02;
// Transfer blocks: one datagram each way fits (the model carries whole frames).
constexpr uint32_t kNtbMaxSize = 2048, kNtbMinInputSize = 2048;

// The whole state of the one device. Most of it is written by the task; mounted and in_halted are
// atomic because usb_ncm_can_transmit reads them from the transmitting thread.
struct UsbDevice {
    UsbPortSignal* work = nullptr;
    bool started = false;
    bool attached = false;
    bool suspended = false;
    bool high_speed = false;
    // True while rx_buffer is free for the next frame. receive_one clears it when it hands the
    // buffer to the client, and usb_ncm_receive_renew sets it again.
    bool rx_armed = true;
    // The last pair given to the state callback; report_state calls it only when the current pair
    // differs.
    bool reported_mounted = false, reported_suspended = false;
    std::atomic<bool> mounted{false};
    std::atomic<bool> in_halted{false};
    bool out_halted = false, notify_halted = false;
    uint8_t address = 0;
    uint8_t configuration = 0;
    uint8_t data_alternate = 0;
    uint16_t packet_filter = 0;
    uint32_t ntb_input_size = kNtbMaxSize;
    const UsbDeviceDescriptors* descriptors = nullptr;
    void* descriptors_ctx = nullptr;
    UsbDeviceStateCallback state_cb = nullptr;
    void* state_ctx = nullptr;
    UsbDeviceLogCallback log_cb = nullptr;
    void* log_ctx = nullptr;
    UsbNcmReceiveCallback rx_cb = nullptr;
    void* rx_ctx = nullptr;
    // Room for a 14-byte Ethernet header and 1500 bytes of payload.
    alignas(4) uint8_t rx_buffer[USB_NCM_MAX_FRAME];
    alignas(4) uint8_t tx_buffer[USB_NCM_MAX_FRAME];
    // Serves the host-to-device data stage and the client's string descriptors. One request cannot
    // need both, as a descriptor is only read in the device-to-host direction.
    alignas(4) uint8_t ctrl_buffer[USB_DEVICE_STRING_BUFFER];
};

UsbDevice device;

// Formats only when a log callback is set. Text beyond 95 characters is cut, and the line lives on
// the stack, so the callback must use or copy it before it returns.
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
    return chip_bus_address(p);
}

// Built from single bytes, so p may have any alignment: 09 02 gives 0x0209.
uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

void put_le16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// put_le16 keeps just the low 16 bits of its argument, so the two halves need no masking: 2048
// becomes 00 08 00 00.
void put_le32(uint8_t* p, uint32_t v) {
    put_le16(p, v);
    put_le16(p + 2, v >> 16);
}

// The data endpoints run only in configuration 1 with the data interface's alternate setting 1.
void set_mounted() {
    // Derived anew on each call, so it must run after a change to any of these three fields;
    // bus_reset, read_state and finish_request do that.
    const bool mounted = device.attached && device.configuration == kConfigurationValue && device.data_alternate == 1;
    UsbOtgDevice& otg = usb_otg_device();
    if(mounted)
        otg.control = otg.control | UsbOtgDevice::ControlDataEndpoints;
    else
        otg.control = otg.control & ~UsbOtgDevice::ControlDataEndpoints;
    // Published after the register write, so a thread that sees the device mounted finds the data
    // endpoints already running.
    device.mounted = mounted;
}

// Resets what belongs to a configuration, but leaves the mounted flag and the data endpoints
// alone. The caller has to see that set_mounted follows: bus_reset calls it directly, a
// configuration request gets it from finish_request.
void unconfigure() {
    device.configuration = 0;
    device.data_alternate = 0;
    device.in_halted = false;
    device.out_halted = device.notify_halted = false;
    device.packet_filter = 0;
    device.ntb_input_size = kNtbMaxSize;
}

// Back to the state before enumeration: address 0 in both this layer and the controller, nothing
// configured, not mounted. A lost cable takes the same path through read_state.
void bus_reset() {
    device.address = 0;
    usb_otg_device().device_address = 0;
    unconfigure();
    set_mounted();
    debug("Bus reset\r\n");
}

void report_state() {
    const bool mounted = device.mounted;
    // Compares with the last report and not with single events, so a device that unmounts and
    // mounts again within one task run causes no call.
    if(mounted == device.reported_mounted && device.suspended == device.reported_suspended) return;
    if(mounted != device.reported_mounted) debug("%s\r\n", mounted ? "Device mounted" : "Device unmounted");
    if(device.suspended != device.reported_suspended)
        debug("%s\r\n", device.suspended ? "Bus suspended" : "Bus resumed");
    // Stored before the callback runs, so the new state already counts as reported while the
    // client handles it.
    device.reported_mounted = mounted;
    device.reported_suspended = device.suspended;
    if(device.state_cb) device.state_cb(mounted, device.suspended, device.state_ctx);
}

void read_state() {
    const uint32_t status = usb_otg_device().status;
    const bool attached = status & UsbOtgDevice::StatusAttached;
    // A detached device never counts as suspended, so pulling the cable during suspend also ends
    // the suspend.
    device.suspended = attached && (status & UsbOtgDevice::StatusSuspended);
    device.high_speed = status & UsbOtgDevice::StatusHighSpeed;
    // Without the reset on this edge, the old configuration would survive, and the device would
    // count as mounted as soon as the cable came back, before the host had enumerated it.
    if(device.attached && !attached) {
        device.attached = false;
        bus_reset();
    }
    device.attached = attached;
    set_mounted();
}

// ---- Control transfers ----

struct Answer {
    // Refusal is the default: a handler that returns without calling ack stalls the request. The
    // data is not copied, so it must outlive the handler; the handlers below use static arrays,
    // ctrl_buffer or the client's memory.
    bool stall = true;
    const uint8_t* data = nullptr;
    size_t size = 0;
    void ack(const uint8_t* d = nullptr, size_t n = 0) {
        stall = false;
        data = d;
        size = n;
    }
};

bool endpoint_exists(uint8_t endpoint) {
    // Endpoint 0 exists in both directions and in every state: 0x00 and 0x80 both give 0 here.
    if((endpoint & 0x7F) == 0) return true;
    if(device.configuration != kConfigurationValue) return false;
    if(endpoint == kNotifyEndpoint) return true;
    // The bulk pair belongs to alternate setting 1; in setting 0 a status or halt request for it
    // stalls.
    return device.data_alternate == 1 && (endpoint == kBulkIn || endpoint == kBulkOut);
}

// The flags act elsewhere: in_halted makes usb_ncm_can_transmit refuse, out_halted makes
// receive_one drop frames, and notify_halted is just reported back to the host. Other endpoint
// numbers are ignored.
void set_halt(uint8_t endpoint, bool halted) {
    if(endpoint == kBulkIn)
        device.in_halted = halted;
    else if(endpoint == kBulkOut)
        device.out_halted = halted;
    else if(endpoint == kNotifyEndpoint)
        device.notify_halted = halted;
}

bool halted(uint8_t endpoint) {
    if(endpoint == kBulkIn) return device.in_halted;
    if(endpoint == kBulkOut) return device.out_halted;
    if(endpoint == kNotifyEndpoint) return device.notify_halted;
    return false;
}

// Each refusal leaves the answer at its default stall. The size found here is the descriptor's
// full length; handle_setup cuts it to what the host asked for.
void get_descriptor(const UsbSetupPacket& r, Answer& a) {
    const UsbDeviceDescriptors* d = device.descriptors;
    if(!d || (r.bmRequestType & kRecipientMask) != kRecipientDevice) return;
    // The high byte is the type and the low byte the index: 0x0302 asks for string 2.
    const uint8_t type = static_cast<uint8_t>(r.wValue >> 8), index = static_cast<uint8_t>(r.wValue);
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    switch(type) {
    case kDescriptorDevice:
        bytes = d->device ? d->device(device.descriptors_ctx) : nullptr;
        if(bytes) size = bytes[0];
        break;
    case kDescriptorConfiguration:
    case kDescriptorOtherSpeed:
        // A device without a qualifier has no other speed, so both requests are refused together.
        if(type == kDescriptorOtherSpeed && !d->qualifier) break;
        bytes = d->configuration
            ? d->configuration(index, device.high_speed, type == kDescriptorOtherSpeed, device.descriptors_ctx)
            : nullptr;
        // Byte 0 would cover the configuration header alone; bytes 2 and 3 hold the total with its
        // interfaces and endpoints. The BOS descriptor is measured the same way.
        if(bytes) size = le16(bytes + 2);
        break;
    case kDescriptorString:
        // The client may build the string in ctrl_buffer, which stays untouched until the reply
        // has been given to the controller.
        bytes = d->string ? d->string(index, r.wIndex, device.ctrl_buffer, device.descriptors_ctx) : nullptr;
        if(bytes) size = bytes[0];
        break;
    case kDescriptorQualifier:
        bytes = d->qualifier ? d->qualifier(device.descriptors_ctx) : nullptr;
        if(bytes) size = bytes[0];
        break;
    case kDescriptorBos:
        bytes = d->bos ? d->bos(device.descriptors_ctx) : nullptr;
        if(bytes) size = le16(bytes + 2);
        break;
    default: break;
    }
    if(bytes && size > 0) a.ack(bytes, size);
}

void standard_request(const UsbSetupPacket& r, Answer& a) {
    // Static because handle_setup passes its address to the controller after this function has
    // returned.
    static uint8_t reply[2];
    const uint8_t recipient = r.bmRequestType & kRecipientMask;
    const bool configured = device.configuration == kConfigurationValue;
    switch(r.bRequest) {
    case kGetDescriptor:
        if(r.bmRequestType & kDirectionIn) get_descriptor(r, a);
        return;
    case kSetAddress:
        // Addresses have 7 bits, hence 127. The request is just accepted here; handle_setup stores
        // the address and writes it to the controller.
        if(recipient == kRecipientDevice && r.wValue <= 127 && r.wIndex == 0 && r.wLength == 0 && !configured) a.ack();
        return;
    case kGetConfiguration:
        if(recipient != kRecipientDevice || !(r.bmRequestType & kDirectionIn)) return;
        reply[0] = device.configuration;
        a.ack(reply, 1);
        return;
    case kSetConfiguration:
        // A host must assign an address before it may configure the device.
        if(recipient != kRecipientDevice || device.address == 0 || r.wLength != 0) return;
        if(r.wValue != 0 && r.wValue != kConfigurationValue) return;
        // Also runs when the same value is set again, so each configuration request returns the
        // data interface to alternate setting 0 and unmounts the device until the host selects
        // setting 1.
        unconfigure();
        device.configuration = static_cast<uint8_t>(r.wValue);
        debug("Configuration %u\r\n", device.configuration);
        a.ack();
        return;
    case kGetInterface:
        if(recipient != kRecipientInterface || !configured || !(r.bmRequestType & kDirectionIn)) return;
        if(r.wIndex == kControlInterface)
            reply[0] = 0;
        else if(r.wIndex == kDataInterface)
            reply[0] = device.data_alternate;
        else
            return;
        a.ack(reply, 1);
        return;
    case kSetInterface:
        if(recipient != kRecipientInterface || !configured) return;
        if(r.wIndex == kControlInterface && r.wValue == 0) {
            a.ack();
        } else if(r.wIndex == kDataInterface && r.wValue <= 1) {
            // A new alternate setting restarts the data endpoints and the NTB parameters.
            device.data_alternate = static_cast<uint8_t>(r.wValue);
            // The notification endpoint keeps its halt, since it belongs to the control interface.
            device.in_halted = false;
            device.out_halted = false;
            device.ntb_input_size = kNtbMaxSize;
            debug("Data interface alternate %u\r\n", device.data_alternate);
            a.ack();
        }
        return;
    case kGetStatus:
        if(!(r.bmRequestType & kDirectionIn) || r.wLength < 2) return;
        // An interface's status is zero as well; of the three recipients, an endpoint alone can
        // set a bit, the halt in bit 0.
        reply[0] = reply[1] = 0; // bus powered, no remote wake-up
        if(recipient == kRecipientInterface && (!configured || r.wIndex > kDataInterface)) return;
        if(recipient == kRecipientEndpoint) {
            const uint8_t endpoint = static_cast<uint8_t>(r.wIndex);
            if(!endpoint_exists(endpoint)) return;
            reply[0] = halted(endpoint) ? 1 : 0;
        } else if(recipient != kRecipientDevice && recipient != kRecipientInterface) {
            return;
        }
        a.ack(reply, 2);
        return;
    case kClearFeature:
    case kSetFeature: {
        // Only the endpoints' halt: no remote wake-up, no test modes.
        const uint8_t endpoint = static_cast<uint8_t>(r.wIndex);
        if(recipient != kRecipientEndpoint || r.wValue != kFeatureEndpointHalt || !endpoint_exists(endpoint)) return;
        // A halt request for endpoint 0 is acknowledged without effect; halting it would cut off
        // the requests needed to recover.
        if((endpoint & 0x7F) != 0) set_halt(endpoint, r.bRequest == kSetFeature);
        a.ack();
        return;
    }
    default: return;
    }
}

// The bytes at out are valid for out_size only; without a data stage that is 0, and the buffer may
// still hold an earlier request's data.
void class_request(const UsbSetupPacket& r, const uint8_t* out, size_t out_size, Answer& a) {
    static uint8_t reply[28];
    if((r.bmRequestType & kRecipientMask) != kRecipientInterface || r.wIndex != kControlInterface) return;
    if(device.configuration != kConfigurationValue) return;
    const bool in = r.bmRequestType & kDirectionIn;
    switch(r.bRequest) {
    case kGetNtbParameters:
        if(!in) return;
        // Also clears bytes 14 and 15, a reserved field that no line below writes.
        memset(reply, 0, sizeof reply);
        // The structure starts with its own length, 28.
        put_le16(reply + 0, sizeof reply);
        put_le16(reply + 2, 0x0001); // NTB-16 only
        put_le32(reply + 4, kNtbMaxSize);
        put_le16(reply + 8, 4);  // wNdpInDivisor
        put_le16(reply + 10, 0); // wNdpInPayloadRemainder
        put_le16(reply + 12, 4); // wNdpInAlignment
        // From byte 16 on, the same limits again for the host-to-device direction.
        put_le32(reply + 16, kNtbMaxSize);
        put_le16(reply + 20, 4);
        put_le16(reply + 22, 0);
        put_le16(reply + 24, 4);
        put_le16(reply + 26, 1); // wNtbOutMaxDatagrams
        a.ack(reply, sizeof reply);
        return;
    case kGetNtbFormat:
        if(!in) return;
        // 0 stands for NTB-16, the one format offered in the parameters.
        put_le16(reply, 0);
        a.ack(reply, 2);
        return;
    case kSetNtbFormat:
        // NTB-16 is all there is; the format changes only while the data interface is idle.
        if(!in && r.wValue == 0 && device.data_alternate == 0) a.ack();
        return;
    case kGetNtbInputSize:
        if(!in) return;
        put_le32(reply, device.ntb_input_size);
        a.ack(reply, 4);
        return;
    case kSetNtbInputSize: {
        // Checked before any byte is read. The 8-byte form carries further fields after the size,
        // and they are not used.
        if(in || (out_size != 4 && out_size != 8)) return;
        // The top byte is widened before its shift so that it cannot reach the sign bit of an int:
        // 00 08 00 00 gives 2048.
        const uint32_t size =
            static_cast<uint32_t>(out[0] | out[1] << 8 | out[2] << 16 | static_cast<uint32_t>(out[3]) << 24);
        // Both limits are 2048, so that is the one size accepted.
        if(size < kNtbMinInputSize || size > kNtbMaxSize) return;
        device.ntb_input_size = size;
        a.ack();
        return;
    }
    case kSetEthernetPacketFilter:
        if(in || r.wLength != 0) return;
        device.packet_filter = r.wValue;
        a.ack();
        return;
    default: return;
    }
}

void vendor_request(const UsbSetupPacket& r, Answer& a) {
    const UsbDeviceDescriptors* d = device.descriptors;
    // Without a client handler the answer stays a stall.
    if(!d || !d->vendor_request) return;
    const uint8_t* data = nullptr;
    size_t size = 0;
    // A client that returns true without data acknowledges the request with an empty answer.
    if(d->vendor_request(UsbControlStageSetup, &r, &data, &size, device.descriptors_ctx)) a.ack(data, size);
}

// After the status stage.
void finish_request(const UsbSetupPacket& r) {
    const uint8_t type = r.bmRequestType & kTypeMask;
    // The handler needs no check here: a vendor request gets this far only if vendor_request found
    // the handler and it accepted the setup.
    if(type == kTypeVendor) {
        const uint8_t* data = nullptr;
        size_t size = 0;
        device.descriptors->vendor_request(UsbControlStageAck, &r, &data, &size, device.descriptors_ctx);
    }
    // A new configuration or alternate setting reaches the data endpoints here, after the reply
    // has been given.
    set_mounted();
}

// Takes at most one setup packet from the controller to its reply; usb_device_task raises its own
// signal again if another one is waiting.
void handle_setup() {
    UsbOtgDevice& otg = usb_otg_device();
    if(!(otg.status & UsbOtgDevice::StatusSetupWaiting)) return;
    // Every reply carries this number above its code, so it is tied to this setup: number 5
    // acknowledged is 5 << 8 | 1 = 0x501.
    const uint32_t seq = otg.setup_seq;
    // The packet is little-endian: low 0x01000680 splits into type 0x80, request 6 and value
    // 0x0100, and high 0x00400000 into index 0 and length 64.
    const uint32_t low = otg.setup_low, high = otg.setup_high;
    UsbSetupPacket r;
    r.bmRequestType = static_cast<uint8_t>(low);
    r.bRequest = static_cast<uint8_t>(low >> 8);
    r.wValue = static_cast<uint16_t>(low >> 16);
    r.wIndex = static_cast<uint16_t>(high);
    r.wLength = static_cast<uint16_t>(high >> 16);

    // The host-to-device data stage, if any; longer than the buffer is refused.
    size_t out_size = 0;
    const uint32_t out_length = otg.ctrl_out_length;
    bool fits = true;
    if(!(r.bmRequestType & kDirectionIn) && out_length > 0) {
        fits = out_length <= sizeof device.ctrl_buffer;
        if(fits) {
            // Address and room come first, because writing ctrl_take starts the copy.
            otg.ctrl_address = address_of(device.ctrl_buffer);
            otg.ctrl_length = sizeof device.ctrl_buffer;
            otg.ctrl_take = 1;
            out_size = out_length;
        }
    }

    Answer a;
    const uint8_t type = r.bmRequestType & kTypeMask;
    // A data stage that does not fit skips the handlers, and the untouched answer then stalls. The
    // same happens to a request of the reserved type.
    if(fits) {
        if(type == kTypeStandard)
            standard_request(r, a);
        else if(type == kTypeClass)
            class_request(r, device.ctrl_buffer, out_size, a);
        else if(type == kTypeVendor)
            vendor_request(r, a);
    }
    if(a.stall) {
        debug("Stall %02x %02x %04x %04x %u\r\n", r.bmRequestType, r.bRequest, r.wValue, r.wIndex, r.wLength);
        // The early return skips finish_request, so a refused vendor request never gets its second
        // call.
        otg.ctrl_reply = seq << 8 | UsbOtgDevice::ReplyStall;
        return;
    }
    // The host never gets more than it asked for.
    const size_t size = a.size < r.wLength ? a.size : r.wLength;
    // The type is tested too, as a class or vendor request may use the same number.
    if(type == kTypeStandard && r.bRequest == kSetAddress) {
        // The core takes the new address before the status stage, which it still completes at
        // the old one: the host's next transfer may follow the status at once.
        device.address = static_cast<uint8_t>(r.wValue);
        otg.device_address = device.address;
        debug("Address %u\r\n", device.address);
    }
    // Address and length must be in place before ctrl_reply is written, as that write completes
    // the request.
    otg.ctrl_address = address_of(a.data);
    otg.ctrl_length = static_cast<uint32_t>(size);
    otg.ctrl_reply = seq << 8 | UsbOtgDevice::ReplyAck;
    finish_request(r);
}

// ---- Frames ----

// One waiting frame into the receive buffer and on to the class's client.
bool receive_one() {
    // While the client holds rx_buffer, waiting frames stay in the controller. False ends the
    // task's loop; true means that another frame may be tried.
    if(!device.rx_armed) return false;
    UsbOtgDevice& otg = usb_otg_device();
    if(!(otg.status & UsbOtgDevice::StatusRxWaiting)) return false;
    otg.rx_address = address_of(device.rx_buffer);
    otg.rx_size = sizeof device.rx_buffer;
    otg.rx_take = 1;
    const uint32_t size = otg.rx_length;
    // The length is read after the take and is checked before the client sees it, so the callback
    // gets 1 to 1514 bytes.
    if(size == 0 || size > sizeof device.rx_buffer) return true; // nothing, or dropped by the controller
    // The frame has already left the controller, so it is dropped; reception stays armed because
    // nobody received the buffer.
    if(!device.rx_cb || device.out_halted) return true;
    // Cleared before the call because the client may renew from inside its callback; clearing it
    // afterwards would undo that and stop reception.
    device.rx_armed = false;
    device.rx_cb(device.rx_buffer, size, device.rx_ctx);
    return true;
}

} // namespace

extern "C" {

void usb_device_set_descriptors(const UsbDeviceDescriptors* descriptors, void* context) {
    device.descriptors = descriptors;
    device.descriptors_ctx = context;
}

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
    // The device starts once; a second call returns false and changes nothing.
    if(port != 0 || device.started) return false;
    // The signal and the started flag must exist before the interrupts are unmasked, since
    // usb_device_irq needs both.
    device.work = usb_port_signal_alloc();
    device.started = true;
    UsbOtgDevice& otg = usb_otg_device();
    constexpr uint32_t all =
        UsbOtgDevice::IntState | UsbOtgDevice::IntRx | UsbOtgDevice::IntSetup | UsbOtgDevice::IntReset;
    // Old flags are cleared before the mask opens, so they cannot raise an interrupt.
    otg.int_flags = all;
    otg.int_mask = all;
    otg.device_address = 0;
    // Connecting comes last, with address 0 set and the data endpoints off, because the host may
    // begin enumeration at once.
    otg.control = UsbOtgDevice::ControlConnect;
    debug("USB device on port %u connected\r\n", port);
    usb_port_signal_set(device.work, kWorkFlag); // the bus may be up already
    return true;
}

void usb_device_irq(uint8_t port) {
    if(port != 0 || !device.started) return;
    UsbOtgDevice& otg = usb_otg_device();
    // Exactly the bits read are written back, so an event that arrives in between keeps its flag
    // for the next interrupt.
    const uint32_t flags = otg.int_flags;
    otg.int_flags = flags; // the task reads the state, the setups and the frames itself
    usb_port_signal_set(device.work, kWorkFlag | ((flags & UsbOtgDevice::IntReset) ? kResetFlag : 0));
}

void usb_device_task(uint32_t timeout) {
    // There is no signal to wait on before usb_device_init has succeeded.
    if(!device.started) usb_port_check_failed();
    // A timeout returns 0, but the steps below still run, so each call also polls the controller
    // once.
    const uint32_t flags = usb_port_signal_wait(device.work, kWorkFlag | kResetFlag, timeout);
    // A reset first: the setups after it are for the new enumeration.
    if(flags & kResetFlag) bus_reset();
    // Comes before the setup, because a configuration descriptor depends on the current speed.
    read_state();
    handle_setup();
    // Follows the setup and precedes the frames, so the client hears that the device is mounted
    // before it gets the first frame.
    report_state();
    // A bounded batch, so that a flood of frames cannot starve the control transfers.
    for(int i = 0; i < 32 && receive_one(); i++) {}
    // Work left over raises the signal again, since its interrupt has already been cleared. Frames
    // count only while reception is armed; otherwise the task would spin until the client renews.
    const uint32_t status = usb_otg_device().status;
    if((device.rx_armed && (status & UsbOtgDevice::StatusRxWaiting)) || (status & UsbOtgDevice::StatusSetupWaiting)) {
        usb_port_signal_set(device.work, kWorkFlag);
    }
}

bool usb_device_mounted(void) {
    return device.mounted;
}
bool usb_device_suspended(void) {
    return device.suspended;
}
UsbSpeed usb_device_speed(void) {
    // Full is also the answer before the bus is up.
    return device.high_speed ? UsbSpeedHigh : UsbSpeedFull;
}

void usb_ncm_set_receive_callback(UsbNcmReceiveCallback callback, void* context) {
    device.rx_cb = callback;
    device.rx_ctx = context;
}

// The client must be done with the frame, as the next one overwrites the buffer. The signal wakes
// the task for frames that waited meanwhile; before usb_device_init there is no signal to raise.
void usb_ncm_receive_renew(void) {
    device.rx_armed = true;
    if(device.work) usb_port_signal_set(device.work, kWorkFlag);
}

bool usb_ncm_can_transmit(size_t size) {
    if(!device.started || !device.mounted || device.in_halted || size == 0 || size > USB_NCM_MAX_FRAME) return false;
    // Read from the controller because the suspended field belongs to the task's thread and is
    // only as recent as its last run.
    const uint32_t status = usb_otg_device().status;
    return (status & UsbOtgDevice::StatusAttached) && !(status & UsbOtgDevice::StatusSuspended);
}

// The buffer and the transmit registers serve one frame at a time, so two calls must not overlap.
bool usb_ncm_transmit(size_t size, UsbNcmFillCallback fill, void* context) {
    if(!usb_ncm_can_transmit(size) || !fill) return false;
    const size_t length = fill(device.tx_buffer, size, context);
    // The client may write less than it announced; an empty or overlong result is refused before
    // the controller is involved.
    if(length == 0 || length > size) return false;
    UsbOtgDevice& otg = usb_otg_device();
    otg.tx_address = address_of(device.tx_buffer);
    otg.tx_length = static_cast<uint32_t>(length);
    // Starts the transfer, so address and length are written first; the result is read straight
    // after.
    otg.tx_send = 1;
    return otg.tx_result == 1;
}

void usb_ncm_get_stats(UsbNcmStats* stats) {
    // The controller keeps these counters, and they are read one after another, so under traffic
    // the four values may belong to slightly different moments.
    UsbOtgDevice& otg = usb_otg_device();
    stats->rx_frames = otg.rx_frames;
    stats->tx_frames = otg.tx_frames;
    stats->rx_dropped = otg.rx_dropped;
    stats->tx_refused = otg.tx_refused;
}

} // extern "C"
