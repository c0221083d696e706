/* UCPD1, the USB Type-C and Power Delivery PHY of the sink, with its two DMA channels. The PD
 * protocol is the power service's; this layer moves messages and reports what the PHY saw. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The levels a CC line shows: none, default USB (500 mA), 1.5 A, 3 A. */
typedef enum {
    VuxoHalUcpdCcNone = 0,
    VuxoHalUcpdCcDefault = 1,
    VuxoHalUcpdCc1500mA = 2,
    VuxoHalUcpdCc3000mA = 3,
} VuxoHalUcpdCcLevel;

typedef enum {
    VuxoHalUcpdEventTypeC = 0,     /* a CC level changed: cc1, cc2 (the detectors are off until re-enabled) */
    VuxoHalUcpdEventRxDone = 1,    /* a message: ordered_set, data, size (valid during the callback) */
    VuxoHalUcpdEventRxError = 2,   /* a message with a bad CRC or an overrun */
    VuxoHalUcpdEventHardReset = 3, /* the far end sent a Hard Reset */
    VuxoHalUcpdEventTxDone = 4,    /* the transmitter is idle again: sent or discarded */
} VuxoHalUcpdEventType;

typedef struct {
    VuxoHalUcpdEventType type;
    uint8_t cc1, cc2;
    uint8_t ordered_set; /* 0 SOP ... 7 SOP''_Debug */
    bool sent;           /* TxDone: false when discarded */
    const uint8_t* data;
    size_t size;
} VuxoHalUcpdEvent;

/* Called in the interrupt (priority Highest): FromISR calls only. */
typedef void (*VuxoHalUcpdCallback)(const VuxoHalUcpdEvent* event, void* context);

/* Set-up: CC pins analog, clocks, timing (prescaler /2, transition window 10, gap 15, half bit
 * 14), SOP and Hard Reset accepted, dead-battery pull-downs released, both CC lines on in sink
 * mode, DMA channels for reception into `rx_buffer` (`rx_size` bytes, request 91) and
 * transmission (request 90). Waits, without limit, for the first Type-C event, then installs the
 * interrupt. Halts when the DMA has no channel for it. */
void vuxo_hal_ucpd_init(uint8_t* rx_buffer, size_t rx_size, VuxoHalUcpdCallback callback, void* context);
void vuxo_hal_ucpd_get_cc(uint8_t* cc1, uint8_t* cc2);
/* The Type-C detectors: off after each event, on again from the poll. */
void vuxo_hal_ucpd_detectors_enable(bool enabled);
/* The PHY's line (1 CC1, 2 CC2) with reception restarted and the message interrupts on; 0: the
 * receiver off, its DMA stopped and those interrupts masked. */
void vuxo_hal_ucpd_select_line(uint8_t line);
void vuxo_hal_ucpd_rx_enable(bool enabled);
/* An SOP message, header first, at most 30 bytes: it is copied, so the caller's buffer is free
 * on return. Also from the interrupt (GoodCRC). */
void vuxo_hal_ucpd_transmit(const uint8_t* data, size_t size);
void vuxo_hal_ucpd_send_hard_reset(void);

#ifdef __cplusplus
}
#endif
