/* The hardware random number generator. */
#pragma once

#include "reg.h"

#ifdef __cplusplus

struct ChipRng {
    ChipReg control;
    ChipReg status;
    ChipReg data;

    static constexpr uint32_t ControlEnable = 1u << 2;
    static constexpr uint32_t ControlInterrupt = 1u << 3;
    static constexpr uint32_t ControlClockErrorDetectOff = 1u << 5;

    static constexpr uint32_t StatusReady = 1u << 0;
    static constexpr uint32_t StatusClockError = 1u << 1;     // current state
    static constexpr uint32_t StatusSeedError = 1u << 2;      // current state
    static constexpr uint32_t StatusClockErrorFlag = 1u << 5; // write 0 to clear
    static constexpr uint32_t StatusSeedErrorFlag = 1u << 6;  // write 0 to clear
};

#endif
