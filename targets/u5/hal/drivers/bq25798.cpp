// The BQ25798 battery charger.
#include <vuxo_hal/drivers/bq25798.h>

#include <vuxo/core/check.h>
#include <vuxo/core/log.h>

// Controls the charger through its I2C registers: identification, set-up, limits, status and
// measurements. All traffic passes through the small read and write helpers, which do not acquire
// the bus, so the caller must hold it around each call. Settings that share a register with others
// go through modify, while the rest overwrite the register whole. Failures of the bus come back as
// false, whereas null pointers and limits out of range trip vuxo_check.
#define TAG "bq25798"

namespace {
constexpr uint32_t kTimeoutMs = 50;
constexpr uint8_t kReg01 = 0x01, kReg03 = 0x03, kReg06 = 0x06, kReg09 = 0x09, kReg0F = 0x0F, kReg10 = 0x10;
constexpr uint8_t kReg11 = 0x11, kReg12 = 0x12, kReg14 = 0x14, kReg17 = 0x17, kReg18 = 0x18, kReg1B = 0x1B;
constexpr uint8_t kReg20 = 0x20, kReg22 = 0x22, kReg28 = 0x28, kReg2E = 0x2E, kReg31 = 0x31, kReg3B = 0x3B;
constexpr uint8_t kReg48 = 0x48;
constexpr uint8_t kPartNumber = 3;

// The charger sends the high byte first: 0x12, 0x34 gives 0x1234.
uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Read-modify-write of one register.
template <typename Reg, typename F> bool modify(const VuxoHalI2cBusHandle* handle, uint8_t reg, F change) {
    Reg value;
    // A failed read must end here, or change would work on an unset value and write it to the
    // charger. The read and the write are two transfers, so the bus has to stay held across both.
    if(!bq25798_read_reg_8(handle, reg, &value.raw)) return false;
    change(value);
    return bq25798_write_reg_8(handle, reg, value.raw);
}
} // namespace

bool bq25798_read_mem(const VuxoHalI2cBusHandle* handle, uint8_t reg, uint8_t* data, size_t size) {
    vuxo_check(handle && data);
    return vuxo_hal_i2c_read_mem(handle, BQ25798_ADDRESS, reg, data, size, kTimeoutMs);
}

bool bq25798_read_reg_8(const VuxoHalI2cBusHandle* handle, uint8_t reg, uint8_t* out) {
    vuxo_check(handle && out);
    return vuxo_hal_i2c_read_reg_8(handle, BQ25798_ADDRESS, reg, out, kTimeoutMs);
}

bool bq25798_write_reg_8(const VuxoHalI2cBusHandle* handle, uint8_t reg, uint8_t value) {
    vuxo_check(handle);
    return vuxo_hal_i2c_write_reg_8(handle, BQ25798_ADDRESS, reg, value, kTimeoutMs);
}

bool bq25798_write_reg_16(const VuxoHalI2cBusHandle* handle, uint8_t reg, uint16_t value) {
    vuxo_check(handle);
    // The register address leads, then the value with its high byte first: 50 for kReg06 goes out
    // as 0x06, 0x00, 0x32.
    const uint8_t data[3] = {reg, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value & 0xFF)};
    return vuxo_hal_i2c_tx(handle, BQ25798_ADDRESS, data, sizeof data, kTimeoutMs);
}

bool bq25798_init(const VuxoHalI2cBusHandle* handle) {
    // Zeroed so that the log line below prints defined values even when the read fails.
    Bq25798Reg48PartInformation part{};
    const bool ret = bq25798_read_reg_8(handle, kReg48, &part.raw);
    VUXO_LOG_I(TAG, "ret: %u pn: %u rev: %u", ret, part.PN, part.DEV_REV);
    return ret && part.PN == kPartNumber;
}

bool bq25798_reset(const VuxoHalI2cBusHandle* handle) {
    // Built from zero rather than read back, so the other fields of the register are written as 0.
    Bq25798Reg09TerminationControl reg{};
    reg.REG_RST = 1;
    return bq25798_write_reg_8(handle, kReg09, reg.raw);
}

// Every step is tried in order; the result says whether all of them reached the charger (a
// set-up that failed half way is not reported as done).
bool bq25798_set_cfg(const VuxoHalI2cBusHandle* handle) {
    bool ok = modify<Bq25798Reg10ChargerControl1>(handle, kReg10, [](auto& r) {
        r.WD_RST = 1;
        r.WATCHDOG = 0;
    });
    // The &= evaluates its right side even when ok is already false, which is what keeps the later
    // steps running; && would skip them.
    ok &= bq25798_write_reg_8(handle, kReg28, 0xFE);
    ok &= bq25798_write_reg_8(handle, kReg28 + 1, 0xFF);
    ok &= bq25798_write_reg_8(handle, kReg28 + 2, 0xFF);
    ok &= bq25798_write_reg_8(handle, kReg28 + 3, 0xFF);
    ok &= bq25798_write_reg_8(handle, kReg2E, 0x80);
    // Clears the whole register, including the SDRV_CTRL and SDRV_DLY fields that
    // bq25798_power_switch sets.
    ok &= bq25798_write_reg_8(handle, kReg11, 0x00);
    ok &= modify<Bq25798Reg12ChargerControl3>(handle, kReg12, [](auto& r) { r.PFM_FWD_DIS = 1; });
    ok &= modify<Bq25798Reg14ChargerControl5>(handle, kReg14, [](auto& r) {
        r.EN_EXTILIM = 0;
        r.EN_IBAT = 1;
        r.SFET_PRESENT = 1;
    });
    ok &= bq25798_write_reg_8(handle, kReg17, 0x72);
    ok &= bq25798_write_reg_8(handle, kReg18, 0x34);
    ok &= bq25798_set_input_current_limit(handle, 500);
    return ok;
}

// Writes the whole register, so its fields other than ADC_EN go to 0.
bool bq25798_adc_enable(const VuxoHalI2cBusHandle* handle, bool enabled) {
    Bq25798Reg2EADCControl reg{};
    reg.ADC_EN = enabled;
    return bq25798_write_reg_8(handle, kReg2E, reg.raw);
}

bool bq25798_get_charger_status(const VuxoHalI2cBusHandle* handle, Bq25798ChargerStatus* out) {
    vuxo_check(out);
    return bq25798_read_mem(handle, kReg1B, out->reg, sizeof out->reg);
}

bool bq25798_get_charger_fault(const VuxoHalI2cBusHandle* handle, Bq25798ChargerFault* out) {
    vuxo_check(out);
    return bq25798_read_mem(handle, kReg20, out->reg, sizeof out->reg);
}

bool bq25798_get_charger_irq_flags(const VuxoHalI2cBusHandle* handle, uint32_t* out) {
    vuxo_check(out);
    uint8_t flags[4];
    if(!bq25798_read_mem(handle, kReg22, flags, sizeof flags)) return false;
    *out = static_cast<uint32_t>(flags[0]) | static_cast<uint32_t>(flags[1]) << 8 |
        static_cast<uint32_t>(flags[2]) << 16 | static_cast<uint32_t>(flags[3]) << 24;
    return true;
}

// Takes two block reads, as the registers are not adjacent. If the second fails the result is
// false, but the two USB values and the battery current are already overwritten.
bool bq25798_get_adc_values(const VuxoHalI2cBusHandle* handle, Bq25798AdcValues* out) {
    vuxo_check(out);
    uint8_t first[6];
    if(!bq25798_read_mem(handle, kReg31, first, sizeof first)) return false;
    out->usb_i = be16(first);
    // The battery current is signed: 0xFF9C reads as -100.
    out->bat_i = static_cast<int16_t>(be16(first + 2));
    out->usb_v = be16(first + 4);
    uint8_t second[8];
    if(!bq25798_read_mem(handle, kReg3B, second, sizeof second)) return false;
    out->bat_v = be16(second);
    out->sys_v = be16(second + 2);
    // A raw 512 gives about 50 percent.
    out->temp_bat_pct = static_cast<float>(be16(second + 4) * 0.0976563);
    // Signed, in half-degree steps: a raw 50 is 25.0 and a raw 0xFFF6 is -5.0.
    out->temp_charger = static_cast<float>(static_cast<int16_t>(be16(second + 6)) * 0.5);
    return true;
}

// The register counts in steps of 10 mA and the division drops the rest: 500 becomes 50, and so
// does 505.
bool bq25798_set_input_current_limit(const VuxoHalI2cBusHandle* handle, uint32_t ma) {
    vuxo_check(ma <= 3300);
    return bq25798_write_reg_16(handle, kReg06, static_cast<uint16_t>(ma / 10));
}

bool bq25798_set_charge_current_limit(const VuxoHalI2cBusHandle* handle, uint32_t ma) {
    vuxo_check(ma <= 5000);
    // The largest allowed value is 5000 / 10 = 500, which fits under the mask of 511, so the mask
    // never changes a value that passed the check.
    return bq25798_write_reg_16(handle, kReg03, static_cast<uint16_t>((ma / 10) & 0x1FF));
}

bool bq25798_set_charge_voltage_limit(const VuxoHalI2cBusHandle* handle, uint32_t mv) {
    vuxo_check(mv <= 4200);
    // Steps of 10 mV: 4200 becomes 420, well within the mask of 2047.
    return bq25798_write_reg_16(handle, kReg01, static_cast<uint16_t>((mv / 10) & 0x7FF));
}

bool bq25798_charge_enable(const VuxoHalI2cBusHandle* handle, bool enabled) {
    return modify<Bq25798Reg0FChargerControl0>(handle, kReg0F, [&](auto& r) { r.EN_CHG = enabled; });
}

bool bq25798_power_switch(const VuxoHalI2cBusHandle* handle, Bq25798PowerSwitch mode) {
    vuxo_check(mode <= Bq25798PowerReset);
    // Mode and delay change in one register write, and the other fields keep what was read.
    return modify<Bq25798Reg11ChargerControl2>(handle, kReg11, [&](auto& r) {
        r.SDRV_CTRL = mode;
        r.SDRV_DLY = 1;
    });
}
