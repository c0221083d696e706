/* The serial ports: set-up, polled transfers, interrupt-driven receive with events, DMA in both
 * directions, and the serial control that owns the ports and the debug log port. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VuxoHalSerialIdUsart1 = 0,
    VuxoHalSerialIdUsart2 = 1,
    VuxoHalSerialIdUsart3 = 2,
    VuxoHalSerialIdUart4 = 3,
    VuxoHalSerialIdUart5 = 4,
    VuxoHalSerialIdUsart6 = 5,
    VuxoHalSerialIdMax = 6,
} VuxoHalSerialId;

typedef struct {
    VuxoHalSerialId id;
    bool in_use;
} VuxoHalSerialHandle;

typedef enum {
    VuxoHalSerialDirectionNone = 0,
    VuxoHalSerialDirectionTx = 1,
    VuxoHalSerialDirectionRx = 2,
    VuxoHalSerialDirectionTxRx = 3,
} VuxoHalSerialDirection;

typedef enum {
    VuxoHalSerialConfigDataBits7 = 0,
    VuxoHalSerialConfigDataBits8 = 1,
    VuxoHalSerialConfigDataBits9 = 2,
} VuxoHalSerialConfigDataBits;

typedef enum {
    VuxoHalSerialConfigParityNone = 0,
    VuxoHalSerialConfigParityEven = 1,
    VuxoHalSerialConfigParityOdd = 2,
} VuxoHalSerialConfigParity;

typedef enum {
    VuxoHalSerialConfigStopBits_0_5 = 0,
    VuxoHalSerialConfigStopBits_1 = 1,
    VuxoHalSerialConfigStopBits_1_5 = 2,
    VuxoHalSerialConfigStopBits_2 = 3,
} VuxoHalSerialConfigStopBits;

typedef enum {
    VuxoHalSerialHwFlowControlNone = 0,
    VuxoHalSerialHwFlowControlRts = 1,
    VuxoHalSerialHwFlowControlCts = 2,
    VuxoHalSerialHwFlowControlRtsCts = 3,
} VuxoHalSerialHwFlowControl;

typedef enum {
    VuxoHalSerialPinTx = 0,
    VuxoHalSerialPinRx = 1,
    VuxoHalSerialPinRts = 2,
    VuxoHalSerialPinCts = 3,
} VuxoHalSerialPin;

typedef enum {
    VuxoHalSerialAutoBaudRateModeStartBit = 0,
    VuxoHalSerialAutoBaudRateModeFallingEdge = 1,
    VuxoHalSerialAutoBaudRateMode0x7FFrame = 2,
    VuxoHalSerialAutoBaudRateMode0x55Frame = 3,
} VuxoHalSerialAutoBaudRateMode;

typedef enum {
    VuxoHalSerialRxEventData = 1,
    VuxoHalSerialRxEventIdle = 2,
    VuxoHalSerialRxEventFrameError = 4,
    VuxoHalSerialRxEventNoiseError = 8,
    VuxoHalSerialRxEventParityError = 16,
    VuxoHalSerialRxEventOverrunError = 32,
} VuxoHalSerialRxEvent;

typedef enum {
    VuxoHalSerialTxEventComplete = 1,
} VuxoHalSerialTxEvent;

/* Both run in interrupt context and must only hand data to threads. */
typedef void (*VuxoHalSerialRxCallback)(VuxoHalSerialHandle* handle, VuxoHalSerialRxEvent events, void* context);
typedef void (*VuxoHalSerialTxCallback)(VuxoHalSerialHandle* handle, VuxoHalSerialTxEvent event, void* context);

void vuxo_hal_serial_init(VuxoHalSerialHandle* handle, uint32_t baud_rate);
void vuxo_hal_serial_deinit(VuxoHalSerialHandle* handle);
bool vuxo_hal_serial_is_baud_rate_supported(VuxoHalSerialHandle* handle, uint32_t baud);
void vuxo_hal_serial_set_baud_rate(VuxoHalSerialHandle* handle, uint32_t baud);
uint32_t vuxo_hal_serial_get_baud_rate(VuxoHalSerialHandle* handle);
void vuxo_hal_serial_suspend(VuxoHalSerialHandle* handle);
void vuxo_hal_serial_resume(VuxoHalSerialHandle* handle);
/* Bytes sent; timeout_ms -1 waits without limit. */
int32_t vuxo_hal_serial_tx(VuxoHalSerialHandle* handle, const uint8_t* buffer, size_t size, int32_t timeout_ms);
bool vuxo_hal_serial_tx_wait_complete(VuxoHalSerialHandle* handle, uint32_t timeout_ms);
bool vuxo_hal_serial_rx_available(VuxoHalSerialHandle* handle);
uint8_t vuxo_hal_serial_rx(VuxoHalSerialHandle* handle);

void vuxo_hal_serial_set_config(VuxoHalSerialHandle* handle, VuxoHalSerialConfigDataBits data_bits,
                                VuxoHalSerialConfigParity parity, VuxoHalSerialConfigStopBits stop_bits);
/* Only on a port with both RTS and CTS pins (USART1); elsewhere it does nothing. */
void vuxo_hal_serial_set_hw_flow_control(VuxoHalSerialHandle* handle, VuxoHalSerialHwFlowControl mode);
/* Measures the far end's rate from its next character (of the mode's shape) and takes it; yields
 * meanwhile. False on time-out or when the character did not fit the mode. */
bool vuxo_hal_serial_set_auto_baud_rate(VuxoHalSerialHandle* handle, VuxoHalSerialAutoBaudRateMode mode,
                                        uint32_t timeout_ms);
/* Input level of one of the port's pins. */
bool vuxo_hal_serial_get_pin_state(VuxoHalSerialHandle* handle, VuxoHalSerialPin pin);

void vuxo_hal_serial_set_rx_callback(VuxoHalSerialHandle* handle, VuxoHalSerialRxCallback cb, void* ctx);
void vuxo_hal_serial_set_tx_callback(VuxoHalSerialHandle* handle, VuxoHalSerialTxCallback cb, void* ctx);
/* The receive interrupt (and the error interrupt with report_errors); the callback must read every
 * waiting byte, or the interrupt comes back. */
void vuxo_hal_serial_async_rx_start(VuxoHalSerialHandle* handle, bool report_errors);
void vuxo_hal_serial_async_rx_stop(VuxoHalSerialHandle* handle);

/* Two GPDMA channels for the port; halts when none is free. */
void vuxo_hal_serial_dma_init(VuxoHalSerialHandle* handle);
/* Start at once; the TX callback gets Complete when the last byte has been taken, the RX
 * callback gets Data when size bytes have arrived, or OverrunError when the channel failed to
 * store them (the reception is over then; a failed transmit reports nothing). */
void vuxo_hal_serial_dma_tx(VuxoHalSerialHandle* handle, const uint8_t* buffer, size_t size);
void vuxo_hal_serial_dma_rx_start(VuxoHalSerialHandle* handle, uint8_t* buffer, size_t size);

void vuxo_hal_serial_control_init(void);
VuxoHalSerialHandle* vuxo_hal_serial_control_acquire(VuxoHalSerialId serial_id);
void vuxo_hal_serial_control_release(VuxoHalSerialHandle* handle);
bool vuxo_hal_serial_control_is_busy(VuxoHalSerialId serial_id);
void vuxo_hal_serial_control_set_logging_config(VuxoHalSerialId serial_id, uint32_t baud_rate);

#ifdef __cplusplus
}
#endif
