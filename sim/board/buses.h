// The I2C and SPI controllers and the devices behind them. Host code.
#pragma once

#include "model.h"

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

namespace board {

class I2cSlave {
public:
    virtual ~I2cSlave() = default;
    virtual bool start(bool read) = 0;    // address phase: ACK?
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

} // namespace board
