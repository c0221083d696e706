// The device block of the high-speed controller, after its core configuration in the same slot.
// The frame and control-data registers move bytes by the controller's own DMA: the model copies
// to and from the addresses written, as the real core's descriptor DMA would.
#pragma once

#include <chip/chip.h>

struct UsbOtgDevice {
    ChipReg core_config; // ChipOtg
    ChipReg reserved0[511];
    ChipReg control;   // 0x800: soft connect 0, data endpoints active 1
    ChipReg status;    // attached 0, suspended 1, a frame waiting 2, high speed 3, a setup waiting 4
    ChipReg int_flags; // write 1 to clear: bus state 0, frame received 1, setup 2, bus reset 3
    ChipReg int_mask;
    ChipReg rx_address; // 0x810
    ChipReg rx_size;
    ChipReg rx_take;    // write 1: the next frame goes to rx_address
    ChipReg rx_length;  // its length; 0 when none was waiting
    ChipReg tx_address; // 0x820
    ChipReg tx_length;
    ChipReg tx_send;    // write 1: the frame at tx_address goes to the host
    ChipReg tx_result;  // 1 sent, 0 refused
    ChipReg rx_dropped; // 0x830
    ChipReg tx_refused;
    ChipReg rx_frames;
    ChipReg tx_frames;
    ChipReg setup_low;       // 0x840: bytes 0-3 of the waiting setup packet
    ChipReg setup_high;      // bytes 4-7
    ChipReg setup_seq;       // numbers the waiting setup; the answer names it
    ChipReg ctrl_out_length; // the host-to-device data stage's length
    ChipReg ctrl_address;    // 0x850
    ChipReg ctrl_length;     // room for the data taken; the answer's length
    ChipReg ctrl_take;       // write 1: the data stage goes to ctrl_address
    ChipReg ctrl_reply;      // write seq << 8 | ReplyAck or ReplyStall
    ChipReg device_address;  // 0x860
    ChipReg ctrl_ignored;

    static constexpr uint32_t ControlConnect = 1u << 0;
    static constexpr uint32_t ControlDataEndpoints = 1u << 1;
    static constexpr uint32_t StatusAttached = 1u << 0;
    static constexpr uint32_t StatusSuspended = 1u << 1;
    static constexpr uint32_t StatusRxWaiting = 1u << 2;
    static constexpr uint32_t StatusHighSpeed = 1u << 3;
    static constexpr uint32_t StatusSetupWaiting = 1u << 4;
    static constexpr uint32_t IntState = 1u << 0;
    static constexpr uint32_t IntRx = 1u << 1;
    static constexpr uint32_t IntSetup = 1u << 2;
    static constexpr uint32_t IntReset = 1u << 3;
    static constexpr uint32_t ReplyAck = 1;
    static constexpr uint32_t ReplyStall = 2;
};

static_assert(offsetof(UsbOtgDevice, control) == 0x800, "device block at 0x800");
static_assert(offsetof(UsbOtgDevice, rx_dropped) == 0x830, "layout");
static_assert(offsetof(UsbOtgDevice, ctrl_address) == 0x850, "layout");
static_assert(offsetof(UsbOtgDevice, device_address) == 0x860, "layout");
static_assert(sizeof(UsbOtgDevice) <= CHIP_SLOT_SIZE, "inside the controller's slot");

inline UsbOtgDevice& usb_otg_device() {
    return *reinterpret_cast<UsbOtgDevice*>(&CHIP_OTG);
}
