// The BH1730 ambient-light sensor and the hardware layer's light-sensor calls on it.
#include <vuxo_hal/drivers/bh1730.h>
#include <vuxo_hal/vuxo_hal_light_sensor.h>

#include <vuxo/core/check.h>

namespace {

// Reads two light channels over I2C and turns them into lux. Each register access takes the bus
// through a Bus object and gives it back on return, so a sequence such as bh1730_init holds it
// anew for each write. bh1730_init has to succeed first, as it powers the sensor and starts its
// converter; the hardware layer's calls at the end forward to the bh1730 functions.
constexpr uint8_t kCommand = 0x80;
constexpr uint32_t kTimeoutMs = 50;
// 0xDA is 218, and 256 - 218 = 38 cycles.
constexpr uint8_t kTiming38Cycles = 0xDA;

// The bus is held for one access, so other users of the bus (the charger) interleave freely.
class Bus {
public:
    explicit Bus(const VuxoHalI2cBusHandle* handle) : handle_(handle) {
        vuxo_check(handle);
        vuxo_hal_i2c_acquire(handle_);
    }
    ~Bus() { vuxo_hal_i2c_release(handle_); }
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

private:
    const VuxoHalI2cBusHandle* handle_;
};

// The command bit is ORed into the register address on each access, so callers pass the plain
// register number.
bool write_reg(const VuxoHalI2cBusHandle* handle, uint8_t reg, uint8_t value) {
    Bus bus(handle);
    return vuxo_hal_i2c_write_reg_8(handle, BH1730_ADDRESS, kCommand | reg, value, kTimeoutMs);
}

bool read_mem(const VuxoHalI2cBusHandle* handle, uint8_t reg, uint8_t* data, size_t size) {
    Bus bus(handle);
    return vuxo_hal_i2c_read_mem(handle, BH1730_ADDRESS, kCommand | reg, data, size, kTimeoutMs);
}

// The low byte comes first: 0x34, 0x12 gives 0x1234. When the read fails, out keeps its old value.
bool read_u16(const VuxoHalI2cBusHandle* handle, uint8_t reg, uint16_t* out) {
    vuxo_check(out);
    uint8_t data[2];
    if(!read_mem(handle, reg, data, sizeof data)) return false;
    *out = static_cast<uint16_t>(data[0] | (data[1] << 8));
    return true;
}

} // namespace

bool bh1730_init(const VuxoHalI2cBusHandle* handle) {
    // The && chain stops at the first failed write, leaving the later registers as they were.
    return write_reg(handle, Bh1730RegAddrControl, Bh1730ControlPower | Bh1730ControlAdcEn) &&
        write_reg(handle, Bh1730RegAddrTiming, kTiming38Cycles) &&
        write_reg(handle, Bh1730RegAddrGain, Bh1730RegGainX1);
}

bool bh1730_read_raw_data0(const VuxoHalI2cBusHandle* handle, uint16_t* out) {
    return read_u16(handle, Bh1730RegAddrData0Low, out);
}

bool bh1730_read_raw_data1(const VuxoHalI2cBusHandle* handle, uint16_t* out) {
    return read_u16(handle, Bh1730RegAddrData1Low, out);
}

// The ratio of the channels picks the line of coefficients. With data0 = 1000 and data1 = 400 the
// ratio is 0.4, so the second line applies: 795 - 343.6 = 451.4, times k is about 451.5 lux. A
// zero data0 returns early because it is the divisor, and a ratio of 2.13 or more gives 0.
float bh1730_lux_from_data(uint16_t data0, uint16_t data1) {
    if(data0 == 0) return 0.0f;
    const float d0 = data0, d1 = data1;
    const float r = d1 / d0;
    const float k = 102.6f / 102.5696f;
    if(r < 0.26f) return (1.290f * d0 - 2.733f * d1) * k;
    if(r < 0.55f) return (0.795f * d0 - 0.859f * d1) * k;
    if(r < 1.09f) return (0.510f * d0 - 0.345f * d1) * k;
    if(r < 2.13f) return (0.276f * d0 - 0.130f * d1) * k;
    return 0.0f;
}

bool bh1730_read_lux(const VuxoHalI2cBusHandle* handle, float* out) {
    vuxo_check(out);
    // One four-byte read fetches both channels in a single hold of the bus, so no other bus user
    // comes between them.
    uint8_t data[4];
    if(!read_mem(handle, Bh1730RegAddrData0Low, data, sizeof data)) return false;
    *out = bh1730_lux_from_data(static_cast<uint16_t>(data[0] | (data[1] << 8)),
                                static_cast<uint16_t>(data[2] | (data[3] << 8)));
    return true;
}

bool vuxo_hal_light_sensor_init(const VuxoHalI2cBusHandle* handle) {
    return bh1730_init(handle);
}

bool vuxo_hal_light_sensor_read_raw(const VuxoHalI2cBusHandle* handle, VuxoHalLightSensorLightWavelength wavelength,
                                    uint16_t* out) {
    switch(wavelength) {
    case VuxoHalLightSensorLightWavelength600nm: return bh1730_read_raw_data0(handle, out);
    case VuxoHalLightSensorLightWavelength840nm: return bh1730_read_raw_data1(handle, out);
    }
    // Reached only by a value outside the two wavelengths; out is not written.
    return false;
}

bool vuxo_hal_light_sensor_read_lux(const VuxoHalI2cBusHandle* handle, float* out) {
    return bh1730_read_lux(handle, out);
}
