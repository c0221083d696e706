/* The BH1730 ambient-light sensor on the I2C bus (8-bit address 0x52). Each call acquires and
 * releases the bus handle; a NULL handle or output halts. False: the sensor did not answer (a
 * refused byte, a busy bus or a time-out), the output is left as it was. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "../vuxo_hal_i2c.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BH1730_ADDRESS 0x52

/* Register numbers (sent as 0x80 | register). */
typedef enum {
    Bh1730RegAddrControl = 0x00,
    Bh1730RegAddrTiming = 0x01,
    Bh1730RegAddrGain = 0x07,
    Bh1730RegAddrData0Low = 0x14,
    Bh1730RegAddrData1Low = 0x16,
} Bh1730RegAddr;

/* Bits of Bh1730RegControl. */
typedef enum {
    Bh1730ControlPower = 1 << 0,
    Bh1730ControlAdcEn = 1 << 1,
    Bh1730ControlDataSel = 1 << 2,
    Bh1730ControlOneTime = 1 << 3,
    Bh1730ControlAdcValid = 1 << 4,
    Bh1730ControlAdcIntr = 1 << 5,
} Bh1730RegControl;

typedef enum {
    Bh1730RegGainX1 = 0,
    Bh1730RegGainX2 = 1,
    Bh1730RegGainX64 = 2,
    Bh1730RegGainX128 = 3,
} Bh1730RegGain;

/* Power on, converter on and continuous; 38 integration cycles (102.6 ms); gain x1. */
bool bh1730_init(const VuxoHalI2cBusHandle* handle);
bool bh1730_read_raw_data0(const VuxoHalI2cBusHandle* handle, uint16_t* out);
bool bh1730_read_raw_data1(const VuxoHalI2cBusHandle* handle, uint16_t* out);
/* DATA0 and DATA1 in one read, converted to lux. */
bool bh1730_read_lux(const VuxoHalI2cBusHandle* handle, float* out);
/* The conversion alone. */
float bh1730_lux_from_data(uint16_t data0, uint16_t data1);

#ifdef __cplusplus
}
#endif
