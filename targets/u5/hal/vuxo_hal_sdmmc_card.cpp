// The card protocol on SDMMC1: bring-up of an eMMC, or of an SD card when none answers, and the
// decoding of the card's registers.
#include "sdmmc_card_i.h"
#include "sdmmc_host_i.h"

#include <chip/chip.h>
#include <string.h>
#include <vuxo/core/check.h>
#include <vuxo/core/log.h>
#include <vuxo_hal/vuxo_hal_cortex.h>
#include <vuxo_hal/vuxo_hal_sdmmc.h>

// Brings a card from power-up to the transfer state and decodes its registers into sdmmc1.
// Bring-up tries the eMMC sequence first and, if that fails, starts again with the SD one. Both go
// through identification at a low clock, address assignment, register reading and selection, and
// then a wider bus and a faster clock. The order matters: the card type must be known before the
// CSD is decoded, and the card is switched to a new bus mode before the controller follows. Block
// transfers later depend on the type, address and capacity left in sdmmc1.
#define TAG "VuxoHalSDMMC"

namespace vuxo_hal::sdmmc {

// The one card's state, shared with the controller code, which keeps the bus width and divider
// here, reads the address and type, and clears card_alive when a transfer fails.
SdMmc sdmmc1;

namespace {

constexpr uint32_t kSdMaxHz = 25000000; // no high-speed switch is made on SD cards

// Extended CSD bytes.
constexpr uint32_t kExtBusWidth = 183, kExtHsTiming = 185, kExtPowerClass = 187, kExtRev = 192, kExtCardType = 196,
                   kExtPwr52_360 = 202, kExtPwr26_360 = 203, kExtSecCount = 212, kExtPwrDdr52_360 = 239;

// Takes width bits, at most 32, downwards from bit high of a 128-bit register whose word 0 is the
// most significant. Going bit by bit lets a field cross words: the 22 bits from 69 down to 48
// start in r[1] and end in r[2].
uint32_t bits128(const uint32_t r[4], uint32_t high, uint32_t width) {
    uint32_t value = 0;
    for(uint32_t i = 0; i < width; i++) {
        const uint32_t bit = high - i;
        value = (value << 1) | ((r[3 - bit / 32] >> (bit % 32)) & 1u);
    }
    return value;
}

// The same for a byte array sent most significant byte first. Bit 50 of the 64-bit SCR is in byte
// (63 - 50) / 8 = 1, at position 50 % 8 = 2.
uint32_t bits_be(const uint8_t* data, uint32_t total, uint32_t high, uint32_t width) {
    uint32_t value = 0;
    for(uint32_t i = 0; i < width; i++) {
        const uint32_t bit = high - i;
        value = (value << 1) | ((data[(total - 1 - bit) / 8] >> (bit % 8)) & 1u);
    }
    return value;
}

// ---- Decoding ----

void decode_csd() {
    // Needs info.type to be set already, since it selects the layout of the size field; for a
    // high-capacity MMC the extended CSD must have been read too.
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
        // The size field counts units of 512 KiB, which is 1024 blocks: a value of 15159 gives
        // 15160 * 1024 = 15523840 blocks.
        info.logical_block_count = (c.c_size + 1) * 1024;
    } else {
        c.c_size = bits128(r, 73, 12);
        c.c_size_mult = static_cast<uint8_t>(bits128(r, 49, 3));
        if(info.type == VuxoHalSdTypeMMCHighCapacity) {
            uint32_t sectors;
            // The CSD size field is too small for these cards, so the sector count comes from the
            // extended CSD. It is stored least significant byte first, as on this CPU, and can be
            // copied directly.
            memcpy(&sectors, sdmmc1.ext_csd_reg + kExtSecCount, 4);
            info.logical_block_count = sectors;
        } else {
            // 64 bits: a 4 GiB standard-capacity card's product is 2^32.
            const uint64_t bytes = (static_cast<uint64_t>(c.c_size) + 1) << (c.c_size_mult + 2 + c.read_bl_len);
            // A size of 4095, multiplier 7 and block length 10 give 4096 << 19 = 2^31 bytes, or
            // 4194304 blocks of 512. The result is in 512-byte blocks even when the card's own
            // block length is larger.
            info.logical_block_count = static_cast<uint32_t>(bytes / kBlock);
        }
    }
}

// Valid for 0 to 15 only.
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
        // The one-byte id is written as two hex digits, so that it fills the same two-character
        // field as an SD card's id.
        info.oem_id[0] = hex_digit(oid >> 4);
        info.oem_id[1] = hex_digit(oid & 0xF);
        // Steps down a byte at a time from bit 103: 103, 95, 87, 79 and 71. The five characters
        // leave room for the terminator at index 5.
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
        // The SD layout has an eight-bit year counted from 2000, and its revision, serial number
        // and date sit at other bits than in the MMC layout.
        info.manufacturing_year = static_cast<uint16_t>(2000 + bits128(r, 19, 8));
        info.manufacturing_month = static_cast<uint8_t>(bits128(r, 11, 4));
    }
    info.oem_id[2] = '\0';
    info.product_name[5] = '\0';
}

// Expects the full 64 bytes as received, most significant first: the speed class at bit 447 is
// byte (511 - 447) / 8 = 8.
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
    // CMD6 argument: access mode 3 writes a byte, then come the byte's index and its new value.
    // Setting byte 183 to 1 gives 0x03B70100. The card reports a refused switch only in a later
    // status, which is why poll_ready follows.
    const uint32_t e = command(6, (3u << 24) | (index << 16) | (value << 8), R1b);
    return e != VuxoHalSdErrorNone ? e : poll_ready();
}

uint32_t read_ext_csd() {
    // On an eMMC CMD8 returns this 512-byte register as data; on an SD card the same index is the
    // voltage check in sd_power_on.
    return read_register(8, 0, sdmmc1.ext_csd_reg, 512, true);
}

// The power class the card asks for at the coming width and speed (3.6 V range).
uint32_t mmc_update_power_class(uint32_t width_bits, bool high_speed, bool ddr) {
    const uint8_t* ext = sdmmc1.ext_csd_reg;
    // Each byte holds two classes, the high four bits for an 8-bit bus and the low four for a
    // 4-bit bus: 0x21 means class 2 at 8 bits and class 1 at 4.
    const uint32_t byte = ddr ? ext[kExtPwrDdr52_360] : high_speed ? ext[kExtPwr52_360] : ext[kExtPwr26_360];
    const uint32_t wanted = width_bits == 8 ? byte >> 4 : byte & 0x0F;
    if(wanted == ext[kExtPowerClass]) return VuxoHalSdErrorNone;
    uint32_t e = mmc_switch(kExtPowerClass, wanted);
    // Read again so that the next call compares against the class now in force, not the old one.
    if(e == VuxoHalSdErrorNone) e = read_ext_csd();
    return e;
}

bool mmc_high_speed(bool* high_speed) {
    // The card must be allowed the higher current and be switched to high-speed timing before the
    // clock is raised.
    if(mmc_update_power_class(4, true, false) != VuxoHalSdErrorNone) return false;
    if(mmc_switch(kExtHsTiming, 1) != VuxoHalSdErrorNone) return false;
    const uint32_t kernel = kernel_hz();
    // Keeps the card clock at or below 52 MHz. A 160 MHz kernel clock gives 160 / 104 + 1 = 2, so
    // the card runs at 160 / 4 = 40 MHz; up to 52 MHz the kernel clock is used undivided.
    const uint32_t divider = kernel > 52000000 ? kernel / 104000000 + 1 : 0;
    controller_clock(divider, sdmmc1.bus_width, true, false, true);
    *high_speed = true;
    return true;
}

bool mmc_ddr() {
    if(mmc_update_power_class(4, true, true) != VuxoHalSdErrorNone) return false;
    // Values 5 and 6 select double data rate on 4 and 8 lines. The controller follows only after
    // the card has accepted, as both ends must sample data alike.
    if(mmc_switch(kExtBusWidth, sdmmc1.bus_width == ChipSdmmc::ClockWidth8 ? 6 : 5) != VuxoHalSdErrorNone) return false;
    controller_enable_ddr();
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
            // Bit 31 of the answer is set once the card has finished powering up. Any command
            // error stops the loop, which is how an SD card or an empty slot ends this attempt.
            // Using up all tries means the card stayed busy.
            e = command(1, 0xC0FF8000u, R3, &ocr);
            if(e != VuxoHalSdErrorNone || (ocr & 0x80000000u)) break;
        }
        if(e == VuxoHalSdErrorNone && i == kRetries) e = VuxoHalSdErrorInvalidVoltRange;
    }
    if(e != VuxoHalSdErrorNone) {
        VUXO_LOG_E(TAG, "sdmmc_mmc_power_on failed with error 0x%08lx", (unsigned long)e);
        return false;
    }
    // The ready bit together with the sector-addressing bit makes 0xC0. The type set here decides
    // whether later transfers pass block numbers or byte addresses.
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
    // For an eMMC the host assigns the address. The CSD must be read between this and CMD7,
    // because a selected card no longer answers CMD9.
    if(e == VuxoHalSdErrorNone) e = command(3, sdmmc1.card_rca << 16, R1);
    if(e == VuxoHalSdErrorNone) e = command_long(9, sdmmc1.card_rca << 16, sdmmc1.csd_raw);
    if(e == VuxoHalSdErrorNone) e = command(7, sdmmc1.card_rca << 16, R1b);
    if(e == VuxoHalSdErrorNone) e = cmd_status(&status);
    // This register arrives as a data block, so the card has to be selected first.
    if(e == VuxoHalSdErrorNone) e = read_ext_csd();
    if(e == VuxoHalSdErrorNone) {
        // Both decoders look into the extended CSD, so they run only after it has been read.
        decode_csd();
        decode_cid(true);
        e = cmd_status(&status);
    }
    if(e != VuxoHalSdErrorNone) {
        VUXO_LOG_E(TAG, "sdmmc_mmc_init_card failed with error 0x%08lx", (unsigned long)e);
        return false;
    }
    sdmmc1.last_status = status;
    e = cmd_block_length(kBlock);
    if(e != VuxoHalSdErrorNone) {
        VUXO_LOG_E(TAG, "SDMMC_CmdBlockLength failed with error 0x%08lx", (unsigned long)e);
        return false;
    }

    // 4-bit bus.
    e = mmc_update_power_class(4, false, false);
    // Value 1 is the 4-bit bus. The card changes first and the controller right after, still at
    // the identification clock.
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
    // Bit 2 of the card type announces double data rate at 52 MHz and bit 1 plain high speed. A
    // card with neither stays at the identification clock set earlier.
    if(sdmmc1.bus_width != ChipSdmmc::ClockWidth1 && (card_type & (1u << 2))) {
        ok = mmc_high_speed(&high_speed);
        // Double data rate needs a divided clock, so with divider 0 the card stays at single rate.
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
    // CMD55 announces that the next command is an application command, so nothing may be sent in
    // between. The address is still 0 until the card has published one.
    const uint32_t e = command(55, sdmmc1.card_rca << 16, R1);
    if(e != VuxoHalSdErrorNone) return e;
    return command(index, argument, type, out, extra);
}

uint32_t sd_power_on() {
    VuxoHalSdInfo& info = sdmmc1.info;
    controller_identification_mode();
    // The eMMC attempt may have left its own address here, and an unidentified SD card answers
    // CMD55 only for address 0.
    sdmmc1.card_rca = 0;
    uint32_t e = command(0, 0, RespNone);
    if(e != VuxoHalSdErrorNone) return e;
    uint32_t r7 = 0;
    // Older cards do not know CMD8 and stay silent, so a failure here selects version 1. They are
    // reset once more to clear the rejected command.
    if(command(8, 0x1AA, R7, &r7) != VuxoHalSdErrorNone) {
        VUXO_LOG_D(TAG, "No response to CMD8, assume SD card v1.x");
        info.version = VuxoHalSdVersion1;
        e = command(0, 0, RespNone);
        if(e != VuxoHalSdErrorNone) return e;
    } else {
        VUXO_LOG_D(TAG, "Response to CMD8, assume SD card v2.x");
        info.version = VuxoHalSdVersion2;
        // A version 2 card must echo the voltage and check pattern it was sent; anything else
        // means that it cannot work at this voltage or that the line is bad.
        if((r7 & 0xFFF) != 0x1AA) return VuxoHalSdErrorUnsupportedFeature;
        e = command(55, 0, R1);
        if(e != VuxoHalSdErrorNone) return VuxoHalSdErrorUnsupportedFeature;
    }
    uint32_t ocr = 0;
    uint32_t i = 0;
    for(; i < kRetries; i++) {
        // ACMD41 is repeated until bit 31 says that power-up is complete. Each try needs its own
        // CMD55, which app_command sends.
        e = app_command(41, 0xC1100000u, R3, &ocr);
        if(e != VuxoHalSdErrorNone) return e;
        if(ocr & 0x80000000u) break;
    }
    if(i == kRetries) return VuxoHalSdErrorInvalidVoltRange;
    // Bit 30 is valid only once bit 31 is set, so it is read after the loop. It marks a card
    // addressed by blocks.
    info.type = (ocr & 0x40000000u) ? VuxoHalSdTypeHCXC : VuxoHalSdTypeSC;
    return VuxoHalSdErrorNone;
}

uint32_t sd_init_card() {
    uint32_t e = command_long(2, 0, sdmmc1.cid);
    if(e != VuxoHalSdErrorNone) return e;
    // The card may publish address 0 first; ask until it gives another.
    const VuxoHalCortexTimer timer = vuxo_hal_cortex_timer_get(kStateWaitMs * 1000);
    uint32_t r6 = 0;
    const bool given = vuxo_hal_cortex_timer_wait_for(timer, [&] {
        e = command(3, 0, R6, &r6);
        // An error ends the wait too, so e is checked before given: otherwise a failed command
        // would pass for an address.
        return e != VuxoHalSdErrorNone || (r6 >> 16) != 0;
    });
    if(e != VuxoHalSdErrorNone) return e;
    if(!given) return VuxoHalSdErrorTimeout;
    // The address is in the upper half: 0xB3680500 gives 0xB368.
    sdmmc1.card_rca = r6 >> 16;
    e = command_long(9, sdmmc1.card_rca << 16, sdmmc1.csd_raw);
    if(e != VuxoHalSdErrorNone) return e;
    decode_csd();
    decode_cid(false);
    // The status returned on selection is kept, and sd_wide_bus looks at the locked bit in
    // last_status.
    e = command(7, sdmmc1.card_rca << 16, R1b, &sdmmc1.last_status);
    if(e != VuxoHalSdErrorNone) return e;
    return cmd_block_length(kBlock);
}

bool sd_card_status() {
    alignas(4) uint8_t status[64];
    // The SD status is a single 64-byte block. The length stays changed until sd_wide_bus sets it
    // back to kBlock.
    uint32_t e = cmd_block_length(64);
    if(e == VuxoHalSdErrorNone) e = command(55, sdmmc1.card_rca << 16, R1, &sdmmc1.last_status);
    // CMD13 right after CMD55 is the application command that returns the 64-byte status as data,
    // so it goes through read_register and not app_command.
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
    // Rounds up so that the limit holds: 160 MHz with a 25 MHz limit gives 4, a 20 MHz card clock,
    // where 3 would give 26.7 MHz.
    return (kernel + 2 * max_hz - 1) / (2 * max_hz);
}

bool sd_wide_bus() {
    // A locked card refuses data commands, so the bus is not widened.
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
        // Argument 2 asks the card for four data lines. A card without that ability keeps one line
        // but still gets the faster clock below.
        e = app_command(6, 2, R1);
        if(e != VuxoHalSdErrorNone) return false;
    }
    controller_clock(divider_for(kernel_hz(), kSdMaxHz), four_bits ? ChipSdmmc::ClockWidth4 : ChipSdmmc::ClockWidth1,
                     true, false, false);
    // Undoes the 8-byte length used for the SCR, so that block transfers start with the normal
    // size.
    return cmd_block_length(kBlock) == VuxoHalSdErrorNone;
}

bool sd_init() {
    // Each step builds on the one before: the type from power-on is needed to decode the CSD, the
    // address to select the card, and selection to read its status.
    uint32_t e = sd_power_on();
    if(e != VuxoHalSdErrorNone) {
        VUXO_LOG_E(TAG, "sdmmc_power_on failed with error 0x%08lx", (unsigned long)e);
        return false;
    }
    e = sd_init_card();
    if(e != VuxoHalSdErrorNone) {
        VUXO_LOG_E(TAG, "sdmmc_init_card failed with error 0x%08lx", (unsigned long)e);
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

} // namespace

} // namespace vuxo_hal::sdmmc

using namespace vuxo_hal::sdmmc;

bool vuxo_hal_sdmmc_init_card(void) {
    sdmmc1.card_alive = false;
    controller_power_up();
    memset(&sdmmc1.info, 0, sizeof sdmmc1.info);
    memset(&sdmmc1.ext_csd_reg, 0, sizeof sdmmc1.ext_csd_reg);
    if(!mmc_init()) {
        VUXO_LOG_E(TAG, "sdmmc_init_mmc failed");
        VUXO_LOG_E(TAG, "MMC init failed, trying SD card");
        // The failed eMMC attempt may already have filled in a type or registers, which must not
        // mix with what the SD card reports.
        memset(&sdmmc1.info, 0, sizeof sdmmc1.info);
        memset(&sdmmc1.ext_csd_reg, 0, sizeof sdmmc1.ext_csd_reg);
        if(!sd_init()) {
            VUXO_LOG_E(TAG, "SD card init failed");
            return false;
        }
    }
    // Set only at the very end, so a bring-up that stops halfway leaves the card marked as absent.
    sdmmc1.card_alive = true;
    return true;
}

bool vuxo_hal_sdmmc_get_card_info(VuxoHalSdInfo* info) {
    vuxo_check(info);
    *info = sdmmc1.info;
    return true;
}

bool vuxo_hal_sd_alive(void) {
    // A remembered flag, not a probe: a card that has been pulled out still counts as alive until
    // a transfer fails or a new bring-up starts.
    return sdmmc1.card_alive;
}
