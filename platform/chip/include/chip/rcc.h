/* Clocks, resets, power, flash access, system configuration, instruction cache and the debug
 * support unit. Bit positions are ours; enable and reset bits follow the chip's. */
#pragma once

#include "reg.h"

#ifdef __cplusplus

// The eight clock-enable (and reset) groups, in the order of the hardware layer's bus ids.
enum ChipRccGroup : uint32_t {
    ChipRccGroupAhb1 = 0,
    ChipRccGroupAhb2a = 1,
    ChipRccGroupAhb3 = 2,
    ChipRccGroupAhb2b = 3,
    ChipRccGroupApb1a = 4,
    ChipRccGroupApb1b = 5,
    ChipRccGroupApb2 = 6,
    ChipRccGroupApb3 = 7,
    ChipRccGroups = 8,
};

struct ChipRcc {
    ChipReg control;         // oscillators and PLL on/ready, clock security
    ChipReg internal_clock1; // MSI range selection
    ChipReg internal_clock2; // MSI trims
    ChipReg config1;         // system clock switch
    ChipReg config2;         // AHB, APB1, APB2 prescalers
    ChipReg config3;         // APB3 prescaler
    ChipReg pll1_config;
    ChipReg pll1_dividers;
    ChipReg interrupt_enable;
    ChipReg interrupt_flags;
    ChipReg interrupt_clear;
    ChipReg reset[ChipRccGroups];
    ChipReg enable[ChipRccGroups];
    ChipReg kernel_clock1; // kernel clock selections
    ChipReg kernel_clock2;
    ChipReg backup_control; // LSE and its clock security, RTC clock; in the backup domain
    ChipReg status;
    ChipReg sleep_enable[ChipRccGroups];

    // control
    static constexpr uint32_t ControlMsisOn = 1u << 0;
    static constexpr uint32_t ControlMsikOn = 1u << 1;
    static constexpr uint32_t ControlMsisReady = 1u << 2;
    static constexpr uint32_t ControlMsikReady = 1u << 3;
    static constexpr uint32_t ControlHsiOn = 1u << 8;
    static constexpr uint32_t ControlHsiReady = 1u << 10;
    static constexpr uint32_t ControlHsi48On = 1u << 12;
    static constexpr uint32_t ControlHsi48Ready = 1u << 13;
    static constexpr uint32_t ControlHseOn = 1u << 16;
    static constexpr uint32_t ControlHseReady = 1u << 17;
    static constexpr uint32_t ControlCssOn = 1u << 19;
    static constexpr uint32_t ControlPll1On = 1u << 24;
    static constexpr uint32_t ControlPll1Ready = 1u << 25;

    // internal_clock1: MSIK range [31:28], range selection from this register
    static constexpr uint32_t Internal1MsiRangeSelect = 1u << 23;
    static constexpr uint32_t Internal1MsikRangeShift = 28;
    // internal_clock2: trim of the range group of ranges 12-15 [4:0]
    static constexpr uint32_t Internal2MsiTrim3Shift = 0;

    // config1: switch [1:0] and its status [3:2]: 0 MSIS, 1 HSI16, 2 HSE, 3 PLL1 R
    static constexpr uint32_t Config1SwitchShift = 0;
    static constexpr uint32_t Config1SwitchStatusShift = 2;
    static constexpr uint32_t ClockMsis = 0, ClockHsi16 = 1, ClockHse = 2, ClockPll1 = 3;

    // config2: AHB [3:0] (0xxx /1, 1000 /2, 1001 /4, ...), APB1 [6:4], APB2 [10:8] (0xx /1, 100 /2, ...)
    static constexpr uint32_t Config2AhbShift = 0;
    static constexpr uint32_t Config2Apb1Shift = 4;
    static constexpr uint32_t Config2Apb2Shift = 8;
    static constexpr uint32_t Config3Apb3Shift = 4;
    static constexpr uint32_t AhbDiv1 = 0x0, AhbDiv2 = 0x8;
    static constexpr uint32_t ApbDiv1 = 0x0;

    // pll1_config: source [1:0] (0 none, 1 MSIS, 2 HSI16, 3 HSE), input range [3:2] (1: 8-16 MHz),
    // M - 1 [11:8], boost prescaler [15:12], P enable 16, Q enable 17, R enable 18
    static constexpr uint32_t Pll1SourceShift = 0;
    static constexpr uint32_t Pll1SourceHse = 3;
    static constexpr uint32_t Pll1RangeShift = 2;
    static constexpr uint32_t Pll1Range8To16 = 1;
    static constexpr uint32_t Pll1MShift = 8;
    static constexpr uint32_t Pll1BoostShift = 12;
    static constexpr uint32_t Pll1PEnable = 1u << 16;
    static constexpr uint32_t Pll1QEnable = 1u << 17;
    static constexpr uint32_t Pll1REnable = 1u << 18;
    // pll1_dividers: N - 1 [8:0], P - 1 [15:9], Q - 1 [22:16], R - 1 [30:24]
    static constexpr uint32_t Pll1NShift = 0, Pll1NWidth = 9;
    static constexpr uint32_t Pll1PShift = 9, Pll1PWidth = 7;
    static constexpr uint32_t Pll1QShift = 16, Pll1QWidth = 7;
    static constexpr uint32_t Pll1RShift = 24, Pll1RWidth = 7;

    // interrupt flags and clears
    static constexpr uint32_t InterruptHseCss = 1u << 10;

    // kernel_clock1: USART1 [1:0], USART2 [3:2], USART3 [5:4], UART4 [7:6], UART5 [9:8],
    // I2C1 [11:10], SPI1 [21:20], USART6 [23:22] (0 PCLK, 1 system clock, 2 HSI16, 3 LSE)
    static constexpr uint32_t Kernel1Usart1Shift = 0;
    static constexpr uint32_t Kernel1Usart2Shift = 2;
    static constexpr uint32_t Kernel1Usart3Shift = 4;
    static constexpr uint32_t Kernel1Uart4Shift = 6;
    static constexpr uint32_t Kernel1Uart5Shift = 8;
    static constexpr uint32_t Kernel1I2c1Shift = 10;
    static constexpr uint32_t Kernel1Spi1Shift = 20;
    static constexpr uint32_t Kernel1Usart6Shift = 22;
    static constexpr uint32_t KernelPclk = 0, KernelSysclk = 1, KernelHsi16 = 2, KernelLse = 3;
    // kernel_clock2: SDMMC [1:0] (0 48 MHz, 1 PLL1 P), SAI1 [4:2] (0 PLL2 P, 1 PLL3 P, 2 PLL1 P),
    // RNG [7:6] (0 HSI48), USB PHY reference [9:8] (0 HSE, 1 HSE/2, 2 PLL1 P)
    static constexpr uint32_t Kernel2SdmmcShift = 0;
    static constexpr uint32_t Kernel2SdmmcPll1P = 1;
    static constexpr uint32_t Kernel2Sai1Shift = 2;
    static constexpr uint32_t Kernel2Sai1Pll1P = 2;
    static constexpr uint32_t Kernel2RngShift = 6;
    static constexpr uint32_t Kernel2RngHsi48 = 0;
    static constexpr uint32_t Kernel2UsbPhyShift = 8;
    static constexpr uint32_t Kernel2UsbPhyHse = 0;

    // backup_control
    static constexpr uint32_t BackupLseOn = 1u << 0;
    static constexpr uint32_t BackupLseReady = 1u << 1;
    static constexpr uint32_t BackupLseDriveShift = 3; // [4:3], 0 the lowest
    static constexpr uint32_t BackupLseCssOn = 1u << 5;
    static constexpr uint32_t BackupLseCssFailed = 1u << 6;
    static constexpr uint32_t BackupLseSystemEnable = 1u << 7;
    static constexpr uint32_t BackupLseSystemReady = 1u << 11;
    static constexpr uint32_t BackupRtcSelectShift = 8; // [9:8]: 0 none, 1 LSE, 2 LSI, 3 HSE / 32
    static constexpr uint32_t BackupRtcSelectLse = 1;
    static constexpr uint32_t BackupRtcEnable = 1u << 15;
    static constexpr uint32_t BackupDomainReset = 1u << 16;

    // sleep_enable: the clock-enable groups again, for sleep mode
    static constexpr uint32_t Apb3RtcApb = 1u << 21;
};

struct ChipPwr {
    ChipReg control1;
    ChipReg control3;
    ChipReg voltage_scaling;   // range [17:16] (3 = range 1), ready 15, USB power 19, USB booster 20
    ChipReg supply_monitoring; // USB supply valid 28, VDDIO2 valid 29
    ChipReg backup_protection;
    ChipReg ucpd; // dead-battery disable 0, standby 1
    ChipReg status;
    ChipReg standby_pull_control; // apply the pulls below in standby
    ChipReg pull_up[10];          // standby pull-up per port A..J
    ChipReg pull_down[10];

    static constexpr uint32_t ScalingRangeShift = 16;
    static constexpr uint32_t ScalingRange1 = 3;
    static constexpr uint32_t ScalingReady = 1u << 15;
    static constexpr uint32_t ScalingUsbPower = 1u << 19;
    static constexpr uint32_t ScalingUsbBooster = 1u << 20;
    static constexpr uint32_t MonitorUsbValid = 1u << 28;
    static constexpr uint32_t MonitorIo2Valid = 1u << 29;
    static constexpr uint32_t BackupWriteAccess = 1u << 0;
    static constexpr uint32_t UcpdDeadBatteryDisable = 1u << 0;
};

// The flash interface. Programming writes words into flash memory (chip_flash_program_word);
// they gather in a write buffer of one quad-word, which is programmed once it is full.
struct ChipFlash {
    ChipReg access_control; // latency [3:0], prefetch 8
    ChipReg key;
    ChipReg option_key;
    ChipReg status;
    ChipReg control;
    ChipReg option; // option bytes: written while unlocked, programmed by OptionStart, loaded at reset

    static constexpr uint32_t AccessLatencyShift = 0;
    static constexpr uint32_t AccessPrefetch = 1u << 8;

    static constexpr uint32_t Key1 = 0x45670123u, Key2 = 0xCDEF89ABu;
    static constexpr uint32_t OptionKey1 = 0x08192A3Bu, OptionKey2 = 0x4C5D6E7Fu;

    // status: end of operation and the errors are cleared by writing 1
    static constexpr uint32_t StatusEndOfOperation = 1u << 0;
    static constexpr uint32_t StatusOperationError = 1u << 1;
    static constexpr uint32_t StatusProgrammingError = 1u << 3;
    static constexpr uint32_t StatusWriteProtectionError = 1u << 4;
    static constexpr uint32_t StatusAlignmentError = 1u << 5;
    static constexpr uint32_t StatusSizeError = 1u << 6;
    static constexpr uint32_t StatusSequenceError = 1u << 7;
    static constexpr uint32_t StatusOptionWriteError = 1u << 13;
    static constexpr uint32_t StatusBusy = 1u << 16;
    static constexpr uint32_t StatusWaitData = 1u << 17; // the write buffer waits for more words
    static constexpr uint32_t StatusErrors = StatusOperationError | StatusProgrammingError |
        StatusWriteProtectionError | StatusAlignmentError | StatusSizeError | StatusSequenceError |
        StatusOptionWriteError;

    // control
    static constexpr uint32_t ControlProgram = 1u << 0;
    static constexpr uint32_t ControlPageErase = 1u << 1;
    static constexpr uint32_t ControlPageShift = 3, ControlPageWidth = 7;
    static constexpr uint32_t ControlBank2 = 1u << 11;
    static constexpr uint32_t ControlBurst = 1u << 14;
    static constexpr uint32_t ControlStart = 1u << 16;
    static constexpr uint32_t ControlOptionStart = 1u << 17;
    static constexpr uint32_t ControlOptionLaunch = 1u << 27; // reloads the option bytes: resets the chip
    static constexpr uint32_t ControlOptionLock = 1u << 30;
    static constexpr uint32_t ControlLock = 1u << 31;

    // option: the pull-up of PA15 (the USB-C CC1 line) in every mode
    static constexpr uint32_t OptionPa15PullUp = 1u << 25;

    // The one page of internal flash outside the image: bank 2, its last page, 8 KiB.
    static constexpr uint32_t ReservedPage = 127;
    static constexpr uint32_t ReservedPageSize = 8192;
    static constexpr uint32_t QuadWord = 16;
};

struct ChipSyscfg {
    ChipReg config1;
    ChipReg fpu_interrupt_mask; // six FPU exception sources [5:0]
    ChipReg usb_phy_control;    // enable 0, reference frequency [5:2]
    ChipReg config2;

    static constexpr uint32_t FpuSources = 0x3Fu;
    static constexpr uint32_t UsbPhyEnable = 1u << 0;
    static constexpr uint32_t UsbPhyReferenceShift = 2;
    static constexpr uint32_t UsbPhyReference16MHz = 3; // 0 19.2, 1 20, 2 24, 3 16, 4 26, 5 32 MHz
};

struct ChipIcache {
    ChipReg control; // enable 0, invalidate 1, one-way (direct mapped) 2
    ChipReg status;  // busy 0, busy end 1
    ChipReg interrupt_enable;
    ChipReg flag_clear;

    static constexpr uint32_t ControlEnable = 1u << 0;
    static constexpr uint32_t ControlInvalidate = 1u << 1;
    static constexpr uint32_t ControlOneWay = 1u << 2;
    static constexpr uint32_t StatusBusy = 1u << 0;
    static constexpr uint32_t StatusBusyEnd = 1u << 1;
};

// Debug support unit: keeps the debug link alive in low-power modes.
struct ChipDbgmcu {
    ChipReg id;
    ChipReg control;

    static constexpr uint32_t ControlStop = 1u << 1;
    static constexpr uint32_t ControlStandby = 1u << 2;
};

// The high-speed USB controller's core configuration (the rest comes with the USB device layer).
struct ChipOtg {
    ChipReg core_config; // VBUS detection 21, VBUS-valid override enable 6, override value 7

    static constexpr uint32_t ConfigVbusDetect = 1u << 21;
    static constexpr uint32_t ConfigVbusOverrideEnable = 1u << 6;
    static constexpr uint32_t ConfigVbusOverrideValue = 1u << 7;
};

#endif
