// The USB controller: its device block and the cable to the computer
// (sim_wire/usb_wire.h). Host code.
#pragma once

#include "model.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace board {

class UsbController : public RegisterFile {
public:
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    // The cable to the computer (TAZU_WIRE_USB, or a test's end): drops what is pending on it.
    void attach_wire(int fd);
    int wire_fd() const { return fd_; }
    // What the far end sends (the wire's reader thread, or a test).
    void host_state(uint32_t bits);
    void host_frame(const uint8_t* data, size_t size);
    void host_setup(const uint8_t* message, size_t size);
    bool mounted() const; // frames flow: connected, attached and the data endpoints active

private:
    void send_header(uint8_t type, uint32_t value, const void* data = nullptr, size_t size = 0);
    void send_reply(uint32_t tag, uint8_t status, const void* data = nullptr, size_t size = 0);
    void update_flags(uint32_t raise);
    void bus_reset();
    void take_frame();
    void send_frame();
    void take_control_data();
    void reply_control(uint32_t value);
    bool on_bus() const;
    int fd_ = -1;
    uint32_t host_bits_ = 0;
    uint32_t flags_ = 0;
    std::deque<std::vector<uint8_t>> rx_;
    uint32_t rx_length_ = 0, tx_result_ = 0;
    uint32_t rx_dropped_ = 0, tx_refused_ = 0, rx_frames_ = 0, tx_frames_ = 0;
    // The control transfer waiting for the firmware's answer (one at a time, as on endpoint 0).
    bool setup_pending_ = false;
    uint32_t setup_tag_ = 0, setup_seq_ = 0, ctrl_ignored_ = 0;
    uint8_t setup_[8] = {};
    std::vector<uint8_t> setup_out_;
};

} // namespace board
