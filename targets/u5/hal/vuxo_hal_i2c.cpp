/*
 * Runs I2C transfers as a polling master on one shared bus. A caller acquires a handle, which
 * locks the bus, enables its clock and sets up pins and controller, then transfers and releases in
 * reverse order. Every transfer, from raw pieces to register helpers, ends up in one routine that
 * splits the data into chunks the controller can count. That routine halts if the handle does not
 * currently hold the bus, and reports a NACK or a stalled bus by returning false.
 */
#include <vuxo_hal/vuxo_hal_i2c.h>

#include <chip/chip.h>
#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/mutex.h>
#include <vuxo_hal/vuxo_hal_bus.h>
#include <vuxo_hal/vuxo_hal_cortex.h>
#include <vuxo_hal/vuxo_hal_resources.h>

#define TAG "VuxoHalI2c"

namespace {

// Exists only between the bus init and deinit events, so init must come before the first acquire.
VuxoMutex* vuxo_hal_i2c_bus_1_mutex = nullptr;

// The fields store one less than the count they produce: 0x89 is 137 for 138 low ticks and 0x2A is
// 42 for 43 high ticks. The value holds only for the clock selected at bus activation.
constexpr uint32_t kTiming = 0x10F02A89; // prescaler 2, SCL low 138 and high 43, set-up 16: ~400 kHz
// Alternate function number that connects both pins to the I2C controller.
constexpr uint32_t kAf = 4;
// The controller's byte count field is 8 bits wide, so 255 is the most that one programming of it
// can cover.
constexpr size_t kChunk = 255;

// Bus-level events: the life of the mutex, locking, and the peripheral clock. Lock waits without
// limit, so a thread that never releases blocks all others.
void bus_1_event(VuxoHalI2cBus* bus, VuxoHalI2cBusEvent event) {
    switch(event) {
    case VuxoHalI2cBusEventInit:
        vuxo_hal_i2c_bus_1_mutex = vuxo_mutex_alloc(VuxoMutexTypeNormal);
        bus->current_handle = nullptr;
        break;
    case VuxoHalI2cBusEventDeinit:
        vuxo_mutex_free(vuxo_hal_i2c_bus_1_mutex);
        vuxo_hal_i2c_bus_1_mutex = nullptr;
        break;
    case VuxoHalI2cBusEventLock:
        vuxo_check(vuxo_mutex_acquire(vuxo_hal_i2c_bus_1_mutex, VuxoWaitForever) == VuxoStatusOk);
        break;
    case VuxoHalI2cBusEventUnlock: vuxo_check(vuxo_mutex_release(vuxo_hal_i2c_bus_1_mutex) == VuxoStatusOk); break;
    case VuxoHalI2cBusEventActivate: {
        vuxo::CriticalSection critical;
        vuxo_hal_bus_enable(VuxoHalBusI2C1);
        // Selects the peripheral bus clock as the I2C kernel clock, on which the timing constant
        // depends. The critical section protects the other fields of this register from a lost
        // update.
        CHIP_RCC.kernel_clock1.modify(chip_mask(ChipRcc::Kernel1I2c1Shift, 2),
                                      chip_field(ChipRcc::KernelPclk, ChipRcc::Kernel1I2c1Shift, 2));
        break;
    }
    case VuxoHalI2cBusEventDeactivate: vuxo_hal_bus_disable(VuxoHalBusI2C1); break;
    }
}

// Handle-level events: pins and controller registers. It needs the bus clock running, so it comes
// after bus activation and before bus deactivation.
void handle_1_event(const VuxoHalI2cBusHandle* handle, VuxoHalI2cBusHandleEvent event) {
    ChipI2c& i2c = *handle->bus->i2c;
    if(event == VuxoHalI2cBusHandleEventActivate) {
        vuxo_hal_gpio_init_ex(&gpio_i2c_scl, GpioModeAltFunctionOpenDrain, GpioPullNo, GpioSpeedLow, kAf);
        vuxo_hal_gpio_init_ex(&gpio_i2c_sda, GpioModeAltFunctionOpenDrain, GpioPullNo, GpioSpeedLow, kAf);
        // The controller is disabled first because its timing may be changed only in that state;
        // it is enabled last, when everything is set.
        i2c.control1 = 0;
        i2c.timing = kTiming;
        i2c.own_address1 = 0;
        i2c.control2 = ChipI2c::Control2AutoEnd;
        i2c.own_address2 = 0;
        // Analog filter on, digital filter off, general call off, clock stretching on.
        i2c.control1 = ChipI2c::Control1Enable;
    } else {
        i2c.control1 &= ~ChipI2c::Control1Enable;
        // Leaves both output latches high, so a later switch to output mode does not begin by
        // pulling the bus low.
        vuxo_hal_gpio_write(&gpio_i2c_sda, true);
        vuxo_hal_gpio_write(&gpio_i2c_scl, true);
        vuxo_hal_gpio_init_simple(&gpio_i2c_sda, GpioModeAnalog);
        vuxo_hal_gpio_init_simple(&gpio_i2c_scl, GpioModeAnalog);
    }
}

// Guards against use without acquire. It compares handles, not threads.
void check_current(const VuxoHalI2cBusHandle* handle) {
    vuxo_check(handle);
    vuxo_check(handle->bus->current_handle == handle);
}

// Moves `size` bytes in one direction, chosen by whether `rx` is set. `begin` and `end` let a
// caller build one bus transaction from several calls. Returns false on a NACK or a timeout, and
// bytes already moved are not reported.
bool transfer(const VuxoHalI2cBusHandle* handle, uint16_t address, bool ten_bit, uint8_t* rx, const uint8_t* tx,
              size_t size, VuxoHalI2cBegin begin, VuxoHalI2cEnd end, uint32_t timeout_ms) {
    check_current(handle);
    const bool reading = rx != nullptr;
    const uint64_t timeout_us = static_cast<uint64_t>(timeout_ms) * 1000u;
    // The 64-bit product cannot wrap, and the check limits the time-out to 4294967 ms so that it
    // fits the timer's 32 bits.
    vuxo_check(timeout_us < (1ULL << 32));
    // The time-out runs from the last progress (a byte moved, a chunk ended), not over the whole
    // transaction: it catches a bus that stopped, not a thread that lost the processor for a
    // while in a transaction that the bus finished meanwhile.
    VuxoHalCortexTimer timer = vuxo_hal_cortex_timer_get(static_cast<uint32_t>(timeout_us));
    const auto progressed = [&timer, timeout_us] {
        timer = vuxo_hal_cortex_timer_get(static_cast<uint32_t>(timeout_us));
    };
    ChipI2c& i2c = *handle->bus->i2c;

    uint32_t start_bits = 0;
    // A resumed transfer continues the previous one and must not send another START or address.
    if(begin != VuxoHalI2cBeginResume) {
        start_bits = ChipI2c::Control2Start;
        // For a 10-bit read after a restart only the first address byte is sent again, as the
        // device was already addressed in full.
        if(begin == VuxoHalI2cBeginRestart && ten_bit && reading) start_bits |= ChipI2c::Control2TenBitReadHeader;
    }
    // Each wait samples the deadline before the status: a thread held off the CPU past the
    // deadline still sees a transfer that finished meanwhile, and fails only on a status read
    // after the deadline.
    if(begin == VuxoHalI2cBeginStart) {
        if(!vuxo_hal_cortex_timer_wait_for(timer, [&i2c] { return !(i2c.status & ChipI2c::StatusBusy); })) return false;
    }

    size_t remaining = size;
    bool first = true;
    // The body runs at least once, so a size of zero still sends the address, which can be used to
    // probe for a device.
    do {
        // 600 bytes become chunks of 255, 255 and 90. All but the last end in a pause, which keeps
        // the transaction open, and the last takes the caller's `end`.
        const size_t chunk = remaining > kChunk ? kChunk : remaining;
        const VuxoHalI2cEnd chunk_end = remaining > kChunk ? VuxoHalI2cEndPause : end;
        // Automatic end sends STOP after the last byte, reload waits for a new count, and with
        // neither bit the controller holds the bus for a restart.
        uint32_t end_bits = 0;
        if(chunk_end == VuxoHalI2cEndStop) end_bits = ChipI2c::Control2AutoEnd;
        if(chunk_end == VuxoHalI2cEndPause) end_bits = ChipI2c::Control2Reload;
        // The whole register is written at once, and START goes in only with the first chunk;
        // repeating it would begin a new transaction in the middle of the data.
        i2c.control2 = chip_field(address, ChipI2c::Control2AddressShift, 10) |
            (ten_bit ? ChipI2c::Control2TenBit : 0) | (reading ? ChipI2c::Control2Read : 0) |
            chip_field(static_cast<uint32_t>(chunk), ChipI2c::Control2CountShift, 8) | end_bits |
            (first ? start_bits : 0);
        first = false;

        // Moves the chunk byte by byte. Data readiness is tested before errors, so a byte that has
        // already arrived is taken even when the deadline has passed.
        bool ok = true;
        for(size_t moved = 0; moved < chunk;) {
            const bool expired = vuxo_hal_cortex_timer_is_expired(timer);
            const uint32_t status = i2c.status;
            if(reading && (status & ChipI2c::StatusReceiveReady)) {
                *rx++ = static_cast<uint8_t>(i2c.receive);
                moved++;
                progressed();
                continue;
            }
            if(!reading && (status & ChipI2c::StatusTransmitReady)) {
                i2c.transmit = *tx++;
                moved++;
                progressed();
                continue;
            }
            // Stopped without completing: the transfer was aborted (a NACK).
            const bool aborted = (status & ChipI2c::StatusNack) ||
                ((status & ChipI2c::StatusStop) &&
                 !(status & (ChipI2c::StatusComplete | ChipI2c::StatusCompleteReload)));
            if(aborted || expired) {
                ok = false;
                break;
            }
        }
        if(ok) {
            // The flag to wait for depends on the ending: STOP for an automatic end, otherwise one
            // of the two completion flags, which differ by whether reload was set.
            const uint32_t done = chunk_end == VuxoHalI2cEndStop
                ? ChipI2c::StatusStop
                : ChipI2c::StatusComplete | ChipI2c::StatusCompleteReload;
            for(;;) {
                const bool expired = vuxo_hal_cortex_timer_is_expired(timer);
                const uint32_t status = i2c.status;
                // A refused last byte still ends in STOP: the NACK flag tells it apart.
                if(status & ChipI2c::StatusNack) {
                    ok = false;
                    break;
                }
                if(status & done) break;
                if(expired) {
                    ok = false;
                    break;
                }
            }
        }
        // After a NACK the controller sends STOP itself: let it finish, so no stale STOP flag
        // is left for the next transaction.
        if(i2c.status & ChipI2c::StatusNack) {
            (void)vuxo_hal_cortex_timer_wait_for(timer, [&i2c] { return (i2c.status & ChipI2c::StatusStop) != 0; });
        }
        // Clears STOP and NACK after each chunk, on failure too, since a leftover flag would make
        // the next wait end early.
        i2c.clear = ChipI2c::ClearStop | ChipI2c::ClearNack;
        if(!ok) return false;
        remaining -= chunk;
        // Gives the next chunk a full time-out of its own.
        progressed();
    } while(remaining > 0);
    return true;
}

} // namespace

// The bus and its handle refer to each other's types through callbacks, so generic code can serve
// a bus without knowing its pins.
VuxoHalI2cBus vuxo_hal_i2c_bus_1 = {&CHIP_I2C1, nullptr, bus_1_event};
const VuxoHalI2cBusHandle vuxo_hal_i2c_handle_1 = {&vuxo_hal_i2c_bus_1, handle_1_event};

void vuxo_hal_i2c_init_early(void) {
    vuxo_hal_i2c_bus_1.callback(&vuxo_hal_i2c_bus_1, VuxoHalI2cBusEventInit);
}

void vuxo_hal_i2c_deinit_early(void) {
    vuxo_hal_i2c_bus_1.callback(&vuxo_hal_i2c_bus_1, VuxoHalI2cBusEventDeinit);
}

void vuxo_hal_i2c_init(void) {
    VUXO_LOG_I(TAG, "Init OK");
}

// Blocks until the bus is free. The clock is enabled before the handle's callback, because that
// callback writes controller registers.
void vuxo_hal_i2c_acquire(const VuxoHalI2cBusHandle* handle) {
    vuxo_check(handle);
    VuxoHalI2cBus* bus = handle->bus;
    bus->callback(bus, VuxoHalI2cBusEventLock);
    vuxo_check(bus->current_handle == nullptr);
    bus->current_handle = handle;
    bus->callback(bus, VuxoHalI2cBusEventActivate);
    handle->callback(handle, VuxoHalI2cBusHandleEventActivate);
}

void vuxo_hal_i2c_release(const VuxoHalI2cBusHandle* handle) {
    check_current(handle);
    VuxoHalI2cBus* bus = handle->bus;
    handle->callback(handle, VuxoHalI2cBusHandleEventDeactivate);
    bus->callback(bus, VuxoHalI2cBusEventDeactivate);
    // Cleared while the mutex is still held; otherwise the next owner could find the old handle
    // and halt in vuxo_hal_i2c_acquire().
    bus->current_handle = nullptr;
    bus->callback(bus, VuxoHalI2cBusEventUnlock);
}

bool vuxo_hal_i2c_tx_ext(const VuxoHalI2cBusHandle* handle, uint16_t address, bool ten_bit, const uint8_t* data,
                         size_t size, VuxoHalI2cBegin begin, VuxoHalI2cEnd end, uint32_t timeout_ms) {
    return transfer(handle, address, ten_bit, nullptr, data, size, begin, end, timeout_ms);
}

bool vuxo_hal_i2c_rx_ext(const VuxoHalI2cBusHandle* handle, uint16_t address, bool ten_bit, uint8_t* data, size_t size,
                         VuxoHalI2cBegin begin, VuxoHalI2cEnd end, uint32_t timeout_ms) {
    vuxo_check(data || size == 0);
    // transfer() sees a read by its non-null `rx`, so a zero-length read without a buffer gets
    // this dummy address. Nothing is stored in it.
    static uint8_t none;
    return transfer(handle, address, ten_bit, data ? data : &none, nullptr, size, begin, end, timeout_ms);
}

// A complete write transaction with a 7-bit address, from START to STOP. A zero time-out halts.
bool vuxo_hal_i2c_tx(const VuxoHalI2cBusHandle* handle, uint8_t address, const uint8_t* data, size_t size,
                     uint32_t timeout_ms) {
    vuxo_check(timeout_ms != 0);
    return vuxo_hal_i2c_tx_ext(handle, address, false, data, size, VuxoHalI2cBeginStart, VuxoHalI2cEndStop, timeout_ms);
}

bool vuxo_hal_i2c_rx(const VuxoHalI2cBusHandle* handle, uint8_t address, uint8_t* data, size_t size,
                     uint32_t timeout_ms) {
    vuxo_check(timeout_ms != 0);
    return vuxo_hal_i2c_rx_ext(handle, address, false, data, size, VuxoHalI2cBeginStart, VuxoHalI2cEndStop, timeout_ms);
}

// Write, STOP, then a separate read with its own START, not a repeated start. The bus stays
// acquired in between, so no other thread can slip in. The time-out applies to each half
// separately, and a failed write skips the read.
bool vuxo_hal_i2c_trx(const VuxoHalI2cBusHandle* handle, uint8_t address, const uint8_t* tx_data, size_t tx_size,
                      uint8_t* rx_data, size_t rx_size, uint32_t timeout_ms) {
    if(!vuxo_hal_i2c_tx_ext(handle, address, false, tx_data, tx_size, VuxoHalI2cBeginStart, VuxoHalI2cEndStop,
                            timeout_ms)) {
        return false;
    }
    return vuxo_hal_i2c_rx_ext(handle, address, false, rx_data, rx_size, VuxoHalI2cBeginStart, VuxoHalI2cEndStop,
                               timeout_ms);
}

bool vuxo_hal_i2c_read_reg_8(const VuxoHalI2cBusHandle* handle, uint8_t address, uint8_t reg, uint8_t* data,
                             uint32_t timeout_ms) {
    return vuxo_hal_i2c_trx(handle, address, &reg, 1, data, 1, timeout_ms);
}

// The start address is one byte, and all `len` bytes are read in a single transaction after it.
bool vuxo_hal_i2c_read_mem(const VuxoHalI2cBusHandle* handle, uint8_t address, uint8_t mem_addr, uint8_t* data,
                           size_t len, uint32_t timeout_ms) {
    return vuxo_hal_i2c_trx(handle, address, &mem_addr, 1, data, len, timeout_ms);
}

bool vuxo_hal_i2c_write_reg_8(const VuxoHalI2cBusHandle* handle, uint8_t address, uint8_t reg, uint8_t data,
                              uint32_t timeout_ms) {
    // Register number and value go out in one transaction, so the device takes the second byte as
    // data for that register.
    const uint8_t bytes[2] = {reg, data};
    return vuxo_hal_i2c_tx(handle, address, bytes, sizeof bytes, timeout_ms);
}

bool vuxo_hal_i2c_write_reg_16(const VuxoHalI2cBusHandle* handle, uint8_t address, uint8_t reg, uint16_t data,
                               uint32_t timeout_ms) {
    // The high byte goes first: 0x1234 is sent as the register number, 0x12, 0x34.
    const uint8_t bytes[3] = {reg, static_cast<uint8_t>(data >> 8), static_cast<uint8_t>(data & 0xFF)};
    return vuxo_hal_i2c_tx(handle, address, bytes, sizeof bytes, timeout_ms);
}
