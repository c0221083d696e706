/* A USART (or UART) with 8-deep FIFOs. */
#pragma once

#include "reg.h"

#ifdef __cplusplus

// Lays out a serial port as twelve consecutive ChipReg cells and names the bits inside them.
// Reading or writing a member passes its address to chip_reg_read or chip_reg_write, so member
// order decides which register is reached. The constants are static and take no room in that
// layout.
struct ChipUsart {
    ChipReg control1;
    ChipReg control2;
    ChipReg control3;
    ChipReg baud; // divider
    ChipReg guard_time;
    ChipReg receive_timeout;
    ChipReg request; // flush requests
    ChipReg status;
    ChipReg clear;
    ChipReg receive;
    ChipReg transmit;
    // The codes are a table, not a shift: 1 << code gives the right divisor only for codes 0 to 2,
    // as code 3 divides by 6.
    ChipReg prescaler; // 0 /1, 1 /2, 2 /4, 3 /6, 4 /8, 5 /10, 6 /12, 7 /16, 8 /32, 9 /64, 10 /128, 11 /256

    static constexpr uint32_t Control1Enable = 1u << 0;
    static constexpr uint32_t Control1ReceiverEnable = 1u << 2;
    static constexpr uint32_t Control1TransmitterEnable = 1u << 3;
    // Bits 5 to 7 line up with the same bits of status, so control1 & status & 0xE0 leaves the
    // enabled events that are pending. Parity does not line up: enable 8, flag 0.
    static constexpr uint32_t Control1ReceiveInterrupt = 1u << 5; // data waiting
    static constexpr uint32_t Control1CompleteInterrupt = 1u << 6;
    static constexpr uint32_t Control1TransmitInterrupt = 1u << 7;
    static constexpr uint32_t Control1ParityInterrupt = 1u << 8;
    static constexpr uint32_t Control1ParityOdd = 1u << 9;
    static constexpr uint32_t Control1ParityEnable = 1u << 10;
    static constexpr uint32_t Control1WordLength0 = 1u << 12; // M1:M0 = 00 8 bits, 01 9 bits, 10 7 bits
    static constexpr uint32_t Control1Oversampling8 = 1u << 15;
    static constexpr uint32_t Control1WordLength1 = 1u << 28;
    static constexpr uint32_t Control1FifoEnable = 1u << 29;

    // Change this field with modify() and mask 0x3000: using |= to go from two (2) to half (1)
    // would leave 3, one and a half.
    static constexpr uint32_t Control2StopShift = 12; // [13:12]: 0 one, 1 half, 2 two, 3 one and a half
    static constexpr uint32_t Control2AutoBaud = 1u << 20;
    static constexpr uint32_t Control2AutoBaudModeShift = 21; // [22:21]

    static constexpr uint32_t Control3ErrorInterrupt = 1u << 0;
    static constexpr uint32_t Control3DmaReceive = 1u << 6;
    static constexpr uint32_t Control3DmaTransmit = 1u << 7;
    static constexpr uint32_t Control3RtsEnable = 1u << 8;
    static constexpr uint32_t Control3CtsEnable = 1u << 9;
    static constexpr uint32_t Control3TransmitThresholdShift = 29; // [31:29]
    static constexpr uint32_t Control3ReceiveThresholdShift = 25;  // [27:25]

    static constexpr uint32_t RequestAutoBaud = 1u << 0;
    static constexpr uint32_t RequestReceiveFlush = 1u << 3;
    static constexpr uint32_t RequestTransmitFlush = 1u << 4;

    static constexpr uint32_t StatusParityError = 1u << 0;
    static constexpr uint32_t StatusFrameError = 1u << 1;
    static constexpr uint32_t StatusNoise = 1u << 2;
    static constexpr uint32_t StatusOverrun = 1u << 3;
    static constexpr uint32_t StatusIdle = 1u << 4;
    static constexpr uint32_t StatusReceiveNotEmpty = 1u << 5;
    static constexpr uint32_t StatusComplete = 1u << 6;
    static constexpr uint32_t StatusTransmitNotFull = 1u << 7;
    static constexpr uint32_t StatusCts = 1u << 10;
    static constexpr uint32_t StatusAutoBaudError = 1u << 14;
    static constexpr uint32_t StatusAutoBaudDone = 1u << 15;
    static constexpr uint32_t StatusTransmitAck = 1u << 21;
    static constexpr uint32_t StatusReceiveAck = 1u << 22;
    static constexpr uint32_t StatusTransmitEmpty = 1u << 23; // FIFO empty
    static constexpr uint32_t StatusReceiveFull = 1u << 24;

    // Each clear bit has the position of its status flag, so status & 0x5F picks out the flags
    // that can be cleared here.
    static constexpr uint32_t ClearParity = 1u << 0;
    static constexpr uint32_t ClearFrame = 1u << 1;
    static constexpr uint32_t ClearNoise = 1u << 2;
    static constexpr uint32_t ClearOverrun = 1u << 3;
    static constexpr uint32_t ClearIdle = 1u << 4;
    static constexpr uint32_t ClearComplete = 1u << 6;

    // StatusTransmitEmpty means room for eight entries, StatusTransmitNotFull for just one.
    static constexpr uint32_t FifoDepth = 8;
};

#endif
