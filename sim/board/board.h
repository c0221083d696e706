// Internals of the virtual board: the models and how they reach each other. Host code.
#pragma once

#include <board/host.h>
#include <chip/host.h>

#include "backup_domain.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace board {

using Guard = std::lock_guard<std::recursive_mutex>;
inline std::recursive_mutex& lock() { return chip::bus_lock(); }
uint64_t now_ns();

// Offset of a register (member of a block) inside its slot.
#define BOARD_OFF(Block, member) static_cast<uint32_t>(offsetof(Block, member))

// A block whose registers simply hold what is written; models override the registers that act.
class RegisterFile : public chip::Model {
public:
    uint32_t read(uint32_t offset) override { return regs_[offset / 4]; }
    void write(uint32_t offset, uint32_t value) override { regs_[offset / 4] = value; }
    uint32_t& at(uint32_t offset) { return regs_[offset / 4]; }
    void clear() { std::fill(std::begin(regs_), std::end(regs_), 0u); }

protected:
    uint32_t regs_[CHIP_SLOT_SIZE / 4] = {};
};

// ---- Interrupts ----

class Nvic : public chip::Model {
public:
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;

    void pend_line(uint32_t line);
    void pend_exception(uint32_t exception, uint32_t count = 1);
    void clear_exception(uint32_t exception);
    bool exception_pending(uint32_t exception) const;
    uint32_t level(uint32_t exception) const; // 0..15; NMI -1 shown as 0
    bool line_enabled(uint32_t line) const { return enabled_[line]; }
    bool line_pending(uint32_t line) const { return pending_[line]; }

    // Dispatch: the next exception for the never-masked (true) or maskable class, or 0.
    uint32_t take(bool never_masked);
    void done(uint32_t exception);
    void wait_for_work(std::unique_lock<std::recursive_mutex>& lock) { cv_.wait(lock); }
    template <class Duration>
    void wait_for_work(std::unique_lock<std::recursive_mutex>& lock, Duration d) { cv_.wait_for(lock, d); }
    void wake() { cv_.notify_all(); }
    uint64_t dispatched() const { return dispatched_; }
    void stop_dispatch() { stopped_ = true; }
    bool stopped() const { return stopped_; }

private:
    bool enabled_[ChipNvic::Lines] = {};
    bool pending_[ChipNvic::Lines] = {};
    bool active_[ChipNvic::Lines] = {};
    uint8_t priority_[ChipNvic::Lines] = {};
    uint32_t system_pending_[16] = {}; // counts, for SysTick catch-up
    bool system_active_[16] = {};
    uint64_t dispatched_ = 0;
    bool stopped_ = false;
    std::condition_variable_any cv_;
};

class Scb : public RegisterFile {
public:
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    uint32_t vector_table() { return at(BOARD_OFF(ChipScb, vector_table)); }
    void set_vector_table(uint32_t value) { at(BOARD_OFF(ChipScb, vector_table)) = value; }
    uint32_t handler_level(uint32_t exception); // exceptions 4..15
    void set_fault(uint32_t status, uint32_t mem_address, uint32_t bus_address, bool forced);
};

class SysTick : public RegisterFile {
public:
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void reschedule();                 // after a write or a clock change
    uint64_t next_deadline_ns() const; // 0: none
    void catch_up(uint64_t now);       // pends the periods that passed
    uint32_t rate_hz() const;          // interrupts a second the registers give, 0 when off

private:
    double period_ns() const;
    uint64_t phase_ns_ = 0; // when the counter was last reloaded
    uint64_t delivered_ = 0;
    bool count_flag_ = false;
};

class Dwt : public RegisterFile {
public:
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void rebase(); // the core clock or the enables changed
    uint32_t count();

private:
    bool running() ;
    uint32_t base_count_ = 0;
    uint64_t base_ns_ = 0;
    uint32_t base_hz_ = 0;
    bool base_running_ = false;
};

class DebugControl : public RegisterFile {
public:
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
};

class Mpu : public RegisterFile {
public:
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    uint32_t base(uint32_t region) const { return base_[region & 7]; }
    uint32_t limit(uint32_t region) const { return limit_[region & 7]; }

private:
    uint32_t base_[ChipMpu::Regions] = {};
    uint32_t limit_[ChipMpu::Regions] = {};
};

// ---- Clocks and power ----

class Rcc : public RegisterFile {
public:
    Rcc();
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;

    uint32_t sysclk();
    uint32_t hclk();
    uint32_t pclk(int bus); // 1, 2, 3
    uint32_t pll1_p();
    uint32_t pll1_r();
    uint32_t hse_hz() const { return 16000000; }
    bool clock_on(uint32_t group, uint32_t bit) { return (at(enable_off(group)) & bit) != 0; }
    uint32_t usart_kernel_clock(uint32_t index); // 0..5 = USART1..USART6
    uint32_t i2c1_kernel_clock();
    uint32_t spi1_kernel_clock();

    void inject_hse_css();
    void inject_lse_css(bool lse_stops);
    bool lse_running();
    // The backup-domain control as the battery kept it (LSE running all along).
    void restore_backup_control(uint32_t value);

    static uint32_t enable_off(uint32_t group) { return BOARD_OFF(ChipRcc, enable) + 4 * group; }
    static uint32_t reset_off(uint32_t group) { return BOARD_OFF(ChipRcc, reset) + 4 * group; }

    bool ready(uint32_t on_bit);

private:
    uint32_t pll1_input();
    uint32_t pll1_vco();
    void update_switch();
    void clocks_changed();
    std::map<uint32_t, uint64_t> on_since_; // oscillator on-bit -> when it was switched on
    uint64_t lse_on_since_ = 0;
    bool lse_failed_ = false;
    uint32_t last_sysclk_ = 0;
    uint32_t last_hclk_ = 0;
};

class Pwr : public RegisterFile {
public:
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
};

class Icache : public RegisterFile {
public:
    void write(uint32_t offset, uint32_t value) override;
};

// ---- Pins ----

struct JournalEntry {
    uint64_t time_ns;
    uint8_t port;
    uint8_t pin;
    uint8_t level;
};

class Gpio : public chip::Model {
public:
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;

    bool level(uint32_t port, uint32_t pin);
    uint32_t mode(uint32_t port, uint32_t pin) const { return (r_[port].mode >> (2 * pin)) & 3; }
    uint32_t alternate(uint32_t port, uint32_t pin) const { return (r_[port].afr[pin / 8] >> (4 * (pin % 8))) & 0xF; }
    bool open_drain(uint32_t port, uint32_t pin) const { return (r_[port].otype >> pin) & 1; }
    uint32_t pull(uint32_t port, uint32_t pin) const { return (r_[port].pull >> (2 * pin)) & 3; }
    // The pin carries alternate function `af`.
    bool connected(uint32_t port, uint32_t pin, uint32_t af) const {
        return mode(port, pin) == ChipGpio::ModeAlternate && alternate(port, pin) == af;
    }
    // An outside driver: -1 releases the pin.
    void drive(uint32_t port, uint32_t pin, int level);
    // A driver that pulls the pin low for low_ns of every period_ns from now on, as a function of
    // time (a stuck-or-flapping line that host scheduling cannot stretch); period 0 removes it.
    void drive_pattern(uint32_t port, uint32_t pin, uint64_t low_ns, uint64_t period_ns);
    void set_board_pull_up(uint32_t port, uint32_t pin, bool on);
    void reset_port(uint32_t port);
    std::vector<JournalEntry> journal() const { return std::vector<JournalEntry>(journal_.begin(), journal_.end()); }
    void clear_journal() { journal_.clear(); }
    void resolve(uint32_t port); // recomputes levels, journals changes and reports edges
    bool net_level(uint32_t port, uint32_t pin) const;
    void announce_917_lines(bool force); // to the co-processor, when PA4 or PC7 changed

private:
    struct Port {
        uint32_t mode = 0xFFFFFFFF; // analog after reset
        uint32_t otype = 0, speed = 0, pull = 0, odr = 0, lock = 0;
        uint32_t afr[2] = {0, 0};
        uint32_t levels = 0;
        int8_t outside[16];
        bool board_pull_up[16];
        Port() {
            for(auto& o : outside) o = -1;
            for(auto& p : board_pull_up) p = false;
        }
    };
    bool compute(uint32_t port, uint32_t pin) const;
    bool clocked(uint32_t port);
    uint32_t with_patterns(uint32_t port, uint32_t levels) const;
    struct Pattern {
        uint32_t port, pin;
        uint64_t start, low, period;
    };
    std::vector<Pattern> patterns_;
    Port r_[ChipGpio::Ports];
    uint32_t gated_ = 0;
    uint32_t lines_sent_ = 0xFFFFFFFFu;
    std::deque<JournalEntry> journal_;
};

class Exti : public RegisterFile {
public:
    void write(uint32_t offset, uint32_t value) override;
    void edge(uint32_t port, uint32_t pin, bool rising);
    uint32_t source_port(uint32_t line) { return (at(BOARD_OFF(ChipExti, port_select) + 4 * (line / 4)) >> (8 * (line % 4))) & 0xFF; }

private:
    void raise();
};

// ---- Buses ----

class I2cSlave {
public:
    virtual ~I2cSlave() = default;
    virtual bool start(bool read) = 0;  // address phase: ACK?
    virtual bool write(uint8_t byte) = 0; // ACK?
    virtual uint8_t read() = 0;
    virtual void stop() = 0;
};

class I2c : public RegisterFile {
public:
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void attach(uint8_t address8, I2cSlave* slave) { slaves_[address8] = slave; }
    void detach(uint8_t address8) { slaves_.erase(address8); }
    std::vector<uint32_t> control_journal() const { return control_journal_; }
    void clear_journal() { control_journal_.clear(); }
    void reset_model();

private:
    enum class Phase { Idle, Address, Data, Reload, Complete, Stopping };
    void advance(uint64_t now);
    void start_transfer(uint64_t now);
    void end_of_count(uint64_t now);
    void nack(uint64_t now);
    bool lines_connected();
    uint64_t bit_ns();
    Phase phase_ = Phase::Idle;
    bool reading_ = false;
    uint32_t to_provide_ = 0; // bytes the firmware still has to write in this chunk
    uint32_t remaining_ = 0;
    uint64_t due_ = 0;       // when the byte in flight completes
    bool in_flight_ = false; // a byte is being shifted
    uint8_t tx_byte_ = 0;
    uint8_t txdr_ = 0;
    bool txdr_full_ = false;
    bool rxdr_full_ = false;
    uint8_t rxdr_ = 0;
    uint32_t flags_ = 0;
    bool busy_ = false;
    I2cSlave* slave_ = nullptr;
    std::map<uint8_t, I2cSlave*> slaves_;
    std::vector<uint32_t> control_journal_;
};

class SpiDevice {
public:
    virtual ~SpiDevice() = default;
    virtual void byte(uint8_t value) = 0;
};

class Spi : public RegisterFile {
public:
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void attach(SpiDevice* device) { device_ = device; }
    void reset_model();

private:
    uint64_t byte_ns();
    void advance(uint64_t now);
    std::deque<uint64_t> ends_; // when each queued byte has left
    bool overrun_ = false;
    SpiDevice* device_ = nullptr;
};

// ---- DMA, random ----

class Dma : public chip::Model {
public:
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    // A peripheral asks for one transfer on request line `request`; false when no channel serves it.
    bool request(uint32_t request);
    // Bytes left of the enabled channel on request line `request`, 0 without one.
    uint32_t remaining(uint32_t request);
    uint32_t channel_register(uint32_t channel, uint32_t offset) { return ch_[channel].r[offset / 4]; }

private:
    struct Channel {
        uint32_t r[sizeof(ChipDmaChannel) / 4] = {};
    };
    void run_software(uint32_t channel);
    bool beat(uint32_t channel);
    void complete(uint32_t channel, uint32_t flag);
    Channel ch_[ChipDma::Channels];
};

class Rng : public RegisterFile {
public:
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void inject_seed_error();
    void inject_clock_error();
    void set_seed(uint64_t seed) { seed_ = seed ? seed : 1; seeded_ = true; }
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

// ---- Serial ports ----

class Usart : public RegisterFile {
public:
    Usart(uint32_t index, int wire_fd, bool to_stdout);
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    // Messages from the far end.
    void receive(const uint8_t* data, size_t size, uint32_t sender_baud, uint32_t data_bits);
    void credit(uint32_t total, bool reset);
    void lines(uint32_t value);
    void flush_wire(); // sends what left the transmitter
    uint32_t baud() ;  // what the registers give
    void reset_model();
    // A new far end (power-on, or a test): drops what is pending on it and restarts the link.
    void attach_wire(int fd);
    // Runs the port up to `now` for the service thread; true while it has work in flight.
    bool service(uint64_t now);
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
    uint64_t frame_ns();
    void advance(uint64_t now);
    void commit_tx();
    void pull_tx_dma(uint64_t now);
    void drain_rx_dma();
    void update_credit();
    void send_header(uint8_t type, uint8_t data_bits, uint32_t value);
    uint32_t waiting(uint64_t now) const;
    uint32_t depth();
    bool tx_connected();
    bool cts_flow();
    bool rts_flow();
    uint32_t index_;
    int wire_fd_;
    bool to_stdout_;
    std::deque<TxByte> tx_;        // in the FIFO or shifting out
    uint64_t last_end_ = 0;        // when the last committed byte has left
    uint64_t credit_at_ = 0;       // when credit last unblocked the transmitter
    uint64_t tx_dma_from_ = 0;     // DMA transmit requests are served from then on
    std::vector<uint8_t> pending_; // left the transmitter, not yet on the wire
    uint32_t pending_baud_ = 0;
    std::deque<RxByte> inbound_;   // arrived on the wire, not yet through the receiver
    uint64_t last_due_ = 0;
    std::deque<uint8_t> rx_;
    uint32_t errors_ = 0;
    uint32_t peer_credit_ = 0, sent_ = 0;   // the far end's credit total, Data bytes sent
    uint32_t granted_ = 0, received_ = 0;   // our credit total, Data bytes received
    bool pumping_ = false;                  // inside a DMA beat on this port
    bool capturing_ = false;
    std::string captured_;
    uint64_t pump_time_ = 0;
};

// The USARTs' service thread: runs ports with transfers in flight (DMA, paced reception).
void usart_service_main();
void usart_service_wake();
// ---- Storage card and its controller ----

// What a card is made of (card.json in the state directory, or what a test sets).
struct CardConfig {
    bool emmc = true;
    uint32_t blocks = 8388608; // 4 GiB
    int sd_version = 2;        // 1: no answer to CMD8 (SD 1.x)
    bool locked = false;       // SD: the status shows the card locked
    bool wide_bus = true;      // SD: the SCR offers the 4-bit bus
    bool standard_capacity = false; // SD 2.x: a standard-capacity card (byte addresses)
    uint8_t mid = 0x15;
    std::string oid = "TZ";     // SD: two characters; eMMC: the first byte is the OEM id
    std::string product = "TAZU0"; // SD five characters, eMMC six
    uint8_t revision = 0x12;   // two nibbles
    uint32_t serial = 0x1234ABCD;
    uint8_t month = 6;
    uint16_t year = 2025;
};

enum class CardFault { None, CommandCrc, DataCrc, DataTimeout, DiesAfter, Slow };

struct CardReply {
    bool answered = false;
    bool crc_error = false;
    bool long_response = false;
    uint32_t r[4] = {}; // long: r[0] bits 127:96
    uint64_t busy_ns = 0;   // R1b: D0 held low this long
    bool data = false;      // a data transfer follows (read or write)
    bool to_host = false;
    uint32_t bytes = 0;     // register reads: their size; block transfers: 0 (until stopped)
};

enum class CardData { Ok, CrcError, Timeout };

class CardImage {
public:
    virtual ~CardImage() = default;
    // False when the host could not read or write the block (the card then reports an error).
    virtual bool read(uint32_t block, uint8_t* out) = 0;
    virtual bool write(uint32_t block, const uint8_t* in) = 0;
};

class Card {
public:
    Card();
    void configure(const CardConfig& config, std::unique_ptr<CardImage> image);
    void load_state_dir(const std::string& dir); // card.json and card.img, made on first use
    const CardConfig& config() const { return config_; }
    uint32_t blocks() const { return config_.blocks; }
    bool image_read(uint32_t block, uint8_t* out) { return image_->read(block, out); }
    bool image_write(uint32_t block, const uint8_t* in) { return image_->write(block, in); }

    // One command as the controller sends it, with the card clock it runs at.
    CardReply command(uint32_t index, uint32_t argument, uint32_t clock_hz, uint32_t width, bool ddr);
    // The next data block of the transfer in progress.
    CardData read_block(uint8_t* out, uint32_t size);
    CardData write_block(const uint8_t* in, uint32_t size);
    uint64_t start_delay(); // a slow card: how long before its first data block
    void end_data(); // the controller's data path stopped
    uint64_t busy_until() const { return busy_until_; }

    // Faults.
    void set_present(bool present) { present_ = present; }
    bool present() const { return present_; }
    void inject(CardFault fault, int command, uint32_t count, uint64_t value);
    void clear_faults();

    struct Command {
        uint32_t index;
        uint32_t argument;
        bool app;
    };
    std::vector<Command> journal() const { return {journal_.begin(), journal_.end()}; }
    void clear_journal() { journal_.clear(); }
    uint32_t state() const { return static_cast<uint32_t>(state_); }
    uint32_t frequency_warnings() const { return frequency_warnings_; }

private:
    enum State : uint32_t { Idle = 0, Ready = 1, Ident = 2, Standby = 3, Transfer = 4, Sending = 5, Receiving = 6, Programming = 7, Inactive = 99 };
    uint32_t status_bits();
    CardReply r1(uint32_t extra = 0);
    CardReply emmc_command(uint32_t index, uint32_t argument);
    CardReply sd_command(uint32_t index, uint32_t argument, bool app);
    CardReply shared_command(uint32_t index, uint32_t argument);
    CardReply start_blocks(uint32_t index, uint32_t argument, bool to_host);
    CardReply start_register(const uint8_t* data, uint32_t size);
    CardReply switch_command(uint32_t argument);
    bool high_capacity() const;
    void build_registers();
    void settle(); // ends programming when its time has come
    uint32_t max_clock_hz() const;

    CardConfig config_;
    std::unique_ptr<CardImage> image_;
    State state_ = Idle;
    bool present_ = true;
    bool dead_ = false;
    bool app_next_ = false;
    uint32_t rca_ = 0;
    uint32_t cmd3_count_ = 0;
    uint32_t init_polls_ = 0;
    uint32_t block_length_ = 512;
    uint32_t pending_errors_ = 0; // reported in the next status
    bool high_speed_ = false;
    uint32_t bus_width_ = 1;
    bool card_ddr_ = false;
    uint32_t cid_[4] = {}, csd_[4] = {};
    uint8_t ext_csd_[512] = {};
    uint8_t sd_status_[64] = {};
    uint8_t scr_[8] = {};
    // Data transfer in progress.
    bool multi_ = false;
    uint32_t next_block_ = 0;
    const uint8_t* reg_data_ = nullptr;
    uint32_t reg_size_ = 0;
    uint64_t busy_until_ = 0;
    uint64_t blocks_moved_ = 0;
    // Faults.
    struct Fault {
        CardFault kind = CardFault::None;
        int command = -1;
        uint32_t count = 0;
        uint64_t value = 0;
    };
    std::vector<Fault> faults_;
    bool take_fault(CardFault kind, int command = -1, uint64_t* value = nullptr);
    std::deque<Command> journal_;
    uint32_t frequency_warnings_ = 0;
};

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
    uint64_t next_at_ = 0;       // when the next block has moved
    uint64_t timeout_at_ = 0;    // data time-out, when the card sends nothing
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

// ---- USB controller: its device block and the cable (usb_wire.cpp) ----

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

// ---- The board ----

struct Board {
    Scb scb;
    SysTick systick;
    Nvic nvic;
    DebugControl debug;
    Dwt dwt;
    Mpu mpu;
    Rcc rcc;
    Pwr pwr;
    Icache icache;
    RegisterFile syscfg, dbgmcu;
    UsbController otg;
    Flash flash;
    Rtc rtc;
    Tamp tamp;
    BackupDomain backup;
    Exti exti;
    Gpio gpio;
    Dma dma;
    Rng rng;
    I2c i2c1;
    Spi spi1;
    std::unique_ptr<Usart> usart[6];
    int lines_fd = -1; // the co-processor's reset and boot-select lines
    Sdmmc sdmmc1;

    std::string state_dir;
    int control_fd = -1;
    std::mutex control_send;
    uint32_t core_registers[3] = {};
    uint32_t unhandled = 0;   // exceptions dispatched without a handler
    uint64_t wfi_sleeps = 0;  // idle waits for an interrupt
    bool early_log = false;
    bool reset_after_reply = false; // a control command that ends in a reset
    bool crash_mirrored = false;     // a crash report has begun its copy on the error stream
    bool debug_stdout_muted = false; // that copy reaches the file of standard output: the port's is left out
};

Board& the();
// The handler of `exception` in the vector table at bus address `table` (0 when none).
ChipVector vector_entry(uint32_t table, uint32_t exception);
bool powered();
void send_event(const std::string& json); // to the launcher, if there is one
void flush_wires();
[[noreturn]] void system_reset();
void install_fault_handlers();
void reset_peripherals(uint32_t group, uint32_t bits); // a reset line rose
void prepare_thread(); // alternate signal stack for a board thread
std::string handle_command(const std::string& line); // control channel
void io_rescan(); // the wires changed: the I/O thread polls the new set

} // namespace board
