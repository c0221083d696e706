/* A serial audio interface: the global configuration and block A (block B is not used). */
#pragma once

#include "reg.h"

#ifdef __cplusplus

struct ChipSai {
    ChipReg global_config; // synchronisation inputs and outputs [5:0]
    ChipReg a_config1;     // mode, protocol, data size, strobing, mono, enable, DMA, divider
    ChipReg a_config2;     // FIFO threshold [2:0], flush 3
    ChipReg
        a_frame; // frame length - 1 [7:0], active frame-sync length - 1 [14:8], definition 16, polarity 17, offset 18
    ChipReg a_slot; // first-bit offset [4:0], slot size [7:6], slots - 1 [11:8], slot enables [31:16]
    ChipReg a_interrupt_mask;
    ChipReg a_status; // FIFO level [18:16], underrun 0
    ChipReg a_clear;
    ChipReg a_data;
    ChipReg pdm_control;

    static constexpr uint32_t Config1ModeShift = 0;     // [1:0]: 0 master transmitter
    static constexpr uint32_t Config1ProtocolShift = 2; // [3:2]: 0 free
    static constexpr uint32_t Config1DataSizeShift = 5; // [7:5]: 4 = 16 bits
    static constexpr uint32_t Config1DataSize16 = 4;
    static constexpr uint32_t Config1LsbFirst = 1u << 8;
    static constexpr uint32_t Config1ClockStrobe = 1u << 9;
    static constexpr uint32_t Config1SyncShift = 10; // [11:10]: 0 asynchronous
    static constexpr uint32_t Config1Mono = 1u << 12;
    static constexpr uint32_t Config1Enable = 1u << 16;
    static constexpr uint32_t Config1DmaEnable = 1u << 17;
    static constexpr uint32_t Config1NoDivider = 1u << 19;
    static constexpr uint32_t Config1DividerShift = 20, Config1DividerWidth = 6;

    static constexpr uint32_t Config2ThresholdShift = 0; // 0 FIFO empty
    static constexpr uint32_t Config2Flush = 1u << 3;

    static constexpr uint32_t FrameLengthShift = 0;
    static constexpr uint32_t FrameActiveShift = 8;
    static constexpr uint32_t FrameSyncChannel = 1u << 16; // start of frame and channel side
    static constexpr uint32_t FrameSyncActiveHigh = 1u << 17;
    static constexpr uint32_t FrameSyncEarly = 1u << 18; // one bit before the first bit of slot 0

    static constexpr uint32_t SlotFirstBitShift = 0;
    static constexpr uint32_t SlotSizeShift = 6; // 1 = 16 bits
    static constexpr uint32_t SlotCountShift = 8;
    static constexpr uint32_t SlotEnableShift = 16;

    static constexpr uint32_t StatusUnderrun = 1u << 0;
    static constexpr uint32_t StatusFifoLevelShift = 16;
    static constexpr uint32_t ClearUnderrun = 1u << 0;
};

#endif
