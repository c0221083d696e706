/*
 * The serial wire between a USART model and its far end (the launcher's terminal, the
 * co-processor simulator): messages on a SOCK_SEQPACKET socket pair. Host code, shared by the
 * 32-bit firmware process and the 64-bit launcher, so every field has a fixed size.
 *
 * Wires of the firmware process (fds named by env vars; the launcher keeps both ends across
 * firmware restarts, so the board drains whatever is pending on its ends at power-on):
 * - TAZU_WIRE_USART6: the debug port, data only.
 * - TAZU_WIRE_USART1: the intercom (RTS/CTS), data, credit and lines.
 * - TAZU_WIRE_USART2: the co-processor's ROM bootloader port, data only (no flow control).
 * - TAZU_WIRE_917_LINES: the co-processor's reset and boot-select lines, see BoardWireLines.
 *
 * Data: the payload follows the header (at most BOARD_WIRE_MAX_DATA bytes); the header carries
 * the sender's line settings, which the receiver checks against its own (3 % on the rate).
 * A USART model delivers received bytes into its FIFO at its own frame time.
 *
 * Credit (stands for RTS/CTS): `value` is the running total (32-bit, wrapping) of receive room
 * the sender of the Credit has made since the wire opened or since the last reset. A sender of
 * Data keeps the total of Data bytes it has sent and sends only while
 * (int32_t)(credit_total - sent_total) > 0. A Credit with data_bits == BOARD_WIRE_CREDIT_RESET
 * (and value 0) restarts the totals of both directions at 0; both sides restart their counters
 * when they send or receive it. The board sends it at power-on, before anything else.
 * The board's USART grants credit only while its RTS flow control is on and its receiver is
 * enabled: its free FIFO room, plus the bytes an armed DMA reception still takes (the DMA drains
 * the FIFO beat by beat, so that room is certain); more follows as bytes leave the receive side.
 * With CTS flow control on it sends no Data beyond the far end's credit; with it off it sends
 * regardless (and the far end may overrun).
 *
 * Lines on a USART wire: bit 0 is the sender's RTS level (0 = low = asserted, ready), which the
 * board shows as the level of its CTS pin (USART1: PB4).
 * Lines on TAZU_WIRE_917_LINES, from the board only: bit 0 = PA4 (co-processor reset, active low),
 * bit 1 = PC7 (boot select: low at reset release = ROM bootloader on USART2, high = firmware on
 * USART1), the levels on the pins (released pins read high through the board's pull-ups); sent at
 * power-on (after the drain) and at every change of either level.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    BoardWireData = 1,   /* bytes, sent with the sender's line settings */
    BoardWireCredit = 2, /* running total of receive room (stands for RTS) */
    BoardWireLines = 3,  /* line levels, see above */
    BoardWireBreak = 4,
};

/* `data_bits` of a Credit message that restarts the totals of both directions. */
#define BOARD_WIRE_CREDIT_RESET 0xFFu

/* Bits of `value` in a Lines message. */
#define BOARD_WIRE_LINE_RTS 0x1u     /* on a USART wire */
#define BOARD_WIRE_LINE_917_RST 0x1u /* PA4, on the lines wire */
#define BOARD_WIRE_LINE_917_SWO 0x2u /* PC7, on the lines wire */

typedef struct __attribute__((packed)) {
    uint8_t type;
    uint8_t data_bits; /* 7, 8 or 9; BOARD_WIRE_CREDIT_RESET in a resetting Credit */
    uint8_t parity;    /* 0 none, 1 even, 2 odd */
    uint8_t stop_bits; /* in half bits: 1, 2, 3, 4 */
    uint32_t baud;     /* the rate the sender's registers produce */
    uint32_t value;    /* credit total or line levels */
} BoardWireHeader;

#define BOARD_WIRE_MAX_DATA 1024u

/* A terminal at `terminal_baud` reads the sender's bytes only within 3 % of its rate. */
static inline int board_wire_baud_matches(uint32_t sender, uint32_t terminal) {
    uint64_t a = sender, b = terminal;
    uint64_t diff = a > b ? a - b : b - a;
    return diff * 100u <= b * 3u;
}

#ifdef __cplusplus
}
#endif
