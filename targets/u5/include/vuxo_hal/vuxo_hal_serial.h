/* The serial ports, polled transfers (the rest of the driver comes with the intercom link), and
 * the serial control that owns them and the debug log port. */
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

void vuxo_hal_serial_control_init(void);
VuxoHalSerialHandle* vuxo_hal_serial_control_acquire(VuxoHalSerialId serial_id);
void vuxo_hal_serial_control_release(VuxoHalSerialHandle* handle);
bool vuxo_hal_serial_control_is_busy(VuxoHalSerialId serial_id);
void vuxo_hal_serial_control_set_logging_config(VuxoHalSerialId serial_id, uint32_t baud_rate);

#ifdef __cplusplus
}
#endif
