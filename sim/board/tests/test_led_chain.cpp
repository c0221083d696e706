// The LED chain's byte path against its cycle path: a stream mixing plain data, latches and
// commands held across bytes, with an idle link and a supply cut on the way, leaves the same
// shift registers, memory, configuration and counters.
#include "led_chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

void by_cycles(board::LedChain& chain, uint8_t value) {
    for(int pair = 3; pair >= 0; pair--) {
        const uint32_t bits = value >> (2 * pair);
        chain.clock(bits & 1, bits & 2);
    }
}

void expect_same(const board::LedChain& a, const board::LedChain& b) {
    for(uint32_t i = 0; i < board::LedChain::kChips; i++) {
        SCOPED_TRACE(i);
        const auto& x = a.chip(i);
        const auto& y = b.chip(i);
        EXPECT_EQ(x.shift, y.shift);
        EXPECT_EQ(0, memcmp(x.config, y.config, sizeof x.config));
        EXPECT_EQ(0, memcmp(x.configured, y.configured, sizeof x.configured));
        EXPECT_EQ(x.outputs_on, y.outputs_on);
        EXPECT_EQ(x.preactive, y.preactive);
        EXPECT_EQ(x.pointer, y.pointer);
        EXPECT_EQ(0, memcmp(x.memory, y.memory, sizeof x.memory));
    }
    EXPECT_EQ(a.frames(), b.frames());
    EXPECT_EQ(a.vsyncs(), b.vsyncs());
    EXPECT_EQ(a.refused(), b.refused());
    for(uint32_t n = 0; n < 17; n++) EXPECT_EQ(a.commands(n), b.commands(n)) << "width " << n;
}

TEST(LedChain, AByteIsItsFourCycles) {
    board::LedChain bytes, cycles;
    uint32_t x = 1;
    for(int i = 0; i < 60000; i++) {
        x = x * 1103515245u + 12345u;
        auto value = static_cast<uint8_t>(x >> 16);
        if((x >> 8) % 4 != 0) value &= 0x55; // mostly LE low, as in a frame's data
        if(i % 7 == 0) value |= 0x80;        // a latch at a word's end
        bytes.byte(value);
        by_cycles(cycles, value);
        if(i % 997 == 0) {
            bytes.idle();
            cycles.idle();
        }
        if(i == 30000) {
            bytes.set_powered(false);
            cycles.set_powered(false);
        }
        if(i == 30100) {
            bytes.set_powered(true);
            cycles.set_powered(true);
        }
    }
    EXPECT_GT(cycles.commands(1), 1000u); // latches taken, mid-byte and at byte ends
    expect_same(bytes, cycles);
}

// A block in one call against its bytes one by one: runs of plain data of every length around
// a chip's word and the whole chain's (36 bytes), between latches and held commands, with
// blocks that end mid-run and mid-command.
TEST(LedChain, ABlockIsItsBytes) {
    board::LedChain block, single;
    std::vector<uint8_t> stream;
    uint32_t x = 7;
    auto next = [&x] { return x = x * 1103515245u + 12345u, x >> 16; };
    for(uint32_t run = 0; run <= 80; run++) {
        for(uint32_t i = 0; i < run; i++) stream.push_back(static_cast<uint8_t>(next()) & 0x55);
        stream.push_back(static_cast<uint8_t>(next() % 3 == 0 ? 0xAA : 0x80 | (next() & 0x55)));
    }
    for(int round = 0; round < 2; round++) {
        for(size_t at = 0; at < stream.size();) {
            const size_t n = std::min<size_t>(stream.size() - at, 1 + next() % 120);
            block.bytes(&stream[at], static_cast<uint32_t>(n));
            for(size_t i = at; i < at + n; i++) single.byte(stream[i]);
            at += n;
            expect_same(block, single);
            if(HasFailure()) return;
        }
        block.set_powered(false); // a run while the supply is off changes nothing
        single.set_powered(false);
        block.bytes(stream.data(), 40);
        block.set_powered(true);
        single.set_powered(true);
    }
    EXPECT_GT(single.commands(1), 50u);
}

} // namespace
