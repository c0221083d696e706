/*
 * Our USB device layer: the device on the high-speed controller (port 0) with one CDC-NCM network
 * function (control interface 0, data interface 1 with alternate settings 0 and 1). The layer
 * answers the host's control transfers: the standard requests from the descriptors its client
 * supplies, the NCM class requests itself, vendor requests through the client. The controller's
 * device block carries whole Ethernet frames (the NTB framing is the controller model's business).
 * The device is mounted once the host has set configuration 1 and the data interface's alternate
 * setting 1; a bus reset or the cable going unconfigures it.
 *
 * Threads: usb_device_task runs in one thread (the USB service), which gets every callback;
 * usb_ncm_transmit may be called from any one thread at a time (the IP stack's).
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct __attribute__((packed)) {
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
} UsbSetupPacket;

typedef enum {
    UsbControlStageSetup,
    UsbControlStageData,
    UsbControlStageAck,
} UsbControlStage;

/* Room for the longest string descriptor. */
#define USB_DEVICE_STRING_BUFFER 256u

/* The device's descriptors and vendor requests. Descriptors are returned whole (their own
 * length fields say how long); NULL refuses the request. */
typedef struct {
    const uint8_t* (*device)(void* context);
    const uint8_t* (*qualifier)(void* context); /* may be NULL: no other speed */
    const uint8_t* (*configuration)(uint8_t index, bool high_speed, bool other_speed, void* context);
    const uint8_t* (*bos)(void* context); /* may be NULL */
    const uint8_t* (*string)(uint8_t index, uint16_t language, uint8_t out[USB_DEVICE_STRING_BUFFER], void* context);
    /* At the setup stage: true with the answer in `*data`/`*size` (or none), false to stall.
     * Called again at the status stage (the answer is ignored). May be NULL: vendor requests stall. */
    bool (*vendor_request)(UsbControlStage stage, const UsbSetupPacket* request, const uint8_t** data, size_t* size,
                           void* context);
} UsbDeviceDescriptors;

typedef enum {
    UsbSpeedAuto,
    UsbSpeedFull,
    UsbSpeedHigh,
} UsbSpeed;

/* The bus changed: mounted or not, suspended or not. */
typedef void (*UsbDeviceStateCallback)(bool mounted, bool suspended, void* context);
/* One formatted line of the layer's debug output. */
typedef void (*UsbDeviceLogCallback)(const char* text, void* context);
/* A received frame (size > 0). The buffer stays ours until usb_ncm_receive_renew. */
typedef void (*UsbNcmReceiveCallback)(const uint8_t* frame, size_t size, void* context);
/* Copies the frame being sent into `buffer` (room for `size` bytes); returns the bytes written. */
typedef size_t (*UsbNcmFillCallback)(uint8_t* buffer, size_t size, void* context);

#define USB_NCM_MAX_FRAME 1514u

/* Before usb_device_init; `descriptors` stays in use. */
void usb_device_set_descriptors(const UsbDeviceDescriptors* descriptors, void* context);
void usb_device_set_state_callback(UsbDeviceStateCallback callback, void* context);
void usb_device_set_log_callback(UsbDeviceLogCallback callback, void* context);

/* Brings up the device on `port` (only 0 exists) and connects it to the bus. */
bool usb_device_init(uint8_t port, UsbSpeed speed);
/* The controller's interrupt processing (call from the port's interrupt handler). */
void usb_device_irq(uint8_t port);
/* Runs the work the interrupt left; waits up to `timeout` ticks for some (0xFFFFFFFF: for ever). */
void usb_device_task(uint32_t timeout);

bool usb_device_mounted(void); /* configured with the data interface running; any thread */
bool usb_device_suspended(void);
UsbSpeed usb_device_speed(void); /* Full or High once mounted */

void usb_ncm_set_receive_callback(UsbNcmReceiveCallback callback, void* context);
/* Re-arms reception after a frame was handled. */
void usb_ncm_receive_renew(void);
/* True while a frame of `size` bytes can go out now (mounted, not suspended, not too long). */
bool usb_ncm_can_transmit(size_t size);
/* Sends one frame of `size` bytes that `fill` copies into the transmit buffer. */
bool usb_ncm_transmit(size_t size, UsbNcmFillCallback fill, void* context);

typedef struct {
    uint32_t rx_frames, tx_frames;
    uint32_t rx_dropped; /* no room at the controller, or too long */
    uint32_t tx_refused; /* not mounted, suspended or too long */
} UsbNcmStats;
void usb_ncm_get_stats(UsbNcmStats* stats);

#ifdef __cplusplus
}
#endif
