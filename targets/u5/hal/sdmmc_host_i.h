// The SDMMC1 controller as the card protocol sees it: commands and their responses, register
// reads through the FIFO, the card clock and bus width. Block transfers are the public API's.
#pragma once

#include <stdint.h>

namespace vuxo_hal::sdmmc {

constexpr uint32_t kBlock = 512;
constexpr uint32_t kRetries = 65535;
constexpr uint32_t kStateWaitMs = 5000;

// Card status (R1) bits.
constexpr uint32_t kR1OutOfRange = 1u << 31, kR1AddressError = 1u << 30, kR1BlockLenError = 1u << 29,
                   kR1EraseSeqError = 1u << 28, kR1EraseParam = 1u << 27, kR1WpViolation = 1u << 26,
                   kR1Locked = 1u << 25, kR1LockUnlockFailed = 1u << 24, kR1ComCrcError = 1u << 23,
                   kR1IllegalCommand = 1u << 22, kR1CardEccFailed = 1u << 21, kR1CcError = 1u << 20,
                   kR1Error = 1u << 19, kR1CidCsdOverwrite = 1u << 16, kR1WpEraseSkip = 1u << 15,
                   kR1EccDisabled = 1u << 14, kR1EraseReset = 1u << 13, kR1ReadyForData = 1u << 8,
                   kR1SwitchError = 1u << 7, kR1AkeSeqError = 1u << 3;
constexpr uint32_t kR1Errors = 0xFDF9E008u;

enum Response : uint32_t { RespNone, R1, R1b, R2, R3, R6, R7 };

// Commands answer VuxoHalSdError bits.

// Sends one command and checks its response; the R1 status, R3 OCR, R6 or R7 word goes to *out.
uint32_t command(uint32_t index, uint32_t argument, Response type, uint32_t* out = nullptr, uint32_t extra = 0);
uint32_t command_long(uint32_t index, uint32_t argument, uint32_t out[4]);
// CMD13 to the card's current address.
uint32_t cmd_status(uint32_t* status);
uint32_t cmd_block_length(uint32_t length);
// A register read through the FIFO (extended CSD, SD status, SCR), polled.
uint32_t read_register(uint32_t index, uint32_t argument, uint8_t* out, uint32_t size, bool log_data_errors);

// Pins, kernel clock and bus of the controller, and the card supply's settling time.
void controller_power_up();
uint32_t kernel_hz();
// The divider and width are kept in the card record, for the speed set-up that follows.
void controller_clock(uint32_t divider, uint32_t width, bool power_save, bool ddr, bool bus_speed);
void controller_identification_mode();
void controller_enable_ddr();

// Polls CMD13 until the card is ready for data.
uint32_t poll_ready();
bool wait_transfer_state(uint32_t timeout_ms);

} // namespace vuxo_hal::sdmmc
