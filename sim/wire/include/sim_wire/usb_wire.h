/*
 * The USB cable between the board's USB controller and the computer on its far end (the
 * launcher): messages on a SOCK_SEQPACKET socket (fd in TAZU_WIRE_USB). The launcher keeps its end
 * across firmware restarts, so the board drains what is pending at power-on. Host code, shared by
 * the 32-bit firmware process and the 64-bit launcher: every field has a fixed size, multi-byte
 * fields are little endian as on the bus.
 *
 * Each message starts with a BoardUsbHeader.
 * - Hello, board -> host, at power-on and whenever the device's soft-connect changes:
 *   `value` bit 0 = the device is connected to the bus (its D+ pull-up is on).
 * - State, host -> board, at every change and in answer to Hello: `value` bit 0 = the cable is
 *   in and the port is enabled (the device sees a powered bus), bit 1 = the host suspended the
 *   bus, bit 2 = a bus reset (the device goes back to address 0, unconfigured; also implied when
 *   bit 0 rises or falls).
 * - Setup, host -> board: a BoardUsbSetupMessage, one control transfer on endpoint 0. For a
 *   host-to-device request with wLength > 0 the data stage follows: exactly wLength bytes, at
 *   most BOARD_USB_CONTROL_MAX. A device-to-host request carries no data. Only the device at
 *   `address` answers; a new Setup aborts the one in progress, as on the bus.
 * - Reply, board -> host: a BoardUsbReplyMessage answering the Setup with the same tag. Status
 *   Ack: the data stage (device to host: at most wLength bytes, fewer ends it with a short
 *   packet) or, with no data, the zero-length status stage. Stall: the device refused the
 *   request. Error: the transfer was malformed (wrong data length, over the limit) and never
 *   reached the device.
 * - Frame, either way, only while the device has its NCM data interface running (configuration
 *   1, alternate setting 1): one whole Ethernet frame after the header (the data interface's
 *   payload without the NTB framing: one frame per message, never split); `value` = its length.
 *   The receiver drops frames it has no room for.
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
    BoardUsbSetup = 4,
    BoardUsbReply = 5,
};

#define BOARD_USB_HELLO_CONNECTED 0x1u
#define BOARD_USB_STATE_ATTACHED 0x1u
#define BOARD_USB_STATE_SUSPENDED 0x2u
#define BOARD_USB_STATE_RESET 0x4u

/* wMaxSegmentSize of the NCM function: the largest Ethernet frame, without its CRC. */
#define BOARD_USB_MAX_FRAME 1514u
/* The longest data stage of a control transfer on this cable. */
#define BOARD_USB_CONTROL_MAX 1024u

typedef struct __attribute__((packed)) {
    uint8_t type;
    uint8_t reserved[3];
    uint32_t value; /* Hello and State bits; a Frame's length; a Setup's or Reply's tag */
} BoardUsbHeader;

typedef struct __attribute__((packed)) {
    BoardUsbHeader header; /* type Setup, value = a tag of the host's choice */
    uint8_t address;       /* the device address the transfer goes to (0 before SET_ADDRESS) */
    uint8_t reserved[3];
    uint8_t setup[8]; /* bmRequestType, bRequest, wValue, wIndex, wLength */
} BoardUsbSetupMessage;

enum {
    BoardUsbReplyAck = 0,
    BoardUsbReplyStall = 1,
    BoardUsbReplyError = 2,
};

typedef struct __attribute__((packed)) {
    BoardUsbHeader header; /* type Reply, value = the Setup's tag */
    uint8_t status;        /* BoardUsbReplyAck, Stall or Error */
    uint8_t reserved[3];
} BoardUsbReplyMessage;

#ifdef __cplusplus
static_assert(sizeof(BoardUsbHeader) == 8 && sizeof(BoardUsbSetupMessage) == 20 && sizeof(BoardUsbReplyMessage) == 12,
              "wire layout");
#endif

#ifdef __cplusplus
}
#endif
