/* The general-purpose DMA controller: 16 channels. */
#pragma once

#include "reg.h"

#ifdef __cplusplus

struct ChipDmaChannel {
    ChipReg link_base;
    ChipReg flag_clear; // write 1 to clear the flag of the same position in status
    ChipReg status;
    ChipReg control;
    ChipReg transfer1; // data widths [1:0] source, [17:16] destination; increments 3 and 19
    ChipReg transfer2; // request [7:0], software request 9
    ChipReg block1;    // byte count [15:0]
    ChipReg source;
    ChipReg destination;
    ChipReg link;

    static constexpr uint32_t StatusIdle = 1u << 0;
    static constexpr uint32_t StatusComplete = 1u << 8;
    static constexpr uint32_t StatusHalf = 1u << 9;
    static constexpr uint32_t StatusTransferError = 1u << 10;
    static constexpr uint32_t StatusLinkError = 1u << 11;
    static constexpr uint32_t StatusUserError = 1u << 12;
    static constexpr uint32_t StatusSuspended = 1u << 13;
    static constexpr uint32_t StatusTriggerOverrun = 1u << 14;
    static constexpr uint32_t StatusFlags = 0x7F00u;

    static constexpr uint32_t ControlEnable = 1u << 0;
    static constexpr uint32_t ControlReset = 1u << 1;
    static constexpr uint32_t ControlSuspend = 1u << 2;
    static constexpr uint32_t ControlCompleteInterrupt = 1u << 8;
    static constexpr uint32_t ControlHalfInterrupt = 1u << 9;
    static constexpr uint32_t ControlErrorInterrupt = 1u << 10;
    static constexpr uint32_t ControlLinkErrorInterrupt = 1u << 11;
    static constexpr uint32_t ControlUserErrorInterrupt = 1u << 12;
    static constexpr uint32_t ControlSuspendedInterrupt = 1u << 13;
    static constexpr uint32_t ControlTriggerOverrunInterrupt = 1u << 14;
    static constexpr uint32_t ControlPriorityShift = 22;   // [23:22]
    static constexpr uint32_t ControlSecondPortShift = 17; // linked-list port 17

    static constexpr uint32_t Transfer1SourceWidthShift = 0;
    static constexpr uint32_t Transfer1SourceIncrement = 1u << 3;
    static constexpr uint32_t Transfer1SourcePort = 1u << 14;
    static constexpr uint32_t Transfer1DestinationWidthShift = 16;
    static constexpr uint32_t Transfer1DestinationIncrement = 1u << 19;
    static constexpr uint32_t Transfer1DestinationPort = 1u << 30;
    static constexpr uint32_t Transfer1SourceBurstShift = 4, Transfer1DestinationBurstShift = 20; // beats - 1 [5:0]
    static constexpr uint32_t Transfer2RequestShift = 0;
    static constexpr uint32_t Transfer2SoftwareRequest = 1u << 9;
    static constexpr uint32_t Transfer2DestinationPeripheral = 1u << 10; // request paced by the destination
    static constexpr uint32_t Transfer2BlockRequest = 1u << 11;          // one request a block, not a burst
    static constexpr uint32_t Transfer2TriggerSelectShift = 16, Transfer2TriggerSelectWidth = 7;
    static constexpr uint32_t Transfer2TriggerPolarityShift = 24; // [25:24]: 1 rising edge
    static constexpr uint32_t Transfer2TriggerModeShift = 30;     // [31:30]: 2 each burst on a trigger

    // link: the next entry's offset [15:2] from link_base's upper half, and which registers it reloads.
    static constexpr uint32_t LinkAddressMask = 0xFFFCu;
    static constexpr uint32_t LinkUpdateSource = 1u << 28;
    static constexpr uint32_t LinkUpdateAll = 0xFE010000u; // every transfer register and the link
    static constexpr uint32_t LinkBaseMask = 0xFFFF0000u;
};

struct ChipDma {
    ChipReg interrupt_status; // one bit a channel
    ChipReg reserved[3];
    ChipDmaChannel channel[16];

    static constexpr uint32_t Channels = 16;
};

#endif
