// Test helpers: firmware threads, and a small VT100 screen that renders what the shell prints.
#pragma once

#include <gtest/gtest.h>

#include <toolbox/pipe.h>
#include <test_support/worker.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/thread.h>

#include <functional>
#include <string>
#include <vector>

namespace cli_test {

using tazu_test::Worker;

// The subset of VT100 the shell uses: cursor moves (A B C D G H), erase (J K), insert mode (4h/4l)
// and reverse video (7m/0m). Cells written in reverse video are remembered.
class Screen {
public:
    // Parsing state lives in the object, so an escape sequence may be split over two calls.
    void feed(const std::string& bytes) {
        for(char c : bytes) feed(c);
    }

    // Row text without trailing spaces.
    std::string row(size_t r) const {
        if(r >= rows_.size()) return "";
        std::string text = rows_[r];
        while(!text.empty() && text.back() == ' ') text.pop_back();
        return text;
    }
    size_t cursor_row() const { return row_; }
    size_t cursor_column() const { return column_ + 1; } // 1-based, as the shell counts
    size_t rows() const { return rows_.size(); }
    int bells() const { return bells_; }
    // First reversed cell: {row, column (0-based)}, or {-1, -1}.
    std::pair<int, int> reversed_at() const {
        for(size_t r = 0; r < reverse_.size(); r++) {
            for(size_t c = 0; c < reverse_[r].size(); c++) {
                if(reverse_[r][c]) return {static_cast<int>(r), static_cast<int>(c)};
            }
        }
        return {-1, -1};
    }

private:
    // Grows rows_ and reverse_ together, so both keep the same number of rows and equal widths,
    // which the other methods rely on. Here c is a width, not an index: cells 0 to c - 1 exist
    // afterwards.
    void ensure(size_t r, size_t c) {
        while(rows_.size() <= r) {
            rows_.emplace_back();
            reverse_.emplace_back();
        }
        if(rows_[r].size() < c) {
            rows_[r].resize(c, ' ');
            reverse_[r].resize(c, false);
        }
    }

    void put(char c) {
        // Cursor moves don't grow a row, so the gap up to column_ is filled with blanks first;
        // otherwise the insert position could lie past the end. With "ab" and column_ 1, an X
        // gives "aXb" in insert mode and "aX" without it.
        ensure(row_, column_);
        if(insert_) {
            rows_[row_].insert(rows_[row_].begin() + static_cast<long>(column_), c);
            reverse_[row_].insert(reverse_[row_].begin() + static_cast<long>(column_), reversed_);
        } else {
            ensure(row_, column_ + 1);
            rows_[row_][column_] = c;
            reverse_[row_][column_] = reversed_;
        }
        column_++;
    }

    // Cells are cut off rather than blanked, so their reverse flags go too and reversed_at() no
    // longer finds them. The cursor stays, and a later put() pads the row again.
    void erase_line_from(size_t r, size_t c) {
        ensure(r, 0);
        if(rows_[r].size() > c) {
            rows_[r].resize(c);
            reverse_[r].resize(c);
        }
    }

    int param(size_t index, int fallback) const {
        return index < params_.size() && params_[index] > 0 ? params_[index] : fallback;
    }

    void csi(char final) {
        const int n = param(0, 1);
        switch(final) {
        // Row and column are unsigned, so moves up and left stop at 0 instead of wrapping. Moves
        // down and right have no limit; put() creates the cells when they are written.
        case 'A': row_ = row_ >= static_cast<size_t>(n) ? row_ - n : 0; break;
        case 'B': row_ += n; break;
        case 'C': column_ += n; break;
        case 'D': column_ = column_ >= static_cast<size_t>(n) ? column_ - n : 0; break;
        // Sequences count from 1 and the fields from 0: "\033[4G" sets column_ to 3, the cell
        // right after the prompt ">: ".
        case 'G': column_ = n - 1; break;
        case 'H':
            row_ = param(0, 1) - 1;
            column_ = param(1, 1) - 1;
            break;
        case 'J':
            if(params_.empty() || params_[0] == 0) {
                erase_line_from(row_, column_);
                for(size_t r = row_ + 1; r < rows_.size(); r++) erase_line_from(r, 0);
            } else if(params_[0] == 2) {
                for(size_t r = 0; r < rows_.size(); r++) erase_line_from(r, 0);
            }
            break;
        case 'K': erase_line_from(row_, column_); break;
        case 'h':
            if(param(0, 0) == 4) insert_ = true;
            break;
        case 'l':
            if(param(0, 0) == 4) insert_ = false;
            break;
        case 'm':
            // An empty list acts as a reset. Colour codes such as 31 have no effect, since only
            // reverse video is tracked.
            for(int p : params_.empty() ? std::vector<int>{0} : params_) {
                if(p == 7) reversed_ = true;
                if(p == 0) reversed_ = false;
            }
            break;
        default: ADD_FAILURE() << "unexpected sequence ending in " << final;
        }
    }

    void feed(char c) {
        // For "\033[1;5D", ESC leads to Escape and "[" to Csi with an empty list; the semicolon
        // stores 1, then D stores 5 and calls csi('D') with {1, 5}.
        switch(state_) {
        case State::Text:
            if(c == '\033') {
                state_ = State::Escape;
            } else if(c == '\r') {
                column_ = 0;
            } else if(c == '\n') {
                // A line feed keeps the column. Creating the row at once makes rows() count it
                // while it is still empty.
                row_++;
                ensure(row_, 0);
            } else if(c == '\a') {
                bells_++;
            } else if(static_cast<unsigned char>(c) >= 0x20) {
                put(c);
            }
            break;
        case State::Escape:
            if(c == '[') {
                params_.clear();
                current_ = -1;
                state_ = State::Csi;
            } else {
                state_ = State::Text;
            }
            break;
        case State::Csi:
            if(c >= '0' && c <= '9') {
                // current_ is -1 until a digit arrives, which tells an empty parameter from a 0.
                // For "30" it goes from -1 to 3 to 30.
                current_ = (current_ < 0 ? 0 : current_ * 10) + (c - '0');
            } else if(c == ';') {
                // An empty parameter holds its place as 0, so "\033[;5H" gives {0, 5}, and param()
                // then reads the row as 1.
                params_.push_back(current_ < 0 ? 0 : current_);
                current_ = -1;
            } else {
                if(current_ >= 0) params_.push_back(current_);
                state_ = State::Text;
                csi(c);
            }
            break;
        }
    }

    enum class State { Text, Escape, Csi };
    State state_ = State::Text;
    std::vector<int> params_;
    int current_ = -1;
    std::vector<std::string> rows_{std::string()};
    std::vector<std::vector<bool>> reverse_{std::vector<bool>()};
    size_t row_ = 0;
    size_t column_ = 0;
    bool insert_ = false;
    bool reversed_ = false;
    int bells_ = 0;
};

// The terminal's end of a pipe: what it sends are keys, what it reads goes to a Screen.
class Terminal {
public:
    // The side is borrowed: nothing here frees it, so it must outlive the sends and reads.
    explicit Terminal(PipeSide* side) : side_(side) {}

    // On failure ASSERT_EQ leaves only this function, and the calling test goes on.
    void send(const std::string& keys) { ASSERT_EQ(pipe_send(side_, keys.data(), keys.size()), keys.size()); }

    // Reads exactly as many bytes as `expected` has (waiting up to a few seconds) and compares.
    void expect(const std::string& expected) {
        // Surplus bytes stay in the pipe for the next read. An empty expectation returns at once
        // without waiting, so unwanted output shows up only in a later check.
        const std::string got = read(expected.size());
        EXPECT_EQ(got, expected);
    }

    // Reads until `suffix` has arrived (or a few seconds passed); returns what was read.
    std::string read_until(const std::string& suffix) {
        std::string got;
        const uint32_t start = vuxo_get_tick();
        // The suffix must be the last thing received: read_some() takes all that is waiting, so
        // with more bytes behind the suffix the loop goes on.
        while(got.size() < suffix.size() || got.compare(got.size() - suffix.size(), suffix.size(), suffix) != 0) {
            if(vuxo_get_tick() - start > kWaitMs) {
                ADD_FAILURE() << "never got " << testing::PrintToString(suffix) << " after "
                              << testing::PrintToString(got);
                break;
            }
            got += read_some();
        }
        screen.feed(got);
        return got;
    }

    // Reads until the screen shows what `done` looks for (or a few seconds passed): a quiet spell
    // alone proves nothing on a loaded host.
    template <typename Done> bool drain_until(Done done) {
        const uint32_t start = vuxo_get_tick();
        // done() is asked before the first read, so a screen that already fits returns at once. A
        // time-out returns false without failing the test, so callers check the screen themselves.
        while(!done()) {
            if(vuxo_get_tick() - start > kWaitMs) return false;
            drain(5);
        }
        return true;
    }

    // Everything that arrives until the output has been quiet for a while.
    std::string drain(uint32_t quiet_ms = 50) {
        std::string got;
        uint32_t last = vuxo_get_tick();
        // Each chunk restarts the quiet period, so quiet_ms counts from the last arrival, not from
        // the call.
        while(vuxo_get_tick() - last < quiet_ms) {
            std::string some = read_some();
            if(!some.empty()) last = vuxo_get_tick();
            got += some;
        }
        screen.feed(got);
        return got;
    }

    std::string read(size_t length) {
        std::string got;
        const uint32_t start = vuxo_get_tick();
        while(got.size() < length && vuxo_get_tick() - start < kWaitMs) {
            const size_t available = pipe_bytes_available(side_);
            if(available == 0) {
                // A broken pipe ends the wait only once nothing is left to read, so bytes already
                // waiting are still delivered.
                if(pipe_state(side_) == PipeStateBroken) break;
                vuxo_delay_ms(1);
                continue;
            }
            // Asks for no more than is still missing, which leaves later bytes for the next call.
            std::string chunk(std::min(available, length - got.size()), '\0');
            chunk.resize(pipe_receive(side_, chunk.data(), chunk.size()));
            got += chunk;
        }
        screen.feed(got);
        return got;
    }

    Screen screen;

private:
    static constexpr uint32_t kWaitMs = 5000;

    std::string read_some() {
        const size_t available = pipe_bytes_available(side_);
        // The short sleep paces read_until() and drain(), which call again right after an empty
        // result.
        if(available == 0) {
            vuxo_delay_ms(1);
            return "";
        }
        std::string chunk(available, '\0');
        chunk.resize(pipe_receive(side_, chunk.data(), chunk.size()));
        return chunk;
    }

    PipeSide* side_;
};

} // namespace cli_test
