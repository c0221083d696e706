// The USARTs and their serial wires (sim_wire/serial_wire.h). Host code.
#pragma once

#include "model.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace board {

class Usart : public RegisterFile {
public:
    Usart(uint32_t index, int wire_fd, bool to_stdout);
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    // Messages from the far end.
    void receive(const uint8_t* data, size_t size, uint32_t sender_baud, uint32_t data_bits);
    void credit(uint32_t total, bool reset);
    void lines(uint32_t value);
    // The far end was put into reset (its reset line driven low): a chip in reset drives no RTS
    // and takes no byte, at once, not when its own report comes back over the wire.
    void far_end_reset();
    void flush_wire(); // sends what left the transmitter
    uint32_t baud();   // what the registers give
    void reset_model();
    // A new far end (power-on, or a test): drops what is pending on it and restarts the link.
    void attach_wire(int fd);
    // Runs the port up to `now` for the service thread; returns when it must run again without
    // a register access or a wire message (a DMA transfer's end, a byte reaching the receiver),
    // 0 when only those can change what the firmware sees.
    uint64_t service(uint64_t now);
    // Runs the port up to `now` between those times: what a register access would do.
    void keep_up(uint64_t now);
    // Whether the port asks for transfers on DMA request line `request` now.
    bool dma_requests_on(uint32_t request);
    int wire_fd() const { return wire_fd_; }
    uint32_t index() const { return index_; }
    uint32_t credit_granted() const { return granted_; }
    uint32_t data_sent() const { return sent_; }
    // For tests: starts recording what goes on the wire, or returns what was recorded and stops.
    std::string capture(bool start);

private:
    struct TxByte {
        uint8_t value;
        bool committed; // on the wire (credit taken)
        uint64_t written;
        uint64_t start;
        uint64_t end;
    };
    struct RxByte {
        uint8_t value;
        bool garbled;
        uint64_t due;
    };
    // What the registers make of the transmit line; fixed while one DMA beat follows another.
    struct Line {
        uint64_t frame_ns;
        uint32_t rate;
        bool connected;
        bool cts;
    };
    Line line();
    uint64_t frame_ns();
    void advance(uint64_t now);
    void commit_tx(const Line& line);
    void pull_tx_dma(uint64_t now);
    void drain_rx_dma(uint64_t now);
    void update_credit();
    void send_header(uint8_t type, uint8_t data_bits, uint32_t value);
    uint32_t waiting(uint64_t now) const;
    uint64_t next_due(uint64_t now);
    uint64_t tx_dma_due(uint64_t now);
    uint64_t rx_due();
    uint32_t depth();
    bool tx_connected();
    bool cts_flow();
    bool rts_flow();
    uint32_t index_;
    int wire_fd_;
    bool to_stdout_;
    std::deque<TxByte> tx_;        // in the FIFO or shifting out; the committed ones first
    uint64_t last_end_ = 0;        // when the last committed byte has left
    uint64_t credit_at_ = 0;       // when credit last unblocked the transmitter
    uint64_t tx_dma_from_ = 0;     // DMA transmit requests are served from then on
    std::vector<uint8_t> pending_; // left the transmitter, not yet on the wire
    uint32_t pending_baud_ = 0;
    std::deque<RxByte> inbound_; // arrived on the wire, not yet through the receiver
    uint64_t last_due_ = 0;
    std::deque<uint8_t> rx_;
    void detect_baud(uint8_t first, uint32_t sender_baud);
    uint32_t errors_ = 0;
    bool abr_armed_ = false;
    uint32_t abr_flags_ = 0;              // done, and error when the character did not fit the mode
    uint32_t peer_credit_ = 0, sent_ = 0; // the far end's credit total, Data bytes sent
    uint32_t granted_ = 0, received_ = 0; // our credit total, Data bytes received
    bool awaiting_reset_mark_ = false;    // held in reset: what the far end sent before is stale
    bool pumping_ = false;                // inside a DMA beat on this port
    bool capturing_ = false;
    std::string captured_;
    uint64_t pump_time_ = 0; // when the bytes a beat writes were due
    uint64_t pump_now_ = 0;  // when the beats run
    Line pump_line_{};
};

// The USARTs' service thread: runs ports with transfers in flight (DMA, paced reception) at
// the moments their state changes, and sleeps while none has one.
void usart_service_main();
// Call with the board lock held after a change that may start or move a transfer on.
void usart_service_wake();
// A DMA channel on `request` was enabled: wakes the service if a port's requests on it are on
// already (otherwise the port's own DMA enable wakes it).
void usart_dma_channel_armed(uint32_t request);

} // namespace board
