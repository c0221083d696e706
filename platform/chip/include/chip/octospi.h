/* The octo-SPI interface OCTOSPI1 (indirect mode only) and its I/O manager. */
#pragma once

#include "reg.h"

#ifdef __cplusplus

struct ChipOctospi {
    ChipReg control;        // enable 0, DMA enable 2, FIFO threshold [12:8], mode [29:28]
    ChipReg device_config1; // memory type [26:24], device size [20:16], chip-select high time [10:8], clock mode 0
    ChipReg device_config2; // prescaler [7:0]: kernel clock / (prescaler + 1)
    ChipReg device_config3;
    ChipReg device_config4; // refresh [31:0]
    ChipReg status;         // transfer complete 1, FIFO threshold 2, busy 5
    ChipReg flag_clear;
    ChipReg data_length; // bytes - 1; all ones: undefined
    ChipReg address;
    ChipReg data;          // a byte write sends one byte
    ChipReg communication; // instruction [2:0], address [10:8], alternate [18:16], data mode [26:24]
    ChipReg timing;        // dummy cycles [4:0]
    ChipReg instruction;
    ChipReg write_communication;
    ChipReg write_timing;

    static constexpr uint32_t ControlEnable = 1u << 0;
    static constexpr uint32_t ControlDmaEnable = 1u << 2;
    static constexpr uint32_t ControlThresholdShift = 8, ControlThresholdWidth = 5; // threshold - 1
    static constexpr uint32_t ControlModeShift = 28;                                // 0 indirect write
    static constexpr uint32_t ModeIndirectWrite = 0;

    static constexpr uint32_t Config1ClockMode3 = 1u << 0;
    static constexpr uint32_t Config1SelectHighShift = 8;
    static constexpr uint32_t Config1SizeShift = 16;
    static constexpr uint32_t Config1MemoryTypeShift = 24; // 2 standard
    static constexpr uint32_t MemoryStandard = 2;
    static constexpr uint32_t Config2PrescalerShift = 0;

    static constexpr uint32_t StatusComplete = 1u << 1;
    static constexpr uint32_t StatusThreshold = 1u << 2;
    static constexpr uint32_t StatusBusy = 1u << 5;
    static constexpr uint32_t ClearComplete = 1u << 1;

    static constexpr uint32_t CommInstructionShift = 0;
    static constexpr uint32_t CommAddressShift = 8;
    static constexpr uint32_t CommAlternateShift = 16;
    static constexpr uint32_t CommDataShift = 24; // 0 none, 1 one line, 2 two lines, 3 four, 4 eight
    static constexpr uint32_t LinesTwo = 2;
    static constexpr uint32_t TimingDummyShift = 0, TimingDummyWidth = 5;
};

struct ChipOctospim {
    ChipReg control;
    ChipReg port1; // clock enable 0, DQS enable 4, I/O low enable 16, I/O high enable 24

    static constexpr uint32_t PortClockEnable = 1u << 0;
    static constexpr uint32_t PortDqsEnable = 1u << 4;
};

#endif
