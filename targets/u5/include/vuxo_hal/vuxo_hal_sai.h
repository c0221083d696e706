/* The audio output: SAI1 block A sends 16-bit mono samples (each in both slots of an I2S frame)
 * to the amplifier, fed by one DMA channel that loops over the caller's buffer and interrupts at
 * its half and at its end. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "drivers/ns4168.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VuxoHalSaiEventHalfTransfer = 0,     /* the first half has been sent and may be refilled */
    VuxoHalSaiEventTransferComplete = 1, /* the second half has been sent; the first plays again */
} VuxoHalSaiEvent;

/* Runs in the DMA interrupt: it may only signal a thread. */
typedef void (*VuxoHalSaiCallback)(VuxoHalSaiEvent event, void* context);

typedef struct {
    VuxoHalSaiCallback callback;
    void* callback_context;
    uint32_t dma_channel;
    uint32_t dma_data_ptr;  /* bus address of the buffer */
    uint32_t dma_data_size; /* bytes */
    NS4168* ns4168;
} VuxoHalSai;

extern VuxoHalSai vuxo_hal_sai;

/* Part of the late init. False (logged) when the block cannot be disabled first. */
bool vuxo_hal_sai_init(void);
/* `buffer_depth` samples; NULL or 0 halts. */
void vuxo_hal_sai_set_buffer(int16_t* buffer, size_t buffer_depth);
void vuxo_hal_sai_set_callback(VuxoHalSaiCallback callback, void* context);
/* Amplifier on (65 Hz high-pass, about 10 ms), then DMA and block. Halts without a buffer, while
 * the channel still runs (a second start) or when the block does not report enabled. */
void vuxo_hal_sai_start(void);
/* Block and DMA off (halts if either does not stop), then the amplifier. */
void vuxo_hal_sai_stop(void);
/* The divider for a kernel clock: 10 x clock / (44100 x 256), rounded up only from .9. */
uint32_t vuxo_hal_sai_divider(uint32_t kernel_hz);

#ifdef __cplusplus
}
#endif
