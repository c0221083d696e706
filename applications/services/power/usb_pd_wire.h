// The USB Power Delivery 3.0 formats the sink speaks: the header, the source's power data
// objects, the sink's request and capabilities. Pure functions.
#pragma once

#include <services/power/power.h>
#include <stddef.h>
#include <stdint.h>

enum PdMessageType : uint8_t {
    // Control messages (no data objects).
    PdMsgGoodCrc = 1,
    PdMsgAccept = 3,
    PdMsgReject = 4,
    PdMsgPsRdy = 6,
    PdMsgGetSinkCaps = 8,
    PdMsgNotSupported = 16,
    // Data messages.
    PdMsgSourceCaps = 1,
    PdMsgRequest = 2,
    PdMsgSinkCaps = 4,
};

enum PdRevision : uint8_t { PdRevision10 = 0, PdRevision20 = 1, PdRevision30 = 2 };

// The capabilities as the sink keeps them (124 bytes).
typedef struct {
    uint32_t passive_mode_current; // mA
    uint32_t cap_number;
    uint8_t cc_line;
    uint8_t cap_id_current; // the capability the source accepted, 0 none
    PowerPdCapability cap[POWER_PD_CAPS_MAX];
} PowerUsbPdCapability;

constexpr uint32_t kPdSinkCapFixed5V = 0x0401912C; // fixed 5 V, 3 A, USB communications capable
constexpr uint32_t kPdSinkCapFixed9V = 0x0402D12C; // fixed 9 V, 3 A, USB communications capable

struct PdHeader {
    uint8_t type;
    uint8_t objects;
    uint8_t id;
    uint8_t revision;
    bool from_dfp;    // data role bit
    bool from_source; // power role bit
    bool extended;
};

PdHeader pd_header_parse(uint16_t raw);
// A header of this sink: UFP, sink, not extended.
uint16_t pd_header_make(uint8_t type, uint8_t objects, uint8_t revision, uint8_t id);
// A message the PHY must acknowledge with GoodCRC: SOP from a DFP, control types 2-24, data 1-12
// and 15.
bool pd_needs_good_crc(const PdHeader& header);
// Fills caps->cap and cap_number from `count` objects (at most 7): fixed and programmable
// supplies; other kinds are skipped but keep their position.
void pd_decode_source_caps(const uint32_t* objects, size_t count, PowerUsbPdCapability* caps);
// The capability for a request: the last fixed one with that voltage and enough current, else
// the last programmable one holding the voltage with enough current; -1 when none fits.
int pd_choose_capability(const PowerUsbPdCapability* caps, uint32_t voltage_mv, uint32_t current_ma);
uint32_t pd_fixed_request(uint8_t position, uint32_t current_ma);
uint32_t pd_pps_request(uint8_t position, uint32_t voltage_mv, uint32_t current_ma);
