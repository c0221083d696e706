/* The USB network adapter's descriptors and vendor requests (WebUSB, Microsoft OS 2.0). */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <usb/usb_device.h>

#ifdef __cplusplus
extern "C" {
#endif

#define USB_SRV_STRING_CHARS_MAX 32

const uint8_t* usb_srv_device_descriptor(void);    /* 18 bytes */
const uint8_t* usb_srv_qualifier_descriptor(void); /* 10 bytes */
/* 94 bytes for the given speed; `other_speed` gives the other speed's with type 7. Index 0 only. */
const uint8_t* usb_srv_configuration_descriptor(uint8_t index, bool high_speed, bool other_speed);
const uint8_t* usb_srv_bos_descriptor(void);          /* 64 bytes */
const uint8_t* usb_srv_ms_os_20_descriptor_set(void); /* 178 bytes */
/* String `index` as a UTF-16 descriptor in `out` (room for 2 + 2 * 32 bytes); NULL: refused. */
const uint8_t* usb_srv_string_descriptor(uint8_t index, uint8_t out[2 + 2 * USB_SRV_STRING_CHARS_MAX]);
/* A vendor control request: true with the answer in `*data`/`*size` (or nothing), false to refuse.
 * `buffer` holds a WebUSB URL (room for 3 + 63 + 6 bytes). */
bool usb_srv_vendor_request(UsbControlStage stage, const UsbSetupPacket* request, const char* hostname,
                            uint8_t buffer[80], const uint8_t** data, size_t* size);

/* The table above for the device layer; its context is the host name (const char*) of the
 * WebUSB landing page. */
const UsbDeviceDescriptors* usb_srv_descriptors(void);

#ifdef __cplusplus
}
#endif
