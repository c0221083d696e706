// The card on SDMMC1: what bring-up learnt of it, read by the controller's transfers, and the
// bus set-up the controller last made.
#pragma once

#include <vuxo_hal/vuxo_hal_sdmmc.h>

#include <stdint.h>

namespace vuxo_hal::sdmmc {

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

extern SdMmc sdmmc1;

} // namespace vuxo_hal::sdmmc
