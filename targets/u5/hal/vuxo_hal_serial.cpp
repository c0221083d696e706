// Serial ports: set-up, polled transfers, interrupt-driven receive, DMA, and the serial control
// that owns the ports and the debug log port.
#include <vuxo_hal/vuxo_hal_serial.h>

#include <chip/chip.h>
#include <initializer_list>
#include <stdlib.h>
#include <vuxo/core/api_lock.h>
#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/message_queue.h>
#include <vuxo/core/thread.h>
#include <vuxo_hal/vuxo_hal_bus.h>
#include <vuxo_hal/vuxo_hal_clock.h>
#include <vuxo_hal/vuxo_hal_cortex.h>
#include <vuxo_hal/vuxo_hal_dma.h>
#include <vuxo_hal/vuxo_hal_interrupt.h>
#include <vuxo_hal/vuxo_hal_resources.h>

namespace {

// Runs the serial ports by polling, receive interrupt or DMA, and lets one control thread decide
// who owns them. A constant table describes each port's hardware, while a parallel array holds its
// live state from vuxo_hal_serial_init to vuxo_hal_serial_deinit. Calls that look a port up
// through serial_of need that set-up first, and the DMA transfers also need
// vuxo_hal_serial_dma_init. Acquiring a port only reserves it, so the new owner sets it up;
// releasing it shuts it down. The control thread also moves the debug log off its port on acquire
// and back on release.
struct VuxoHalSerialResources {
    ChipUsart* periph;
    GpioAltFn alt_fn;
    // A null pin is skipped at set-up and shutdown; flow control needs both RTS and CTS.
    const GpioPin* gpio[4]; // TX, RX, RTS, CTS
    VuxoHalInterruptId irq;
    uint8_t tx_dma_request;
    uint8_t rx_dma_request;
    VuxoHalBus bus;
    // Position of the port's two-bit clock selector within kernel_clock1.
    uint8_t kernel_clock_shift;
};

// Indexed by the handle's id, so the rows must stay in the order of the port ids. Ports without
// pins can still be set up, but asking for the state of a missing pin fails a check.
const VuxoHalSerialResources vuxo_hal_serial_resources[VuxoHalSerialIdMax] = {
    {&CHIP_USART1,
     7,
     {&gpio_usart1_tx, &gpio_usart1_rx, &gpio_usart1_rts, &gpio_usart1_cts},
     VuxoHalInterruptIdUsart1,
     25,
     24,
     VuxoHalBusUSART1,
     ChipRcc::Kernel1Usart1Shift},
    {&CHIP_USART2,
     7,
     {&gpio_usart2_tx, &gpio_usart2_rx, nullptr, nullptr},
     VuxoHalInterruptIdUsart2,
     27,
     26,
     VuxoHalBusUSART2,
     ChipRcc::Kernel1Usart2Shift},
    {&CHIP_USART3,
     7,
     {nullptr, nullptr, nullptr, nullptr},
     VuxoHalInterruptIdUsart3,
     29,
     28,
     VuxoHalBusUSART3,
     ChipRcc::Kernel1Usart3Shift},
    {&CHIP_UART4,
     8,
     {nullptr, nullptr, nullptr, nullptr},
     VuxoHalInterruptIdUart4,
     31,
     30,
     VuxoHalBusUART4,
     ChipRcc::Kernel1Uart4Shift},
    {&CHIP_UART5,
     8,
     {nullptr, nullptr, nullptr, nullptr},
     VuxoHalInterruptIdUart5,
     33,
     32,
     VuxoHalBusUART5,
     ChipRcc::Kernel1Uart5Shift},
    {&CHIP_USART6,
     7,
     {&gpio_log_usart_tx, &gpio_log_usart_rx, nullptr, nullptr},
     VuxoHalInterruptIdUsart6,
     122,
     121,
     VuxoHalBusUSART6,
     ChipRcc::Kernel1Usart6Shift},
};

// One past the last channel number, so it can't be mistaken for an allocated channel.
constexpr uint32_t kNoDmaChannel = VUXO_HAL_GPDMA_CHANNELS;

// Live state of one port, on the heap; both interrupt handlers get it as their context.
struct VuxoHalSerial {
    VuxoHalSerialHandle* handle;
    ChipUsart* periph_ptr;
    VuxoHalSerialRxCallback rx_callback;
    VuxoHalSerialTxCallback tx_callback;
    void* tx_callback_context;
    void* rx_callback_context;
    uint32_t dma_rx_channel;
    uint32_t dma_tx_channel;
    // Tells shutdown whether the port's receive interrupt still has to be taken off.
    bool isr_installed;
};

// Null means the port is not set up: vuxo_hal_serial_init insists on it, and serial_of refuses it.
VuxoHalSerial* vuxo_hal_serial[VuxoHalSerialIdMax] = {};

// Rates above kOversampling16Max use 8 samples a bit instead of 16; both outer limits are
// themselves allowed.
constexpr uint32_t kMinBaud = 10, kMaxBaud = 20000000, kOversampling16Max = 10000000;
// The position in this list is the value written to the prescaler register, so the order is fixed.
constexpr uint32_t kPrescalers[12] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256};

// Common entry check: stops on a null handle, an id out of range or a port that is not set up.
VuxoHalSerial* serial_of(VuxoHalSerialHandle* handle) {
    vuxo_check(handle);
    vuxo_check(handle->id < VuxoHalSerialIdMax);
    VuxoHalSerial* serial = vuxo_hal_serial[handle->id];
    vuxo_check(serial);
    return serial;
}

// The quotient says how many times the wanted divider overflows 16 bits. The result is the index
// of the smallest prescaler greater than it: 8 gives index 5, which divides by 10, and 12 gives
// index 7, which divides by 16. Past 255 even the largest prescaler is too small.
uint32_t prescaler_index(uint32_t quotient) {
    if(quotient <= 1) return quotient;
    if(quotient <= 3) return 2;
    if(quotient <= 11) return quotient / 2 + 1; // 4-5 /6, 6-7 /8, 8-9 /10, 10-11 /12
    if(quotient <= 15) return 7;
    if(quotient <= 31) return 8;
    if(quotient <= 63) return 9;
    if(quotient <= 127) return 10;
    return 11;
}

// A time-out of any length: the cycle timer holds at most 26.8 s, so longer waits run as a chain
// of shorter ones.
class Deadline {
public:
    explicit Deadline(uint64_t us) : left_us_(us) { next(); }
    // Must be polled, since the next step starts only when a call notices that the last one ran
    // out. A wait of 50 s runs as 20, 20 and 10 s, and late polling makes it longer.
    bool expired() {
        while(vuxo_hal_cortex_timer_is_expired(timer_)) {
            if(left_us_ == 0) return true;
            next();
        }
        return false;
    }

private:
    // 20 s, which stays below the longest time the cycle timer can hold.
    static constexpr uint64_t kStepUs = 20000000;
    void next() {
        // What remains in left_us_ is the time not yet covered by the running timer, so zero there
        // marks the last step.
        const uint64_t step = left_us_ < kStepUs ? left_us_ : kStepUs;
        left_us_ -= step;
        timer_ = vuxo_hal_cortex_timer_get(static_cast<uint32_t>(step));
    }
    uint64_t left_us_;
    VuxoHalCortexTimer timer_ = {0, 0};
};

// The deadline goes by reference because checking it may start its next step.
template <typename Done> bool wait_for(Deadline& deadline, Done done) {
    return vuxo_hal_poll_until([&deadline] { return deadline.expired(); }, done);
}

// Waits until the hardware confirms that the enabled directions are on or off. A direction that is
// not enabled is left out, as its acknowledge would never rise. There is no time-out.
void wait_acks(ChipUsart& u, bool on) {
    const uint32_t c1 = u.control1;
    const uint32_t want = (c1 & ChipUsart::Control1TransmitterEnable ? ChipUsart::StatusTransmitAck : 0) |
        (c1 & ChipUsart::Control1ReceiverEnable ? ChipUsart::StatusReceiveAck : 0);
    while((u.status & want) != (on ? want : 0)) {}
}

} // namespace

// Brings up a port that is not yet set up, as 8N1 with both directions on, and returns with both
// FIFOs empty. Interrupts, DMA and flow control are left to their own calls.
void vuxo_hal_serial_init(VuxoHalSerialHandle* handle, uint32_t baud_rate) {
    vuxo_check(handle && handle->id < VuxoHalSerialIdMax);
    vuxo_check(vuxo_hal_serial[handle->id] == nullptr);
    const VuxoHalSerialResources& r = vuxo_hal_serial_resources[handle->id];
    auto* serial = static_cast<VuxoHalSerial*>(malloc(sizeof(VuxoHalSerial)));
    *serial = {handle, r.periph, nullptr, nullptr, nullptr, nullptr, kNoDmaChannel, kNoDmaChannel, false};
    // Stored this early because vuxo_hal_serial_set_baud_rate finds the port through this array.
    vuxo_hal_serial[handle->id] = serial;
    ChipUsart& u = *r.periph;

    {
        // The clock register is shared between ports, so its read and write back must not be
        // interrupted by another change.
        vuxo::CriticalSection critical;
        CHIP_RCC.kernel_clock1.modify(chip_mask(r.kernel_clock_shift, 2),
                                      chip_field(ChipRcc::KernelSysclk, r.kernel_clock_shift, 2));
    }
    vuxo_hal_bus_enable(r.bus);
    if(r.gpio[0]) vuxo_hal_gpio_init_ex(r.gpio[0], GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh, r.alt_fn);
    // The pull-up holds an undriven receive line at its idle level, so it is not read as start
    // bits.
    if(r.gpio[1]) vuxo_hal_gpio_init_ex(r.gpio[1], GpioModeAltFunctionPushPull, GpioPullUp, GpioSpeedHigh, r.alt_fn);
    // 8 data bits, no parity, one stop bit, no flow control, FIFOs at their lowest thresholds.
    u.control1 = ChipUsart::Control1TransmitterEnable | ChipUsart::Control1ReceiverEnable;
    // A stop field of 0 means one stop bit.
    u.control2.modify(chip_mask(ChipUsart::Control2StopShift, 2), 0);
    // The port is still disabled here, so the rate is written without a suspend and resume.
    vuxo_hal_serial_set_baud_rate(handle, baud_rate);
    u.control3 &= ~(ChipUsart::Control3RtsEnable | ChipUsart::Control3CtsEnable |
                    chip_mask(ChipUsart::Control3TransmitThresholdShift, 3) |
                    chip_mask(ChipUsart::Control3ReceiveThresholdShift, 3));
    // The FIFO can only be switched while the port is disabled, so this comes before the enable.
    u.control1 |= ChipUsart::Control1FifoEnable;
    u.control1 |= ChipUsart::Control1Enable;
    wait_acks(u, true);
    // Both flushes discard what an earlier use may have left, and each is waited for before going
    // on.
    u.request = ChipUsart::RequestTransmitFlush;
    while(!(u.status & ChipUsart::StatusTransmitEmpty)) {}
    u.request = ChipUsart::RequestReceiveFlush;
    while(u.status & ChipUsart::StatusReceiveNotEmpty) {}
}

// Does nothing for a port that is not set up, so an owner may release a port it acquired but never
// initialised.
void vuxo_hal_serial_deinit(VuxoHalSerialHandle* handle) {
    vuxo_check(handle && handle->id < VuxoHalSerialIdMax);
    VuxoHalSerial* serial = vuxo_hal_serial[handle->id];
    if(!serial) return;
    const VuxoHalSerialResources& r = vuxo_hal_serial_resources[handle->id];
    // This needs the port's array entry, so it runs before the entry is cleared.
    if(serial->isr_installed) vuxo_hal_serial_async_rx_stop(handle);
    // The channels go back to the allocator, so a port can be set up again.
    for(uint32_t* channel : {&serial->dma_rx_channel, &serial->dma_tx_channel}) {
        if(*channel == kNoDmaChannel) continue;
        vuxo_hal_dma_free_gpdma_channel(*channel);
        *channel = kNoDmaChannel;
    }
    serial->periph_ptr->control3 &= ~(ChipUsart::Control3DmaTransmit | ChipUsart::Control3DmaReceive);
    serial->periph_ptr->control1 &= ~ChipUsart::Control1Enable;
    // All four pins are covered, because flow control may have claimed RTS and CTS since set-up.
    for(uint32_t i = 0; i < 4; i++) {
        if(r.gpio[i]) vuxo_hal_gpio_init_simple(r.gpio[i], GpioModeAnalog);
    }
    vuxo_hal_bus_disable(r.bus);
    // Cleared before the memory is freed, so a later lookup fails its check instead of finding a
    // dead pointer.
    vuxo_hal_serial[handle->id] = nullptr;
    free(serial);
}

// The range is the same for all ports and does not depend on the clock.
bool vuxo_hal_serial_is_baud_rate_supported(VuxoHalSerialHandle* handle, uint32_t baud) {
    (void)handle;
    return baud >= kMinBaud && baud <= kMaxBaud;
}

// Picks the sampling mode, then the smallest prescaler that makes the divider fit 16 bits, then
// rounds the divider to nearest. With a clock of 160 MHz, 115200 baud needs no prescaler and a
// divider of 1389.
void vuxo_hal_serial_set_baud_rate(VuxoHalSerialHandle* handle, uint32_t baud) {
    VuxoHalSerial* serial = serial_of(handle);
    vuxo_check(vuxo_hal_serial_is_baud_rate_supported(handle, baud));
    ChipUsart& u = *serial->periph_ptr;
    const uint32_t clock = vuxo_hal_clock_core_hz; // the system clock is the ports' kernel clock
    const bool over8 = baud > kOversampling16Max;
    // With 8 samples the divider is twice as large, hence one shift less. At 160 MHz and 300 baud
    // the quotient is 533333 >> 16 = 8, so the clock is divided by 10 and the divider becomes
    // 53333.
    const uint32_t index = prescaler_index((clock / baud) >> (over8 ? 15 : 16));
    const uint32_t divided = clock / kPrescalers[index];
    uint32_t brr;
    if(over8) {
        // Computed in 64 bits, since twice the clock may not fit 32.
        const uint32_t div = static_cast<uint32_t>((2ULL * divided + baud / 2) / baud);
        // With 8 samples the register takes the low four bits shifted right by one, so the lowest
        // bit is lost: a divider of 25 (0x19) is written as 0x14 and acts as 24.
        brr = (div & 0xFFF0u) | ((div & 0xFu) >> 1);
    } else {
        brr = (divided + baud / 2) / baud;
    }
    // Sampling mode and dividers may only change while the port is off. A port that was already
    // off stays off, which vuxo_hal_serial_init relies on.
    const bool enabled = u.control1 & ChipUsart::Control1Enable;
    if(enabled) vuxo_hal_serial_suspend(handle);
    u.control1.modify(ChipUsart::Control1Oversampling8, over8 ? ChipUsart::Control1Oversampling8 : 0);
    u.prescaler = index;
    u.baud = brr;
    if(enabled) vuxo_hal_serial_resume(handle);
}

// Works the rate back from the registers, so it gives the rate really in use, not the one asked
// for: a divider of 1389 at 160 MHz reads as 115191, not 115200. An empty divider gives 0.
uint32_t vuxo_hal_serial_get_baud_rate(VuxoHalSerialHandle* handle) {
    ChipUsart& u = *serial_of(handle)->periph_ptr;
    const uint32_t divided = vuxo_hal_clock_core_hz / kPrescalers[u.prescaler & 0xF];
    const uint32_t brr = u.baud & 0xFFFF;
    if(u.control1 & ChipUsart::Control1Oversampling8) {
        // Undoes the shift made when the rate was set; the dropped lowest bit reads as 0.
        const uint32_t div = (brr & 0xFFF0u) | ((brr & 0x7u) << 1);
        return div ? static_cast<uint32_t>((2ULL * divided + div / 2) / div) : 0;
    }
    return brr ? (divided + brr / 2) / brr : 0;
}

// Returns only once the enabled directions have stopped, so registers locked during operation can
// then be written. Pair it with vuxo_hal_serial_resume.
void vuxo_hal_serial_suspend(VuxoHalSerialHandle* handle) {
    ChipUsart& u = *serial_of(handle)->periph_ptr;
    u.control1 &= ~ChipUsart::Control1Enable;
    wait_acks(u, false);
}

void vuxo_hal_serial_resume(VuxoHalSerialHandle* handle) {
    ChipUsart& u = *serial_of(handle)->periph_ptr;
    u.control1 |= ChipUsart::Control1Enable;
    wait_acks(u, true);
}

// Returns how many bytes went into the transmitter, which may be fewer than asked when time runs
// out; they may still be on their way out. The time limit covers the whole call, and a negative
// one means none.
int32_t vuxo_hal_serial_tx(VuxoHalSerialHandle* handle, const uint8_t* buffer, size_t size, int32_t timeout_ms) {
    vuxo_check(handle);
    vuxo_check(buffer);
    vuxo_check(size > 0);
    ChipUsart& u = *serial_of(handle)->periph_ptr;
    // -1 waits without limit and never reaches the timer (which holds at most 26.8 s).
    const bool limited = timeout_ms >= 0;
    Deadline deadline(limited ? static_cast<uint64_t>(timeout_ms) * 1000u : 0);
    // Without the FIFO the transmitter takes one byte at a time.
    const size_t depth = (u.control1 & ChipUsart::Control1FifoEnable) ? ChipUsart::FifoDepth : 1;
    int32_t sent = 0;
    size_t i = 0;
    while(i < size) {
        // Read before the status, so that room found after the time has passed is still used. A
        // time-out of 0 therefore sends until the transmitter is full, then returns.
        const bool expired = limited && deadline.expired();
        const uint32_t status = u.status;
        if(!(status & ChipUsart::StatusTransmitNotFull)) {
            if(expired) return sent;
            continue;
        }
        // An empty FIFO takes a whole FIFO's worth without asking again.
        size_t room = (status & ChipUsart::StatusTransmitEmpty) ? depth : 1;
        // A FIFO that is merely not full is sure of one free place, so then one byte goes in and
        // the status is read again.
        for(; room > 0 && i < size; room--, i++, sent++) u.transmit = buffer[i];
    }
    return sent;
}

// Waits for the transmit FIFO to run empty and returns false if the time ends first.
bool vuxo_hal_serial_tx_wait_complete(VuxoHalSerialHandle* handle, uint32_t timeout_ms) {
    ChipUsart& u = *serial_of(handle)->periph_ptr;
    Deadline deadline(static_cast<uint64_t>(timeout_ms) * 1000u);
    return wait_for(deadline, [&u] { return (u.status & ChipUsart::StatusTransmitEmpty) != 0; });
}

bool vuxo_hal_serial_rx_available(VuxoHalSerialHandle* handle) {
    return serial_of(handle)->periph_ptr->status & ChipUsart::StatusReceiveNotEmpty;
}

// Takes the next byte without checking that there is one, so ask vuxo_hal_serial_rx_available
// first.
uint8_t vuxo_hal_serial_rx(VuxoHalSerialHandle* handle) {
    return static_cast<uint8_t>(serial_of(handle)->periph_ptr->receive);
}

// Changes the frame format with the port suspended if it was running. The two tables below are
// indexed by the enum values and must follow their order.
void vuxo_hal_serial_set_config(VuxoHalSerialHandle* handle, VuxoHalSerialConfigDataBits data_bits,
                                VuxoHalSerialConfigParity parity, VuxoHalSerialConfigStopBits stop_bits) {
    ChipUsart& u = *serial_of(handle)->periph_ptr;
    vuxo_check(data_bits <= VuxoHalSerialConfigDataBits9);
    vuxo_check(parity <= VuxoHalSerialConfigParityOdd);
    vuxo_check(stop_bits <= VuxoHalSerialConfigStopBits_2);
    // Word length M1:M0: 10 seven bits, 00 eight, 01 nine.
    constexpr uint32_t word[3] = {ChipUsart::Control1WordLength1, 0, ChipUsart::Control1WordLength0};
    // STOP field: 0 one, 1 half, 2 two, 3 one and a half.
    constexpr uint32_t stop[4] = {1, 0, 3, 2};
    const bool enabled = u.control1 & ChipUsart::Control1Enable;
    if(enabled) vuxo_hal_serial_suspend(handle);
    // Old format bits are cleared first, so going from odd to no parity leaves nothing behind; the
    // other control bits are kept.
    uint32_t c1 = u.control1 &
        ~(ChipUsart::Control1WordLength0 | ChipUsart::Control1WordLength1 | ChipUsart::Control1ParityEnable |
          ChipUsart::Control1ParityOdd | ChipUsart::Control1ParityInterrupt);
    c1 |= word[data_bits];
    if(parity != VuxoHalSerialConfigParityNone) {
        // The parity interrupt goes with parity itself, whatever vuxo_hal_serial_async_rx_start
        // was told about errors.
        c1 |= ChipUsart::Control1ParityEnable | ChipUsart::Control1ParityInterrupt;
        if(parity == VuxoHalSerialConfigParityOdd) c1 |= ChipUsart::Control1ParityOdd;
    }
    u.control1 = c1;
    u.control2.modify(chip_mask(ChipUsart::Control2StopShift, 2),
                      chip_field(stop[stop_bits], ChipUsart::Control2StopShift, 2));
    if(enabled) vuxo_hal_serial_resume(handle);
}

// Returns without effect on a port lacking an RTS or CTS pin; in the table only the first port has
// both. A signal not in the chosen mode has its pin returned to analog.
void vuxo_hal_serial_set_hw_flow_control(VuxoHalSerialHandle* handle, VuxoHalSerialHwFlowControl mode) {
    VuxoHalSerial* serial = serial_of(handle);
    vuxo_check(mode <= VuxoHalSerialHwFlowControlRtsCts);
    const VuxoHalSerialResources& r = vuxo_hal_serial_resources[handle->id];
    if(!r.gpio[2] || !r.gpio[3]) return;
    ChipUsart& u = *serial->periph_ptr;
    const bool rts = mode == VuxoHalSerialHwFlowControlRts || mode == VuxoHalSerialHwFlowControlRtsCts;
    const bool cts = mode == VuxoHalSerialHwFlowControlCts || mode == VuxoHalSerialHwFlowControlRtsCts;
    const bool enabled = u.control1 & ChipUsart::Control1Enable;
    if(enabled) vuxo_hal_serial_suspend(handle);
    if(rts) {
        vuxo_hal_gpio_init_ex(r.gpio[2], GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh, r.alt_fn);
    } else {
        vuxo_hal_gpio_init_simple(r.gpio[2], GpioModeAnalog);
    }
    if(cts) {
        // CTS is active low, so the pull-up holds back sending while nothing drives the pin.
        vuxo_hal_gpio_init_ex(r.gpio[3], GpioModeAltFunctionPushPull, GpioPullUp, GpioSpeedHigh, r.alt_fn);
    } else {
        vuxo_hal_gpio_init_simple(r.gpio[3], GpioModeAnalog);
    }
    {
        // The receive and DMA calls change this register too, so an interruption here could undo
        // one of the changes.
        vuxo::CriticalSection critical;
        u.control3.modify(ChipUsart::Control3RtsEnable | ChipUsart::Control3CtsEnable,
                          (rts ? ChipUsart::Control3RtsEnable : 0) | (cts ? ChipUsart::Control3CtsEnable : 0));
    }
    if(enabled) vuxo_hal_serial_resume(handle);
}

// Blocks until the rate is detected, the detection fails or the time runs out; the last two both
// return false. Detection stays switched on in the port afterwards.
bool vuxo_hal_serial_set_auto_baud_rate(VuxoHalSerialHandle* handle, VuxoHalSerialAutoBaudRateMode mode,
                                        uint32_t timeout_ms) {
    VuxoHalSerial* serial = serial_of(handle);
    vuxo_check(mode <= VuxoHalSerialAutoBaudRateMode0x55Frame);
    ChipUsart& u = *serial->periph_ptr;
    const bool enabled = u.control1 & ChipUsart::Control1Enable;
    if(enabled) vuxo_hal_serial_suspend(handle);
    u.control2.modify(ChipUsart::Control2AutoBaud | chip_mask(ChipUsart::Control2AutoBaudModeShift, 2),
                      ChipUsart::Control2AutoBaud | chip_field(mode, ChipUsart::Control2AutoBaudModeShift, 2));
    if(enabled) vuxo_hal_serial_resume(handle);
    // Requested only after the port is running again, as a disabled receiver sees no edges to
    // measure.
    u.request = ChipUsart::RequestAutoBaud;
    Deadline deadline(static_cast<uint64_t>(timeout_ms) * 1000u);
    // The flag also rises when the detection failed; the error flag tells which.
    const bool done = wait_for(deadline, [&u] {
        if(u.status & ChipUsart::StatusAutoBaudDone) return true;
        vuxo_delay_tick(0);
        return false;
    });
    if(!done) return false;
    return !(u.status & ChipUsart::StatusAutoBaudError);
}

bool vuxo_hal_serial_get_pin_state(VuxoHalSerialHandle* handle, VuxoHalSerialPin pin) {
    serial_of(handle);
    vuxo_check(pin <= VuxoHalSerialPinCts);
    // The pin enum indexes the table's order of TX, RX, RTS and CTS.
    const GpioPin* gpio = vuxo_hal_serial_resources[handle->id].gpio[pin];
    vuxo_check(gpio);
    return vuxo_hal_gpio_read(gpio);
}

// The callback runs in interrupt context, from serial_isr or dma_isr. It and its context change
// together, so an interrupt can't pair a new callback with an old context.
void vuxo_hal_serial_set_rx_callback(VuxoHalSerialHandle* handle, VuxoHalSerialRxCallback cb, void* ctx) {
    VuxoHalSerial* serial = serial_of(handle);
    vuxo::CriticalSection critical;
    serial->rx_callback = cb;
    serial->rx_callback_context = ctx;
}

// Called from dma_isr when a DMA transmission completes; polled sending does not use it.
void vuxo_hal_serial_set_tx_callback(VuxoHalSerialHandle* handle, VuxoHalSerialTxCallback cb, void* ctx) {
    VuxoHalSerial* serial = serial_of(handle);
    vuxo::CriticalSection critical;
    serial->tx_callback = cb;
    serial->tx_callback_context = ctx;
}

namespace {

// The port's interrupt: the events of its flags; the callback reads the bytes.
void serial_isr(void* context) {
    auto* serial = static_cast<VuxoHalSerial*>(context);
    ChipUsart& u = *serial->periph_ptr;
    // Read once, so the events reported and the flags cleared come from the same moment.
    const uint32_t status = u.status;
    uint32_t events = 0, clear = 0;
    if(status & ChipUsart::StatusReceiveNotEmpty) events |= VuxoHalSerialRxEventData;
    struct ErrorFlag {
        uint32_t status, clear, event;
    };
    static constexpr ErrorFlag errors[] = {
        {ChipUsart::StatusFrameError, ChipUsart::ClearFrame, VuxoHalSerialRxEventFrameError},
        {ChipUsart::StatusNoise, ChipUsart::ClearNoise, VuxoHalSerialRxEventNoiseError},
        {ChipUsart::StatusParityError, ChipUsart::ClearParity, VuxoHalSerialRxEventParityError},
        {ChipUsart::StatusOverrun, ChipUsart::ClearOverrun, VuxoHalSerialRxEventOverrunError},
    };
    for(const ErrorFlag& e : errors) {
        if(!(status & e.status)) continue;
        events |= e.event;
        clear |= e.clear;
    }
    // Only the error flags are cleared here. The data flag falls when the bytes are read, so the
    // callback must empty the receiver or the interrupt comes straight back.
    if(clear) u.clear = clear;
    if(serial->rx_callback) {
        serial->rx_callback(serial->handle, static_cast<VuxoHalSerialRxEvent>(events), serial->rx_callback_context);
    }
}

// Shared by both channels of a port: the RX channel first, then the TX channel.
void dma_isr(void* context) {
    auto* serial = static_cast<VuxoHalSerial*>(context);
    constexpr uint32_t kFailed =
        ChipDmaChannel::StatusTransferError | ChipDmaChannel::StatusLinkError | ChipDmaChannel::StatusUserError;
    // The channel's end: 0 while it runs, else its complete or error flags (cleared, the channel reset).
    auto finished = [](uint32_t channel) -> uint32_t {
        // Lets the handler run between the allocation of the first channel and the second.
        if(channel == kNoDmaChannel) return 0;
        ChipDmaChannel& ch = CHIP_GPDMA1.channel[channel];
        const uint32_t flags = ch.status & (ChipDmaChannel::StatusComplete | kFailed);
        if(!flags) return 0;
        // Clears exactly the flags that were seen, so one rising in between is not lost.
        ch.flag_clear = flags;
        ch.control = ChipDmaChannel::ControlReset;
        return flags;
    };
    // A failed reception ends with an error event, so that its reader does not wait for good.
    const uint32_t rx = finished(serial->dma_rx_channel);
    // The channel has been cleaned up by now, whether or not a callback is set.
    if(rx && serial->rx_callback) {
        // There is no event of its own for a DMA failure, so it is reported as an overrun.
        const auto event = (rx & kFailed) ? VuxoHalSerialRxEventOverrunError : VuxoHalSerialRxEventData;
        serial->rx_callback(serial->handle, event, serial->rx_callback_context);
    }
    // The test is for equality: a transmission that ended with any error flag is cleaned up but
    // gives no complete event.
    if(finished(serial->dma_tx_channel) == ChipDmaChannel::StatusComplete && serial->tx_callback) {
        serial->tx_callback(serial->handle, VuxoHalSerialTxEventComplete, serial->tx_callback_context);
    }
}

// Byte-wide single transfers, memory side incrementing and on the second bus port, priority low
// with middle weight, the port's request line, the data register as the fixed peripheral side.
void program_channel(VuxoHalSerial* serial, bool transmit) {
    // Fills in all but the memory address and the length, which the start calls add, and leaves
    // the channel disabled. The channel must already be allocated.
    const VuxoHalSerialResources& r = vuxo_hal_serial_resources[serial->handle->id];
    ChipDmaChannel& ch = CHIP_GPDMA1.channel[transmit ? serial->dma_tx_channel : serial->dma_rx_channel];
    ChipUsart& u = *serial->periph_ptr;
    if(transmit) {
        // When sending, the memory address is the source and moves on; the data register is the
        // fixed destination.
        ch.transfer1 = ChipDmaChannel::Transfer1SourceIncrement | ChipDmaChannel::Transfer1SourcePort;
        // The request comes from the destination here; when receiving, the source makes it and the
        // bit stays clear.
        ch.transfer2 = chip_field(r.tx_dma_request, ChipDmaChannel::Transfer2RequestShift, 8) |
            ChipDmaChannel::Transfer2DestinationPeripheral;
        ch.destination = chip_bus_address(&u.transmit);
    } else {
        ch.transfer1 = ChipDmaChannel::Transfer1DestinationIncrement | ChipDmaChannel::Transfer1DestinationPort;
        ch.transfer2 = chip_field(r.rx_dma_request, ChipDmaChannel::Transfer2RequestShift, 8);
        ch.source = chip_bus_address(&u.receive);
    }
    ch.control = chip_field(1, ChipDmaChannel::ControlPriorityShift, 2) |
        (1u << ChipDmaChannel::ControlSecondPortShift) | ChipDmaChannel::ControlCompleteInterrupt |
        ChipDmaChannel::ControlErrorInterrupt;
}

} // namespace

// Set the receive callback first: without one serial_isr leaves the bytes unread. Even without
// report_errors, error flags found during a data interrupt are passed on.
void vuxo_hal_serial_async_rx_start(VuxoHalSerialHandle* handle, bool report_errors) {
    VuxoHalSerial* serial = serial_of(handle);
    const VuxoHalSerialResources& r = vuxo_hal_serial_resources[handle->id];
    vuxo::CriticalSection critical;
    // The handler goes in before the interrupt is enabled, so the first byte finds it in place.
    vuxo_hal_interrupt_set_isr(r.irq, serial_isr, serial);
    serial->isr_installed = true;
    serial->periph_ptr->control1 |= ChipUsart::Control1ReceiveInterrupt;
    if(report_errors) serial->periph_ptr->control3 |= ChipUsart::Control3ErrorInterrupt;
}

// Undoes the start in reverse, silencing the port before its handler goes. Calling it with no
// reception running is harmless to the handler of the port, as the flag is checked.
void vuxo_hal_serial_async_rx_stop(VuxoHalSerialHandle* handle) {
    VuxoHalSerial* serial = serial_of(handle);
    const VuxoHalSerialResources& r = vuxo_hal_serial_resources[handle->id];
    vuxo::CriticalSection critical;
    serial->periph_ptr->control1 &= ~ChipUsart::Control1ReceiveInterrupt;
    serial->periph_ptr->control3 &= ~ChipUsart::Control3ErrorInterrupt;
    if(serial->isr_installed) vuxo_hal_interrupt_set_isr(r.irq, nullptr, nullptr);
    serial->isr_installed = false;
}

// Call once per set-up: a second call fails the check, and vuxo_hal_serial_deinit gives the
// channels back. No transfer starts here.
void vuxo_hal_serial_dma_init(VuxoHalSerialHandle* handle) {
    VuxoHalSerial* serial = serial_of(handle);
    vuxo_check(serial->dma_rx_channel == kNoDmaChannel && serial->dma_tx_channel == kNoDmaChannel);
    vuxo_check(vuxo_hal_dma_allocate_gpdma_channel(&serial->dma_rx_channel));
    vuxo_check(vuxo_hal_dma_allocate_gpdma_channel(&serial->dma_tx_channel));
    for(bool transmit : {false, true}) {
        program_channel(serial, transmit);
        const uint32_t channel = transmit ? serial->dma_tx_channel : serial->dma_rx_channel;
        vuxo_hal_interrupt_set_isr(vuxo_hal_dma_get_gpdma_interrupt_id(channel), dma_isr, serial);
    }
}

// Returns at once while the hardware goes on reading the buffer, so the buffer must stay valid
// until the complete event. A new call drops a transmission still running. The length must fit 16
// bits.
void vuxo_hal_serial_dma_tx(VuxoHalSerialHandle* handle, const uint8_t* buffer, size_t size) {
    VuxoHalSerial* serial = serial_of(handle);
    vuxo_check(buffer && size > 0 && size <= 0xFFFF);
    vuxo_check(serial->dma_tx_channel != kNoDmaChannel);
    ChipUsart& u = *serial->periph_ptr;
    ChipDmaChannel& ch = CHIP_GPDMA1.channel[serial->dma_tx_channel];
    vuxo::CriticalSection critical;
    // The port's requests stay off until the channel is programmed and enabled, so none reaches a
    // half-set channel.
    u.control3 &= ~ChipUsart::Control3DmaTransmit;
    ch.control = ChipDmaChannel::ControlReset;
    program_channel(serial, true);
    ch.block1 = static_cast<uint32_t>(size);
    ch.source = chip_bus_address(buffer);
    ch.control |= ChipDmaChannel::ControlEnable;
    u.control3 |= ChipUsart::Control3DmaTransmit;
}

// The buffer belongs to the hardware until the data event, which comes once all size bytes have
// arrived; a shorter burst gives none. Starting again drops the running reception.
void vuxo_hal_serial_dma_rx_start(VuxoHalSerialHandle* handle, uint8_t* buffer, size_t size) {
    VuxoHalSerial* serial = serial_of(handle);
    vuxo_check(buffer && size > 0 && size <= 0xFFFF);
    vuxo_check(serial->dma_rx_channel != kNoDmaChannel);
    ChipUsart& u = *serial->periph_ptr;
    ChipDmaChannel& ch = CHIP_GPDMA1.channel[serial->dma_rx_channel];
    vuxo::CriticalSection critical;
    u.control3 &= ~ChipUsart::Control3DmaReceive;
    ch.control = ChipDmaChannel::ControlReset;
    program_channel(serial, false);
    ch.block1 = static_cast<uint32_t>(size);
    ch.destination = chip_bus_address(buffer);
    ch.control |= ChipDmaChannel::ControlEnable;
    u.control3 |= ChipUsart::Control3DmaReceive;
}

// ---- Serial control ----

namespace {

// The values index the handler table, so both must change together.
typedef enum {
    VuxoHalSerialControlMessageTypeStop = 0,
    VuxoHalSerialControlMessageTypeAcquire = 1,
    VuxoHalSerialControlMessageTypeRelease = 2,
    VuxoHalSerialControlMessageTypeIsBusy = 3,
    VuxoHalSerialControlMessageTypeLogging = 4,
} VuxoHalSerialControlMessageType;

// Depending on the type, input is a pointer or a port id stored as one, and output is where the
// handler writes its answer.
struct VuxoHalSerialControlMessage {
    VuxoHalSerialControlMessageType type;
    VuxoApiLock api_lock;
    void* input;
    void* output;
};
// 16-byte queue items on the device; wider with 8-byte pointers.
static_assert(sizeof(void*) != 4 || sizeof(VuxoHalSerialControlMessage) == 16, "16-byte messages");

struct LoggingConfig {
    VuxoHalSerialId id;
    uint32_t baud_rate;
};

struct VuxoHalSerialControl {
    VuxoHalSerialHandle handles[VuxoHalSerialIdMax];
    VuxoMessageQueue* queue;
    VuxoThread* thread;
    // VuxoHalSerialIdMax here means that the log has no port.
    VuxoHalSerialId log_config_serial_id;
    uint32_t log_config_serial_baud_rate;
    VuxoLogHandler log_handler;
    // Set only while the log is really attached; null while logging is off or another owner has
    // the port.
    VuxoHalSerialHandle* log_serial;
};

VuxoHalSerialControl* control = nullptr;

// Waits without limit, so no log text is dropped, but the thread that logs is held up until it
// fits.
void log_to_serial(const uint8_t* data, size_t size, void* context) {
    vuxo_hal_serial_tx(static_cast<VuxoHalSerialHandle*>(context), data, size, -1);
}

// Does nothing when the log is not attached. The handler goes first, since log output after the
// shutdown would hit a port that is not set up.
void log_detach() {
    if(!control->log_serial) return;
    vuxo_log_remove_handler(control->log_handler);
    vuxo_hal_serial_deinit(control->log_serial);
    control->log_serial = nullptr;
}

// The port must be free and not set up. It is made ready before the handler is added, as log
// output may arrive from then on.
void log_attach(VuxoHalSerialHandle* handle) {
    vuxo_hal_serial_init(handle, control->log_config_serial_baud_rate);
    control->log_handler = {log_to_serial, handle};
    control->log_serial = handle;
    vuxo_log_add_handler(control->log_handler);
}

// Returning false is what ends the control thread's loop; the other handlers return true.
bool handle_stop(void* input, void* output) {
    (void)input;
    (void)output;
    return false;
}

// The answer goes through output, as the return value only says whether the thread goes on. A port
// in use gives null at once instead of waiting.
bool handle_acquire(void* input, void* output) {
    const auto id = static_cast<VuxoHalSerialId>(reinterpret_cast<uintptr_t>(input));
    auto** result = static_cast<VuxoHalSerialHandle**>(output);
    VuxoHalSerialHandle* handle = &control->handles[id];
    if(handle->in_use) {
        *result = nullptr;
        return true;
    }
    // The log goes nowhere while someone else owns its port.
    if(control->log_serial == handle) log_detach();
    handle->in_use = true;
    *result = handle;
    return true;
}

bool handle_release(void* input, void* output) {
    (void)output;
    auto* handle = static_cast<VuxoHalSerialHandle*>(input);
    // Catches a second release of the same port.
    vuxo_check(handle->in_use);
    // Must come before the log returns, since attaching sets the port up afresh.
    vuxo_hal_serial_deinit(handle);
    handle->in_use = false;
    // Uses the settings of this moment, so a log configuration changed while the port was taken
    // applies now.
    if(handle->id == control->log_config_serial_id) log_attach(handle);
    return true;
}

// A port used by the log alone counts as free, because the log gives way on acquire.
bool handle_is_busy(void* input, void* output) {
    const auto id = static_cast<VuxoHalSerialId>(reinterpret_cast<uintptr_t>(input));
    *static_cast<bool*>(output) = control->handles[id].in_use;
    return true;
}

// Detaching first lets a new baud rate take effect even on the same port. If the chosen port has
// an owner, the settings wait for handle_release.
bool handle_logging(void* input, void* output) {
    (void)output;
    const auto* config = static_cast<const LoggingConfig*>(input);
    control->log_config_serial_id = config->id;
    control->log_config_serial_baud_rate = config->baud_rate;
    log_detach();
    if(config->id < VuxoHalSerialIdMax && !control->handles[config->id].in_use)
        log_attach(&control->handles[config->id]);
    return true;
}

using Handler = bool (*)(void* input, void* output);
constexpr Handler vuxo_hal_serial_control_handlers[] = {handle_stop, handle_acquire, handle_release, handle_is_busy,
                                                        handle_logging};

// The handlers run one after another on this thread, so the ownership flags need no lock. After a
// stop, the requests still queued are handled, so their senders are not left waiting.
int32_t control_thread(void* context) {
    (void)context;
    bool running = true;
    while(running || vuxo_message_queue_get_count(control->queue) > 0) {
        VuxoHalSerialControlMessage message;
        vuxo_check(vuxo_message_queue_get(control->queue, &message, VuxoWaitForever) == VuxoStatusOk);
        vuxo_check(static_cast<uint32_t>(message.type) < VUXO_COUNT_OF(vuxo_hal_serial_control_handlers));
        if(!vuxo_hal_serial_control_handlers[message.type](message.input, message.output)) running = false;
        // Unlocked only after the handler, so the sender finds the output filled in.
        if(message.api_lock) api_lock_unlock(message.api_lock);
    }
    return 0;
}

// Blocks until the control thread has handled the request, which is why input and output may point
// into the caller's stack. Called from that thread itself, it would wait for good.
void send(VuxoHalSerialControlMessageType type, void* input, void* output) {
    VuxoHalSerialControlMessage message = {type, api_lock_alloc_locked(), input, output};
    vuxo_check(vuxo_message_queue_put(control->queue, &message, VuxoWaitForever) == VuxoStatusOk);
    api_lock_wait_unlock_and_free(message.api_lock);
}

} // namespace

// Runs once, before any port is acquired. All state the thread reads is filled in before the
// thread starts, and the log starts without a port.
void vuxo_hal_serial_control_init(void) {
    vuxo_check(control == nullptr);
    control = static_cast<VuxoHalSerialControl*>(malloc(sizeof(VuxoHalSerialControl)));
    for(uint32_t i = 0; i < VuxoHalSerialIdMax; i++) control->handles[i] = {static_cast<VuxoHalSerialId>(i), false};
    control->queue = vuxo_message_queue_alloc(8, sizeof(VuxoHalSerialControlMessage));
    control->log_config_serial_id = VuxoHalSerialIdMax;
    control->log_config_serial_baud_rate = 0;
    control->log_serial = nullptr;
    control->thread = vuxo_thread_alloc_ex("SerialControlDriver", 768, control_thread, nullptr);
    vuxo_thread_set_priority(control->thread, VuxoThreadPriorityHighest);
    vuxo_thread_start(control->thread);
}

// Returns null if the port is taken. Otherwise the caller owns it, sets it up with
// vuxo_hal_serial_init and gives it back with vuxo_hal_serial_control_release.
VuxoHalSerialHandle* vuxo_hal_serial_control_acquire(VuxoHalSerialId serial_id) {
    vuxo_check(control);
    vuxo_check(serial_id < VuxoHalSerialIdMax);
    VuxoHalSerialHandle* handle = nullptr;
    send(VuxoHalSerialControlMessageTypeAcquire, reinterpret_cast<void*>(static_cast<uintptr_t>(serial_id)), &handle);
    return handle;
}

// Shuts the port down as well, so no separate deinit is needed and the handle must not be used
// afterwards.
void vuxo_hal_serial_control_release(VuxoHalSerialHandle* handle) {
    vuxo_check(control);
    vuxo_check(handle);
    send(VuxoHalSerialControlMessageTypeRelease, handle, nullptr);
}

// The answer is a snapshot: another thread may acquire the port before the caller acts on it, so
// rely on the result of acquire instead.
bool vuxo_hal_serial_control_is_busy(VuxoHalSerialId serial_id) {
    vuxo_check(control);
    vuxo_check(serial_id < VuxoHalSerialIdMax);
    bool busy = false;
    send(VuxoHalSerialControlMessageTypeIsBusy, reinterpret_cast<void*>(static_cast<uintptr_t>(serial_id)), &busy);
    return busy;
}

// VuxoHalSerialIdMax is accepted and switches the log off, though the baud rate must still be in
// range.
void vuxo_hal_serial_control_set_logging_config(VuxoHalSerialId serial_id, uint32_t baud_rate) {
    vuxo_check(static_cast<uint32_t>(serial_id) <= VuxoHalSerialIdMax);
    vuxo_check(baud_rate >= 9600 && baud_rate <= 4000000);
    // Before the control exists the request is dropped, not remembered.
    if(!control) return;
    LoggingConfig config = {serial_id, baud_rate};
    send(VuxoHalSerialControlMessageTypeLogging, &config, nullptr);
}
