/*
 * The serial wire between a USART model and its far end (the launcher's terminal, the
 * co-processor simulator): messages on a SOCK_SEQPACKET socket pair. Host code, shared by the
 * 32-bit firmware process and the 64-bit launcher, so every field has a fixed size.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    BoardWireData = 1,   /* bytes, sent with the sender's line settings */
    BoardWireCredit = 2, /* the receiver's free FIFO slots (stands for RTS) */
    BoardWireLines = 3,  /* line levels: bit 0 RTS */
    BoardWireBreak = 4,
};

typedef struct __attribute__((packed)) {
    uint8_t type;
    uint8_t data_bits; /* 7, 8 or 9 */
    uint8_t parity;    /* 0 none, 1 even, 2 odd */
    uint8_t stop_bits; /* in half bits: 1, 2, 3, 4 */
    uint32_t baud;     /* the rate the sender's registers produce */
    uint32_t value;    /* credit count or line levels */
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
