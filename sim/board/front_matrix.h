// The front LED matrix on the virtual board: its five blocks (OCTOSPI1, OCTOSPIM, TIM5, TIM8,
// SPI2), the chips and the 595 behind them, their common clock and the panel decoded off the
// wires. Host code.
#pragma once

#include "led_chain.h"
#include "model.h"
#include "octospi.h"
#include "scan.h"

#include <board/front_panel.h>

#include <cstdint>
#include <vector>

namespace board {

// The chips are powered while the supply line PB12 is high: when it falls they lose their
// registers and memory. Time: the matrix keeps its own clock (host nanoseconds) and moves it forward event by event:
// TIM5's lines (caught up lazily, whole 24-line cycles skipped while nothing waits on one), the
// scan DMA's block end while its interrupt is enabled, TIM5's compare-1 interrupt while enabled,
// and the end of a frame transfer. Only the armed ones are deadlines for the interrupt
// dispatcher. An event that pends an interrupt holds the clock there until its handler has
// run; the handler's register writes happen at that instant. A register write from a thread
// first brings the clock up to now, waiting (bounded) for each due handler, so a late handler
// on a busy host never lets a later write overtake an earlier completion.
class FrontMatrix {
public:
    FrontMatrix() : octospi(*this), octospim(*this), tim5(*this), tim8(*this), spi2(*this) {}
    Octospi octospi;
    Octospim octospim;
    ScanTimer tim5;
    GclkTimer tim8;
    RowSelect spi2;
    LedChain chain;

    // Follows the matrix's supply line (PB12, high when on).
    void attach();
    // Before a register access of the matrix's blocks (wait: may wait for due handlers).
    void access(bool wait);
    // A DMA register access; `request` is the channel's request line.
    void dma_access(uint32_t request);
    // A DMA channel on `request` was enabled.
    void dma_armed(uint32_t request);
    // The dispatcher: catch up to now (never waits), and the next armed deadline (0: none).
    void keep_time(uint64_t now);
    uint64_t next_deadline_ns();
    // After any interrupt handler: releases the clock if it was held for that one.
    void after_interrupt(uint32_t exception);
    uint64_t clock() const { return clock_; }
    bool in_transfer() const { return in_transfer_; } // DMA beats of a frame transfer are running
    // SPI2's DMA enable and TIM5's compare-1 interrupt enable, for the line events.
    void armed_changed();
    // A bus reset of one of the blocks.
    void reset_block(const void* block);

    board_test::FrontPanel panel();
    std::vector<uint64_t> transfer_starts() const { return starts_; }
    uint64_t transfers() const { return transfers_; }
    // The frame transfer's bulk path (tests compare it with the beats).
    void set_bulk(bool on) { bulk_ = on; }

private:
    void catch_up(uint64_t target, bool wait);
    bool held();
    void hold(uint32_t line);
    bool step(uint64_t target); // one event up to target; false when none is due
    void line_update();
    void transfer_end();
    bool scan_block_armed(uint32_t* line);
    uint64_t next_line(uint64_t after_lines) const;
    uint64_t transfer_due() const { return transfer_armed_ ? transfer_due_ : UINT64_MAX; }
    uint64_t compare1_due();

    uint64_t clock_ = 0;
    uint64_t lines_ = 0; // TIM5 updates processed since it started
    bool in_step_ = false;
    bool in_transfer_ = false;
    bool bulk_ = true;
    int32_t held_line_ = -1;
    bool transfer_armed_ = false;
    uint64_t transfer_due_ = 0;
    uint64_t transfers_ = 0;
    std::vector<uint64_t> starts_; // when each frame transfer was enabled (the last 64)
    static constexpr uint8_t kNoRow = 0x20;
    uint8_t row_select_[LedChain::kLines] = {kNoRow, kNoRow, kNoRow, kNoRow, kNoRow, kNoRow, kNoRow, kNoRow,
                                             kNoRow, kNoRow, kNoRow, kNoRow, kNoRow, kNoRow, kNoRow, kNoRow,
                                             kNoRow, kNoRow, kNoRow, kNoRow, kNoRow, kNoRow, kNoRow, kNoRow};
};

} // namespace board
