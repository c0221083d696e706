/* The USB Type-C and Power Delivery interface (UCPD1). */
#pragma once

#include "reg.h"

#ifdef __cplusplus

struct ChipUcpd {
    ChipReg config1; // enable, DMA enables, accepted ordered sets, prescaler, transition window, gap, half bit
    ChipReg config2;
    ChipReg config3;
    ChipReg control; // transmit mode and requests, receiver, PHY line, analog mode, CC enables, detectors
    ChipReg interrupt_mask;
    ChipReg status;
    ChipReg interrupt_clear;
    ChipReg tx_ordered_set;
    ChipReg tx_payload_size;
    ChipReg tx_data;
    ChipReg rx_ordered_set; // the ordered set of the message being received [2:0]
    ChipReg rx_payload_size;
    ChipReg rx_data;

    static constexpr uint32_t Config1HalfBitDividerShift = 0;    // [5:0]
    static constexpr uint32_t Config1InterFrameGapShift = 6;     // [10:6]
    static constexpr uint32_t Config1TransitionWindowShift = 11; // [15:11]
    static constexpr uint32_t Config1PrescalerShift = 17;        // [19:17]
    static constexpr uint32_t Config1OrderedSetsShift = 20;      // [28:20], one bit for each ordered set
    static constexpr uint32_t Config1TxDma = 1u << 29;
    static constexpr uint32_t Config1RxDma = 1u << 30;
    static constexpr uint32_t Config1Enable = 1u << 31;
    static constexpr uint32_t OrderedSetSop = 1u << 0;
    static constexpr uint32_t OrderedSetHardReset = 1u << 3;

    static constexpr uint32_t Config2FastRoleSwapRx = 1u << 8;

    static constexpr uint32_t ControlTxModeShift = 0; // [1:0]: 0 a message
    static constexpr uint32_t ControlTxSend = 1u << 2;
    static constexpr uint32_t ControlTxHardReset = 1u << 3;
    static constexpr uint32_t ControlRxMode = 1u << 4;
    static constexpr uint32_t ControlPhyRxEnable = 1u << 5;
    static constexpr uint32_t ControlPhyCc2 = 1u << 6;       // the PHY on CC2 (clear: CC1)
    static constexpr uint32_t ControlAnalogSubModeShift = 7; // [8:7]
    static constexpr uint32_t ControlAnalogSink = 1u << 9;   // set: Rd (sink), clear: Rp (source)
    static constexpr uint32_t ControlCcEnableShift = 10;     // [11:10]: bit 0 CC1, bit 1 CC2
    static constexpr uint32_t ControlCc1DetectorOff = 1u << 20;
    static constexpr uint32_t ControlCc2DetectorOff = 1u << 21;

    // Status bits; the interrupt mask and clear registers use the same positions.
    static constexpr uint32_t StatusTxInterrupt = 1u << 0;
    static constexpr uint32_t StatusTxDiscarded = 1u << 1;
    static constexpr uint32_t StatusTxSent = 1u << 2;
    static constexpr uint32_t StatusTxAborted = 1u << 3;
    static constexpr uint32_t StatusHardResetDiscarded = 1u << 4;
    static constexpr uint32_t StatusHardResetSent = 1u << 5;
    static constexpr uint32_t StatusTxUnderrun = 1u << 6;
    static constexpr uint32_t StatusRxNotEmpty = 1u << 8;
    static constexpr uint32_t StatusRxOrderedSet = 1u << 9;
    static constexpr uint32_t StatusRxHardReset = 1u << 10;
    static constexpr uint32_t StatusRxOverrun = 1u << 11;
    static constexpr uint32_t StatusRxMessageEnd = 1u << 12;
    static constexpr uint32_t StatusRxError = 1u << 13;
    static constexpr uint32_t StatusTypeCEvent1 = 1u << 14;
    static constexpr uint32_t StatusTypeCEvent2 = 1u << 15;
    static constexpr uint32_t StatusCc1LevelShift = 16; // [17:16]: 0 none, 1 default USB, 2 1.5 A, 3 3 A
    static constexpr uint32_t StatusCc2LevelShift = 18; // [19:18]

    // Ordered sets of tx_ordered_set and rx_ordered_set (their codes on the wire are the PHY's).
    static constexpr uint32_t RxOrderedSetSop = 0;
};

#endif
