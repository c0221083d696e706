// The storage card: command-level eMMC and SD state machines over the card image. Host code.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace board {

// What a card is made of (card.json in the state directory, or what a test sets).
struct CardConfig {
    bool emmc = true;
    uint32_t blocks = 8388608;      // 4 GiB
    int sd_version = 2;             // 1: no answer to CMD8 (SD 1.x)
    bool locked = false;            // SD: the status shows the card locked
    bool wide_bus = true;           // SD: the SCR offers the 4-bit bus
    bool standard_capacity = false; // SD 2.x: a standard-capacity card (byte addresses)
    uint8_t mid = 0x15;
    std::string oid = "TZ";        // SD: two characters; eMMC: the first byte is the OEM id
    std::string product = "TAZU0"; // SD five characters, eMMC six
    uint8_t revision = 0x12;       // two nibbles
    uint32_t serial = 0x1234ABCD;
    uint8_t month = 6;
    uint16_t year = 2025;
};

enum class CardFault { None, CommandCrc, DataCrc, DataTimeout, DiesAfter, Slow };

struct CardReply {
    bool answered = false;
    bool crc_error = false;
    bool long_response = false;
    uint32_t r[4] = {};   // long: r[0] bits 127:96
    uint64_t busy_ns = 0; // R1b: D0 held low this long
    bool data = false;    // a data transfer follows (read or write)
    bool to_host = false;
    uint32_t bytes = 0; // register reads: their size; block transfers: 0 (until stopped)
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
    void end_data();        // the controller's data path stopped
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
    enum State : uint32_t {
        Idle = 0,
        Ready = 1,
        Ident = 2,
        Standby = 3,
        Transfer = 4,
        Sending = 5,
        Receiving = 6,
        Programming = 7,
        Inactive = 99
    };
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

} // namespace board
