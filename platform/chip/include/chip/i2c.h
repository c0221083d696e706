/* An I2C controller. */
#pragma once

#include "reg.h"

#ifdef __cplusplus

// Lays out the registers of one I2C controller, with the masks and shifts that build and test
// their values. A transfer is described in control2, its bytes pass through transmit and receive,
// and status reports progress and errors. Latched events are acknowledged through clear, not by
// writing status.
struct ChipI2c {
    ChipReg control1;
    ChipReg control2; // the transfer: address, direction, count, reload, automatic end, START, STOP
    ChipReg own_address1;
    ChipReg own_address2;
    ChipReg timing; // prescaler [31:28], set-up [23:20], hold [19:16], SCL high [15:8], SCL low [7:0]
    ChipReg timeout;
    ChipReg status;
    ChipReg clear;
    ChipReg pec;
    ChipReg receive;
    ChipReg transmit;

    static constexpr uint32_t Control1Enable = 1u << 0;
    // A four-bit field, so the filter length must stay within 0 to 15 or it spills into the analog
    // filter bit.
    static constexpr uint32_t Control1DigitalFilterShift = 8; // [11:8]
    static constexpr uint32_t Control1AnalogFilterOff = 1u << 12;
    static constexpr uint32_t Control1NoStretch = 1u << 17;
    static constexpr uint32_t Control1GeneralCall = 1u << 19;

    static constexpr uint32_t Control2AddressShift = 0; // [9:0]
    static constexpr uint32_t Control2Read = 1u << 10;
    static constexpr uint32_t Control2TenBit = 1u << 11;
    static constexpr uint32_t Control2TenBitReadHeader = 1u << 12; // set: the 10-bit read sends only the header
    static constexpr uint32_t Control2Start = 1u << 13;
    static constexpr uint32_t Control2Stop = 1u << 14;
    static constexpr uint32_t Control2Nack = 1u << 15;
    // Eight bits hold at most 255 bytes. A longer transfer is split using Control2Reload: 300
    // bytes go as 255 with reload set, then 45 without it.
    static constexpr uint32_t Control2CountShift = 16; // [23:16]
    static constexpr uint32_t Control2Reload = 1u << 24;
    static constexpr uint32_t Control2AutoEnd = 1u << 25;

    static constexpr uint32_t OwnAddress1Enable = 1u << 15;
    static constexpr uint32_t OwnAddress2Enable = 1u << 15;

    // Single-bit masks, so one read of status can be tested for several conditions.
    static constexpr uint32_t StatusTransmitEmpty = 1u << 0;
    static constexpr uint32_t StatusTransmitReady = 1u << 1; // write the next byte
    static constexpr uint32_t StatusReceiveReady = 1u << 2;  // a byte to read
    static constexpr uint32_t StatusAddressMatch = 1u << 3;
    static constexpr uint32_t StatusNack = 1u << 4;
    static constexpr uint32_t StatusStop = 1u << 5;
    static constexpr uint32_t StatusComplete = 1u << 6;
    static constexpr uint32_t StatusCompleteReload = 1u << 7;
    static constexpr uint32_t StatusBusError = 1u << 8;
    static constexpr uint32_t StatusArbitrationLost = 1u << 9;
    static constexpr uint32_t StatusOverrun = 1u << 10;
    static constexpr uint32_t StatusBusy = 1u << 15;

    // Each clear bit has the position of its status flag, for example bit 4 for both StatusNack
    // and ClearNack.
    static constexpr uint32_t ClearAddress = 1u << 3;
    static constexpr uint32_t ClearNack = 1u << 4;
    static constexpr uint32_t ClearStop = 1u << 5;
    static constexpr uint32_t ClearBusError = 1u << 8;
    static constexpr uint32_t ClearArbitrationLost = 1u << 9;
    static constexpr uint32_t ClearOverrun = 1u << 10;
};

#endif
