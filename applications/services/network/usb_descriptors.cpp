// Constant tables of the USB network adapter, and the answers that depend on the device.
#include "usb_descriptors.h"

#include "usb_network.h"

#include <string.h>
#include <vuxo_hal/vuxo_hal_version.h>

#ifndef TAZU_USB_VID
// Describes a USB network adapter of the CDC NCM class to the host. The device, configuration and
// capability descriptors and the Microsoft OS 2.0 set are constants computed at compile time;
// strings and the web address are put together on request from the device's ids and host name. The
// device layer gets a table of callbacks that return the same data as the public functions. The
// host name reaches the vendor callback as its context. Several tables repeat each other's
// lengths, string numbers and request codes, so a change in one has to be carried to the others.
#define TAZU_USB_VID 0x1209
#endif
#ifndef TAZU_USB_PID
#define TAZU_USB_PID 0x0001
#endif

namespace {

// With hi() this splits a 16-bit value into the low-byte-first order USB uses: 0x0210 becomes
// 0x10, 0x02.
constexpr uint8_t lo(unsigned v) {
    return static_cast<uint8_t>(v & 0xFF);
}
constexpr uint8_t hi(unsigned v) {
    return static_cast<uint8_t>((v >> 8) & 0xFF);
}

// The class triple 0xEF, 2, 1 tells the host that an interface association groups the interfaces.
// Near the end, 1, 2 and 3 are string numbers answered by usb_srv_string_descriptor, and the last
// 1 is the number of configurations.
constexpr uint8_t kDevice[18] = {18,
                                 1,
                                 lo(0x0210),
                                 hi(0x0210),
                                 0xEF,
                                 0x02,
                                 0x01,
                                 64,
                                 lo(TAZU_USB_VID),
                                 hi(TAZU_USB_VID),
                                 lo(TAZU_USB_PID),
                                 hi(TAZU_USB_PID),
                                 lo(0x0101),
                                 hi(0x0101),
                                 1,
                                 2,
                                 3,
                                 1};

// What the device would be at the other speed. Version, class triple, packet size and
// configuration count must match kDevice.
constexpr uint8_t kQualifier[10] = {10, 6, lo(0x0210), hi(0x0210), 0xEF, 0x02, 0x01, 64, 1, 0};

// The sum of all parts: 9 + 8 + 9 + 5 + 5 + 13 + 6 + 7 + 9 + 9 + 7 + 7 = 94. It is also sent as
// the total length, so adding a descriptor means changing it; bytes left unfilled would silently
// be zeros.
constexpr size_t kConfigSize = 94;

// The array sits in a struct because a function cannot return a bare array.
struct Config {
    uint8_t bytes[kConfigSize];
};

// The four variants differ only in bulk packet size and descriptor type. The data interface
// appears twice: setting 0 has no endpoints, and setting 1, which the host selects to start
// traffic, has the two bulk ones. The 4 in the control interface and the 5 in the Ethernet
// descriptor are string numbers, the latter for the MAC address.
constexpr Config make_config(unsigned bulk, uint8_t type) {
    Config c{{
        9,
        type,
        lo(kConfigSize),
        hi(kConfigSize),
        2,
        1,
        0,
        0x80,
        250,
        8,
        11,
        0,
        2,
        0x02,
        0x0D,
        0,
        0, // interface association
        9,
        4,
        0,
        0,
        1,
        0x02,
        0x0D,
        0,
        4, // NCM control interface
        5,
        0x24,
        0x00,
        lo(0x0110),
        hi(0x0110), // CDC header
        5,
        0x24,
        0x06,
        0,
        1, // CDC union
        13,
        0x24,
        0x0F,
        5,
        0,
        0,
        0,
        0,
        lo(1514),
        hi(1514),
        0,
        0,
        0, // Ethernet networking
        6,
        0x24,
        0x1A,
        lo(0x0100),
        hi(0x0100),
        0, // NCM
        7,
        5,
        0x81,
        3,
        64,
        0,
        10, // notifications
        9,
        4,
        1,
        0,
        0,
        0x0A,
        0,
        0x01,
        0, // data interface, no endpoints
        9,
        4,
        1,
        1,
        2,
        0x0A,
        0,
        0x01,
        0, // data interface, running
        7,
        5,
        0x82,
        2,
        lo(bulk),
        hi(bulk),
        0,
        7,
        5,
        0x02,
        2,
        lo(bulk),
        hi(bulk),
        0,
    }};
    return c;
}

constexpr Config kFullSpeed = make_config(64, 2), kHighSpeed = make_config(512, 2);
// Type 7 marks a description of the speed the device is not running at.
constexpr Config kFullSpeedOther = make_config(64, 7), kHighSpeedOther = make_config(512, 7);

// A 5-byte header and three capabilities: 5 + 24 + 28 + 7 = 64. The request codes in it, 1 for
// WebUSB and 2 for Microsoft OS 2.0, are what the host sends back, so they must equal
// kWebUsbVendorCode and kMsOsVendorCode. The 178 must equal the size of MsOs.
constexpr uint8_t kBos[64] = {
    5,
    15,
    64,
    0,
    3,
    // WebUSB platform capability
    24,
    16,
    5,
    0,
    0x38,
    0xB6,
    0x08,
    0x34,
    0xA9,
    0x09,
    0xA0,
    0x47,
    0x8B,
    0xFD,
    0xA0,
    0x76,
    0x88,
    0x15,
    0xB6,
    0x65,
    lo(0x0100),
    hi(0x0100),
    1,
    1,
    // Microsoft OS 2.0 platform capability
    28,
    16,
    5,
    0,
    0xDF,
    0x60,
    0xDD,
    0xD8,
    0x89,
    0x45,
    0xC7,
    0x4C,
    0x9C,
    0xD2,
    0x65,
    0x9D,
    0x9E,
    0x64,
    0x8A,
    0x9F,
    0x00,
    0x00,
    0x03,
    0x06,
    lo(178),
    hi(178),
    2,
    0,
    // USB 2.0 extension
    7,
    16,
    2,
    0,
    0,
    0,
    0,
};

// 10 for the set header, 8 + 8 for the subset headers, 20 for the compatible ID and 132 for the
// registry property make 178.
struct MsOs {
    uint8_t bytes[178];
};

// Appends the fields one after another at a moving position. Each subset length covers its own
// header and all that follows: 178 - 10 = 168, then 168 - 8 = 160. Since the result is a
// constexpr, writing past the array stops the build.
constexpr MsOs make_ms_os() {
    MsOs m{};
    size_t at = 0;
    auto u8 = [&](unsigned v) { m.bytes[at++] = static_cast<uint8_t>(v); };
    auto u16 = [&](unsigned v) { u8(lo(v)), u8(hi(v)); };
    // Writes exactly the given number of characters, two bytes each and without a terminator; the
    // callers add the NULs themselves.
    auto utf16 = [&](const char* s, size_t chars) {
        for(size_t i = 0; i < chars; i++) u16(static_cast<unsigned char>(s[i]));
    };
    u16(10), u16(0), u8(0x00), u8(0x00), u8(0x03), u8(0x06), u16(178); // set header
    u16(8), u16(1), u8(0), u8(0), u16(168);                            // configuration subset
    u16(8), u16(2), u8(0), u8(0), u16(160);                            // function subset
    u16(20), u16(3);                                                   // compatible ID
    // Both ID fields are 8 bytes wide: this one is padded with zeros, and the second is all zeros.
    const char id[8] = {'W', 'I', 'N', 'N', 'C', 'M', 0, 0};
    for(char c : id) u8(static_cast<unsigned char>(c));
    for(int i = 0; i < 8; i++) u8(0);
    // 132 counts the whole property: 8 bytes for these four numbers, 42 for the name (20
    // characters and a NUL), 2 for the data length and 80 for the data (38 characters and two
    // NULs).
    u16(132), u16(4), u16(7), u16(42); // registry property
    utf16("DeviceInterfaceGUIDs", 20), u16(0);
    u16(80);
    utf16("{12345678-0D08-43FD-8B3E-127CA8AFFF9D}", 38), u16(0), u16(0); // REG_MULTI_SZ: two NULs
    return m;
}

constexpr MsOs kMsOs = make_ms_os();
// Catches a set that came out too short: the closing brace would then sit before byte 172, with
// leftover zeros behind it.
static_assert(kMsOs.bytes[176] == 0 && kMsOs.bytes[174] == 0 && kMsOs.bytes[172] == '}', "the set ends in two NULs");

// The mask keeps the two bits that tell standard, class and vendor requests apart: 0xC0 gives
// 0x40, a vendor request, while 0x80 gives 0.
constexpr uint8_t kRequestTypeMask = 0x60, kRequestTypeVendor = 0x40;
constexpr uint8_t kWebUsbVendorCode = 1, kMsOsVendorCode = 2, kMsOsDescriptorIndex = 7;

const char hex_lower[] = "0123456789abcdef";

// Adapters for the device layer's table.
const uint8_t* device_cb(void*) {
    return kDevice;
}
const uint8_t* qualifier_cb(void*) {
    return kQualifier;
}
const uint8_t* bos_cb(void*) {
    return kBos;
}
// Declared ahead because kTable below takes their addresses; the bodies stand at the end.
const uint8_t* configuration_cb(uint8_t index, bool high_speed, bool other_speed, void*);
const uint8_t* string_cb(uint8_t index, uint16_t, uint8_t out[USB_DEVICE_STRING_BUFFER], void*);
bool vendor_cb(UsbControlStage stage, const UsbSetupPacket* request, const uint8_t** data, size_t* size, void* context);

// Filled by position, so the order must follow the fields of UsbDeviceDescriptors.
constexpr UsbDeviceDescriptors kTable = {device_cb, qualifier_cb, configuration_cb, bos_cb, string_cb, vendor_cb};
// string_cb passes the device layer's buffer straight on to usb_srv_string_descriptor, which may
// fill this many bytes.
static_assert(USB_DEVICE_STRING_BUFFER >= 2 + 2 * USB_SRV_STRING_CHARS_MAX, "room for a string");
const char hex_upper[] = "0123456789ABCDEF";

} // namespace

extern "C" {

const uint8_t* usb_srv_device_descriptor(void) {
    return kDevice;
}
const uint8_t* usb_srv_qualifier_descriptor(void) {
    return kQualifier;
}
const uint8_t* usb_srv_bos_descriptor(void) {
    return kBos;
}
const uint8_t* usb_srv_ms_os_20_descriptor_set(void) {
    return kMsOs.bytes;
}

const uint8_t* usb_srv_configuration_descriptor(uint8_t index, bool high_speed, bool other_speed) {
    // There is one configuration, number 0; null tells the caller that the index does not exist.
    if(index != 0) return nullptr;
    // The other-speed configuration is the other speed's descriptor.
    const bool hs = other_speed ? !high_speed : high_speed;
    // At high speed, a request for the other speed turns hs to false and gets the 64-byte bulk
    // sizes with type 7.
    if(other_speed) return hs ? kHighSpeedOther.bytes : kFullSpeedOther.bytes;
    return hs ? kHighSpeed.bytes : kFullSpeed.bytes;
}

// Writes the string into the caller's buffer and returns it, or returns null for an unknown number
// without touching the buffer. The text is put together in ASCII first and widened to UTF-16 at
// the end. The numbers are the ones the device and configuration descriptors refer to.
const uint8_t* usb_srv_string_descriptor(uint8_t index, uint8_t out[2 + 2 * USB_SRV_STRING_CHARS_MAX]) {
    char text[USB_SRV_STRING_CHARS_MAX + 1] = {};
    size_t chars = 0;
    if(index == 0) {
        // The language list: one entry, 0x0409 (US English), low byte first.
        out[0] = 4, out[1] = 3, out[2] = 0x09, out[3] = 0x04;
        return out;
    }
    if(index == 1) {
        strcpy(text, "Zembrik");
    } else if(index == 2) {
        strcpy(text, "TAZU Bar USB Ethernet");
    } else if(index == 3) {
        const uint8_t* uid = vuxo_hal_version_uid();
        // Twelve bytes give 24 digits, high half first: 0xAB becomes "ab".
        for(size_t i = 0; i < 12; i++) {
            text[2 * i] = hex_lower[uid[i] >> 4];
            text[2 * i + 1] = hex_lower[uid[i] & 15];
        }
    } else if(index == 4) {
        strcpy(text, "Network Interface");
    } else if(index == 5) {
        // The Ethernet descriptor's string 5: the network class wants the MAC address as 12
        // upper-case hex digits without separators.
        const uint8_t* mac = vuxo_hal_version_get_usb_mac();
        for(size_t i = 0; i < 6; i++) {
            text[2 * i] = hex_upper[mac[i] >> 4];
            text[2 * i + 1] = hex_upper[mac[i] & 15];
        }
    } else {
        return nullptr;
    }
    chars = strnlen(text, USB_SRV_STRING_CHARS_MAX);
    // The length counts the two header bytes, so 7 characters give 16.
    out[0] = static_cast<uint8_t>(2 + 2 * chars);
    out[1] = 3;
    for(size_t i = 0; i < chars; i++) {
        out[2 + 2 * i] = static_cast<uint8_t>(text[i]);
        out[3 + 2 * i] = 0;
    }
    return out;
}

// Returns false to refuse a request. For an accepted one, data points either into buffer or at
// constant data, so the buffer has to stay valid until the answer is sent. A short wLength cuts
// only size: with 10 the host gets 10 bytes, whose header still gives the full 178.
bool usb_srv_vendor_request(UsbControlStage stage, const UsbSetupPacket* request, const char* hostname,
                            uint8_t buffer[80], const uint8_t** data, size_t* size) {
    *data = nullptr;
    *size = 0;
    if(stage != UsbControlStageSetup) return true;
    if((request->bmRequestType & kRequestTypeMask) != kRequestTypeVendor) return false;
    if(request->bRequest == kWebUsbVendorCode) {
        const size_t name = strnlen(hostname, USB_NETWORK_HOSTNAME_MAX);
        // 3 header bytes and 6 for ".local" surround the name, so "desk1" gives 14. The 80-byte
        // buffer has room for a name of up to 71 characters, and no terminator is written.
        buffer[0] = static_cast<uint8_t>(name + 9);
        buffer[1] = 3;
        buffer[2] = 0; // the plain web scheme
        memcpy(buffer + 3, hostname, name);
        memcpy(buffer + 3 + name, ".local", 6);
        *data = buffer;
        *size = name + 9;
    } else if(request->bRequest == kMsOsVendorCode && request->wIndex == kMsOsDescriptorIndex) {
        *data = kMsOs.bytes;
        *size = sizeof kMsOs.bytes;
    } else {
        return false;
    }
    // The host reads no more than it asked for.
    if(*size > request->wLength) *size = request->wLength;
    return true;
}

} // extern "C"

namespace {

const uint8_t* configuration_cb(uint8_t index, bool high_speed, bool other_speed, void*) {
    return usb_srv_configuration_descriptor(index, high_speed, other_speed);
}

// The language id is not checked: every string is in the one language string 0 names.
const uint8_t* string_cb(uint8_t index, uint16_t, uint8_t out[USB_DEVICE_STRING_BUFFER], void*) {
    return usb_srv_string_descriptor(index, out);
}

bool vendor_cb(UsbControlStage stage, const UsbSetupPacket* request, const uint8_t** data, size_t* size,
               void* context) {
    // Static because data still points into it after the return; a local array would be gone
    // before the answer is sent.
    static uint8_t url[80]; // only the USB service's thread answers requests
    // The context given to the device layer must be the host name, a valid string, since its
    // length is taken without a null check.
    return usb_srv_vendor_request(stage, request, static_cast<const char*>(context), url, data, size);
}

} // namespace

// The table is constant and lives as long as the program, so the caller can keep the pointer and
// must not free it.
extern "C" const UsbDeviceDescriptors* usb_srv_descriptors(void) {
    return &kTable;
}
