/* The I2C bus of the light sensor and the charger. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Describes an I2C bus and the handles through which it is used, and declares the transfers. A
   handle points to its bus and the bus records its current handle, so the changing state sits in
   the bus while the handle stays constant. Both carry a callback that receives their events. A
   caller acquires the handle, runs transfers, which take a time-out in milliseconds and report
   success as a bool, then releases it. */
struct ChipI2c;
typedef struct VuxoHalI2cBus VuxoHalI2cBus;
typedef struct VuxoHalI2cBusHandle VuxoHalI2cBusHandle;

typedef enum {
    VuxoHalI2cBusEventInit = 0,
    VuxoHalI2cBusEventDeinit = 1,
    VuxoHalI2cBusEventLock = 2,
    VuxoHalI2cBusEventUnlock = 3,
    VuxoHalI2cBusEventActivate = 4,
    VuxoHalI2cBusEventDeactivate = 5,
} VuxoHalI2cBusEvent;

typedef enum {
    VuxoHalI2cBusHandleEventActivate = 0,
    VuxoHalI2cBusHandleEventDeactivate = 1,
} VuxoHalI2cBusHandleEvent;

typedef void (*VuxoHalI2cBusEventCallback)(VuxoHalI2cBus* bus, VuxoHalI2cBusEvent event);
typedef void (*VuxoHalI2cBusHandleEventCallback)(const VuxoHalI2cBusHandle* handle, VuxoHalI2cBusHandleEvent event);

struct VuxoHalI2cBus {
    struct ChipI2c* i2c;
    /* Changes at run time as handles come and go, which is why the bus object, unlike the handle,
       is not const. */
    const VuxoHalI2cBusHandle* current_handle;
    VuxoHalI2cBusEventCallback callback;
};

struct VuxoHalI2cBusHandle {
    VuxoHalI2cBus* bus;
    VuxoHalI2cBusHandleEventCallback callback;
};

/* How a transfer opens. It has to match the way the one before it closed: Start after Stop,
   Restart after AwaitRestart, Resume after Pause. */
typedef enum {
    VuxoHalI2cBeginStart = 0,
    VuxoHalI2cBeginRestart = 1,
    VuxoHalI2cBeginResume = 2,
} VuxoHalI2cBegin;

/* Only Stop ends the exchange on the wire; after either of the others a further transfer has to
   follow, and the last one closes with Stop. */
typedef enum {
    VuxoHalI2cEndStop = 0,
    VuxoHalI2cEndAwaitRestart = 1,
    VuxoHalI2cEndPause = 2,
} VuxoHalI2cEnd;

extern VuxoHalI2cBus vuxo_hal_i2c_bus_1;
extern const VuxoHalI2cBusHandle vuxo_hal_i2c_handle_1;

void vuxo_hal_i2c_init_early(void);
void vuxo_hal_i2c_deinit_early(void);
void vuxo_hal_i2c_init(void);

void vuxo_hal_i2c_acquire(const VuxoHalI2cBusHandle* handle);
void vuxo_hal_i2c_release(const VuxoHalI2cBusHandle* handle);

/* Addresses in 8-bit form (the 7-bit address shifted left by one). */
bool vuxo_hal_i2c_tx_ext(const VuxoHalI2cBusHandle* handle, uint16_t address, bool ten_bit, const uint8_t* data,
                         size_t size, VuxoHalI2cBegin begin, VuxoHalI2cEnd end, uint32_t timeout_ms);
bool vuxo_hal_i2c_rx_ext(const VuxoHalI2cBusHandle* handle, uint16_t address, bool ten_bit, uint8_t* data, size_t size,
                         VuxoHalI2cBegin begin, VuxoHalI2cEnd end, uint32_t timeout_ms);
/* The 8-bit form leaves bit 0 free for the transfer direction: the 7-bit address 0x48 is passed as
   0x90. */
bool vuxo_hal_i2c_tx(const VuxoHalI2cBusHandle* handle, uint8_t address, const uint8_t* data, size_t size,
                     uint32_t timeout_ms);
bool vuxo_hal_i2c_rx(const VuxoHalI2cBusHandle* handle, uint8_t address, uint8_t* data, size_t size,
                     uint32_t timeout_ms);
/* Write and read go to the same address, which suits devices that expect a register number before
   they answer. */
bool vuxo_hal_i2c_trx(const VuxoHalI2cBusHandle* handle, uint8_t address, const uint8_t* tx_data, size_t tx_size,
                      uint8_t* rx_data, size_t rx_size, uint32_t timeout_ms);
bool vuxo_hal_i2c_read_reg_8(const VuxoHalI2cBusHandle* handle, uint8_t address, uint8_t reg, uint8_t* data,
                             uint32_t timeout_ms);
bool vuxo_hal_i2c_read_mem(const VuxoHalI2cBusHandle* handle, uint8_t address, uint8_t mem_addr, uint8_t* data,
                           size_t len, uint32_t timeout_ms);
bool vuxo_hal_i2c_write_reg_8(const VuxoHalI2cBusHandle* handle, uint8_t address, uint8_t reg, uint8_t data,
                              uint32_t timeout_ms);
bool vuxo_hal_i2c_write_reg_16(const VuxoHalI2cBusHandle* handle, uint8_t address, uint8_t reg, uint16_t data,
                               uint32_t timeout_ms);

#ifdef __cplusplus
}
#endif
