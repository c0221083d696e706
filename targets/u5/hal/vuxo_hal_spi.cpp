/*
 * Runs the SPI1 bus for the back display, with one handle owning the bus at a time. The public
 * functions send events to the callbacks stored in the bus and the handle: the bus callback looks
 * after the mutex and the peripheral clock, the handle callback after the pins, the configuration
 * and the chip select. vuxo_hal_spi_config_init_early must run first; after that a transfer is
 * acquire, one or more vuxo_hal_spi_bus_tx calls, then release. The shared state is the bus's
 * current_handle, which is set while the bus is held and which both transmit and release check.
 */
#include <vuxo_hal/vuxo_hal_spi.h>

#include <chip/chip.h>
#include <vuxo/core/check.h>
#include <vuxo/core/log.h>
#include <vuxo/core/mutex.h>
#include <vuxo_hal/vuxo_hal_bus.h>
#include <vuxo_hal/vuxo_hal_resources.h>

#define TAG "VuxoHalSpiConfig"

namespace {

// Exists between the bus's Init and Deinit events; the Lock and Unlock events need it.
VuxoMutex* vuxo_hal_spi_bus_1_mutex = nullptr;
constexpr GpioAltFn kAf = 5;

void bus_1_event(VuxoHalSpiBus* bus, VuxoHalSpiBusEvent event) {
    switch(event) {
    case VuxoHalSpiBusEventInit:
        vuxo_hal_spi_bus_1_mutex = vuxo_mutex_alloc(VuxoMutexTypeNormal);
        // No owner yet: vuxo_hal_spi_acquire checks for null here before it takes the bus.
        bus->current_handle = nullptr;
        break;
    case VuxoHalSpiBusEventDeinit:
        vuxo_mutex_free(vuxo_hal_spi_bus_1_mutex);
        vuxo_hal_spi_bus_1_mutex = nullptr;
        break;
    case VuxoHalSpiBusEventLock:
        // Waits without limit, so an acquire blocks until the current owner releases the bus.
        vuxo_check(vuxo_mutex_acquire(vuxo_hal_spi_bus_1_mutex, VuxoWaitForever) == VuxoStatusOk);
        break;
    case VuxoHalSpiBusEventUnlock: vuxo_check(vuxo_mutex_release(vuxo_hal_spi_bus_1_mutex) == VuxoStatusOk); break;
    case VuxoHalSpiBusEventActivate: vuxo_hal_bus_enable(VuxoHalBusSPI1); break;
    case VuxoHalSpiBusEventDeactivate: vuxo_hal_bus_disable(VuxoHalBusSPI1); break;
    }
}

// Fills the registers from a preset and leaves the peripheral disabled; the caller enables it.
// config1 and config2 are written whole, so nothing of an earlier preset stays in them.
void apply(ChipSpi& spi, const VuxoHalSpiBusCfg& cfg) {
    if(spi.control1 & ChipSpi::Control1Enable) return; // configuration only while disabled
    // The data size field holds the frame length minus one: the display's preset passes 7 for
    // 8-bit frames.
    spi.config1 = chip_field(cfg.data_width, ChipSpi::Config1DataSizeShift, ChipSpi::Config1DataSizeWidth) |
        chip_field(cfg.baud_prescaller, ChipSpi::Config1PrescalerShift, ChipSpi::Config1PrescalerWidth) |
        (cfg.crc_mode ? ChipSpi::Config1CrcEnable : 0);
    spi.crc_polynomial = cfg.crc_poly;
    spi.config2 = (cfg.nss_mode ? ChipSpi::Config2SoftwareSelect : 0) |
        (cfg.clk_polarity ? ChipSpi::Config2Polarity : 0) | (cfg.clk_phase ? ChipSpi::Config2Phase : 0) |
        (cfg.bit_order ? ChipSpi::Config2LsbFirst : 0) | (cfg.mode ? ChipSpi::Config2Master : 0) |
        chip_field(cfg.transfer_dir, ChipSpi::Config2CommunicationShift, 2);
    // With software chip select, the internal select must read high for a master.
    if(cfg.nss_mode) spi.control1 |= ChipSpi::Control1InternalSelect;
}

void back_display_event(const VuxoHalSpiBusHandle* handle, VuxoHalSpiBusHandleEvent event) {
    ChipSpi& spi = *handle->bus->spi;
    switch(event) {
    case VuxoHalSpiBusHandleEventInit:
        // The high level is written before the pin becomes an output, so the chip select does not
        // dip low and select the display during set-up.
        vuxo_hal_gpio_write(handle->cs, true);
        vuxo_hal_gpio_init(handle->cs, GpioModeOutputPushPull, GpioPullUp, GpioSpeedMedium);
        vuxo_hal_gpio_init_ex(handle->mosi, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, kAf);
        vuxo_hal_gpio_init_ex(handle->sck, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, kAf);
        break;
    case VuxoHalSpiBusHandleEventDeinit:
        vuxo_hal_gpio_init_simple(handle->cs, GpioModeAnalog);
        vuxo_hal_gpio_init_simple(handle->mosi, GpioModeAnalog);
        vuxo_hal_gpio_init_simple(handle->sck, GpioModeAnalog);
        break;
    case VuxoHalSpiBusHandleEventActivate:
        // The configuration must come before the enable bit, because apply returns without writing
        // anything once the peripheral is enabled.
        apply(spi, vuxo_hal_spi_preset_back_display);
        spi.control1 |= ChipSpi::Control1Enable;
        // The start bit takes effect only on an enabled peripheral, hence the separate write after
        // the enable.
        spi.control1 |= ChipSpi::Control1MasterStart;
        // The display is selected last, when the clock line is already driven to its idle level.
        vuxo_hal_gpio_write(handle->cs, false);
        break;
    case VuxoHalSpiBusHandleEventDeactivate:
        // The display is deselected before the peripheral stops driving the clock and data lines,
        // so it cannot take a change on them for a bit.
        vuxo_hal_gpio_write(handle->cs, true);
        spi.control1 &= ~ChipSpi::Control1Enable;
        break;
    }
}

} // namespace

// Master, transmit only, 8-bit frames, clock idle high and data on the second edge, software
// chip select, PCLK2 / 2, MSB first, no CRC.
const VuxoHalSpiBusCfg vuxo_hal_spi_preset_back_display = {1, 1, 7, 1, 1, 1, 0, 0, 0, 7};
VuxoHalSpiBus vuxo_hal_spi_bus_1 = {&CHIP_SPI1, bus_1_event, nullptr};
const VuxoHalSpiBusHandle vuxo_hal_spi_bus_handle_back_display = {
    &vuxo_hal_spi_bus_1,         back_display_event,          nullptr,
    &gpio_back_display_spi_sdin, &gpio_back_display_spi_sclk, &gpio_back_display_cs,
};

// The bus comes first, since its Init event creates the mutex and clears the owner that a later
// acquire depends on. The deinit function goes in the opposite order.
void vuxo_hal_spi_config_init_early(void) {
    vuxo_hal_spi_bus_init(&vuxo_hal_spi_bus_1);
    vuxo_hal_spi_bus_handle_init(&vuxo_hal_spi_bus_handle_back_display);
}

void vuxo_hal_spi_config_deinit_early(void) {
    vuxo_hal_spi_bus_handle_deinit(&vuxo_hal_spi_bus_handle_back_display);
    vuxo_hal_spi_bus_deinit(&vuxo_hal_spi_bus_1);
}

void vuxo_hal_spi_config_init(void) {
    VUXO_LOG_I(TAG, "Init OK");
}

void vuxo_hal_spi_bus_init(VuxoHalSpiBus* bus) {
    vuxo_check(bus);
    bus->callback(bus, VuxoHalSpiBusEventInit);
}

void vuxo_hal_spi_bus_deinit(VuxoHalSpiBus* bus) {
    vuxo_check(bus);
    bus->callback(bus, VuxoHalSpiBusEventDeinit);
}

void vuxo_hal_spi_bus_handle_init(const VuxoHalSpiBusHandle* handle) {
    vuxo_check(handle);
    handle->callback(handle, VuxoHalSpiBusHandleEventInit);
}

void vuxo_hal_spi_bus_handle_deinit(const VuxoHalSpiBusHandle* handle) {
    vuxo_check(handle);
    handle->callback(handle, VuxoHalSpiBusHandleEventDeinit);
}

// Blocks until the bus is free, then makes the handle its owner. Each call needs a matching
// vuxo_hal_spi_release, or the next acquire waits for ever.
void vuxo_hal_spi_acquire(const VuxoHalSpiBusHandle* handle) {
    vuxo_check(handle);
    VuxoHalSpiBus* bus = handle->bus;
    bus->callback(bus, VuxoHalSpiBusEventLock);
    // The clock must run before the handle's Activate event, which writes the SPI registers.
    bus->callback(bus, VuxoHalSpiBusEventActivate);
    vuxo_check(bus->current_handle == nullptr);
    bus->current_handle = handle;
    handle->callback(handle, VuxoHalSpiBusHandleEventActivate);
}

// Undoes the acquire in reverse order; a handle that is not the current owner fails the check.
void vuxo_hal_spi_release(const VuxoHalSpiBusHandle* handle) {
    vuxo_check(handle);
    VuxoHalSpiBus* bus = handle->bus;
    vuxo_check(bus->current_handle == handle);
    handle->callback(handle, VuxoHalSpiBusHandleEventDeactivate);
    // Cleared while the mutex is still held, because the next owner checks for null as soon as it
    // gets the lock.
    bus->current_handle = nullptr;
    bus->callback(bus, VuxoHalSpiBusEventDeactivate);
    bus->callback(bus, VuxoHalSpiBusEventUnlock);
}

// Sends the bytes by polling, so the calling thread is busy for the whole transfer. The handle
// must own the bus, and an empty buffer fails the check.
bool vuxo_hal_spi_bus_tx(const VuxoHalSpiBusHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout) {
    (void)timeout; // the wait has no time-out
    vuxo_check(handle);
    vuxo_check(buffer);
    vuxo_check(size > 0);
    vuxo_check(handle->bus->current_handle == handle);
    ChipSpi& spi = *handle->bus->spi;
    for(size_t i = 0; i < size; i++) {
        while(!(spi.status & ChipSpi::StatusTransmitRoom)) {}
        spi.transmit = buffer[i];
    }
    // Room in the transmitter does not mean that the last byte has left the wire. Without this
    // wait a release straight afterwards could raise the chip select in the middle of a byte.
    while(!(spi.status & ChipSpi::StatusTransmitComplete)) {}
    spi.flag_clear = ChipSpi::ClearOverrun;
    return true;
}
