/* A general-purpose or advanced timer (TIM5, TIM8): the registers the LED matrix uses. */
#pragma once

#include "reg.h"

#ifdef __cplusplus

struct ChipTim {
    ChipReg control1;         // counter enable 0, one-pulse 3, auto-reload preload 7
    ChipReg control2;         // master mode [6:4]
    ChipReg slave_mode;       // slave mode [2:0], trigger select [6:4]
    ChipReg interrupt_enable; // update 0, capture/compare 1-4
    ChipReg status;           // update 0, capture/compare 1-4 (write 0 to clear)
    ChipReg event;            // update generation 0
    ChipReg capture_mode1;    // channel 1 mode [6:4] preload 3, channel 2 mode [14:12] preload 11
    ChipReg capture_mode2;    // channel 3 [6:4], channel 4 mode [14:12] preload 11
    ChipReg capture_enable; // per channel n (1-4): enable 4(n-1), polarity +1, complementary enable +2, its polarity +3
    ChipReg counter;
    ChipReg prescaler;
    ChipReg auto_reload;
    ChipReg repetition;
    ChipReg compare[4];
    ChipReg break_dead_time; // main output enable 15

    static constexpr uint32_t Control1Enable = 1u << 0;
    static constexpr uint32_t Control1OnePulse = 1u << 3;
    static constexpr uint32_t Control1Preload = 1u << 7;
    static constexpr uint32_t Control2MasterShift = 4; // 2 update
    static constexpr uint32_t MasterUpdate = 2;
    static constexpr uint32_t SlaveModeShift = 0; // 6 trigger
    static constexpr uint32_t SlaveTrigger = 6;
    static constexpr uint32_t SlaveTriggerShift = 4; // internal trigger n
    static constexpr uint32_t InterruptUpdate = 1u << 0;
    static constexpr uint32_t InterruptCompare1 = 1u << 1;
    static constexpr uint32_t StatusUpdate = 1u << 0;
    static constexpr uint32_t StatusCompare1 = 1u << 1;
    static constexpr uint32_t EventUpdate = 1u << 0;
    // Output compare modes (capture_mode fields).
    static constexpr uint32_t ModeToggle = 3, ModePwm1 = 6;
    static constexpr uint32_t Mode1Shift = 4, Mode2Shift = 12; // channel 1 / 3 and channel 2 / 4
    static constexpr uint32_t Preload1 = 1u << 3, Preload2 = 1u << 11;
    static constexpr uint32_t enable(uint32_t channel) { return 1u << (4 * (channel - 1)); }
    static constexpr uint32_t polarity(uint32_t channel) { return 2u << (4 * (channel - 1)); }
    static constexpr uint32_t complementary(uint32_t channel) { return 4u << (4 * (channel - 1)); }
    static constexpr uint32_t complementary_polarity(uint32_t channel) { return 8u << (4 * (channel - 1)); }
    static constexpr uint32_t BreakMainOutput = 1u << 15;
};

#endif
