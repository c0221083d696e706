/* The BQ25798 battery charger on the I2C bus (8-bit address 0xD6). The caller (the power
 * service) holds the bus handle around these calls; every access has a 50 ms time-out. NULL
 * pointers halt; false: the charger did not answer. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "../vuxo_hal_i2c.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The address with room for the read/write bit; as a 7-bit address it is 0x6B. */
#define BQ25798_ADDRESS 0xD6

/* In this and the unions below, raw is the whole register and the fields are its bits, lowest
   first. To change one field, read raw, set the field and write raw back, so the neighbours and
   reserved bits keep their values. Here ITERM is bits 0-4 and REG_RST is 0x40. */
typedef union {
    struct {
        uint8_t ITERM : 5;
        uint8_t STOP_WD_CHG : 1;
        uint8_t REG_RST : 1;
        uint8_t reserved : 1;
    };
    uint8_t raw;
} Bq25798Reg09TerminationControl;

/* EN_TERM and EN_CHG set together give raw 0x22. */
typedef union {
    struct { /* bit 0 first: EN_CHG is bit 5 */
        uint8_t EN_BACKUP : 1;
        uint8_t EN_TERM : 1;
        uint8_t EN_HIZ : 1;
        uint8_t FORCE_ICO : 1;
        uint8_t EN_ICO : 1;
        uint8_t EN_CHG : 1;
        uint8_t FORCE_IBATDIS : 1;
        uint8_t EN_AUTO_IBATDIS : 1;
    };
    uint8_t raw;
} Bq25798Reg0FChargerControl0;

/* WATCHDOG is the low three bits and WD_RST is 0x08, so a write that sets raw to 0x08 also puts
   WATCHDOG to 0. */
typedef union {
    struct {
        uint8_t WATCHDOG : 3;
        uint8_t WD_RST : 1;
        uint8_t VAC_OVP : 2;
        uint8_t VBUS_BACKUP : 2;
    };
    uint8_t raw;
} Bq25798Reg10ChargerControl1;

/* SDRV_CTRL spans bits 1-2, so its value 2 appears as 0x04 in raw; FORCE_INDET is the top bit,
   0x80. */
typedef union {
    struct {
        uint8_t SDRV_DLY : 1;
        uint8_t SDRV_CTRL : 2;
        uint8_t HVDCP_EN : 1;
        uint8_t EN_9V : 1;
        uint8_t EN_12V : 1;
        uint8_t AUTO_INDET_EN : 1;
        uint8_t FORCE_INDET : 1;
    };
    uint8_t raw;
} Bq25798Reg11ChargerControl2;

/* Mixed polarity: the DIS fields switch something off when set, while EN_OTG, 0x02, switches it
   on. */
typedef union {
    struct {
        uint8_t DIS_ACDRV : 1;
        uint8_t EN_OTG : 1;
        uint8_t PFM_OTG_DIS : 1;
        uint8_t PFM_FWD_DIS : 1;
        uint8_t WKUP_DLY : 1;
        uint8_t DIS_LDO : 1;
        uint8_t DIS_OTG_OOA : 1;
        uint8_t DIS_FWD_OOA : 1;
    };
    uint8_t raw;
} Bq25798Reg12ChargerControl3;

/* IBAT_REG is bits 3-4 and EN_IBAT is 0x20. The reserved bit lies between EN_IBAT and
   SFET_PRESENT, not at an end. */
typedef union {
    struct {
        uint8_t EN_BATOC : 1;
        uint8_t EN_EXTILIM : 1;
        uint8_t EN_IINDPM : 1;
        uint8_t IBAT_REG : 2;
        uint8_t EN_IBAT : 1;
        uint8_t reserved : 1;
        uint8_t SFET_PRESENT : 1;
    };
    uint8_t raw;
} Bq25798Reg14ChargerControl5;

/* The reserved bit is the lowest here, which shifts the rest up by one: JEITA_VSET is bits 5-7, so
   its value 3 is 0x60. */
typedef union {
    struct {
        uint8_t reserved : 1;
        uint8_t JEITA_ISETC : 2;
        uint8_t JEITA_ISETH : 2;
        uint8_t JEITA_VSET : 3;
    };
    uint8_t raw;
} Bq25798Reg17NtcControl0;

/* TS_IGNORE is 0x01; the two-bit fields start at bits 2, 4 and 6. */
typedef union {
    struct {
        uint8_t TS_IGNORE : 1;
        uint8_t BCOLD : 1;
        uint8_t BHOT : 2;
        uint8_t TS_WARM : 2;
        uint8_t TS_COOL : 2;
    };
    uint8_t raw;
} Bq25798Reg18NtcControl1;

/* ADC_EN is the top bit, 0x80, and ADC_SAMPLE is bits 4-5. */
typedef union {
    struct {
        uint8_t reserved : 2;
        uint8_t ADC_AVG_INIT : 1;
        uint8_t ADC_AVG : 1;
        uint8_t ADC_SAMPLE : 2;
        uint8_t ADC_RATE : 1;
        uint8_t ADC_EN : 1;
    };
    uint8_t raw;
} Bq25798Reg2EADCControl;

/* A raw value of 0x19 would split into DEV_REV 1 and PN 3. */
typedef union {
    struct {
        uint8_t DEV_REV : 3;
        uint8_t PN : 3;
        uint8_t reserved : 2;
    };
    uint8_t raw;
} Bq25798Reg48PartInformation;

typedef struct {
    /* Indexed from the first register: REG1B is reg[0], REG1D is reg[2] and REG1F is reg[4]. */
    uint8_t reg[5]; /* REG1B-REG1F as read */
} Bq25798ChargerStatus;

typedef struct {
    /* REG20 is reg[0] and REG21 is reg[1]. */
    uint8_t reg[2]; /* REG20-REG21 */
} Bq25798ChargerFault;

/* The values have gaps, with 9 and 10 unnamed, and 11 needs four bits. Code that switches on this
   needs a default. */
typedef enum {
    Bq25798ChargerStatusVbusStatNoInput = 0,
    Bq25798ChargerStatusVbusStatSdp = 1,
    Bq25798ChargerStatusVbusStatCdp = 2,
    Bq25798ChargerStatusVbusStatDcp = 3,
    Bq25798ChargerStatusVbusStatHVDCP = 4,
    Bq25798ChargerStatusVbusStatUnknown = 5,
    Bq25798ChargerStatusVbusStatNonStandard = 6,
    Bq25798ChargerStatusVbusStatOtg = 7,
    Bq25798ChargerStatusVbusStatNotQualified = 8,
    Bq25798ChargerStatusVbusStatVbus = 11,
} Bq25798ChargerStatusVbusStat;

/* 5 has no name, so a value from the charger may match none of these. */
typedef enum {
    Bq25798ChargerStatusChargeStatNot = 0,
    Bq25798ChargerStatusChargeStatTrickle = 1,
    Bq25798ChargerStatusChargeStatPre = 2,
    Bq25798ChargerStatusChargeStatFast = 3,
    Bq25798ChargerStatusChargeStatTaper = 4,
    Bq25798ChargerStatusChargeStatTopOff = 6,
    Bq25798ChargerStatusChargeStatTermination = 7,
} Bq25798ChargerStatusChargeStat;

typedef enum {
    Bq25798ChargerStatusIcoDisabled = 0,
    Bq25798ChargerStatusIcoOptimization = 1,
    Bq25798ChargerStatusIcoMaximum = 2,
} Bq25798ChargerStatusIco;

typedef struct {
    uint16_t bat_v;     /* mV */
    /* The only signed reading; keep the sign when converting it, or discharging looks like a large
       charge current. */
    int16_t bat_i;      /* mA, negative when discharging */
    uint16_t usb_v;     /* mV */
    uint16_t usb_i;     /* mA */
    uint16_t sys_v;     /* mV */
    /* A ratio and not a temperature: it must go through the thermistor's curve before it can be
       compared with degrees. */
    float temp_bat_pct; /* thermistor voltage, percent of the bias */
    float temp_charger; /* die, degrees C */
} Bq25798AdcValues;

typedef enum {
    Bq25798PowerIdle = 0,
    Bq25798PowerShutdown = 1,
    Bq25798PowerOff = 2,   /* ship mode */
    Bq25798PowerReset = 3, /* system power reset */
} Bq25798PowerSwitch;

bool bq25798_init(const VuxoHalI2cBusHandle* handle);
bool bq25798_reset(const VuxoHalI2cBusHandle* handle);
bool bq25798_set_cfg(const VuxoHalI2cBusHandle* handle);
bool bq25798_adc_enable(const VuxoHalI2cBusHandle* handle, bool enabled);
bool bq25798_get_charger_status(const VuxoHalI2cBusHandle* handle, Bq25798ChargerStatus* out);
bool bq25798_get_charger_fault(const VuxoHalI2cBusHandle* handle, Bq25798ChargerFault* out);
/* REG22-REG25 (REG22 in the low byte); reading clears them in the charger. */
bool bq25798_get_charger_irq_flags(const VuxoHalI2cBusHandle* handle, uint32_t* out);
/* When the second read fails the values of the first are stored already. */
bool bq25798_get_adc_values(const VuxoHalI2cBusHandle* handle, Bq25798AdcValues* out);
/* The three limits take plain mA or mV, and each has its own ceiling. Clamp a computed value
   before the call, since one that is too high halts and does not return false. */
bool bq25798_set_input_current_limit(const VuxoHalI2cBusHandle* handle, uint32_t ma);  /* above 3300 halts */
bool bq25798_set_charge_current_limit(const VuxoHalI2cBusHandle* handle, uint32_t ma); /* above 5000 halts */
bool bq25798_set_charge_voltage_limit(const VuxoHalI2cBusHandle* handle, uint32_t mv); /* above 4200 halts */
bool bq25798_charge_enable(const VuxoHalI2cBusHandle* handle, bool enabled);
/* A mode above Bq25798PowerReset halts. */
bool bq25798_power_switch(const VuxoHalI2cBusHandle* handle, Bq25798PowerSwitch mode);

bool bq25798_read_mem(const VuxoHalI2cBusHandle* handle, uint8_t reg, uint8_t* data, size_t size);
bool bq25798_read_reg_8(const VuxoHalI2cBusHandle* handle, uint8_t reg, uint8_t* out);
/* Replaces all eight bits. To alter a single field, start from the value that bq25798_read_reg_8
   gives. */
bool bq25798_write_reg_8(const VuxoHalI2cBusHandle* handle, uint8_t reg, uint8_t value);
/* High byte first. */
bool bq25798_write_reg_16(const VuxoHalI2cBusHandle* handle, uint8_t reg, uint16_t value);

#ifdef __cplusplus
}
#endif
