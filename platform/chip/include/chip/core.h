/* The processor's own blocks: system control, SysTick, interrupt controller, debug, cycle
 * counter and memory protection. Bit positions are ours. */
#pragma once

#include "reg.h"

#ifdef __cplusplus

// System control block.
struct ChipScb {
    ChipReg cpuid;
    ChipReg interrupt_control; // pend and clear of PendSV, SysTick and NMI
    ChipReg vector_table;      // vector table base (an address)
    ChipReg reset_control;     // application interrupt and reset control
    ChipReg system_control;
    ChipReg config_control;
    ChipReg handler_priority[3]; // one byte per exception 4..15, level in the upper 4 bits
    ChipReg handler_control;     // enables of the separate fault exceptions
    ChipReg fault_status;        // memory management (byte 0), bus (byte 1), usage (upper half)
    ChipReg hard_fault_status;
    ChipReg debug_fault_status;
    ChipReg mem_fault_address;
    ChipReg bus_fault_address;
    ChipReg coprocessor_access;

    static constexpr uint32_t InterruptNmiPend = 1u << 31;
    static constexpr uint32_t InterruptPendSvSet = 1u << 28;
    static constexpr uint32_t InterruptPendSvClear = 1u << 27;
    static constexpr uint32_t InterruptSysTickSet = 1u << 26;
    static constexpr uint32_t InterruptSysTickClear = 1u << 25;

    static constexpr uint32_t ResetKey = 0x05FAu << 16; // writes without it are ignored
    static constexpr uint32_t ResetKeyMask = 0xFFFFu << 16;
    static constexpr uint32_t ResetPriorityGroupMask = 7u << 8;
    static constexpr uint32_t ResetSystemRequest = 1u << 2;

    static constexpr uint32_t HandlerUsageFaultEnable = 1u << 18;
    static constexpr uint32_t HandlerBusFaultEnable = 1u << 17;
    static constexpr uint32_t HandlerMemFaultEnable = 1u << 16;

    // fault_status: memory management
    static constexpr uint32_t FaultMemInstruction = 1u << 0;
    static constexpr uint32_t FaultMemData = 1u << 1;
    static constexpr uint32_t FaultMemUnstacking = 1u << 3;
    static constexpr uint32_t FaultMemStacking = 1u << 4;
    static constexpr uint32_t FaultMemLazyStacking = 1u << 5;
    static constexpr uint32_t FaultMemAddressValid = 1u << 7;
    // bus
    static constexpr uint32_t FaultBusInstruction = 1u << 8;
    static constexpr uint32_t FaultBusPrecise = 1u << 9;
    static constexpr uint32_t FaultBusImprecise = 1u << 10;
    static constexpr uint32_t FaultBusUnstacking = 1u << 11;
    static constexpr uint32_t FaultBusStacking = 1u << 12;
    static constexpr uint32_t FaultBusLazyStacking = 1u << 13;
    static constexpr uint32_t FaultBusAddressValid = 1u << 15;
    // usage
    static constexpr uint32_t FaultUsageUndefined = 1u << 16;
    static constexpr uint32_t FaultUsageInvalidState = 1u << 17;
    static constexpr uint32_t FaultUsageInvalidPc = 1u << 18;
    static constexpr uint32_t FaultUsageNoCoprocessor = 1u << 19;
    static constexpr uint32_t FaultUsageStackOverflow = 1u << 20;
    static constexpr uint32_t FaultUsageUnaligned = 1u << 24;
    static constexpr uint32_t FaultUsageDivideByZero = 1u << 25;

    static constexpr uint32_t HardFaultForced = 1u << 30;

    static constexpr uint32_t CoprocessorFpuFull = 0xFu << 20; // CP10 and CP11 full access
};

struct ChipSysTick {
    ChipReg control;
    ChipReg reload;
    ChipReg current;
    ChipReg calibration;

    static constexpr uint32_t ControlEnable = 1u << 0;
    static constexpr uint32_t ControlInterrupt = 1u << 1;
    static constexpr uint32_t ControlProcessorClock = 1u << 2;
    static constexpr uint32_t ControlCountFlag = 1u << 16;
};

// Interrupt controller: 160 lines, 32 per register; priorities one byte per line.
struct ChipNvic {
    static constexpr uint32_t Lines = 160;
    static constexpr uint32_t Words = Lines / 32;

    ChipReg set_enable[Words];
    ChipReg clear_enable[Words];
    ChipReg set_pending[Words];
    ChipReg clear_pending[Words];
    ChipReg active[Words];
    ChipReg priority[Lines / 4]; // level in the upper 4 bits of each byte
    ChipReg software_trigger;
};

// Debug control: the trace enable and the debug monitor.
struct ChipDebugControl {
    ChipReg halting_control;
    ChipReg core_register_selector;
    ChipReg core_register_data;
    ChipReg exception_monitor_control;

    static constexpr uint32_t MonitorTraceEnable = 1u << 24;
    static constexpr uint32_t MonitorEnable = 1u << 16;
    static constexpr uint32_t HaltingDebuggerAttached = 1u << 0;
};

// Data watchpoint and trace unit: the cycle counter.
struct ChipDwt {
    ChipReg control;
    ChipReg cycle_count;

    static constexpr uint32_t ControlCycleCountEnable = 1u << 0;
};

struct ChipMpu {
    ChipReg type;
    ChipReg control;
    ChipReg region_number;
    ChipReg region_base;  // base [31:5], shareability [4:3], access [2:1], execute-never [0]
    ChipReg region_limit; // limit [31:5], attribute index [3:1], enable [0]
    ChipReg attributes0;
    ChipReg attributes1;

    static constexpr uint32_t Regions = 8;
    static constexpr uint32_t ControlEnable = 1u << 0;
    static constexpr uint32_t ControlFaultsEnable = 1u << 1;
    static constexpr uint32_t ControlPrivilegedDefault = 1u << 2;
    static constexpr uint32_t BaseExecuteNever = 1u << 0;
    static constexpr uint32_t BaseAccessShift = 1; // 0 privileged rw, 1 rw, 2 privileged ro, 3 ro
    static constexpr uint32_t BaseAccessPrivilegedReadWrite = 0u << 1;
    static constexpr uint32_t BaseAccessReadWrite = 1u << 1;
    static constexpr uint32_t BaseAccessPrivilegedReadOnly = 2u << 1;
    static constexpr uint32_t BaseAccessReadOnly = 3u << 1;
    static constexpr uint32_t LimitEnable = 1u << 0;
    static constexpr uint32_t LimitAttributeShift = 1;
};

#endif
