// The card controller (SDMMC1) and its data path in host time. Host code.
#pragma once

#include "card.h"
#include "model.h"

#include <condition_variable>
#include <cstdint>
#include <deque>

namespace board {

class Sdmmc : public RegisterFile {
public:
    Sdmmc();
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    Card& card() { return card_; }
    uint32_t card_clock_hz();
    void reset_model();
    uint64_t next_event_ns() const; // 0: nothing to wait for
    void advance(uint64_t now);

private:
    void run_command(uint32_t value);
    void stop_data();
    void raise();
    uint32_t width_bits();
    uint64_t block_ns(uint32_t size);
    bool pins_connected(bool data);
    Card card_;
    uint32_t status_ = 0;
    uint32_t asserted_ = 0; // unmasked flags the line already reported
    // Data path.
    bool active_ = false;
    bool to_host_ = false;
    bool use_idma_ = false;
    uint32_t block_size_ = 512;
    uint32_t total_ = 0, done_ = 0;
    uint64_t next_at_ = 0;    // when the next block has moved
    uint64_t timeout_at_ = 0; // data time-out, when the card sends nothing
    bool waiting_timeout_ = false;
    uint32_t base_ = 0;
    std::deque<uint32_t> fifo_;
    uint64_t busy_until_ = 0;
    bool busy_pending_ = false;
    bool pacing_ = true;
    std::condition_variable_any cv_;
    friend void sdmmc_main();
};
void sdmmc_main(); // the controller's data path in time

} // namespace board
