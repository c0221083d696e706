/* General-purpose I/O ports and the external-interrupt controller. */
#pragma once

#include "reg.h"

#ifdef __cplusplus

struct ChipGpio {
    ChipReg mode;        // 2 bits a pin: 0 input, 1 output, 2 alternate function, 3 analog
    ChipReg output_type; // 1 bit a pin: 0 push-pull, 1 open drain
    ChipReg speed;       // 2 bits a pin
    ChipReg pull;        // 2 bits a pin: 0 none, 1 up, 2 down
    ChipReg input;       // levels seen at the pins
    ChipReg output;      // output latches
    ChipReg set_reset;   // write only: set bits [15:0], reset bits [31:16]
    ChipReg lock;
    ChipReg alternate[2]; // 4 bits a pin: pins 0-7, 8-15
    ChipReg reset_bits;   // write only: reset bits [15:0]

    static constexpr uint32_t ModeInput = 0, ModeOutput = 1, ModeAlternate = 2, ModeAnalog = 3;
    static constexpr uint32_t PullNone = 0, PullUp = 1, PullDown = 2;
    static constexpr uint32_t Ports = 10; // A..J
};

struct ChipExti {
    ChipReg rising; // rising-edge selection, one bit a line
    ChipReg falling;
    ChipReg software;
    ChipReg rising_pending;  // write 1 to clear
    ChipReg falling_pending; // write 1 to clear
    ChipReg port_select[4];  // 8 bits a line, four lines a register: the port number
    ChipReg interrupt_mask;  // 1: unmasked
    ChipReg event_mask;

    static constexpr uint32_t Lines = 16;
};

#endif
