/* The interrupt table, its priority scheme and the fault handlers. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Gives the interrupt lines compact ids and ties them to handlers at run time. An id indexes two
   parallel tables: the constant one holds the controller's line number, the writable one the ISR
   and its context. A driver installs its ISR through the set_isr calls, and the line's entry point
   then hands the id to vuxo_hal_interrupt_call. The order of the ids must therefore match
   vuxo_hal_interrupt_irqn. */
typedef enum {
    VuxoHalInterruptIdSdMmc1 = 0,
    /* GPDMA1 channel n has id 1 + n, so channel 15 is 16; LPDMA1 follows with 17 to 20, which
       meets the explicit 21 of DMA2D. */
    VuxoHalInterruptIdGPDMA1Channel0,
    VuxoHalInterruptIdGPDMA1Channel1,
    VuxoHalInterruptIdGPDMA1Channel2,
    VuxoHalInterruptIdGPDMA1Channel3,
    VuxoHalInterruptIdGPDMA1Channel4,
    VuxoHalInterruptIdGPDMA1Channel5,
    VuxoHalInterruptIdGPDMA1Channel6,
    VuxoHalInterruptIdGPDMA1Channel7,
    VuxoHalInterruptIdGPDMA1Channel8,
    VuxoHalInterruptIdGPDMA1Channel9,
    VuxoHalInterruptIdGPDMA1Channel10,
    VuxoHalInterruptIdGPDMA1Channel11,
    VuxoHalInterruptIdGPDMA1Channel12,
    VuxoHalInterruptIdGPDMA1Channel13,
    VuxoHalInterruptIdGPDMA1Channel14,
    VuxoHalInterruptIdGPDMA1Channel15,
    VuxoHalInterruptIdLPDMA1Channel0,
    VuxoHalInterruptIdLPDMA1Channel1,
    VuxoHalInterruptIdLPDMA1Channel2,
    VuxoHalInterruptIdLPDMA1Channel3,
    VuxoHalInterruptIdDMA2D = 21,
    VuxoHalInterruptIdGPU2D = 22,
    VuxoHalInterruptIdGPU2DError = 23,
    VuxoHalInterruptIdUsart1 = 24,
    VuxoHalInterruptIdUsart2 = 25,
    VuxoHalInterruptIdUsart3 = 26,
    VuxoHalInterruptIdUsart6 = 27,
    VuxoHalInterruptIdUart4 = 28,
    VuxoHalInterruptIdUart5 = 29,
    VuxoHalInterruptIdRcc = 30,
    VuxoHalInterruptIdLPUART1 = 31,
    VuxoHalInterruptIdLPTIM1 = 32,
    VuxoHalInterruptIdLPTIM2 = 33,
    VuxoHalInterruptIdLPTIM3 = 34,
    VuxoHalInterruptIdLPTIM4 = 35,
    VuxoHalInterruptIdUCPD1 = 36,
    VuxoHalInterruptIdUSBHS = 37,
    VuxoHalInterruptIdMax = 38,
} VuxoHalInterruptId;

/* A larger number is more urgent here, the reverse of the controller, where the lower level wins.
   With 10 - p, Lowest becomes 13, Normal 10, Highest 7 and RiroDuru 4. */
typedef enum {
    VuxoHalInterruptPriorityLowest = -3,
    VuxoHalInterruptPriorityLower = -2,
    VuxoHalInterruptPriorityLow = -1,
    VuxoHalInterruptPriorityNormal = 0,
    VuxoHalInterruptPriorityHigh = 1,
    VuxoHalInterruptPriorityHigher = 2,
    VuxoHalInterruptPriorityHighest = 3,
    VuxoHalInterruptPriorityRiroDuru = 6,
} VuxoHalInterruptPriority;

typedef void (*VuxoHalInterruptISR)(void* context);

typedef struct {
    VuxoHalInterruptISR isr;
    void* context;
} VuxoHalInterruptISREntry;

extern const uint8_t vuxo_hal_interrupt_irqn[VuxoHalInterruptIdMax];
extern VuxoHalInterruptISREntry vuxo_hal_interrupt_isr[VuxoHalInterruptIdMax];

/* The controller level of a priority: 10 - p. */
uint32_t vuxo_hal_interrupt_level(VuxoHalInterruptPriority priority);

void vuxo_hal_interrupt_init(void);
void vuxo_hal_interrupt_set_isr_ex(VuxoHalInterruptId id, VuxoHalInterruptPriority priority, VuxoHalInterruptISR isr,
                                   void* context);
void vuxo_hal_interrupt_set_isr(VuxoHalInterruptId id, VuxoHalInterruptISR isr, void* context);
/* Runs the installed ISR of an id (the lines' entry points); halts when there is none. */
void vuxo_hal_interrupt_call(VuxoHalInterruptId id);
uint32_t vuxo_hal_interrupt_get_time_in_isr_total(void);
/* Takes the processor's exception number, not a VuxoHalInterruptId: on Cortex-M, external line n
   is exception n + 16. */
const char* vuxo_hal_interrupt_get_name(uint8_t exception_number);

#ifdef __cplusplus
}
#endif
