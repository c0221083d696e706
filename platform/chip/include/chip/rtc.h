/* The real-time clock and the tamper block with its backup registers, both in the backup
 * domain. Bit positions are ours; the calendar fields are BCD in the chip's layout. */
#pragma once

#include "reg.h"

#ifdef __cplusplus

struct ChipRtc {
    ChipReg time;        // BCD: seconds [6:0], minutes [14:8], hours [21:16], PM 22
    ChipReg date;        // BCD: day [5:0], month [12:8], day of week [15:13] (1 Monday .. 7 Sunday), year [23:16]
    ChipReg subsecond;   // down-counter [15:0]: may exceed the synchronous prescaler just after a shift
    ChipReg init_status; // initialisation and synchronisation flags
    ChipReg prescaler;   // synchronous [14:0], asynchronous [22:16]
    ChipReg control;     // hour format 6 (0: 24-hour)
    ChipReg write_protection;
    ChipReg shift; // subtract fraction [14:0], add one second 31
    ChipReg security_config;
    ChipReg privilege_config;

    static constexpr uint32_t TimeSecondsMask = 0x7Fu;
    static constexpr uint32_t TimeMinutesShift = 8, TimeMinutesMask = 0x7Fu << 8;
    static constexpr uint32_t TimeHoursShift = 16, TimeHoursMask = 0x3Fu << 16;
    static constexpr uint32_t TimePm = 1u << 22;
    static constexpr uint32_t TimeFields = TimeSecondsMask | TimeMinutesMask | TimeHoursMask | TimePm;

    static constexpr uint32_t DateDayMask = 0x3Fu;
    static constexpr uint32_t DateMonthShift = 8, DateMonthMask = 0x1Fu << 8;
    static constexpr uint32_t DateWeekdayShift = 13, DateWeekdayMask = 0x7u << 13;
    static constexpr uint32_t DateYearShift = 16, DateYearMask = 0xFFu << 16;
    static constexpr uint32_t DateFields = DateDayMask | DateMonthMask | DateWeekdayMask | DateYearMask;

    static constexpr uint32_t SubsecondMask = 0xFFFFu;

    static constexpr uint32_t StatusShiftPending = 1u << 3;
    static constexpr uint32_t StatusInitialised = 1u << 4;  // the calendar year is not 0
    static constexpr uint32_t StatusSynchronised = 1u << 5; // RSF: shadow registers fresh; write 0 to clear
    static constexpr uint32_t StatusInitReady = 1u << 6;    // INITF: calendar may be written
    static constexpr uint32_t StatusInit = 1u << 7;         // request initialisation mode

    static constexpr uint32_t PrescalerSyncShift = 0, PrescalerSyncWidth = 15;
    static constexpr uint32_t PrescalerAsyncShift = 16, PrescalerAsyncWidth = 7;

    static constexpr uint32_t ControlHourFormat12 = 1u << 6;

    static constexpr uint32_t WriteKey1 = 0xCA, WriteKey2 = 0x53, WriteLock = 0xFF;

    static constexpr uint32_t ShiftSubtractMask = 0x7FFFu;
    static constexpr uint32_t ShiftAddOneSecond = 1u << 31;

    // security_config and privilege_config: the whole block [15], its parts [6:0]
    static constexpr uint32_t ConfigAll = (1u << 15) | 0x7Fu;
};

struct ChipTamp {
    static constexpr uint32_t BackupRegisters = 32;

    ChipReg control1;
    ChipReg control2;
    ChipReg security_config;
    ChipReg privilege_config;
    ChipReg backup[BackupRegisters];

    // security_config: backup-register write protection [7:0] and [23:16], tamper 31;
    // privilege_config: backup registers 29-31, tamper 31
    static constexpr uint32_t SecurityAll = 0x80FF00FFu;
    static constexpr uint32_t PrivilegeAll = 0xE0000000u;
};

#endif
