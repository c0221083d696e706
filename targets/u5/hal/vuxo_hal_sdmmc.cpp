// The storage card on SDMMC1 and the disk driver of the two logical drives.
#include <vuxo_hal/vuxo_hal_sdmmc.h>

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

#define TAG "VuxoHalSDMMC"

namespace {

ChipSdmmc& sd = CHIP_SDMMC1;

constexpr uint32_t kBlock = 512;
constexpr uint32_t kRetries = 65535;
constexpr uint32_t kDataTimeoutClocks = 5000000;
constexpr uint32_t kStateWaitMs = 5000;
constexpr uint32_t kIdentHz = 400000;
constexpr uint32_t kSdMaxHz = 25000000; // no high-speed switch is made on SD cards

// Card status (R1) bits.
constexpr uint32_t kR1OutOfRange = 1u << 31, kR1AddressError = 1u << 30, kR1BlockLenError = 1u << 29,
                   kR1EraseSeqError = 1u << 28, kR1EraseParam = 1u << 27, kR1WpViolation = 1u << 26,
                   kR1Locked = 1u << 25, kR1LockUnlockFailed = 1u << 24, kR1ComCrcError = 1u << 23,
                   kR1IllegalCommand = 1u << 22, kR1CardEccFailed = 1u << 21, kR1CcError = 1u << 20,
                   kR1Error = 1u << 19, kR1CidCsdOverwrite = 1u << 16, kR1WpEraseSkip = 1u << 15,
                   kR1EccDisabled = 1u << 14, kR1EraseReset = 1u << 13, kR1ReadyForData = 1u << 8,
                   kR1SwitchError = 1u << 7, kR1AkeSeqError = 1u << 3;
constexpr uint32_t kR1Errors = 0xFDF9E008u;

constexpr uint32_t kDataErrors = ChipSdmmc::StatusDataCrcFail | ChipSdmmc::StatusDataTimeout |
                                 ChipSdmmc::StatusRxOverrun | ChipSdmmc::StatusTxUnderrun | ChipSdmmc::StatusIdmaError;
constexpr uint32_t kDataInterrupts = ChipSdmmc::StatusDataEnd | kDataErrors;

// Extended CSD bytes.
constexpr uint32_t kExtBusWidth = 183, kExtHsTiming = 185, kExtPowerClass = 187, kExtRev = 192, kExtCardType = 196,
                   kExtPwr52_360 = 202, kExtPwr26_360 = 203, kExtSecCount = 212, kExtPwrDdr52_360 = 239;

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

enum Response : uint32_t { RespNone, R1, R1b, R2, R3, R6, R7 };

struct SdMmcCsd {
    uint8_t csd_structure;
    uint8_t spec_version;
    uint8_t read_bl_len;
    uint32_t c_size;
    uint8_t c_size_mult;
    uint8_t write_bl_len;
};

struct SdMmcStatus {
    uint8_t data_bus_width;
    uint8_t secured_mode;
    uint16_t card_type;
    uint32_t protected_area_size;
    uint8_t speed_class;
    uint8_t performance_move;
    uint8_t allocation_unit_size;
    uint16_t erase_size;
    uint8_t erase_timeout;
    uint8_t erase_offset;
    uint8_t uhs_speed_grade;
    uint8_t uhs_allocation_unit_size;
    uint8_t video_speed_class;
};

struct SdMmc {
    SdMmcCsd csd;
    SdMmcStatus status;
    VuxoHalSdInfo info;
    uint32_t card_rca;
    bool card_alive;
    alignas(4) uint8_t ext_csd_reg[512];
    uint32_t cid[4];
    uint32_t csd_raw[4];
    uint32_t last_status;
    uint32_t clock_divider;
    uint32_t bus_width; // ChipSdmmc::ClockWidth*
};

constexpr uint32_t kStateInProgress = 1u << 0, kStateMulti = 1u << 1, kStateSingle = 1u << 2;
constexpr uint32_t kEventDone = 1u << 0, kEventError = 1u << 1;

struct SdMmcDmaContext {
    void* rx_buffer;
    uint32_t rx_size;
    const void* tx_buffer;
    uint32_t tx_size;
    volatile uint32_t state;
    volatile uint32_t error;
    VuxoEventFlag* event;
    volatile uint32_t event_flags;
};

SdMmc sdmmc1;
SdMmcDmaContext sdmmc_dma_context;

uint32_t bits128(const uint32_t r[4], uint32_t high, uint32_t width) {
    uint32_t value = 0;
    for(uint32_t i = 0; i < width; i++) {
        const uint32_t bit = high - i;
        value = (value << 1) | ((r[3 - bit / 32] >> (bit % 32)) & 1u);
    }
    return value;
}

uint32_t bits_be(const uint8_t* data, uint32_t total, uint32_t high, uint32_t width) {
    uint32_t value = 0;
    for(uint32_t i = 0; i < width; i++) {
        const uint32_t bit = high - i;
        value = (value << 1) | ((data[(total - 1 - bit) / 8] >> (bit % 8)) & 1u);
    }
    return value;
}

uint32_t r1_errors(uint32_t s) {
    if(!(s & kR1Errors)) return VuxoHalSdErrorNone;
    struct Map {
        uint32_t r1, error;
    };
    static constexpr Map map[] = {
        {kR1OutOfRange, VuxoHalSdErrorAddrOutOfRange}, {kR1AddressError, VuxoHalSdErrorAddrMisaligned},
        {kR1BlockLenError, VuxoHalSdErrorBlockLenErr}, {kR1EraseSeqError, VuxoHalSdErrorEraseSeqErr},
        {kR1EraseParam, VuxoHalSdErrorBadEraseParam}, {kR1WpViolation, VuxoHalSdErrorWriteProtViolation},
        {kR1LockUnlockFailed, VuxoHalSdErrorLockUnlockFailed}, {kR1ComCrcError, VuxoHalSdErrorComCrcFailed},
        {kR1IllegalCommand, VuxoHalSdErrorIllegalCmd}, {kR1CardEccFailed, VuxoHalSdErrorCardEccFailed},
        {kR1CcError, VuxoHalSdErrorCcErr}, {kR1Error, VuxoHalSdErrorGeneralUnknownErr},
        {kR1CidCsdOverwrite, VuxoHalSdErrorCidCsdOverwrite}, {kR1WpEraseSkip, VuxoHalSdErrorWpEraseSkip},
        {kR1EccDisabled, VuxoHalSdErrorCardEccDisabled}, {kR1EraseReset, VuxoHalSdErrorEraseReset},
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
    const VuxoHalCortexTimer timer = vuxo_hal_cortex_timer_get(kStateWaitMs * 1000);
    while(sd.status & ChipSdmmc::StatusBusy) {
        if(vuxo_hal_cortex_timer_is_expired(timer)) return VuxoHalSdErrorTimeout;
    }
    sd.clear = ChipSdmmc::StatusBusyEnd;
    return VuxoHalSdErrorNone;
}

// Sends one command and checks its response; the R1 status, R3 OCR, R6 or R7 word goes to *out.
uint32_t command(uint32_t index, uint32_t argument, Response type, uint32_t* out = nullptr, uint32_t extra = 0) {
    sd.clear = ChipSdmmc::StatusCommandFlags;
    sd.argument = argument;
    uint32_t response = ChipSdmmc::ResponseShort;
    if(type == RespNone) response = ChipSdmmc::ResponseNone;
    else if(type == R2) response = ChipSdmmc::ResponseLong;
    else if(type == R3) response = ChipSdmmc::ResponseShortNoCrc;
    sd.command = chip_field(index, ChipSdmmc::CommandIndexShift, ChipSdmmc::CommandIndexWidth) |
                 chip_field(response, ChipSdmmc::CommandResponseShift, 2) | ChipSdmmc::CommandEnable | extra;
    const uint32_t done = type == RespNone ? ChipSdmmc::StatusCommandSent
                                           : ChipSdmmc::StatusCommandResponseEnd | ChipSdmmc::StatusCommandCrcFail |
                                                 ChipSdmmc::StatusCommandTimeout;
    const VuxoHalCortexTimer timer = vuxo_hal_cortex_timer_get(100000);
    uint32_t status;
    while(!((status = sd.status) & (done | ChipSdmmc::StatusCommandTimeout))) {
        if(vuxo_hal_cortex_timer_is_expired(timer)) return VuxoHalSdErrorTimeout;
    }
    sd.clear = ChipSdmmc::StatusCommandFlags;
    if(status & ChipSdmmc::StatusCommandTimeout) return VuxoHalSdErrorCmdRspTimeout;
    if(status & ChipSdmmc::StatusCommandCrcFail) return VuxoHalSdErrorCmdCrcFail;
    if(type == RespNone) return VuxoHalSdErrorNone;
    if(type != R2 && type != R3 && sd.response_command != index) return VuxoHalSdErrorCmdCrcFail;
    const uint32_t word = sd.response[0];
    if(out) *out = word;
    uint32_t error = VuxoHalSdErrorNone;
    if(type == R1 || type == R1b) error = r1_errors(word);
    if(type == R6 && (word & 0xE000u)) error = VuxoHalSdErrorGeneralUnknownErr;
    if(type == R1b && error == VuxoHalSdErrorNone) error = wait_busy();
    return error;
}

uint32_t command_long(uint32_t index, uint32_t argument, uint32_t out[4]) {
    const uint32_t e = command(index, argument, R2);
    if(e == VuxoHalSdErrorNone) {
        for(uint32_t i = 0; i < 4; i++) out[i] = sd.response[i];
    }
    return e;
}

uint32_t cmd_status(uint32_t* status) {
    return command(13, sdmmc1.card_rca << 16, R1, status);
}

uint32_t cmd_block_length(uint32_t length) {
    return command(16, length, R1);
}

uint32_t cmd_stop() {
    return command(12, 0, R1b, nullptr, ChipSdmmc::CommandStop);
}

uint32_t card_state(uint32_t status) {
    return (status >> 9) & 0xF;
}

void configure_data(uint32_t length, uint32_t block_log2, bool to_host) {
    sd.data_timer = kDataTimeoutClocks;
    sd.data_length = length;
    sd.data_control = chip_field(block_log2, ChipSdmmc::DataBlockSizeShift, ChipSdmmc::DataBlockSizeWidth) |
                      (to_host ? ChipSdmmc::DataToController : 0);
}

// A register read through the FIFO (extended CSD, SD status, SCR), polled.
uint32_t read_register(uint32_t index, uint32_t argument, uint8_t* out, uint32_t size, bool log_data_errors) {
    sd.idma_control = 0;
    sd.clear = ChipSdmmc::StatusStaticFlags;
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
    uint32_t status;
    while(!((status = sd.status) & (ChipSdmmc::StatusDataEnd | kDataErrors))) {
        if(status & ChipSdmmc::StatusRxData) {
            const uint32_t word = sd.fifo;
            if(got < size) memcpy(out + got, &word, size - got < 4 ? size - got : 4);
            got += 4;
        }
        if(vuxo_hal_cortex_timer_is_expired(timer)) {
            e = VuxoHalSdErrorTimeout;
            break;
        }
    }
    while(sd.status & ChipSdmmc::StatusRxData) {
        const uint32_t word = sd.fifo;
        if(got < size) memcpy(out + got, &word, size - got < 4 ? size - got : 4);
        got += 4;
    }
    status = sd.status;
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
    sd.data_length = 0;
    sd.data_control = ChipSdmmc::DataFifoReset;
    sd.data_control = 0;
    sd.clear = ChipSdmmc::StatusStaticFlags;
    return e;
}

// ---- Controller set-up ----

uint32_t kernel_hz() {
    return vuxo_hal_clock_get_freq(VuxoHalClockHwSdMmc12);
}

void controller_clock(uint32_t divider, uint32_t width, bool power_save, bool ddr, bool bus_speed) {
    sdmmc1.clock_divider = divider;
    sdmmc1.bus_width = width;
    sd.clock = chip_field(divider, ChipSdmmc::ClockDividerShift, ChipSdmmc::ClockDividerWidth) |
               chip_field(width, ChipSdmmc::ClockWidthShift, 2) | (power_save ? ChipSdmmc::ClockPowerSave : 0) |
               ChipSdmmc::ClockFlowControl | (ddr ? ChipSdmmc::ClockDdr : 0) | (bus_speed ? ChipSdmmc::ClockBusSpeed : 0);
}

void controller_identification_mode() {
    controller_clock(kernel_hz() / (2 * kIdentHz), ChipSdmmc::ClockWidth1, false, false, false);
    sd.power = 0;
    sd.power = ChipSdmmc::PowerOn;
    vuxo_hal_cortex_delay_us(185); // 74 card clocks at 400 kHz
}

// Polls CMD13 until the card is ready for data.
uint32_t poll_ready() {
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
    const VuxoHalCortexTimer timer = vuxo_hal_cortex_timer_get(timeout_ms * 1000);
    for(;;) {
        uint32_t status = 0;
        if(cmd_status(&status) == VuxoHalSdErrorNone) {
            sdmmc1.last_status = status;
            if(card_state(status) == SdCardStateTransfer) return true;
        }
        if(vuxo_hal_cortex_timer_is_expired(timer)) return false;
    }
}

// ---- Decoding ----

void decode_csd() {
    const uint32_t* r = sdmmc1.csd_raw;
    SdMmcCsd& c = sdmmc1.csd;
    c.csd_structure = static_cast<uint8_t>(bits128(r, 127, 2));
    c.spec_version = static_cast<uint8_t>(bits128(r, 125, 4));
    c.read_bl_len = static_cast<uint8_t>(bits128(r, 83, 4));
    c.write_bl_len = static_cast<uint8_t>(bits128(r, 25, 4));
    VuxoHalSdInfo& info = sdmmc1.info;
    info.logical_block_size = kBlock;
    if(info.type == VuxoHalSdTypeHCXC) {
        c.c_size = bits128(r, 69, 22);
        c.c_size_mult = 0;
        info.logical_block_count = (c.c_size + 1) * 1024;
    } else {
        c.c_size = bits128(r, 73, 12);
        c.c_size_mult = static_cast<uint8_t>(bits128(r, 49, 3));
        if(info.type == VuxoHalSdTypeMMCHighCapacity) {
            uint32_t sectors;
            memcpy(&sectors, sdmmc1.ext_csd_reg + kExtSecCount, 4);
            info.logical_block_count = sectors;
        } else {
            // 64 bits: a 4 GiB standard-capacity card's product is 2^32.
            const uint64_t bytes = (static_cast<uint64_t>(c.c_size) + 1) << (c.c_size_mult + 2 + c.read_bl_len);
            info.logical_block_count = static_cast<uint32_t>(bytes / kBlock);
        }
    }
}

char hex_digit(uint32_t v) {
    return static_cast<char>(v < 10 ? '0' + v : 'A' + v - 10);
}

void decode_cid(bool emmc) {
    const uint32_t* r = sdmmc1.cid;
    VuxoHalSdInfo& info = sdmmc1.info;
    info.manufacturer_id = static_cast<uint8_t>(bits128(r, 127, 8));
    if(emmc) {
        // The MMC layout: a one-byte OEM id, six product characters, the date after 1997 or 2013.
        const uint32_t oid = bits128(r, 111, 8);
        info.oem_id[0] = hex_digit(oid >> 4);
        info.oem_id[1] = hex_digit(oid & 0xF);
        for(uint32_t i = 0; i < 5; i++) info.product_name[i] = static_cast<char>(bits128(r, 103 - 8 * i, 8));
        info.product_revision_major = static_cast<uint8_t>(bits128(r, 55, 4));
        info.product_revision_minor = static_cast<uint8_t>(bits128(r, 51, 4));
        info.product_serial_number = bits128(r, 47, 32);
        info.manufacturing_month = static_cast<uint8_t>(bits128(r, 15, 4));
        const uint32_t y = bits128(r, 11, 4);
        info.manufacturing_year = static_cast<uint16_t>(sdmmc1.ext_csd_reg[kExtRev] > 4 ? 2013 + y : 1997 + y);
    } else {
        info.oem_id[0] = static_cast<char>(bits128(r, 119, 8));
        info.oem_id[1] = static_cast<char>(bits128(r, 111, 8));
        for(uint32_t i = 0; i < 5; i++) info.product_name[i] = static_cast<char>(bits128(r, 103 - 8 * i, 8));
        info.product_revision_major = static_cast<uint8_t>(bits128(r, 63, 4));
        info.product_revision_minor = static_cast<uint8_t>(bits128(r, 59, 4));
        info.product_serial_number = bits128(r, 55, 32);
        info.manufacturing_year = static_cast<uint16_t>(2000 + bits128(r, 19, 8));
        info.manufacturing_month = static_cast<uint8_t>(bits128(r, 11, 4));
    }
    info.oem_id[2] = '\0';
    info.product_name[5] = '\0';
}

void decode_sd_status(const uint8_t* s) {
    SdMmcStatus& st = sdmmc1.status;
    st.data_bus_width = static_cast<uint8_t>(bits_be(s, 512, 511, 2));
    st.secured_mode = static_cast<uint8_t>(bits_be(s, 512, 509, 1));
    st.card_type = static_cast<uint16_t>(bits_be(s, 512, 495, 16));
    st.protected_area_size = bits_be(s, 512, 479, 32);
    st.speed_class = static_cast<uint8_t>(bits_be(s, 512, 447, 8));
    st.performance_move = static_cast<uint8_t>(bits_be(s, 512, 439, 8));
    st.allocation_unit_size = static_cast<uint8_t>(bits_be(s, 512, 431, 4));
    st.erase_size = static_cast<uint16_t>(bits_be(s, 512, 423, 16));
    st.erase_timeout = static_cast<uint8_t>(bits_be(s, 512, 407, 6));
    st.erase_offset = static_cast<uint8_t>(bits_be(s, 512, 401, 2));
    st.uhs_speed_grade = static_cast<uint8_t>(bits_be(s, 512, 399, 4));
    st.uhs_allocation_unit_size = static_cast<uint8_t>(bits_be(s, 512, 395, 4));
    st.video_speed_class = static_cast<uint8_t>(bits_be(s, 512, 391, 8));
}

// ---- eMMC ----

uint32_t mmc_switch(uint32_t index, uint32_t value) {
    const uint32_t e = command(6, (3u << 24) | (index << 16) | (value << 8), R1b);
    return e != VuxoHalSdErrorNone ? e : poll_ready();
}

uint32_t read_ext_csd() {
    return read_register(8, 0, sdmmc1.ext_csd_reg, 512, true);
}

// The power class the card asks for at the coming width and speed (3.6 V range).
uint32_t mmc_update_power_class(uint32_t width_bits, bool high_speed, bool ddr) {
    const uint8_t* ext = sdmmc1.ext_csd_reg;
    const uint32_t byte = ddr ? ext[kExtPwrDdr52_360] : high_speed ? ext[kExtPwr52_360] : ext[kExtPwr26_360];
    const uint32_t wanted = width_bits == 8 ? byte >> 4 : byte & 0x0F;
    if(wanted == ext[kExtPowerClass]) return VuxoHalSdErrorNone;
    uint32_t e = mmc_switch(kExtPowerClass, wanted);
    if(e == VuxoHalSdErrorNone) e = read_ext_csd();
    return e;
}

bool mmc_high_speed(bool* high_speed) {
    if(mmc_update_power_class(4, true, false) != VuxoHalSdErrorNone) return false;
    if(mmc_switch(kExtHsTiming, 1) != VuxoHalSdErrorNone) return false;
    const uint32_t kernel = kernel_hz();
    const uint32_t divider = kernel > 52000000 ? kernel / 104000000 + 1 : 0;
    controller_clock(divider, sdmmc1.bus_width, true, false, true);
    *high_speed = true;
    return true;
}

bool mmc_ddr() {
    if(mmc_update_power_class(4, true, true) != VuxoHalSdErrorNone) return false;
    if(mmc_switch(kExtBusWidth, sdmmc1.bus_width == ChipSdmmc::ClockWidth8 ? 6 : 5) != VuxoHalSdErrorNone) return false;
    sd.clock |= ChipSdmmc::ClockDdr;
    return true;
}

bool mmc_init() {
    VuxoHalSdInfo& info = sdmmc1.info;
    controller_identification_mode();
    // Power-up: CMD0, then CMD1 until the card is no longer busy.
    uint32_t e = command(0, 0, RespNone);
    uint32_t ocr = 0;
    if(e == VuxoHalSdErrorNone) {
        uint32_t i = 0;
        for(; i < kRetries; i++) {
            e = command(1, 0xC0FF8000u, R3, &ocr);
            if(e != VuxoHalSdErrorNone || (ocr & 0x80000000u)) break;
        }
        if(e == VuxoHalSdErrorNone && i == kRetries) e = VuxoHalSdErrorInvalidVoltRange;
    }
    if(e != VuxoHalSdErrorNone) {
        VUXO_LOG_E(TAG, "sdmmc_mmc_power_on failed with error 0x%08x", e);
        return false;
    }
    if((ocr >> 24) == 0xC0) {
        info.type = VuxoHalSdTypeMMCHighCapacity;
        VUXO_LOG_D(TAG, "Found high capacity MMC");
    } else {
        info.type = VuxoHalSdTypeMMCLowCapacity;
        VUXO_LOG_D(TAG, "Found low capacity MMC");
    }
    info.version = VuxoHalSdVersion2;

    // Identification and the registers.
    sdmmc1.card_rca = 2;
    uint32_t status = 0;
    e = command_long(2, 0, sdmmc1.cid);
    if(e == VuxoHalSdErrorNone) e = command(3, sdmmc1.card_rca << 16, R1);
    if(e == VuxoHalSdErrorNone) e = command_long(9, sdmmc1.card_rca << 16, sdmmc1.csd_raw);
    if(e == VuxoHalSdErrorNone) e = command(7, sdmmc1.card_rca << 16, R1b);
    if(e == VuxoHalSdErrorNone) e = cmd_status(&status);
    if(e == VuxoHalSdErrorNone) e = read_ext_csd();
    if(e == VuxoHalSdErrorNone) {
        decode_csd();
        decode_cid(true);
        e = cmd_status(&status);
    }
    if(e != VuxoHalSdErrorNone) {
        VUXO_LOG_E(TAG, "sdmmc_mmc_init_card failed with error 0x%08x", e);
        return false;
    }
    sdmmc1.last_status = status;
    e = cmd_block_length(kBlock);
    if(e != VuxoHalSdErrorNone) {
        VUXO_LOG_E(TAG, "SDMMC_CmdBlockLength failed with error 0x%08x", e);
        return false;
    }

    // 4-bit bus.
    e = mmc_update_power_class(4, false, false);
    if(e == VuxoHalSdErrorNone) e = mmc_switch(kExtBusWidth, 1);
    if(e != VuxoHalSdErrorNone) {
        VUXO_LOG_E(TAG, "sdmmc_mmc_wide_bus_mode failed");
        return false;
    }
    controller_clock(sdmmc1.clock_divider, ChipSdmmc::ClockWidth4, false, false, false);

    // Speed.
    bool ok = true;
    bool high_speed = false;
    const uint8_t card_type = sdmmc1.ext_csd_reg[kExtCardType];
    if(sdmmc1.bus_width != ChipSdmmc::ClockWidth1 && (card_type & (1u << 2))) {
        ok = mmc_high_speed(&high_speed);
        if(ok && sdmmc1.clock_divider != 0) ok = mmc_ddr();
    } else if(card_type & (1u << 1)) {
        ok = mmc_high_speed(&high_speed);
    }
    if(ok) ok = wait_transfer_state(kStateWaitMs);
    if(!ok) {
        VUXO_LOG_E(TAG, "sdmmc_mmc_config_speed_bus_mode failed");
        return false;
    }
    info.speed = high_speed ? VuxoHalSdSpeedHigh : VuxoHalSdSpeedNormal;
    return true;
}

// ---- SD card ----

uint32_t app_command(uint32_t index, uint32_t argument, Response type, uint32_t* out = nullptr, uint32_t extra = 0) {
    const uint32_t e = command(55, sdmmc1.card_rca << 16, R1);
    if(e != VuxoHalSdErrorNone) return e;
    return command(index, argument, type, out, extra);
}

uint32_t sd_power_on() {
    VuxoHalSdInfo& info = sdmmc1.info;
    controller_identification_mode();
    sdmmc1.card_rca = 0;
    uint32_t e = command(0, 0, RespNone);
    if(e != VuxoHalSdErrorNone) return e;
    uint32_t r7 = 0;
    if(command(8, 0x1AA, R7, &r7) != VuxoHalSdErrorNone) {
        VUXO_LOG_D(TAG, "No response to CMD8, assume SD card v1.x");
        info.version = VuxoHalSdVersion1;
        e = command(0, 0, RespNone);
        if(e != VuxoHalSdErrorNone) return e;
    } else {
        VUXO_LOG_D(TAG, "Response to CMD8, assume SD card v2.x");
        info.version = VuxoHalSdVersion2;
        if((r7 & 0xFFF) != 0x1AA) return VuxoHalSdErrorUnsupportedFeature;
        e = command(55, 0, R1);
        if(e != VuxoHalSdErrorNone) return VuxoHalSdErrorUnsupportedFeature;
    }
    uint32_t ocr = 0;
    uint32_t i = 0;
    for(; i < kRetries; i++) {
        e = app_command(41, 0xC1100000u, R3, &ocr);
        if(e != VuxoHalSdErrorNone) return e;
        if(ocr & 0x80000000u) break;
    }
    if(i == kRetries) return VuxoHalSdErrorInvalidVoltRange;
    info.type = (ocr & 0x40000000u) ? VuxoHalSdTypeHCXC : VuxoHalSdTypeSC;
    return VuxoHalSdErrorNone;
}

uint32_t sd_init_card() {
    uint32_t e = command_long(2, 0, sdmmc1.cid);
    if(e != VuxoHalSdErrorNone) return e;
    // The card may publish address 0 first; ask until it gives another.
    const VuxoHalCortexTimer timer = vuxo_hal_cortex_timer_get(kStateWaitMs * 1000);
    uint32_t r6 = 0;
    do {
        e = command(3, 0, R6, &r6);
        if(e != VuxoHalSdErrorNone) return e;
        if(vuxo_hal_cortex_timer_is_expired(timer)) return VuxoHalSdErrorTimeout;
    } while((r6 >> 16) == 0);
    sdmmc1.card_rca = r6 >> 16;
    e = command_long(9, sdmmc1.card_rca << 16, sdmmc1.csd_raw);
    if(e != VuxoHalSdErrorNone) return e;
    decode_csd();
    decode_cid(false);
    e = command(7, sdmmc1.card_rca << 16, R1b, &sdmmc1.last_status);
    if(e != VuxoHalSdErrorNone) return e;
    return cmd_block_length(kBlock);
}

bool sd_card_status() {
    alignas(4) uint8_t status[64];
    uint32_t e = cmd_block_length(64);
    if(e == VuxoHalSdErrorNone) e = command(55, sdmmc1.card_rca << 16, R1, &sdmmc1.last_status);
    if(e == VuxoHalSdErrorNone) e = read_register(13, 0, status, sizeof status, false);
    if(e != VuxoHalSdErrorNone) return false;
    decode_sd_status(status);
    VuxoHalSdInfo& info = sdmmc1.info;
    if(info.type == VuxoHalSdTypeHCXC) {
        info.speed = (sdmmc1.status.uhs_speed_grade || sdmmc1.status.uhs_allocation_unit_size) ? VuxoHalSdSpeedUltraHigh
                                                                                               : VuxoHalSdSpeedHigh;
    } else {
        info.speed = VuxoHalSdSpeedNormal;
    }
    return true;
}

// Divider for a card clock of at most max_hz: the card clock is kernel / (2 x divider).
uint32_t divider_for(uint32_t kernel, uint32_t max_hz) {
    if(kernel <= max_hz) return 0;
    return (kernel + 2 * max_hz - 1) / (2 * max_hz);
}

bool sd_wide_bus() {
    if(sdmmc1.last_status & kR1Locked) {
        VUXO_LOG_E(TAG, "SD Card unlock failed");
        return false;
    }
    alignas(4) uint8_t scr[8];
    uint32_t e = cmd_block_length(8);
    if(e == VuxoHalSdErrorNone) e = command(55, sdmmc1.card_rca << 16, R1);
    if(e == VuxoHalSdErrorNone) e = read_register(51, 0, scr, sizeof scr, false);
    if(e != VuxoHalSdErrorNone) return false;
    const bool four_bits = bits_be(scr, 64, 50, 1) != 0; // SD_BUS_WIDTHS bit 2
    if(four_bits) {
        e = app_command(6, 2, R1);
        if(e != VuxoHalSdErrorNone) return false;
    }
    controller_clock(divider_for(kernel_hz(), kSdMaxHz), four_bits ? ChipSdmmc::ClockWidth4 : ChipSdmmc::ClockWidth1,
                     true, false, false);
    return cmd_block_length(kBlock) == VuxoHalSdErrorNone;
}

bool sd_init() {
    uint32_t e = sd_power_on();
    if(e != VuxoHalSdErrorNone) {
        VUXO_LOG_E(TAG, "sdmmc_power_on failed with error 0x%08x", e);
        return false;
    }
    e = sd_init_card();
    if(e != VuxoHalSdErrorNone) {
        VUXO_LOG_E(TAG, "sdmmc_init_card failed with error 0x%08x", e);
        return false;
    }
    if(!sd_card_status()) {
        VUXO_LOG_E(TAG, "sd_mmc_get_card_status failed");
        return false;
    }
    if(!sd_wide_bus()) {
        VUXO_LOG_E(TAG, "sdmmc_config_wide_bus_operation failed");
        return false;
    }
    if(!wait_transfer_state(kStateWaitMs)) {
        VUXO_LOG_E(TAG, "sdmmc_wait_for_transfer_state failed");
        return false;
    }
    return true;
}

// ---- Transfers ----

void set_event(SdMmcDmaContext* ctx, uint32_t bits) {
    if(ctx->event) vuxo_event_flag_set(ctx->event, bits);
    else ctx->event_flags = ctx->event_flags | bits;
}

void sdmmc_isr(void* context) {
    auto* ctx = static_cast<SdMmcDmaContext*>(context);
    // Only what this driver unmasked: a stale entry must not take a new transfer's flags.
    const uint32_t status = sd.status & sd.mask;
    if(status & ChipSdmmc::StatusDataEnd) {
        sd.clear = ChipSdmmc::StatusDataEnd;
        if(ctx->state & kStateInProgress) {
            sd.data_length = 0;
            sd.data_control = 0;
            sd.idma_control = 0;
            if(ctx->state & kStateMulti) {
                const uint32_t e = cmd_stop();
                if(e != VuxoHalSdErrorNone) {
                    ctx->error = ctx->error | e;
                    set_event(ctx, kEventError);
                }
            }
            sd.clear = ChipSdmmc::StatusDataFlags;
            ctx->state = 0;
            set_event(ctx, kEventDone);
        }
    }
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
        const uint32_t r = vuxo_event_flag_wait(ctx->event, kEventDone | kEventError, VuxoFlagWaitAny, timeout_ms);
        return (r & 0x80000000u) ? 0 : r;
    }
    const VuxoHalCortexTimer timer = vuxo_hal_cortex_timer_get(timeout_ms * 1000);
    for(;;) {
        const uint32_t bits = ctx->event_flags & (kEventDone | kEventError);
        if(bits) {
            ctx->event_flags = ctx->event_flags & ~bits;
            return bits;
        }
        if(vuxo_hal_cortex_timer_is_expired(timer)) return 0;
    }
}

bool high_capacity() {
    return sdmmc1.info.type == VuxoHalSdTypeHCXC || sdmmc1.info.type == VuxoHalSdTypeMMCHighCapacity;
}

void stop_transfer_hardware() {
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
    configure_data(count * kBlock, 9, !write);
    sd.idma_base = chip_bus_address(buffer);
    sd.idma_control = ChipSdmmc::IdmaEnable;
    const bool multi = count > 1;
    ctx->state = kStateInProgress | (multi ? kStateMulti : kStateSingle);
    const uint32_t card_address = high_capacity() ? address : address * kBlock;
    const uint32_t index = write ? (multi ? 25 : 24) : (multi ? 18 : 17);
    const uint32_t e = command(index, card_address, R1, nullptr, ChipSdmmc::CommandTransfer);
    if(e != VuxoHalSdErrorNone) {
        ctx->state = 0;
        stop_transfer_hardware();
        if(write) {
            VUXO_LOG_E(TAG, "sdmmc_write_blocks_dma failed with error 0x%08x", e);
            VUXO_LOG_E(TAG, "sdmmc_write_blocks_dma call failed for %lu blocks at 0x%08lx", (unsigned long)count,
                       (unsigned long)address);
        } else {
            VUXO_LOG_E(TAG, "SDMMC_CmdRead%sBlock failed with error 0x%08x", multi ? "Multi" : "Single", e);
            VUXO_LOG_E(TAG, "sdmmc_read_blocks_dma call failed for %lu blocks at 0x%08lx", (unsigned long)count,
                       (unsigned long)address);
        }
        return false;
    }
    sd.mask = sd.mask | kDataInterrupts;

    const uint32_t bits = wait_event(ctx, timeout_ms);
    if(bits == 0) {
        VUXO_LOG_E(TAG, "DMA operation timeout for %lu blocks at 0x%08lx", (unsigned long)count, (unsigned long)address);
        // Stop the data path and the DMA so that no late block lands in the caller's buffer.
        ctx->state = 0;
        stop_transfer_hardware();
        if(multi) cmd_stop();
        return false;
    }
    if(bits & kEventError) {
        VUXO_LOG_E(TAG, "DMA operation error 0x%08x for %lu blocks at 0x%08lx", (unsigned)ctx->error,
                   (unsigned long)count, (unsigned long)address);
        return false;
    }
    if(!wait_transfer_state(timeout_ms)) {
        VUXO_LOG_E(TAG, "sdmmc_get_card_state failed");
        VUXO_LOG_E(TAG, "sdmmc_wait_for_transfer_state failed after DMA for %lu blocks at 0x%08lx", (unsigned long)count,
                   (unsigned long)address);
    }
    return true;
}

bool transfer(bool write, void* buffer, uint32_t address, uint32_t count, uint32_t timeout_ms) {
    if(count == 0) return true;
    const uint32_t total = sdmmc1.info.logical_block_count;
    if(address >= total || count > total - address) {
        VUXO_LOG_E(TAG, "Address out of range");
        return false;
    }
    stop_transfer_hardware();
    vuxo_hal_interrupt_set_isr(VuxoHalInterruptIdSdMmc1, sdmmc_isr, &sdmmc_dma_context);
    auto* p = static_cast<uint8_t*>(buffer);
    bool ok = true;
    while(count > 0 && ok) {
        uint32_t chunk;
        if(reinterpret_cast<uintptr_t>(p) & 3u) {
            alignas(4) uint8_t bounce[kBlock];
            chunk = 1;
            if(write) memcpy(bounce, p, kBlock);
            ok = transfer_chunk(write, bounce, address, 1, timeout_ms);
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
        sdmmc1.card_alive = false;
    }
    return ok;
}

// ---- Disk driver ----

FatDiskStatus device_status(void* context) {
    return sd_disk_status(static_cast<uint8_t>(reinterpret_cast<uintptr_t>(context))) ? FatDiskNotReady : FatDiskOk;
}

FatDiskStatus device_result(uint8_t r) {
    return r == SdDiskResultOk ? FatDiskOk : r == SdDiskResultNotReady ? FatDiskNotReady : FatDiskError;
}

FatDiskStatus device_read(void* context, void* buffer, uint32_t sector, uint32_t count) {
    return device_result(sd_disk_read(static_cast<uint8_t>(reinterpret_cast<uintptr_t>(context)), buffer, sector, count));
}

FatDiskStatus device_write(void* context, const void* buffer, uint32_t sector, uint32_t count) {
    return device_result(sd_disk_write(static_cast<uint8_t>(reinterpret_cast<uintptr_t>(context)), buffer, sector, count));
}

FatDiskStatus device_sync(void* context) {
    return device_result(sd_disk_ioctl(static_cast<uint8_t>(reinterpret_cast<uintptr_t>(context)), SdDiskIoctlSync, nullptr));
}

FatDiskStatus device_sector_count(void* context, uint32_t* count) {
    return device_result(sd_disk_ioctl(static_cast<uint8_t>(reinterpret_cast<uintptr_t>(context)), SdDiskIoctlSectorCount, count));
}

FatDiskStatus device_erase_block(void* context, uint32_t* sectors) {
    return device_result(
        sd_disk_ioctl(static_cast<uint8_t>(reinterpret_cast<uintptr_t>(context)), SdDiskIoctlEraseBlockSize, sectors));
}

const FatBlockDevice sd_fatfs_driver[2] = {
    {reinterpret_cast<void*>(0), device_status, device_read, device_write, device_sync, device_sector_count, device_erase_block},
    {reinterpret_cast<void*>(1), device_status, device_read, device_write, device_sync, device_sector_count, device_erase_block},
};

} // namespace

void vuxo_hal_sdmmc_init(bool have_rtos) {
    if(have_rtos && !sdmmc_dma_context.event) sdmmc_dma_context.event = vuxo_event_flag_alloc();
    sdmmc1.card_alive = false;
    VUXO_LOG_I(TAG, "Init OK");
}

bool vuxo_hal_sdmmc_init_card(void) {
    sdmmc1.card_alive = false;
    const GpioPin* pins[] = {&gpio_sd_card_d0, &gpio_sd_card_d1, &gpio_sd_card_d2,
                             &gpio_sd_card_d3, &gpio_sd_card_ck, &gpio_sd_card_cmd};
    for(const GpioPin* pin : pins) vuxo_hal_gpio_init_ex(pin, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, 12);
    CHIP_RCC.kernel_clock2.modify(chip_mask(ChipRcc::Kernel2SdmmcShift, 2),
                                  chip_field(ChipRcc::Kernel2SdmmcPll1P, ChipRcc::Kernel2SdmmcShift, 2));
    vuxo_hal_bus_enable(VuxoHalBusSDMMC1);
    vuxo_hal_cortex_delay_us(135000); // the card supply is always on: only its settling time
    memset(&sdmmc1.info, 0, sizeof sdmmc1.info);
    memset(&sdmmc1.ext_csd_reg, 0, sizeof sdmmc1.ext_csd_reg);
    if(!mmc_init()) {
        VUXO_LOG_E(TAG, "sdmmc_init_mmc failed");
        VUXO_LOG_E(TAG, "MMC init failed, trying SD card");
        memset(&sdmmc1.info, 0, sizeof sdmmc1.info);
        memset(&sdmmc1.ext_csd_reg, 0, sizeof sdmmc1.ext_csd_reg);
        if(!sd_init()) {
            VUXO_LOG_E(TAG, "SD card init failed");
            return false;
        }
    }
    sdmmc1.card_alive = true;
    return true;
}

bool vuxo_hal_sdmmc_read_blocks(void* buffer, uint32_t address, uint32_t count, uint32_t timeout_ms) {
    return transfer(false, buffer, address, count, timeout_ms);
}

bool vuxo_hal_sdmmc_write_blocks(const void* buffer, uint32_t address, uint32_t count, uint32_t timeout_ms) {
    return transfer(true, const_cast<void*>(buffer), address, count, timeout_ms);
}

bool vuxo_hal_sdmmc_get_card_info(VuxoHalSdInfo* info) {
    vuxo_check(info);
    *info = sdmmc1.info;
    return true;
}

bool vuxo_hal_sd_alive(void) {
    return sdmmc1.card_alive;
}

uint8_t sd_disk_initialize(uint8_t unit) {
    (void)unit;
    return 0;
}

uint8_t sd_disk_status(uint8_t unit) {
    (void)unit;
    return sdmmc1.card_alive ? 0 : SdDiskStatusNotInitialised;
}

uint8_t sd_disk_read(uint8_t unit, void* buffer, uint32_t sector, uint32_t count) {
    (void)unit;
    return vuxo_hal_sdmmc_read_blocks(buffer, sector, count, 10000) ? SdDiskResultOk : SdDiskResultError;
}

uint8_t sd_disk_write(uint8_t unit, const void* buffer, uint32_t sector, uint32_t count) {
    (void)unit;
    return vuxo_hal_sdmmc_write_blocks(buffer, sector, count, 10000) ? SdDiskResultOk : SdDiskResultError;
}

uint8_t sd_disk_ioctl(uint8_t unit, uint8_t command, void* buffer) {
    (void)unit;
    if(!sdmmc1.card_alive) return SdDiskResultNotReady;
    switch(command) {
    case SdDiskIoctlSync: return SdDiskResultOk;
    case SdDiskIoctlSectorCount: {
        const uint32_t v = sdmmc1.info.logical_block_count;
        memcpy(buffer, &v, sizeof v);
        return SdDiskResultOk;
    }
    case SdDiskIoctlSectorSize: {
        const uint16_t v = static_cast<uint16_t>(sdmmc1.info.logical_block_size);
        memcpy(buffer, &v, sizeof v);
        return SdDiskResultOk;
    }
    case SdDiskIoctlEraseBlockSize: {
        // In sectors: 512 (256 KiB), the alignment the card images are made with.
        const uint32_t v = sdmmc1.info.logical_block_size;
        memcpy(buffer, &v, sizeof v);
        return SdDiskResultOk;
    }
    default: return SdDiskResultParameterError;
    }
}

const FatBlockDevice* fatfs_init(char* path, uint8_t unit) {
    vuxo_check(path);
    vuxo_check(unit < 2);
    path[0] = static_cast<char>('0' + unit);
    path[1] = ':';
    path[2] = '/';
    path[3] = '\0';
    return &sd_fatfs_driver[unit];
}
