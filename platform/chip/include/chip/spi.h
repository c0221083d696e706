/* An SPI controller. */
#pragma once

#include "reg.h"

#ifdef __cplusplus

struct ChipSpi {
    ChipReg control1; // enable 0, master start 9, internal chip select 12
    ChipReg control2; // transfer size [15:0]
    ChipReg config1;  // data size - 1 [4:0], FIFO threshold [8:5], CRC enable 22, prescaler [30:28]
    ChipReg config2;  // communication [18:17], master 22, bit order 23, phase 24, polarity 25, software chip select 26
    ChipReg interrupt_enable;
    ChipReg status;
    ChipReg flag_clear;
    ChipReg transmit;
    ChipReg receive;
    ChipReg crc_polynomial;

    static constexpr uint32_t Control1Enable = 1u << 0;
    static constexpr uint32_t Control1MasterStart = 1u << 9;
    static constexpr uint32_t Control1InternalSelect = 1u << 12;

    static constexpr uint32_t Config1DataSizeShift = 0, Config1DataSizeWidth = 5;
    static constexpr uint32_t Config1ThresholdShift = 5;
    static constexpr uint32_t Config1CrcEnable = 1u << 22;
    static constexpr uint32_t Config1PrescalerShift = 28, Config1PrescalerWidth = 3; // /2 << value

    static constexpr uint32_t Config2CommunicationShift = 17; // 0 full duplex, 1 transmit only, 2 receive only, 3 half
    static constexpr uint32_t Config2Master = 1u << 22;
    static constexpr uint32_t Config2LsbFirst = 1u << 23;
    static constexpr uint32_t Config2Phase = 1u << 24;
    static constexpr uint32_t Config2Polarity = 1u << 25;
    static constexpr uint32_t Config2SoftwareSelect = 1u << 26;

    static constexpr uint32_t StatusReceiveReady = 1u << 0;
    static constexpr uint32_t StatusTransmitRoom = 1u << 1;
    static constexpr uint32_t StatusEndOfTransfer = 1u << 3;
    static constexpr uint32_t StatusOverrun = 1u << 6;
    static constexpr uint32_t StatusTransmitComplete = 1u << 12;

    static constexpr uint32_t ClearEndOfTransfer = 1u << 3;
    static constexpr uint32_t ClearOverrun = 1u << 6;
};

#endif
