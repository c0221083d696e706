/* Allocation of the GPDMA1 channels. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "vuxo_hal_interrupt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Keeps one record for each of the 16 GPDMA1 channels, indexed by channel number, with its use
   flag and its interrupt. */
typedef struct {
    bool allocated;
    VuxoHalInterruptId interrupt_id;
} VuxoHalGpdmaChannel;

#define VUXO_HAL_GPDMA_CHANNELS 16

extern VuxoHalGpdmaChannel vuxo_hal_gpdma_channel[VUXO_HAL_GPDMA_CHANNELS];

void vuxo_hal_dma_init_early(void);
void vuxo_hal_dma_deinit_early(void);
/* Check the result before using `*channel`: the 16 channels can run out. */
bool vuxo_hal_dma_allocate_gpdma_channel(uint32_t* channel);
void vuxo_hal_dma_free_gpdma_channel(uint32_t channel);
VuxoHalInterruptId vuxo_hal_dma_get_gpdma_interrupt_id(uint32_t channel);

#ifdef __cplusplus
}
#endif
