// The SDMMC1 controller: the command exchange, the card clock, and the card's block transfers by DMA.
#include "sdmmc_card_i.h"
#include "sdmmc_host_i.h"

#include <chip/chip.h>
#include <string.h>
#include <vuxo/core/check.h>
#include <vuxo/core/event_flag.h>
#include <vuxo/core/log.h>
#include <vuxo_hal/vuxo_hal_bus.h>
#include <vuxo_hal/vuxo_hal_clock.h>
#include <vuxo_hal/vuxo_hal_cortex.h>
#include <vuxo_hal/vuxo_hal_gpio.h>
#include <vuxo_hal/vuxo_hal_interrupt.h>
#include <vuxo_hal/vuxo_hal_resources.h>
#include <vuxo_hal/vuxo_hal_sdmmc.h>

// Drives the SDMMC1 peripheral for both kinds of card and moves blocks between memory and the card
// by DMA. The command layer sends one command at a time and turns its response into an error word.
// The card bring-up code calls it to read registers and set the clock. A block request passes
// through transfer, which checks the range and installs the handler, then transfer_chunk, which
// starts the DMA and sleeps or polls until sdmmc_isr reports through sdmmc_dma_context. The card
// must be initialised first, because the range check and the address format come from sdmmc1.info.
#define TAG "VuxoHalSDMMC"

namespace vuxo_hal::sdmmc {
namespace {

ChipSdmmc& sd = CHIP_SDMMC1;

constexpr uint32_t kDataTimeoutClocks = 5000000;
constexpr uint32_t kIdentHz = 400000;

constexpr uint32_t kDataErrors = ChipSdmmc::StatusDataCrcFail | ChipSdmmc::StatusDataTimeout |
    ChipSdmmc::StatusRxOverrun | ChipSdmmc::StatusTxUnderrun | ChipSdmmc::StatusIdmaError;
// The data interrupts are masked and unmasked as one group, so the handler sees the end of a
// transfer and its failures under the same rule.
constexpr uint32_t kDataInterrupts = ChipSdmmc::StatusDataEnd | kDataErrors;

// The card's own state as it reports it in the R1 status word; card_state extracts the number. A
// card accepts a new block transfer only in SdCardStateTransfer.
enum SdCardState : uint32_t {
    SdCardStateReady = 1,
    SdCardStateIdentification = 2,
    SdCardStateStandby = 3,
    SdCardStateTransfer = 4,
    SdCardStateSending = 5,
    SdCardStateReceiving = 6,
    SdCardStateProgramming = 7,
    SdCardStateDisconnected = 8,
    SdCardStateError = 255,
};

// State bits of the transfer in flight, 0 when idle. kStateMulti tells the handler that the card
// needs CMD12 to end the transfer.
constexpr uint32_t kStateInProgress = 1u << 0, kStateMulti = 1u << 1, kStateSingle = 1u << 2;
constexpr uint32_t kEventDone = 1u << 0, kEventError = 1u << 1;

// Shared between the calling thread and sdmmc_isr. The thread fills it while the data interrupts
// are masked; once they are unmasked, the handler clears state and reports the outcome.
struct SdMmcDmaContext {
    void* rx_buffer;
    uint32_t rx_size;
    const void* tx_buffer;
    uint32_t tx_size;
    volatile uint32_t state;
    volatile uint32_t error;
    // Null without an RTOS; event_flags then carries the same bits and is polled.
    VuxoEventFlag* event;
    volatile uint32_t event_flags;
};

SdMmcDmaContext sdmmc_dma_context;

// One status word can carry several error bits, so each match is ORed in: a status with
// kR1ComCrcError and kR1IllegalCommand gives both driver errors in one value. Bits outside
// kR1Errors, such as the card state, never count as failure.
uint32_t r1_errors(uint32_t s) {
    if(!(s & kR1Errors)) return VuxoHalSdErrorNone;
    struct Map {
        uint32_t r1, error;
    };
    static constexpr Map map[] = {
        {kR1OutOfRange, VuxoHalSdErrorAddrOutOfRange},
        {kR1AddressError, VuxoHalSdErrorAddrMisaligned},
        {kR1BlockLenError, VuxoHalSdErrorBlockLenErr},
        {kR1EraseSeqError, VuxoHalSdErrorEraseSeqErr},
        {kR1EraseParam, VuxoHalSdErrorBadEraseParam},
        {kR1WpViolation, VuxoHalSdErrorWriteProtViolation},
        {kR1LockUnlockFailed, VuxoHalSdErrorLockUnlockFailed},
        {kR1ComCrcError, VuxoHalSdErrorComCrcFailed},
        {kR1IllegalCommand, VuxoHalSdErrorIllegalCmd},
        {kR1CardEccFailed, VuxoHalSdErrorCardEccFailed},
        {kR1CcError, VuxoHalSdErrorCcErr},
        {kR1Error, VuxoHalSdErrorGeneralUnknownErr},
        {kR1CidCsdOverwrite, VuxoHalSdErrorCidCsdOverwrite},
        {kR1WpEraseSkip, VuxoHalSdErrorWpEraseSkip},
        {kR1EccDisabled, VuxoHalSdErrorCardEccDisabled},
        {kR1EraseReset, VuxoHalSdErrorEraseReset},
        {kR1AkeSeqError, VuxoHalSdErrorAkeSeqErr},
    };
    uint32_t e = 0;
    for(const Map& m : map) {
        if(s & m.r1) e |= m.error;
    }
    return e;
}

// ---- Command layer ----

uint32_t wait_busy() {
    // The card holds the data line low while it works after an R1b command. Going on before it
    // lets go would start the next step on a busy card, so the wait is bounded by kStateWaitMs.
    const VuxoHalCortexTimer timer = vuxo_hal_cortex_timer_get(kStateWaitMs * 1000);
    if(!vuxo_hal_cortex_timer_wait_for(timer, [] { return !(sd.status & ChipSdmmc::StatusBusy); }))
        return VuxoHalSdErrorTimeout;
    sd.clear = ChipSdmmc::StatusBusyEnd;
    return VuxoHalSdErrorNone;
}

} // namespace

// Sends one command and checks its response; the R1 status, R3 OCR, R6 or R7 word goes to *out.
uint32_t command(uint32_t index, uint32_t argument, Response type, uint32_t* out, uint32_t extra) {
    // Flags left by an earlier command would end the wait below at once, so they are cleared
    // before the new command is written.
    sd.clear = ChipSdmmc::StatusCommandFlags;
    sd.argument = argument;
    uint32_t response = ChipSdmmc::ResponseShort;
    if(type == RespNone)
        response = ChipSdmmc::ResponseNone;
    else if(type == R2)
        response = ChipSdmmc::ResponseLong;
    else if(type == R3)
        response = ChipSdmmc::ResponseShortNoCrc;
    // Writing this register with CommandEnable starts the exchange, so the argument has to be in
    // place already. The extra bits mark commands that start or stop a data transfer.
    sd.command = chip_field(index, ChipSdmmc::CommandIndexShift, ChipSdmmc::CommandIndexWidth) |
        chip_field(response, ChipSdmmc::CommandResponseShift, 2) | ChipSdmmc::CommandEnable | extra;
    // A command without a response finishes when it has been sent; the others finish with a
    // response, a CRC failure or the controller's own time-out.
    const uint32_t done = type == RespNone
        ? ChipSdmmc::StatusCommandSent
        : ChipSdmmc::StatusCommandResponseEnd | ChipSdmmc::StatusCommandCrcFail | ChipSdmmc::StatusCommandTimeout;
    const VuxoHalCortexTimer timer = vuxo_hal_cortex_timer_get(100000);
    uint32_t status = 0;
    // The flags are captured in status inside the wait, because the next step clears them in the
    // register. The 100 ms limit covers a controller that raises no flag at all.
    if(!vuxo_hal_cortex_timer_wait_for(
           timer, [&] { return ((status = sd.status) & (done | ChipSdmmc::StatusCommandTimeout)) != 0; }))
        return VuxoHalSdErrorTimeout;
    sd.clear = ChipSdmmc::StatusCommandFlags;
    if(status & ChipSdmmc::StatusCommandTimeout) return VuxoHalSdErrorCmdRspTimeout;
    if(status & ChipSdmmc::StatusCommandCrcFail) return VuxoHalSdErrorCmdCrcFail;
    if(type == RespNone) return VuxoHalSdErrorNone;
    // R2 and R3 responses carry no command index, so only the other types can be checked for an
    // answer to the wrong command.
    if(type != R2 && type != R3 && sd.response_command != index) return VuxoHalSdErrorCmdCrcFail;
    const uint32_t word = sd.response[0];
    // The word is stored before the error bits are examined, so the caller gets the status even
    // when the card reports an error in it.
    if(out) *out = word;
    uint32_t error = VuxoHalSdErrorNone;
    if(type == R1 || type == R1b) error = r1_errors(word);
    // R6 carries the new card address in its upper half and a shortened status in the lower half;
    // bits 15 to 13 of that are its error bits.
    if(type == R6 && (word & 0xE000u)) error = VuxoHalSdErrorGeneralUnknownErr;
    // The busy wait is skipped when the card refused the command, since the error is already
    // known.
    if(type == R1b && error == VuxoHalSdErrorNone) error = wait_busy();
    return error;
}

uint32_t command_long(uint32_t index, uint32_t argument, uint32_t out[4]) {
    const uint32_t e = command(index, argument, R2);
    if(e == VuxoHalSdErrorNone) {
        // Word 0 holds the most significant bits, 127 to 96; bits128 relies on this order.
        for(uint32_t i = 0; i < 4; i++) out[i] = sd.response[i];
    }
    return e;
}

uint32_t cmd_status(uint32_t* status) {
    // Addressed commands take the card's relative address in the upper 16 bits of the argument.
    return command(13, sdmmc1.card_rca << 16, R1, status);
}

uint32_t cmd_block_length(uint32_t length) {
    return command(16, length, R1);
}

namespace {

uint32_t cmd_stop() {
    // CMD12 ends an open multi-block transfer. It is an R1b command, so this returns only after
    // the card has released busy, or on an error or time-out.
    return command(12, 0, R1b, nullptr, ChipSdmmc::CommandStop);
}

uint32_t card_state(uint32_t status) {
    // The state sits in bits 12 to 9: a status of 0x900 gives 4, SdCardStateTransfer, with the
    // ready bit 8 shifted out.
    return (status >> 9) & 0xF;
}

// Sets up the data path without starting it; the command sent with CommandTransfer does that. The
// block size is given as a power of two, so 9 means 512 bytes.
void configure_data(uint32_t length, uint32_t block_log2, bool to_host) {
    sd.data_timer = kDataTimeoutClocks;
    sd.data_length = length;
    sd.data_control = chip_field(block_log2, ChipSdmmc::DataBlockSizeShift, ChipSdmmc::DataBlockSizeWidth) |
        (to_host ? ChipSdmmc::DataToController : 0);
}

} // namespace

// A register read through the FIFO (extended CSD, SD status, SCR), polled.
uint32_t read_register(uint32_t index, uint32_t argument, uint8_t* out, uint32_t size, bool log_data_errors) {
    // The words are taken from the FIFO by the CPU here, so the DMA must be off or it would
    // compete for them.
    sd.idma_control = 0;
    sd.clear = ChipSdmmc::StatusStaticFlags;
    // Finds the power of two for the block size: 512 gives 9, 64 gives 6 and 8 gives 3. The size
    // must be a power of two for the block to match the length.
    uint32_t log2 = 0;
    while((1u << log2) < size) log2++;
    configure_data(size, log2, true);
    uint32_t e = command(index, argument, R1, nullptr, ChipSdmmc::CommandTransfer);
    if(e != VuxoHalSdErrorNone) {
        sd.data_length = 0;
        return e;
    }
    uint32_t got = 0;
    const VuxoHalCortexTimer timer = vuxo_hal_cortex_timer_get(kStateWaitMs * 1000);
    const bool ended = vuxo_hal_cortex_timer_wait_for(timer, [&] {
        const uint32_t status = sd.status;
        if(status & (ChipSdmmc::StatusDataEnd | kDataErrors)) return true;
        if(status & ChipSdmmc::StatusRxData) {
            const uint32_t word = sd.fifo;
            // The last word is cut to the bytes still wanted, and words beyond size are read but
            // dropped, so out never overflows.
            if(got < size) memcpy(out + got, &word, size - got < 4 ? size - got : 4);
            got += 4;
        }
        return false;
    });
    if(!ended) e = VuxoHalSdErrorTimeout;
    // The end flag can rise while words are still in the FIFO; they are collected here, or the
    // tail of the register would be lost.
    while(sd.status & ChipSdmmc::StatusRxData) {
        const uint32_t word = sd.fifo;
        if(got < size) memcpy(out + got, &word, size - got < 4 ? size - got : 4);
        got += 4;
    }
    // Hardware data errors replace the software time-out set above, because they say more about
    // the cause.
    const uint32_t status = sd.status;
    if(status & ChipSdmmc::StatusDataTimeout) {
        if(log_data_errors) VUXO_LOG_E(TAG, "SDTIMEOUT");
        e = VuxoHalSdErrorDataTimeout;
    } else if(status & ChipSdmmc::StatusDataCrcFail) {
        if(log_data_errors) VUXO_LOG_E(TAG, "SDCRCFAIL");
        e = VuxoHalSdErrorDataCrcFail;
    } else if(status & ChipSdmmc::StatusRxOverrun) {
        if(log_data_errors) VUXO_LOG_E(TAG, "SDRXOVERR");
        e = VuxoHalSdErrorRxOverrun;
    }
    // Leaves the data path idle and the FIFO empty, after success and failure alike, so that the
    // next transfer does not begin with leftovers.
    sd.data_length = 0;
    sd.data_control = ChipSdmmc::DataFifoReset;
    sd.data_control = 0;
    sd.clear = ChipSdmmc::StatusStaticFlags;
    return e;
}

// ---- Controller set-up ----

void controller_power_up() {
    const GpioPin* pins[] = {&gpio_sd_card_d0, &gpio_sd_card_d1, &gpio_sd_card_d2,
                             &gpio_sd_card_d3, &gpio_sd_card_ck, &gpio_sd_card_cmd};
    for(const GpioPin* pin : pins)
        vuxo_hal_gpio_init_ex(pin, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, 12);
    // The kernel clock source is chosen before the peripheral is enabled, so it starts on the
    // clock that later divider calculations assume.
    CHIP_RCC.kernel_clock2.modify(chip_mask(ChipRcc::Kernel2SdmmcShift, 2),
                                  chip_field(ChipRcc::Kernel2SdmmcPll1P, ChipRcc::Kernel2SdmmcShift, 2));
    vuxo_hal_bus_enable(VuxoHalBusSDMMC1);
    vuxo_hal_cortex_delay_us(135000); // the card supply is always on: only its settling time
}

uint32_t kernel_hz() {
    return vuxo_hal_clock_get_freq(VuxoHalClockHwSdMmc12);
}

void controller_clock(uint32_t divider, uint32_t width, bool power_save, bool ddr, bool bus_speed) {
    // Divider and width are remembered because the eMMC bring-up reads them back: the width when
    // it raises the speed, the divider to decide on DDR.
    sdmmc1.clock_divider = divider;
    sdmmc1.bus_width = width;
    // The whole register is replaced, so a setting not passed in, such as DDR, is switched off by
    // this call.
    sd.clock = chip_field(divider, ChipSdmmc::ClockDividerShift, ChipSdmmc::ClockDividerWidth) |
        chip_field(width, ChipSdmmc::ClockWidthShift, 2) | (power_save ? ChipSdmmc::ClockPowerSave : 0) |
        ChipSdmmc::ClockFlowControl | (ddr ? ChipSdmmc::ClockDdr : 0) | (bus_speed ? ChipSdmmc::ClockBusSpeed : 0);
}

// Cards are identified on one data line at about 400 kHz: a 48 MHz kernel clock gives divider 60,
// and 48 MHz / 120 is 400 kHz. Power is cycled off and on with that clock already set.
void controller_identification_mode() {
    controller_clock(kernel_hz() / (2 * kIdentHz), ChipSdmmc::ClockWidth1, false, false, false);
    sd.power = 0;
    sd.power = ChipSdmmc::PowerOn;
    vuxo_hal_cortex_delay_us(185); // 74 card clocks at 400 kHz
}

void controller_enable_ddr() {
    sd.clock |= ChipSdmmc::ClockDdr;
}

// Polls CMD13 until the card is ready for data.
uint32_t poll_ready() {
    // Used after a switch command. A failed CMD13 or a reported switch error ends it at once; a
    // card that is merely not ready is asked again, up to kRetries times.
    for(uint32_t i = 0; i < kRetries; i++) {
        uint32_t status = 0;
        const uint32_t e = cmd_status(&status);
        if(e != VuxoHalSdErrorNone) return e;
        if(status & kR1SwitchError) return VuxoHalSdErrorGeneralUnknownErr;
        if(status & kR1ReadyForData) return VuxoHalSdErrorNone;
    }
    return VuxoHalSdErrorTimeout;
}

bool wait_transfer_state(uint32_t timeout_ms) {
    // Unlike poll_ready, a failed CMD13 is simply tried again until the time is up. The last
    // status that was read stays in sdmmc1.last_status.
    const VuxoHalCortexTimer timer = vuxo_hal_cortex_timer_get(timeout_ms * 1000);
    return vuxo_hal_cortex_timer_wait_for(timer, [] {
        uint32_t status = 0;
        if(cmd_status(&status) != VuxoHalSdErrorNone) return false;
        sdmmc1.last_status = status;
        return card_state(status) == SdCardStateTransfer;
    });
}

// ---- Transfers ----

namespace {

void set_event(SdMmcDmaContext* ctx, uint32_t bits) {
    if(ctx->event)
        vuxo_event_flag_set(ctx->event, bits);
    else
        ctx->event_flags = ctx->event_flags | bits;
}

void sdmmc_isr(void* context) {
    auto* ctx = static_cast<SdMmcDmaContext*>(context);
    // Only what this driver unmasked: a stale entry must not take a new transfer's flags.
    const uint32_t status = sd.status & sd.mask;
    if(status & ChipSdmmc::StatusDataEnd) {
        sd.clear = ChipSdmmc::StatusDataEnd;
        // With no transfer in progress the end flag is only acknowledged, so no event is left
        // behind for a later wait.
        if(ctx->state & kStateInProgress) {
            sd.data_length = 0;
            sd.data_control = 0;
            sd.idma_control = 0;
            if(ctx->state & kStateMulti) {
                // The card keeps a multi-block transfer open until CMD12. This wait for busy
                // happens inside the handler. If it fails, both event bits are set, and
                // transfer_chunk tests the error bit first.
                const uint32_t e = cmd_stop();
                if(e != VuxoHalSdErrorNone) {
                    ctx->error = ctx->error | e;
                    set_event(ctx, kEventError);
                }
            }
            sd.clear = ChipSdmmc::StatusDataFlags;
            // State returns to idle before the event is set, so a woken thread finds the transfer
            // finished.
            ctx->state = 0;
            set_event(ctx, kEventDone);
        }
    }
    // Several failures can arrive together, so each is added to the error word. The FIFO is then
    // flushed and the card told to stop before the waiting thread hears about it.
    if(status & kDataErrors) {
        uint32_t e = 0;
        if(status & ChipSdmmc::StatusDataCrcFail) e |= VuxoHalSdErrorDataCrcFail;
        if(status & ChipSdmmc::StatusDataTimeout) e |= VuxoHalSdErrorDataTimeout;
        if(status & ChipSdmmc::StatusRxOverrun) e |= VuxoHalSdErrorRxOverrun;
        if(status & ChipSdmmc::StatusTxUnderrun) e |= VuxoHalSdErrorTxUnderrun;
        if(status & ChipSdmmc::StatusIdmaError) e |= VuxoHalSdErrorDma;
        ctx->error = ctx->error | e;
        sd.clear = ChipSdmmc::StatusDataFlags;
        sd.data_control = ChipSdmmc::DataFifoReset;
        sd.data_control = 0;
        ctx->error = ctx->error | cmd_stop();
        sd.clear = ChipSdmmc::StatusDataAbort;
        if((ctx->state & kStateInProgress) && ctx->error) {
            sd.idma_control = 0;
            ctx->state = 0;
            set_event(ctx, kEventError);
        }
    }
}

// Waits for the ISR's verdict: the event bits found, 0 on time-out.
uint32_t wait_event(SdMmcDmaContext* ctx, uint32_t timeout_ms) {
    if(ctx->event) {
        // A result with the top bit set is the flag wait's failure code, not event bits, and
        // becomes 0 like a time-out.
        const uint32_t r = vuxo_event_flag_wait(ctx->event, kEventDone | kEventError, VuxoFlagWaitAny, timeout_ms);
        return (r & 0x80000000u) ? 0 : r;
    }
    const VuxoHalCortexTimer timer = vuxo_hal_cortex_timer_get(timeout_ms * 1000);
    uint32_t bits = 0;
    if(!vuxo_hal_cortex_timer_wait_for(timer,
                                       [&] { return (bits = ctx->event_flags & (kEventDone | kEventError)) != 0; }))
        return 0;
    // Consumes the bits by hand, since there is no event object to do it.
    ctx->event_flags = ctx->event_flags & ~bits;
    return bits;
}

bool high_capacity() {
    // These types are addressed by block number, the others by byte.
    return sdmmc1.info.type == VuxoHalSdTypeHCXC || sdmmc1.info.type == VuxoHalSdTypeMMCHighCapacity;
}

void stop_transfer_hardware() {
    // The interrupts go first, so the handler cannot run halfway through the shutdown.
    sd.mask = sd.mask & ~kDataInterrupts;
    sd.data_length = 0;
    sd.data_control = 0;
    sd.idma_control = 0;
    sd.clear = ChipSdmmc::StatusStaticFlags;
}

// One chunk straight from or into `buffer` (word aligned).
bool transfer_chunk(bool write, void* buffer, uint32_t address, uint32_t count, uint32_t timeout_ms) {
    vuxo_check(buffer);
    if(reinterpret_cast<uintptr_t>(buffer) & 3u) {
        vuxo_crash(write ? "sdmmc_write_blocks_dma: data pointer is not aligned"
                         : "sdmmc_read_blocks_dma: data pointer is not aligned");
    }
    SdMmcDmaContext* ctx = &sdmmc_dma_context;
    // Masked until the command is answered, so the handler never runs inside the command exchange.
    sd.mask = sd.mask & ~kDataInterrupts;
    sd.clear = ChipSdmmc::StatusDataFlags;
    // A late event from a transfer that timed out would otherwise be taken as the result of this
    // one.
    if(ctx->event) vuxo_event_flag_clear(ctx->event, kEventDone | kEventError);
    ctx->event_flags = 0;
    ctx->error = 0;
    if(write) {
        ctx->tx_buffer = buffer;
        ctx->tx_size = count * kBlock;
    } else {
        ctx->rx_buffer = buffer;
        ctx->rx_size = count * kBlock;
    }
    // Length, buffer address and DMA are all ready before the command goes out, because data may
    // start to flow right after the response.
    configure_data(count * kBlock, 9, !write);
    sd.idma_base = chip_bus_address(buffer);
    sd.idma_control = ChipSdmmc::IdmaEnable;
    const bool multi = count > 1;
    ctx->state = kStateInProgress | (multi ? kStateMulti : kStateSingle);
    // Block 8 stays 8 on a high-capacity card and becomes byte address 4096 on the others.
    const uint32_t card_address = high_capacity() ? address : address * kBlock;
    // CMD24 and CMD25 write one or several blocks, CMD17 and CMD18 read them.
    const uint32_t index = write ? (multi ? 25 : 24) : (multi ? 18 : 17);
    const uint32_t e = command(index, card_address, R1, nullptr, ChipSdmmc::CommandTransfer);
    if(e != VuxoHalSdErrorNone) {
        ctx->state = 0;
        stop_transfer_hardware();
        if(write) {
            VUXO_LOG_E(TAG, "sdmmc_write_blocks_dma failed with error 0x%08lx", (unsigned long)e);
            VUXO_LOG_E(TAG, "sdmmc_write_blocks_dma call failed for %lu blocks at 0x%08lx", (unsigned long)count,
                       (unsigned long)address);
        } else {
            VUXO_LOG_E(TAG, "SDMMC_CmdRead%sBlock failed with error 0x%08lx", multi ? "Multi" : "Single",
                       (unsigned long)e);
            VUXO_LOG_E(TAG, "sdmmc_read_blocks_dma call failed for %lu blocks at 0x%08lx", (unsigned long)count,
                       (unsigned long)address);
        }
        return false;
    }
    // A transfer that ended during the command exchange still has its flag set, so the handler
    // runs as soon as the mask opens and the event is not lost.
    sd.mask = sd.mask | kDataInterrupts;

    const uint32_t bits = wait_event(ctx, timeout_ms);
    if(bits == 0) {
        VUXO_LOG_E(TAG, "DMA operation timeout for %lu blocks at 0x%08lx", (unsigned long)count,
                   (unsigned long)address);
        // Stop the data path and the DMA so that no late block lands in the caller's buffer.
        ctx->state = 0;
        stop_transfer_hardware();
        // The handler did not get to send CMD12, so the card may still be in the open transfer.
        if(multi) cmd_stop();
        return false;
    }
    if(bits & kEventError) {
        VUXO_LOG_E(TAG, "DMA operation error 0x%08x for %lu blocks at 0x%08lx", (unsigned)ctx->error,
                   (unsigned long)count, (unsigned long)address);
        return false;
    }
    // After a write the card may still be programming although the DMA is done, and it takes no
    // new transfer until it is back in the transfer state.
    if(!wait_transfer_state(timeout_ms)) {
        VUXO_LOG_E(TAG, "sdmmc_get_card_state failed");
        VUXO_LOG_E(TAG, "sdmmc_wait_for_transfer_state failed after DMA for %lu blocks at 0x%08lx",
                   (unsigned long)count, (unsigned long)address);
    }
    return true;
}

// Runs the whole request with the handler installed only for its duration. A count of 0 succeeds
// without touching the card.
bool transfer(bool write, void* buffer, uint32_t address, uint32_t count, uint32_t timeout_ms) {
    if(count == 0) return true;
    const uint32_t total = sdmmc1.info.logical_block_count;
    // Testing the address first keeps total - address from wrapping. With 1000 blocks, address 998
    // and count 3, 3 exceeds the 2 left and is refused; address + count could overflow instead.
    if(address >= total || count > total - address) {
        VUXO_LOG_E(TAG, "Address out of range");
        return false;
    }
    // Old flags and interrupts are cleared before the handler is installed, so it cannot fire for
    // something that happened earlier.
    stop_transfer_hardware();
    vuxo_hal_interrupt_set_isr(VuxoHalInterruptIdSdMmc1, sdmmc_isr, &sdmmc_dma_context);
    auto* p = static_cast<uint8_t*>(buffer);
    bool ok = true;
    while(count > 0 && ok) {
        uint32_t chunk;
        // The DMA needs word alignment, so an unaligned buffer goes through a bounce block. Since
        // p moves by whole blocks it stays unaligned, and the entire request then goes one block
        // at a time; an aligned one goes in a single chunk.
        if(reinterpret_cast<uintptr_t>(p) & 3u) {
            alignas(4) uint8_t bounce[kBlock];
            chunk = 1;
            if(write) memcpy(bounce, p, kBlock);
            ok = transfer_chunk(write, bounce, address, 1, timeout_ms);
            // Copied only on success, so a failed block does not overwrite the caller's data.
            if(ok && !write) memcpy(p, bounce, kBlock);
        } else {
            chunk = count;
            ok = transfer_chunk(write, p, address, count, timeout_ms);
        }
        address += chunk;
        p += chunk * kBlock;
        count -= chunk;
    }
    vuxo_hal_interrupt_set_isr(VuxoHalInterruptIdSdMmc1, nullptr, nullptr);
    if(!ok) {
        stop_transfer_hardware();
        // The card counts as lost after a failed transfer, until vuxo_hal_sdmmc_init_card succeeds
        // again.
        sdmmc1.card_alive = false;
    }
    return ok;
}

} // namespace

} // namespace vuxo_hal::sdmmc

using namespace vuxo_hal::sdmmc;

void vuxo_hal_sdmmc_init(bool have_rtos) {
    // The event is allocated once and kept, so a repeated call does not leak it. Without an RTOS
    // the driver polls instead.
    if(have_rtos && !sdmmc_dma_context.event) sdmmc_dma_context.event = vuxo_event_flag_alloc();
    sdmmc1.card_alive = false;
    VUXO_LOG_I(TAG, "Init OK");
}

bool vuxo_hal_sdmmc_read_blocks(void* buffer, uint32_t address, uint32_t count, uint32_t timeout_ms) {
    return transfer(false, buffer, address, count, timeout_ms);
}

bool vuxo_hal_sdmmc_write_blocks(const void* buffer, uint32_t address, uint32_t count, uint32_t timeout_ms) {
    // The const is dropped only to share the path with reads; for a write the buffer is just a
    // source for the DMA or the bounce copy.
    return transfer(true, const_cast<void*>(buffer), address, count, timeout_ms);
}
