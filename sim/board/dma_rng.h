// The DMA engine (GPDMA1) and the random number generator. Host code.
#pragma once

#include "model.h"

#include <cstdint>

namespace board {

class Dma : public chip::Model {
public:
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    // A peripheral asks for one transfer on request line `request`; false when no channel serves it.
    bool request(uint32_t request);
    // The rest of the block on `request` at once, where beats would only move bytes from memory
    // to one register of `sink`'s model: `sink` takes them in order, and the registers, flags and
    // interrupts end as the beats would leave them. false (nothing done) for any other transfer.
    using ByteSink = void (*)(void* context, const uint8_t* bytes, uint32_t count);
    bool request_block(uint32_t request, const chip::Model* sink_model, uint32_t sink_offset, ByteSink sink,
                       void* context);
    // Bytes left of the enabled channel on request line `request`, 0 without one.
    uint32_t remaining(uint32_t request);
    uint32_t channel_register(uint32_t channel, uint32_t offset) { return ch_[channel].r[offset / 4]; }
    // The enabled channel on hardware request line `request`; false without one.
    bool channel_for(uint32_t request, uint32_t* channel) const;
    uint32_t block(uint32_t channel) const { return ch_[channel].block; } // the count it was enabled with
    static uint32_t line_of(uint32_t channel) { return channel < 8 ? 29 + channel : 80 + (channel - 8); }
    // Once: the beat on request line `request` after `beats` more fails as a bus error on its
    // memory side would. Its source is read (a received byte is taken and lost), nothing is
    // written, and the channel ends with a transfer error.
    void inject_transfer_error(uint32_t request, uint32_t beats) {
        error_request_ = static_cast<int32_t>(request);
        error_beats_ = beats;
    }

private:
    struct Channel {
        uint32_t r[sizeof(ChipDmaChannel) / 4] = {};
        uint32_t block = 0; // the count programmed when the channel was enabled
    };
    bool reload(uint32_t channel); // a linked-list entry at the end of the block
    void run_software(uint32_t channel);
    bool beat(uint32_t channel);
    void complete(uint32_t channel, uint32_t flag);
    bool injected_error(const Channel& ch);
    Channel ch_[ChipDma::Channels];
    int32_t error_request_ = -1;
    uint32_t error_beats_ = 0;
};

class Rng : public RegisterFile {
public:
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void inject_seed_error();
    void inject_clock_error();
    void set_seed(uint64_t seed) {
        seed_ = seed ? seed : 1;
        seeded_ = true;
    }
    uint32_t discarded() const { return discarded_; }
    uint32_t words() const { return words_; }

private:
    uint32_t next_word();
    bool seed_error_ = false, clock_error_ = false;
    uint32_t recovery_reads_ = 0;
    uint64_t ready_at_ = 0;
    uint64_t seed_ = 1;
    bool seeded_ = false;
    uint32_t discarded_ = 0, words_ = 0;
};

} // namespace board
