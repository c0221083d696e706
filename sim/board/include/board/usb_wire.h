/*
 * The USB cable between the board's USB controller and the computer on its far end (the
 * launcher): messages on a SOCK_SEQPACKET socket (fd in TAZU_WIRE_USB). The launcher keeps its end
 * across firmware restarts, so the board drains what is pending at power-on. Host code, shared by
 * the 32-bit firmware process and the 64-bit launcher: every field has a fixed size.
 *
 * Each message is a BoardUsbHeader, followed for a Frame by one whole Ethernet frame (the NCM
 * data interface's payload, without the NTB framing: one frame per message, never split).
 * - Hello, board -> host, at power-on and whenever the device's soft-connect changes:
 *   `value` bit 0 = the device is connected to the bus (its D+ pull-up is on).
 * - State, host -> board, at every change and in answer to Hello: `value` bit 0 = the cable is
 *   in and the host has configured the device (mounted), bit 1 = the host suspended the bus.
 * - Frame, either way, only while mounted; the receiver drops frames it has no room for.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    BoardUsbHello = 1,
    BoardUsbState = 2,
    BoardUsbFrame = 3,
};

#define BOARD_USB_HELLO_CONNECTED 0x1u
#define BOARD_USB_STATE_MOUNTED 0x1u
#define BOARD_USB_STATE_SUSPENDED 0x2u

/* wMaxSegmentSize of the NCM function: the largest Ethernet frame, without its CRC. */
#define BOARD_USB_MAX_FRAME 1514u

typedef struct __attribute__((packed)) {
    uint8_t type;
    uint8_t reserved[3];
    uint32_t value; /* Hello and State bits; the frame's length for a Frame */
} BoardUsbHeader;

#ifdef __cplusplus
}
#endif
