/* The SPI bus of the back display. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "vuxo_hal_gpio.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ChipSpi;
typedef struct VuxoHalSpiBus VuxoHalSpiBus;
typedef struct VuxoHalSpiBusHandle VuxoHalSpiBusHandle;

/* Bus and handle events are numbered separately: Activate is 4 here but 2 for a handle, so a value
   must not be passed from one callback to the other. */
typedef enum {
    VuxoHalSpiBusEventInit = 0,
    VuxoHalSpiBusEventDeinit = 1,
    VuxoHalSpiBusEventLock = 2,
    VuxoHalSpiBusEventUnlock = 3,
    VuxoHalSpiBusEventActivate = 4,
    VuxoHalSpiBusEventDeactivate = 5,
} VuxoHalSpiBusEvent;

typedef enum {
    VuxoHalSpiBusHandleEventInit = 0,
    VuxoHalSpiBusHandleEventDeinit = 1,
    VuxoHalSpiBusHandleEventActivate = 2,
    VuxoHalSpiBusHandleEventDeactivate = 3,
} VuxoHalSpiBusHandleEvent;

typedef void (*VuxoHalSpiBusEventCallback)(VuxoHalSpiBus* bus, VuxoHalSpiBusEvent event);
typedef void (*VuxoHalSpiBusHandleEventCallback)(const VuxoHalSpiBusHandle* handle, VuxoHalSpiBusHandleEvent event);

/* Handles are const, so what changes at run time is kept in the bus they point to, including the
   handle now in use. */
struct VuxoHalSpiBus {
    struct ChipSpi* spi;
    VuxoHalSpiBusEventCallback callback;
    const VuxoHalSpiBusHandle* current_handle;
};

struct VuxoHalSpiBusHandle {
    VuxoHalSpiBus* bus;
    VuxoHalSpiBusHandleEventCallback callback;
    const GpioPin* miso; /* may be NULL */
    const GpioPin* mosi;
    const GpioPin* sck;
    /* High while the bus is free and low for each byte sent; it is high again after
       vuxo_hal_spi_release. */
    const GpioPin* cs;
};

/* Values in the register encoding. */
typedef struct {
    uint32_t mode;         /* 1 master */
    uint32_t transfer_dir; /* 0 full duplex, 1 transmit only */
    uint32_t data_width;   /* bits - 1 */
    uint32_t clk_polarity;
    uint32_t clk_phase;
    uint32_t nss_mode;        /* 1 software */
    /* A value n divides the clock by 2 << n: 0 gives 2, 3 gives 16. */
    uint32_t baud_prescaller; /* /2 << value */
    uint32_t bit_order;       /* 0 MSB first */
    uint32_t crc_mode;        /* 0 off */
    uint32_t crc_poly;
} VuxoHalSpiBusCfg;

extern const VuxoHalSpiBusCfg vuxo_hal_spi_preset_back_display;
extern VuxoHalSpiBus vuxo_hal_spi_bus_1;
extern const VuxoHalSpiBusHandle vuxo_hal_spi_bus_handle_back_display;

void vuxo_hal_spi_config_init_early(void);
void vuxo_hal_spi_config_deinit_early(void);
void vuxo_hal_spi_config_init(void);
void vuxo_hal_spi_bus_init(VuxoHalSpiBus* bus);
void vuxo_hal_spi_bus_deinit(VuxoHalSpiBus* bus);
void vuxo_hal_spi_bus_handle_init(const VuxoHalSpiBusHandle* handle);
void vuxo_hal_spi_bus_handle_deinit(const VuxoHalSpiBusHandle* handle);
/* Must come before each run of transfers and be paired with a release: vuxo_hal_spi_bus_tx halts
   on a handle that has been released. */
void vuxo_hal_spi_acquire(const VuxoHalSpiBusHandle* handle);
void vuxo_hal_spi_release(const VuxoHalSpiBusHandle* handle);
/* A size of 0 halts. A timeout of 0 is accepted and the bytes still go out, unlike the I2C calls,
   which halt on it. */
bool vuxo_hal_spi_bus_tx(const VuxoHalSpiBusHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout);

#ifdef __cplusplus
}
#endif
