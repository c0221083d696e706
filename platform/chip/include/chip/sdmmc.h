/* The SD/MMC host controller: command path, data path, internal DMA and FIFO. */
#pragma once

#include "reg.h"

#ifdef __cplusplus

struct ChipSdmmc {
    ChipReg power; // [1:0]: 0 off, 3 on
    ChipReg clock; // divider [9:0] (card clock = kernel / (2 x divider), 0 undivided),
                   // power save 12, bus width [15:14], falling edge 16, flow control 17,
                   // DDR 18, bus-speed mode 19
    ChipReg argument;
    ChipReg command;          // index [5:0], data transfer 6, stop 7, response [9:8], enable 12
    ChipReg response_command; // index of the last response [5:0]
    ChipReg response[4];      // short: response[0]; long: bits 127:96 in response[0] ... 31:0 in response[3]
    ChipReg data_timer;       // in card clocks
    ChipReg data_length;      // bytes
    ChipReg data_control;     // direction 1 (card to controller), block size [7:4] (log2 bytes), FIFO reset 13
    ChipReg data_count;       // bytes left
    ChipReg status;
    ChipReg clear;        // write 1 to clear the same bit of status
    ChipReg mask;         // interrupt enables, bit for bit with status
    ChipReg fifo;         // received words, oldest first
    ChipReg idma_control; // enable 0
    ChipReg idma_base;    // buffer address, word aligned

    static constexpr uint32_t PowerOn = 3;

    static constexpr uint32_t ClockDividerShift = 0, ClockDividerWidth = 10;
    static constexpr uint32_t ClockPowerSave = 1u << 12;
    static constexpr uint32_t ClockWidthShift = 14; // 0 one bit, 1 four bits, 2 eight bits
    static constexpr uint32_t ClockWidth1 = 0, ClockWidth4 = 1, ClockWidth8 = 2;
    static constexpr uint32_t ClockFallingEdge = 1u << 16;
    static constexpr uint32_t ClockFlowControl = 1u << 17;
    static constexpr uint32_t ClockDdr = 1u << 18;
    static constexpr uint32_t ClockBusSpeed = 1u << 19;

    static constexpr uint32_t CommandIndexShift = 0, CommandIndexWidth = 6;
    static constexpr uint32_t CommandTransfer = 1u << 6; // the command moves data
    static constexpr uint32_t CommandStop = 1u << 7;     // the command stops a transfer
    static constexpr uint32_t CommandResponseShift = 8;
    static constexpr uint32_t ResponseNone = 0, ResponseShort = 1, ResponseShortNoCrc = 2, ResponseLong = 3;
    static constexpr uint32_t CommandEnable = 1u << 12;

    static constexpr uint32_t DataToController = 1u << 1;
    static constexpr uint32_t DataBlockSizeShift = 4, DataBlockSizeWidth = 4;
    static constexpr uint32_t DataFifoReset = 1u << 13;

    static constexpr uint32_t StatusCommandCrcFail = 1u << 0;
    static constexpr uint32_t StatusDataCrcFail = 1u << 1;
    static constexpr uint32_t StatusCommandTimeout = 1u << 2;
    static constexpr uint32_t StatusDataTimeout = 1u << 3;
    static constexpr uint32_t StatusTxUnderrun = 1u << 4;
    static constexpr uint32_t StatusRxOverrun = 1u << 5;
    static constexpr uint32_t StatusCommandResponseEnd = 1u << 6;
    static constexpr uint32_t StatusCommandSent = 1u << 7;
    static constexpr uint32_t StatusDataEnd = 1u << 8;
    static constexpr uint32_t StatusDataBlockEnd = 1u << 10;
    static constexpr uint32_t StatusDataAbort = 1u << 11;
    static constexpr uint32_t StatusRxData = 1u << 15; // the FIFO holds a word (not clearable)
    static constexpr uint32_t StatusBusy = 1u << 20;   // the card holds D0 low (not clearable)
    static constexpr uint32_t StatusBusyEnd = 1u << 21;
    static constexpr uint32_t StatusIdmaError = 1u << 28;
    static constexpr uint32_t StatusCommandFlags = 0x000000C5u; // CRC fail, time-out, response end, sent
    static constexpr uint32_t StatusDataFlags =
        0x10200D3Au; // data CRC, time-out, under/overrun, ends, abort, busy end, DMA
    static constexpr uint32_t StatusStaticFlags = 0x10200DFFu;

    static constexpr uint32_t IdmaEnable = 1u << 0;
};

#endif
