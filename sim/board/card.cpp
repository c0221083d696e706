// The storage card at command level: an eMMC or a microSD card over a card image, with the
// card's state machine, its registers (CID, CSD, extended CSD, SD status, SCR) and the faults
// tests inject.
#include "card.h"

#include "board.h"
#include "control.h"

#include <sim_wire/json.h>
#include <board/test.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace board {

namespace {

// Card status bits (R1).
constexpr uint32_t kOutOfRange = 1u << 31;
constexpr uint32_t kAddressError = 1u << 30;
constexpr uint32_t kBlockLenError = 1u << 29;
constexpr uint32_t kCardLocked = 1u << 25;
constexpr uint32_t kIllegalCommand = 1u << 22;
constexpr uint32_t kCardEccFailed = 1u << 21;
constexpr uint32_t kGeneralError = 1u << 19;
constexpr uint32_t kReadyForData = 1u << 8;
constexpr uint32_t kSwitchError = 1u << 7;
constexpr uint32_t kAppCmd = 1u << 5;

constexpr uint32_t kHighCapacityBlocks = 4194304; // above 2 GiB
constexpr uint64_t kProgramNs = 20000;            // a block's programming time
constexpr uint64_t kSwitchNs = 100000;            // CMD6 busy time

// Extended CSD bytes.
constexpr int kExtBusWidth = 183, kExtHsTiming = 185, kExtPowerClass = 187, kExtRev = 192, kExtCsdStructure = 194,
              kExtCardType = 196, kExtPwr52_195 = 200, kExtPwr26_195 = 201, kExtPwr52_360 = 202, kExtPwr26_360 = 203,
              kExtSecCount = 212, kExtHcEraseGroup = 224, kExtPwrDdr52_195 = 238, kExtPwrDdr52_360 = 239;

// Fields of a 128-bit register kept as four words, bits 127:96 in word 0.
void put128(uint32_t r[4], int high, int width, uint64_t value) {
    for(int i = 0; i < width; i++) {
        // `high` is the field's top bit, as register tables give it. High 127 with width 8 covers
        // bits 120 to 127, which are bits 24 to 31 of word 0. Zeros are written too, so a field
        // can be set again, and value bits beyond the width are dropped.
        const int bit = high - width + 1 + i;
        const uint32_t word = 3 - static_cast<uint32_t>(bit / 32);
        if((value >> i) & 1)
            r[word] |= 1u << (bit % 32);
        else
            r[word] &= ~(1u << (bit % 32));
    }
}

// Fields of a big-endian register of `bits` bits (SD status, SCR): bit 0 is the last byte's lowest.
void put_be(uint8_t* data, int bits, int high, int width, uint64_t value) {
    for(int i = 0; i < width; i++) {
        const int bit = high - width + 1 + i;
        // For the 64-bit SCR, high 59, width 4 and value 2 set bit 57, which is byte (63 - 57) / 8
        // = 0, bit 1: the first byte becomes 0x02.
        const int byte = (bits - 1 - bit) / 8;
        if((value >> i) & 1)
            data[byte] |= static_cast<uint8_t>(1u << (bit % 8));
        else
            data[byte] &= static_cast<uint8_t>(~(1u << (bit % 8)));
    }
}

uint64_t chars(const std::string& text, size_t count) {
    uint64_t v = 0;
    // The first character ends up highest. Short text is padded with spaces and long text is cut:
    // "S" with a count of 2 gives 0x5320.
    for(size_t i = 0; i < count; i++) v = (v << 8) | static_cast<uint8_t>(i < text.size() ? text[i] : ' ');
    return v;
}

// Keeps only blocks that were written, so a large card costs little memory. Anything else reads as
// zeros, and the contents go when the image is replaced.
class MemoryImage : public CardImage {
public:
    bool read(uint32_t block, uint8_t* out) override {
        auto it = blocks_.find(block);
        if(it == blocks_.end())
            memset(out, 0, 512);
        else
            memcpy(out, it->second.data(), 512);
        return true;
    }
    bool write(uint32_t block, const uint8_t* in) override {
        memcpy(blocks_[block].data(), in, 512);
        return true;
    }

private:
    std::unordered_map<uint32_t, std::array<uint8_t, 512>> blocks_;
};

class FileImage : public CardImage {
public:
    // Takes over the descriptor, which the destructor closes.
    explicit FileImage(int fd) : fd_(fd) {}
    ~FileImage() override { close(fd_); }
    // Past the end of a shorter file the card reads as erased (zeros); a failed read is no data.
    bool read(uint32_t block, uint8_t* out) override {
        const ssize_t n = pread(fd_, out, 512, static_cast<off_t>(block) * 512);
        if(n >= 0 && n < 512) memset(out + n, 0, static_cast<size_t>(512 - n));
        return result(n >= 0, "read", block, n);
    }
    // A short write (disk full, file size limit) leaves the block as unwritten as an error does.
    bool write(uint32_t block, const uint8_t* in) override {
        const ssize_t n = pwrite(fd_, in, 512, static_cast<off_t>(block) * 512);
        return result(n == 512, "write", block, n);
    }

private:
    // A failure is said once per run of them, so that a full disk does not flood the error stream.
    bool result(bool ok, const char* what, uint32_t block, ssize_t n) {
        if(!ok && !failing_) {
            fprintf(stderr, "board: card.img: %s of block %u failed: %s\n", what, block,
                    n < 0 ? strerror(errno) : "short write");
        }
        // A good access ends the run, so a later failure is reported again.
        failing_ = !ok;
        return ok;
    }
    int fd_;
    bool failing_ = false;
};

} // namespace

// Starts with a default card in memory, so commands work before a state directory is loaded.
Card::Card() {
    configure(CardConfig{}, nullptr);
}

// Swaps in a different card: faults, journal and protocol state start afresh, and the old image is
// destroyed. build_registers() may change config_.blocks, so the size to use afterwards is
// blocks(), not the one passed in.
void Card::configure(const CardConfig& config, std::unique_ptr<CardImage> image) {
    config_ = config;
    image_ = image ? std::move(image) : std::make_unique<MemoryImage>();
    faults_.clear();
    dead_ = false;
    present_ = true;
    journal_.clear();
    frequency_warnings_ = 0;
    build_registers();
    state_ = Idle;
}

// Missing keys keep their defaults. A file that does not parse is left untouched and the default
// card is used; a missing one is created with the default type and size.
void Card::load_state_dir(const std::string& dir) {
    CardConfig c;
    const std::string json_path = dir + "/card.json";
    FILE* f = fopen(json_path.c_str(), "r");
    if(f) {
        char text[4096];
        // One byte is kept for the terminator, so at most 4095 bytes of the file are considered.
        const size_t n = fread(text, 1, sizeof text - 1, f);
        fclose(f);
        text[n] = '\0';
        sim_json::Object o;
        if(sim_json::Object::parse(text, &o)) {
            // Any type other than "sd" is taken as eMMC.
            c.emmc = o.str("type", "emmc") != "sd";
            c.blocks = static_cast<uint32_t>(o.num("blocks", c.blocks));
            c.sd_version = static_cast<int>(o.num("sd_version", 2));
            c.locked = o.boolean("locked", false);
            c.wide_bus = o.boolean("wide_bus", true);
            c.standard_capacity = o.boolean("standard_capacity", false);
            c.mid = static_cast<uint8_t>(o.num("mid", c.mid));
            c.oid = o.str("oid", c.oid);
            c.product = o.str("product", c.product);
            c.revision = static_cast<uint8_t>(o.num("revision", c.revision));
            c.serial = static_cast<uint32_t>(o.num("serial", c.serial));
            c.month = static_cast<uint8_t>(o.num("month", c.month));
            c.year = static_cast<uint16_t>(o.num("year", c.year));
        } else {
            fprintf(stderr, "board: %s is not a JSON object, using the default card\n", json_path.c_str());
        }
    } else if((f = fopen(json_path.c_str(), "w"))) {
        fprintf(f, "{\"type\": \"emmc\", \"blocks\": %u}\n", c.blocks);
        fclose(f);
    }
    const std::string image_path = dir + "/card.img";
    // Opened without truncation, so the card's contents survive a restart.
    const int fd = open(image_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if(fd < 0) {
        fprintf(stderr, "board: cannot open %s (%s), the card is in memory\n", image_path.c_str(), strerror(errno));
        configure(c, nullptr);
        return;
    }
    struct stat st {};
    // The file is only ever grown, so making the card smaller leaves the data beyond its end in
    // place. This size is taken before build_registers() rounds the count, so the file can be
    // larger than the card.
    const off_t want = static_cast<off_t>(c.blocks) * 512;
    // A file that cannot grow still serves: past its end the card reads erased, and a write there
    // that the host refuses is the card's error for that block.
    if(fstat(fd, &st) == 0 && st.st_size < want && ftruncate(fd, want) != 0) {
        fprintf(stderr, "board: %s: cannot grow to %lld bytes: %s\n", image_path.c_str(), static_cast<long long>(want),
                strerror(errno));
    }
    // The image now owns fd, which is why only this path leaves it open.
    configure(c, std::make_unique<FileImage>(fd));
}

// Decides whether data commands address 512-byte blocks or bytes. An eMMC is judged by its size,
// an SD card by version and configuration alone, whatever its size.
bool Card::high_capacity() const {
    if(config_.emmc) return config_.blocks > kHighCapacityBlocks;
    return config_.sd_version >= 2 && !config_.standard_capacity;
}

// Runs for a new card and again at each CMD0. It may round config_.blocks to a size the CSD can
// express; rounding an already rounded count changes nothing, so repeated resets keep the size.
// The callers set state_ themselves.
void Card::build_registers() {
    CardConfig& c = config_;
    memset(cid_, 0, sizeof cid_);
    memset(csd_, 0, sizeof csd_);
    memset(ext_csd_, 0, sizeof ext_csd_);
    memset(sd_status_, 0, sizeof sd_status_);
    memset(scr_, 0, sizeof scr_);
    if(c.emmc) {
        put128(cid_, 127, 8, c.mid);
        put128(cid_, 113, 2, 1); // BGA
        // The eMMC identifier is one byte, so only the first character is used; the SD one below
        // takes two.
        put128(cid_, 111, 8, c.oid.empty() ? 0 : static_cast<uint8_t>(c.oid[0]));
        put128(cid_, 103, 48, chars(c.product, 6));
        put128(cid_, 55, 8, c.revision);
        put128(cid_, 47, 32, c.serial);
        put128(cid_, 15, 4, c.month);
        // Four bits counted from 2013: 2024 is stored as 11, and 2028 is the last year that fits.
        put128(cid_, 11, 4, static_cast<uint32_t>(c.year - 2013) & 0xF); // extended CSD revision 8
    } else {
        put128(cid_, 127, 8, c.mid);
        put128(cid_, 119, 16, chars(c.oid, 2));
        put128(cid_, 103, 40, chars(c.product, 5));
        put128(cid_, 63, 8, c.revision);
        put128(cid_, 55, 32, c.serial);
        put128(cid_, 19, 8, static_cast<uint32_t>(c.year - 2000) & 0xFF);
        put128(cid_, 11, 4, c.month);
    }
    // The lowest bit is a fixed 1. The CRC bits above it stay zero.
    put128(cid_, 0, 1, 1);

    // Capacity: high-capacity cards count 512-byte sectors; the others encode it in C_SIZE.
    const bool hc = high_capacity();
    if(!c.emmc && hc) {
        c.blocks &= ~1023u; // SDHC/SDXC count in 512 KiB units
        put128(csd_, 127, 2, 1);
        // The field holds the number of 512 KiB units minus one: 8388608 blocks (4 GiB) give 8191.
        put128(csd_, 69, 22, c.blocks / 1024 - 1);
    } else if(c.emmc && hc) {
        put128(csd_, 127, 2, 3);
        put128(csd_, 125, 4, 4);
        // All ones tells the host that the size is not here but in the sector count of the
        // extended CSD.
        put128(csd_, 73, 12, 0xFFF);
        put128(csd_, 49, 3, 7);
    } else {
        uint32_t read_bl_len = 11, mult = 7;
        bool exact = false;
        // Looks for the smallest unit, counted in 512-byte blocks, that divides the size exactly
        // and needs at most 4096 units. 2048 blocks match at once with a unit of 4 and a count of
        // 512.
        for(uint32_t rbl = 9; rbl <= 11 && !exact; rbl++) {
            for(uint32_t m = 0; m <= 7 && !exact; m++) {
                const uint32_t unit = 1u << (m + 2 + rbl - 9);
                if(c.blocks % unit == 0 && c.blocks / unit <= 4096) {
                    read_bl_len = rbl;
                    mult = m;
                    exact = true;
                }
            }
        }
        // Without an exact match the largest unit, 2048 blocks, applies and the size is rounded
        // down: 1000000 blocks give 488 units, so the card becomes 999424 blocks.
        uint32_t count = c.blocks >> (mult + 2 + read_bl_len - 9);
        // The field has 12 bits, which caps such a card at 4096 units of 2048 blocks, or 4 GiB.
        if(count > 4096) count = 4096;
        if(count == 0) count = 1;
        // The card serves exactly the size its CSD announces, so range checks and the host's own
        // calculation agree.
        c.blocks = count << (mult + 2 + read_bl_len - 9);
        if(c.emmc) {
            put128(csd_, 127, 2, 3);
            put128(csd_, 125, 4, 4);
        }
        put128(csd_, 83, 4, read_bl_len);
        put128(csd_, 73, 12, count - 1);
        put128(csd_, 49, 3, mult);
    }
    if(hc) put128(csd_, 83, 4, 9);
    put128(csd_, 119, 8, 0x0E);  // TAAC
    put128(csd_, 103, 8, 0x32);  // TRAN_SPEED: 25 MHz (26 MHz for MMC)
    put128(csd_, 95, 12, 0x5B5); // command classes
    put128(csd_, 25, 4, 9);      // WRITE_BL_LEN
    put128(csd_, 0, 1, 1);

    if(c.emmc) {
        const uint32_t sectors = c.blocks;
        memcpy(ext_csd_ + kExtSecCount, &sectors, 4); // little-endian, as on the card
        ext_csd_[kExtCardType] = 0x07;                // 26 MHz, 52 MHz, DDR 52 MHz
        ext_csd_[kExtRev] = 8;
        ext_csd_[kExtCsdStructure] = 2;
        ext_csd_[kExtPwr26_360] = 0x11;
        ext_csd_[kExtPwr52_360] = 0x22;
        ext_csd_[kExtPwrDdr52_360] = 0x33;
        ext_csd_[kExtPwr26_195] = 0x11;
        ext_csd_[kExtPwr52_195] = 0x22;
        ext_csd_[kExtPwrDdr52_195] = 0x33;
        ext_csd_[kExtHcEraseGroup] = 1;
    } else {
        put_be(scr_, 64, 59, 4, 2);                  // physical layer version 2.00 and later
        put_be(scr_, 64, 51, 4, c.wide_bus ? 5 : 1); // bus widths: 1 bit (and 4 bits)
        put_be(scr_, 64, 47, 1, 1);                  // physical layer version 3.0x
        put_be(sd_status_, 512, 447, 8, 4);          // speed class 10
        put_be(sd_status_, 512, 431, 4, 9);          // allocation unit 4 MiB
        put_be(sd_status_, 512, 423, 16, 1);
        put_be(sd_status_, 512, 407, 6, 1);
        if(hc) {
            put_be(sd_status_, 512, 399, 4, 1); // UHS speed grade 1
            put_be(sd_status_, 512, 395, 4, 9);
        }
    }
    // Back to the state after power-up. Injected faults, the journal and dead_ are left alone, so
    // a fault set before CMD0 still strikes during the initialization that follows.
    rca_ = 0;
    cmd3_count_ = 0;
    init_polls_ = 0;
    block_length_ = 512;
    pending_errors_ = 0;
    high_speed_ = false;
    bus_width_ = 1;
    card_ddr_ = false;
    app_next_ = false;
    busy_until_ = 0;
    reg_data_ = nullptr;
}

// A count of 0 keeps the fault until it is cleared; a dying card counts its blocks from now.
void Card::inject(CardFault fault, int command, uint32_t count, uint64_t value) {
    // The entry has to stay in the list for the block functions to test it at every block, hence
    // the count of 0. With a value of 3, three blocks pass and the fourth kills the card.
    if(fault == CardFault::DiesAfter) {
        blocks_moved_ = 0;
        count = 0;
    }
    faults_.push_back({fault, command, count, value});
}

void Card::clear_faults() {
    faults_.clear();
    // Also revives a card that has died; its protocol state is as it was.
    dead_ = false;
    blocks_moved_ = 0;
}

// Uses up one occurrence of the first matching fault in order of injection. A negative command on
// either side matches anything. With a count of 2 a fault fires twice and is then removed.
bool Card::take_fault(CardFault kind, int command, uint64_t* value) {
    for(size_t i = 0; i < faults_.size(); i++) {
        Fault& f = faults_[i];
        if(f.kind != kind || (f.command >= 0 && command >= 0 && f.command != command)) continue;
        // Must be read before the erase below, which destroys the entry that f refers to.
        if(value) *value = f.value;
        if(f.count > 0 && --f.count == 0) faults_.erase(faults_.begin() + static_cast<long>(i));
        return true;
    }
    return false;
}

// Programming ends when somebody looks after the time is up; there is no timer. Code that tests
// state_ has to call this first, or a finished write still looks busy.
void Card::settle() {
    if(state_ == Programming && now_ns() >= busy_until_) state_ = Transfer;
}

uint32_t Card::status_bits() {
    settle();
    // The state goes into the field from bit 9 up, so the numeric values of the state enumeration
    // are part of the protocol.
    uint32_t s = pending_errors_ | ((state_ == Inactive ? 0u : static_cast<uint32_t>(state_)) << 9);
    if(state_ == Transfer || (state_ == Receiving && !reg_data_)) s |= kReadyForData;
    if(!config_.emmc && config_.locked) s |= kCardLocked;
    // Errors are reported once. A second call for the same reply would lose them.
    pending_errors_ = 0;
    return s;
}

// Takes its snapshot at the moment of the call. Commands build the reply before changing state_,
// so the host sees the state in which the command arrived.
CardReply Card::r1(uint32_t extra) {
    CardReply r;
    r.answered = true;
    r.r[0] = status_bits() | extra;
    return r;
}

uint32_t Card::max_clock_hz() const {
    // Relies on the order of the enumeration: what comes before Standby is the identification
    // phase.
    if(state_ < Standby) return 400000;
    if(config_.emmc) return high_speed_ ? 52000000 : 26000000;
    return 25000000; // the SD model offers no high-speed switch
}

CardReply Card::command(uint32_t index, uint32_t argument, uint32_t clock_hz, uint32_t width, bool ddr) {
    (void)width;
    (void)ddr;
    const bool app = app_next_;
    // Cleared before dispatch, so the application prefix lasts for one command and CMD55 can set
    // it again for the next.
    app_next_ = false;
    // Keeps the latest 4096 commands. They are logged before the presence check, so commands sent
    // to a missing or dead card appear too.
    if(journal_.size() >= 4096) journal_.pop_front();
    journal_.push_back({index, argument, app});
    if(!present_ || dead_) return {};
    // One percent of tolerance: 404000 Hz still passes for 400000. Excess is counted each time but
    // printed once, and the command is carried out anyway.
    if(clock_hz > max_clock_hz() + max_clock_hz() / 100 && index != 0) {
        if(frequency_warnings_++ == 0) {
            fprintf(stderr, "board: card clock %u Hz above the card's %u Hz\n", clock_hz, max_clock_hz());
        }
    }
    CardReply r = config_.emmc ? emmc_command(index, argument) : sd_command(index, argument, app);
    // An unanswered command does not use up the fault. The card has already acted on the command,
    // so only the reply is damaged and a repeat may meet a different state.
    if(r.answered && take_fault(CardFault::CommandCrc, static_cast<int>(index))) r.crc_error = true;
    return r;
}

// The data is not copied, only pointed to, so it must outlive the transfer; the callers pass the
// card's own register arrays. read_block() hands it out as a single block and returns the card to
// Transfer.
CardReply Card::start_register(const uint8_t* data, uint32_t size) {
    CardReply r = r1();
    state_ = Sending;
    reg_data_ = data;
    reg_size_ = size;
    r.data = true;
    r.to_host = true;
    r.bytes = size;
    return r;
}

CardReply Card::start_blocks(uint32_t index, uint32_t argument, bool to_host) {
    settle();
    if(state_ != Transfer) return {};
    uint32_t block = argument;
    if(!high_capacity()) {
        // Byte addressing: 1024 is block 2, while 1000 is not on a block boundary and is refused.
        if(argument % 512) return r1(kAddressError);
        block = argument / 512;
    }
    // Checks the first block only. A multi-block transfer that runs past the end is caught by
    // read_block() or write_block().
    if(block >= config_.blocks) return r1(kOutOfRange);
    if(!config_.emmc && config_.locked) return r1(kIllegalCommand);
    if(!high_capacity() && block_length_ != 512) return r1(kBlockLenError);
    CardReply r = r1();
    state_ = to_host ? Sending : Receiving;
    // CMD18 and CMD25 go on until CMD12; the single-block commands leave the data state after one
    // block.
    multi_ = index == 18 || index == 25;
    next_block_ = block;
    reg_data_ = nullptr;
    r.data = true;
    r.to_host = to_host;
    return r;
}

CardReply Card::switch_command(uint32_t argument) {
    settle();
    if(state_ != Transfer) return {};
    // The argument 0x03B70100 splits into access 3 (write byte), index 183 (bus width) and value 1
    // (4 bits).
    const uint32_t access = (argument >> 24) & 3, index = (argument >> 16) & 0xFF, value = (argument >> 8) & 0xFF;
    // Built before the request is judged, so a refused switch still gets an ordinary reply and the
    // error shows in the next status the host reads.
    CardReply r = r1();
    bool ok = access == 3;
    if(ok && index == kExtBusWidth) {
        // Values 5 and 6 are the 4-bit and 8-bit DDR modes, accepted only once high-speed timing
        // is on. A host must therefore switch the timing first.
        ok = value <= 2 || ((value == 5 || value == 6) && high_speed_);
        if(ok) {
            bus_width_ = (value == 0) ? 1 : (value == 1 || value == 5) ? 4 : 8;
            card_ddr_ = value >= 5;
        }
    } else if(ok && index == kExtHsTiming) {
        ok = value <= 1;
        if(ok) high_speed_ = value == 1;
    } else if(ok && index == kExtPowerClass) {
        ok = value <= 0x0F;
    } else {
        ok = false;
    }
    if(ok)
        ext_csd_[index] = static_cast<uint8_t>(value);
    else
        pending_errors_ |= kSwitchError;
    // A refused switch keeps the card busy just as long as an accepted one.
    state_ = Programming;
    busy_until_ = now_ns() + kSwitchNs;
    r.busy_ns = kSwitchNs;
    return r;
}

CardReply Card::emmc_command(uint32_t index, uint32_t argument) {
    settle();
    const uint32_t rca = argument >> 16;
    switch(index) {
    case 0:
        // Going idle forgets address, bus width and timing, but the image keeps its data. CMD0 has
        // no reply.
        build_registers();
        state_ = Idle;
        return {};
    case 1: {
        if(state_ != Idle && state_ != Ready) return {};
        CardReply r;
        r.answered = true;
        // Bit 30 tells the host to address by block instead of by byte.
        r.r[0] = 0x00FF8080u | (high_capacity() ? 0x40000000u : 0);
        // The first poll is answered as still busy and the second as ready, so a host has to loop.
        if(++init_polls_ >= 2) {
            r.r[0] |= 0x80000000u; // power-up done
            state_ = Ready;
        }
        return r;
    }
    case 3: {
        if(state_ != Ident) return {};
        CardReply r = r1();
        // The host assigns an eMMC's address; an SD card chooses its own in its CMD3.
        rca_ = rca;
        state_ = Standby;
        return r;
    }
    case 8:
        if(state_ != Transfer) return {};
        return start_register(ext_csd_, 512);
    case 6: return switch_command(argument);
    default: return shared_command(index, argument);
    }
}

// The commands both kinds of card answer alike.
CardReply Card::shared_command(uint32_t index, uint32_t argument) {
    const uint32_t rca = argument >> 16;
    switch(index) {
    case 2: {
        if(state_ != Ready) return {};
        CardReply r;
        r.answered = true;
        r.long_response = true;
        memcpy(r.r, cid_, sizeof cid_);
        state_ = Ident;
        return r;
    }
    case 9:
    case 10: {
        // Both registers can only be read while the card is deselected and addressed by its own
        // number.
        if(state_ != Standby || rca != rca_) return {};
        CardReply r;
        r.answered = true;
        r.long_response = true;
        memcpy(r.r, index == 9 ? csd_ : cid_, 16);
        return r;
    }
    case 7: {
        // Selecting with the card's own address is answered. Any other address, 0 included,
        // deselects it without a reply, even during programming.
        if(rca == rca_ && rca != 0 && state_ == Standby) {
            CardReply r = r1();
            state_ = Transfer;
            return r;
        }
        if(rca != rca_ && (state_ == Transfer || state_ == Programming)) state_ = Standby;
        return {};
    }
    case 13:
        if(rca != rca_ || state_ < Standby) return {};
        return r1();
    case 16:
        if(state_ != Transfer) return {};
        // A high-capacity eMMC takes 512 only; the others take 1 to 512. The stored length matters
        // for standard-capacity cards, where start_blocks() refuses transfers unless it is 512.
        if(argument == 0 || argument > 512 || (config_.emmc && high_capacity() && argument != 512))
            return r1(kBlockLenError);
        block_length_ = argument;
        return r1();
    case 17:
    case 18: return start_blocks(index, argument, true);
    case 24:
    case 25: return start_blocks(index, argument, false);
    case 12: {
        // The reply still shows the data state that this command ends. After a write the card then
        // programs for one block time, after a read it is ready at once.
        CardReply r = r1();
        if(state_ == Sending)
            state_ = Transfer;
        else if(state_ == Receiving) {
            state_ = Programming;
            busy_until_ = now_ns() + kProgramNs;
            r.busy_ns = kProgramNs;
        }
        reg_data_ = nullptr;
        return r;
    }
    // There is no reply to an unknown command; the illegal-command bit waits for the next status.
    default: pending_errors_ |= kIllegalCommand; return {};
    }
}

CardReply Card::sd_command(uint32_t index, uint32_t argument, bool app) {
    settle();
    const uint32_t rca = argument >> 16;
    if(app) {
        switch(index) {
        case 41: {
            if(state_ != Idle && state_ != Ready) return {};
            CardReply r;
            r.answered = true;
            const bool hc = high_capacity();
            // An argument of 0 only asks for the voltage window and does not count as a poll.
            // Otherwise the second poll is the first that can report ready.
            r.r[0] = 0x00FF8000u;
            // A high-capacity card never becomes ready for a host that does not say it can use it.
            if(argument != 0 && ++init_polls_ >= 2 && (!hc || (argument & 0x40000000u))) {
                r.r[0] |= 0x80000000u | (hc ? 0x40000000u : 0);
                state_ = Ready;
            }
            return r;
        }
        case 13:
            if(state_ != Transfer) return {};
            // The bus width may have changed since the registers were built, so it is filled in
            // just before sending: 2 stands for 4 bits.
            put_be(sd_status_, 512, 511, 2, bus_width_ == 4 ? 2 : 0);
            return start_register(sd_status_, 64);
        case 51:
            if(state_ != Transfer) return {};
            return start_register(scr_, 8);
        case 6: {
            if(state_ != Transfer) return {};
            const uint32_t w = argument & 3;
            // Only 0 (1 bit) and 2 (4 bits) are widths, and 2 also needs a card with the wide bus.
            if(w != 0 && (w != 2 || !config_.wide_bus)) return r1(kIllegalCommand);
            bus_width_ = w == 2 ? 4 : 1;
            return r1(kAppCmd);
        }
        default: break; // the others are the ordinary commands
        }
    }
    switch(index) {
    case 0:
        build_registers();
        state_ = Idle;
        return {};
    case 8: {
        // Silence is how a host recognizes a card older than version 2.
        if(config_.sd_version < 2 || state_ != Idle) {
            pending_errors_ |= kIllegalCommand;
            return {};
        }
        CardReply r;
        r.answered = true;
        // Echoes the voltage and check pattern, so 0x1AA comes back as 0x1AA and the host knows
        // the card understood.
        r.r[0] = argument & 0xFFF;
        return r;
    }
    case 55: {
        // Before Standby the card has no settled address yet, so any is accepted; afterwards it
        // must match.
        if(rca != rca_ && state_ >= Standby) return {};
        CardReply r = r1(kAppCmd);
        app_next_ = true;
        return r;
    }
    case 3: {
        if(state_ != Ident && state_ != Standby) return {};
        // The first address published is 0, which a host must not use (it asks again).
        rca_ = cmd3_count_++ == 0 ? 0 : 0xB368u + cmd3_count_;
        const uint32_t s = status_bits();
        CardReply r;
        r.answered = true;
        // This reply has room for 16 status bits: bits 23, 22 and 19 move to 15, 14 and 13, and
        // the low 13 bits stay in place. Both calls above come before the change to Standby, so
        // the old state is reported.
        r.r[0] = (rca_ << 16) | ((s >> 8) & 0x8000u) | ((s >> 8) & 0x4000u) | ((s >> 6) & 0x2000u) | (s & 0x1FFFu);
        state_ = Standby;
        return r;
    }
    default: break;
    }
    return shared_command(index, argument);
}

uint64_t Card::start_delay() {
    uint64_t value = 0;
    // The injected delay is in nanoseconds; without such a fault the data starts without extra
    // delay.
    return take_fault(CardFault::Slow, -1, &value) ? value : 0;
}

// Blocks are handed out one call at a time after a command has put the card in Sending. Faults are
// tested before any data moves, except the CRC fault at the end.
CardData Card::read_block(uint8_t* out, uint32_t size) {
    uint64_t value = 0;
    if(dead_ || !present_ || state_ != Sending) return CardData::Timeout;
    if(take_fault(CardFault::DataTimeout)) return CardData::Timeout;
    if(take_fault(CardFault::DiesAfter, -1, &value)) {
        if(blocks_moved_ >= value) {
            dead_ = true;
            return CardData::Timeout;
        }
    }
    if(reg_data_) {
        // Copies no more than either side holds. A register is sent once, so the card goes
        // straight back to Transfer.
        memcpy(out, reg_data_, std::min(size, reg_size_));
        reg_data_ = nullptr;
        state_ = Transfer;
    } else {
        if(next_block_ >= config_.blocks) {
            // The card stays in Sending, so the host has to stop it with CMD12, whose reply
            // carries the error.
            pending_errors_ |= kOutOfRange;
            return CardData::Timeout; // the card stops sending at its end
        }
        // A block the host cannot read is one the card cannot: an uncorrectable error, no good data.
        if(!image_->read(next_block_, out)) {
            pending_errors_ |= kCardEccFailed;
            return CardData::CrcError;
        }
        next_block_++;
        if(!multi_) state_ = Transfer;
    }
    blocks_moved_++;
    // The data has been copied and the block counted by now, so a multi-block read that continues
    // gets the next block, not this one again.
    if(take_fault(CardFault::DataCrc)) return CardData::CrcError;
    return CardData::Ok;
}

CardData Card::write_block(const uint8_t* in, uint32_t size) {
    (void)size;
    uint64_t value = 0;
    if(dead_ || !present_ || state_ != Receiving) return CardData::Timeout;
    if(take_fault(CardFault::DataTimeout)) return CardData::Timeout;
    if(take_fault(CardFault::DiesAfter, -1, &value)) {
        if(blocks_moved_ >= value) {
            dead_ = true;
            return CardData::Timeout;
        }
    }
    // Tested before the image is touched: the refused block is not stored, and next_block_ does
    // not move.
    if(take_fault(CardFault::DataCrc)) return CardData::CrcError; // the card refuses the block
    if(next_block_ >= config_.blocks) {
        pending_errors_ |= kOutOfRange;
        return CardData::Timeout;
    }
    // A block the host does not take (disk full, I/O error) is refused as a card refuses one it
    // cannot program: the controller sees the block fail, the next status says why.
    if(!image_->write(next_block_, in)) {
        pending_errors_ |= kGeneralError;
        return CardData::CrcError;
    }
    next_block_++;
    blocks_moved_++;
    // A multi-block write stays in Receiving between blocks and starts programming at CMD12.
    if(!multi_) {
        state_ = Programming;
        busy_until_ = now_ns() + kProgramNs;
    }
    return CardData::Ok;
}

void Card::end_data() {
    reg_data_ = nullptr;
}

// ---- Control commands ----

namespace {

constexpr sim_json::Member kCardMembers[] = {
    {nullptr, "type", sim_json::kTakesString},    {nullptr, "blocks", sim_json::kTakesNumber},
    {nullptr, "present", sim_json::kTakesBool},   {nullptr, "fault", sim_json::kTakesString},
    {nullptr, "command", sim_json::kTakesNumber}, {nullptr, "count", sim_json::kTakesNumber},
    {nullptr, "after", sim_json::kTakesNumber},   {nullptr, "delay_ms", sim_json::kTakesNumber},
};

// {"cmd":"card", "present": bool, "type": "emmc"|"sd", "blocks": n, "fault": name, "command": n,
//  "count": n, "after": n blocks, "delay_ms": n}; "fault": "none" clears every fault.
std::string card_command(Board& b, const sim_json::Object& request, sim_json::Object& reply) {
    Card& card = b.sdmmc1.card();
    if(request.has("type")) {
        // Naming a type replaces the card. "blocks" is only looked at here, so on its own it
        // changes nothing.
        const std::string type = request.str("type");
        if(type != "emmc" && type != "sd") return "unknown card type: " + type;
        const double blocks = request.num("blocks", card.blocks());
        // The upper bound is the largest 32-bit count, so the casts below cannot overflow.
        if(blocks < 2048 || blocks > 4294967295.0) return "blocks out of range";
        // card.json is rewritten with type and size alone, so other settings in it fall back to
        // their defaults, while card.img keeps its data. Without a state directory the new card is
        // in memory and starts empty.
        if(!b.state_dir.empty()) {
            const std::string path = b.state_dir + "/card.json";
            FILE* f = fopen(path.c_str(), "w");
            if(!f) return "cannot write " + path;
            fprintf(f, "{\"type\": \"%s\", \"blocks\": %u}\n", type.c_str(), static_cast<uint32_t>(blocks));
            fclose(f);
            card.load_state_dir(b.state_dir);
        } else {
            CardConfig c;
            c.emmc = type == "emmc";
            c.blocks = static_cast<uint32_t>(blocks);
            card.configure(c, nullptr);
        }
    }
    if(const sim_json::Value* p = request.find("present")) {
        // By this point a type in the same request has already taken effect, so an error here does
        // not undo it.
        if(p->kind != sim_json::Value::Bool) return "present takes true or false";
        card.set_present(p->b);
    }
    // Handled after the type, because configuring a card clears its faults: one request can swap
    // the card and arm a fault on the new one. Without "command" a reply fault hits any command,
    // and without "count" a fault strikes once.
    if(request.has("fault")) {
        const std::string fault = request.str("fault");
        const int command = static_cast<int>(request.num("command", -1));
        const uint32_t count = static_cast<uint32_t>(request.num("count", 1));
        if(fault == "none")
            card.clear_faults();
        else if(fault == "cmd_crc")
            card.inject(CardFault::CommandCrc, command, count, 0);
        else if(fault == "data_crc")
            card.inject(CardFault::DataCrc, -1, count, 0);
        else if(fault == "data_timeout")
            card.inject(CardFault::DataTimeout, -1, count, 0);
        else if(fault == "dies_after")
            card.inject(CardFault::DiesAfter, -1, 0, static_cast<uint64_t>(request.num("after", 0)));
        else if(fault == "slow")
            card.inject(CardFault::Slow, -1, count, static_cast<uint64_t>(request.num("delay_ms", 100) * 1e6));
        else
            return "unknown card fault: " + fault;
    }
    // Built from the card and not from the request, so the host sees the size after rounding.
    reply.set("type", card.config().emmc ? "emmc" : "sd").set("blocks", card.blocks());
    reply.set("present", card.present()).set("state", card.state()).set("clock_hz", b.sdmmc1.card_clock_hz());
    return "";
}

constexpr ControlCommand kCommands[] = {{"card", kCardMembers, card_command}};

} // namespace

std::span<const ControlCommand> card_control_commands() {
    return kCommands;
}

} // namespace board

namespace board_test {

void card_load_state_dir(const std::string& dir) {
    // The lock is held for the whole load, since a test calls this from outside the board's own
    // code.
    board::Guard guard(board::lock());
    board::the().sdmmc1.card().load_state_dir(dir);
}

} // namespace board_test
