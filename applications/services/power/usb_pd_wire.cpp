// USB Power Delivery message formats.
#include "usb_pd_wire.h"

#include <string.h>

// Converts between the packed words on the wire and plain fields, and holds no state between
// calls. A source's offer goes through pd_decode_source_caps into a table in mV and mA,
// pd_choose_capability picks an index in that table, and the request builders pack the answer.
// They take the 1-based object position, which is the entry's pdo_id and not its index.
PdHeader pd_header_parse(uint16_t raw) {
    PdHeader h;
    h.type = raw & 0x1F;
    h.from_dfp = (raw >> 5) & 1;
    h.revision = (raw >> 6) & 3;
    h.from_source = (raw >> 8) & 1;
    h.id = (raw >> 9) & 7;
    h.objects = (raw >> 12) & 7;
    h.extended = (raw >> 15) & 1;
    return h;
}

uint16_t pd_header_make(uint8_t type, uint8_t objects, uint8_t revision, uint8_t id) {
    // Masking keeps an oversized argument out of its neighbours' bits. Type 2 with 1 object,
    // revision 2 and id 3 gives 0x1682.
    return static_cast<uint16_t>((type & 0x1F) | ((revision & 3) << 6) | ((id & 7) << 9) | ((objects & 7) << 12));
}

bool pd_needs_good_crc(const PdHeader& h) {
    if(!h.from_dfp) return false;
    // With no objects, type 1 is GoodCRC itself, which must not be acknowledged in turn; with
    // objects, type 1 is the source's capabilities and does count.
    if(h.objects == 0) return h.type >= 2 && h.type <= 24;
    return (h.type >= 1 && h.type <= 12) || h.type == 15;
}

void pd_decode_source_caps(const uint32_t* objects, size_t count, PowerUsbPdCapability* caps) {
    if(count > POWER_PD_CAPS_MAX) count = POWER_PD_CAPS_MAX;
    memset(caps->cap, 0, sizeof caps->cap);
    uint32_t n = 0;
    for(size_t i = 0; i < count; i++) {
        const uint32_t pdo = objects[i];
        // The slot is written only by an accepted kind, so a skipped object leaves it zeroed for
        // the next one.
        PowerPdCapability& c = caps->cap[n];
        if((pdo >> 30) == 0) {
            // Steps of 50 mV and 10 mA: 0x0002D12C holds 180 and 300, so 9000 mV and 3000 mA.
            c.voltage_min = c.voltage_max = ((pdo >> 10) & 0x3FF) * 50;
            c.current_max = (pdo & 0x3FF) * 10;
            c.is_fixed = true;
        } else if((pdo >> 30) == 3 && ((pdo >> 28) & 3) == 0) {
            c.voltage_max = ((pdo >> 17) & 0xFF) * 100;
            c.voltage_min = ((pdo >> 8) & 0xFF) * 100;
            c.current_max = (pdo & 0x7F) * 50;
            c.is_fixed = false;
        } else {
            continue; // battery, variable and other augmented supplies
        }
        if(c.current_max > 3000) c.current_max = 3000;
        // For fixed, battery, fixed the table gets two entries with pdo_id 1 and 3.
        c.pdo_id = static_cast<uint8_t>(i + 1);
        n++;
    }
    caps->cap_number = n;
}

int pd_choose_capability(const PowerUsbPdCapability* caps, uint32_t voltage_mv, uint32_t current_ma) {
    int found = -1;
    for(uint32_t i = 0; i < caps->cap_number && i < POWER_PD_CAPS_MAX; i++) {
        const PowerPdCapability& c = caps->cap[i];
        // A current_ma of 0 passes this test for any entry, so the voltage alone decides.
        if(c.is_fixed && c.voltage_max == voltage_mv && c.current_max >= current_ma) found = static_cast<int>(i);
    }
    if(found >= 0) return found;
    for(uint32_t i = 0; i < caps->cap_number && i < POWER_PD_CAPS_MAX; i++) {
        const PowerPdCapability& c = caps->cap[i];
        if(!c.is_fixed && c.voltage_min <= voltage_mv && voltage_mv <= c.voltage_max && c.current_max >= current_ma)
            found = static_cast<int>(i);
    }
    return found;
}

uint32_t pd_fixed_request(uint8_t position, uint32_t current_ma) {
    // Rounds down to 10 mA: 1255 mA becomes 125 units, 1250 mA.
    const uint32_t units = (current_ma / 10) & 0x3FF;
    return (static_cast<uint32_t>(position & 0xF) << 28) | (1u << 25) | (1u << 24) | (units << 10) | units;
}

// Both values round down to their steps of 20 mV and 50 mA: 9030 mV is sent as 451 (9020 mV), 2980
// mA as 59 (2950 mA).
uint32_t pd_pps_request(uint8_t position, uint32_t voltage_mv, uint32_t current_ma) {
    return (static_cast<uint32_t>(position & 0xF) << 28) | (1u << 25) | (1u << 24) |
        (((voltage_mv / 20) & 0xFFF) << 9) | ((current_ma / 50) & 0x7F);
}
