/* Peripheral clock and reset control. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Numbers the peripherals whose clock and reset are controlled, and maps each number to a register
   group and a bit mask. A caller passes a VuxoHalBus value to the enable, reset, disable or query
   call; the same value is the index into the constant vuxo_hal_bus table. The names with _GRP take
   a slot of their own among the peripherals, so the values run without a gap from 0 to 99.
   Enumerators and table entries must stay in the same order. */
typedef enum {
    VuxoHalBusAHB1_GRP1 = 0,
    VuxoHalBusGPDMA1,
    VuxoHalBusCORDIC,
    VuxoHalBusFMAC,
    VuxoHalBusMDF1,
    VuxoHalBusFLASH,
    VuxoHalBusCRC,
    VuxoHalBusTSC,
    VuxoHalBusRAMCFG,
    VuxoHalBusDMA2D,
    VuxoHalBusGTZC1,
    VuxoHalBusBKPSRAM,
    VuxoHalBusICACHE1,
    VuxoHalBusDCACHE1,
    VuxoHalBusSRAM1,
    /* The explicit values equal the running count: SRAM1 is 14, so this is 15. A peripheral
       inserted above without raising the later explicit values would share its number with the
       next group. */
    VuxoHalBusAHB2_GRP1 = 15,
    VuxoHalBusGPIOA,
    VuxoHalBusGPIOB,
    VuxoHalBusGPIOC,
    VuxoHalBusGPIOD,
    VuxoHalBusGPIOE,
    VuxoHalBusGPIOF,
    VuxoHalBusGPIOG,
    VuxoHalBusGPIOH,
    VuxoHalBusGPIOI,
    VuxoHalBusGPIOJ,
    VuxoHalBusADC12,
    VuxoHalBusDCMI_PSSI,
    VuxoHalBusOTG_HS,
    VuxoHalBusUSBHS,
    VuxoHalBusUSBPHY,
    VuxoHalBusRNG,
    VuxoHalBusPKA,
    VuxoHalBusOCTOSPIM,
    VuxoHalBusOTFDEC1,
    VuxoHalBusSDMMC1,
    VuxoHalBusSDMMC2,
    VuxoHalBusSRAM2,
    VuxoHalBusSRAM3,
    VuxoHalBusAHB3_GRP1 = 39,
    VuxoHalBusLPGPIO1,
    VuxoHalBusPWR,
    VuxoHalBusADC4,
    VuxoHalBusDAC1,
    VuxoHalBusLPDMA1,
    VuxoHalBusADF1,
    VuxoHalBusGTZC2,
    VuxoHalBusSRAM4,
    VuxoHalBusAHB2_GRP2 = 48,
    VuxoHalBusFSMC,
    VuxoHalBusOCTOSPI1,
    VuxoHalBusOCTOSPI2,
    VuxoHalBusHSPI1,
    VuxoHalBusSRAM5,
    VuxoHalBusAPB1_GRP1 = 54,
    VuxoHalBusTIM2,
    VuxoHalBusTIM3,
    VuxoHalBusTIM4,
    VuxoHalBusTIM5,
    VuxoHalBusTIM6,
    VuxoHalBusTIM7,
    VuxoHalBusWWDG,
    VuxoHalBusSPI2,
    VuxoHalBusUSART2,
    VuxoHalBusUSART3,
    VuxoHalBusUART4,
    VuxoHalBusUART5,
    VuxoHalBusI2C1,
    VuxoHalBusI2C2,
    VuxoHalBusCRS,
    VuxoHalBusUSART6,
    VuxoHalBusAPB1_GRP2 = 71,
    VuxoHalBusI2C4,
    VuxoHalBusLPTIM2,
    VuxoHalBusFDCAN1,
    VuxoHalBusUCPD1,
    VuxoHalBusI2C5,
    VuxoHalBusI2C6,
    VuxoHalBusAPB2_GRP1 = 78,
    VuxoHalBusTIM1,
    VuxoHalBusSPI1,
    VuxoHalBusTIM8,
    VuxoHalBusUSART1,
    VuxoHalBusTIM15,
    VuxoHalBusTIM16,
    VuxoHalBusTIM17,
    VuxoHalBusSAI1,
    VuxoHalBusSAI2,
    VuxoHalBusAPB3_GRP1 = 88,
    VuxoHalBusSYSCFG,
    VuxoHalBusSPI3,
    VuxoHalBusLPUART1,
    VuxoHalBusI2C3,
    VuxoHalBusLPTIM1,
    VuxoHalBusLPTIM3,
    VuxoHalBusLPTIM4,
    VuxoHalBusOPAMP,
    VuxoHalBusCOMP,
    VuxoHalBusVREF,
    VuxoHalBusRTCAPB,
    /* One past the last entry, RTCAPB at 99: it sizes the table and is not a valid index. */
    VuxoHalBusMAX = 100,
} VuxoHalBus;

typedef struct {
    uint8_t group; /* index of the clock-enable and reset registers */
    uint32_t mask;
} VuxoHalBusEntry;

extern const VuxoHalBusEntry vuxo_hal_bus[VuxoHalBusMAX];

/* Comes after the clock step and before DMA in the early start-up order. */
void vuxo_hal_bus_init_early(void);
void vuxo_hal_bus_deinit_early(void);
void vuxo_hal_bus_enable(VuxoHalBus bus);
void vuxo_hal_bus_reset(VuxoHalBus bus);
void vuxo_hal_bus_disable(VuxoHalBus bus);
bool vuxo_hal_bus_is_enabled(VuxoHalBus bus);

#ifdef __cplusplus
}
#endif
