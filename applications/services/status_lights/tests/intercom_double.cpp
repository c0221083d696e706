// The intercom's client API over a hand-set state: payloads are kept, nothing goes on a wire.
#include "intercom_double.h"

#include <stdlib.h>
#include <string.h>
#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/record.h>

namespace {
// Payloads past the 64th are still counted in sent_count but no longer stored, so
// intercom_double_sent returns false for index 64 and above.
constexpr uint32_t kKept = 64;
} // namespace

struct Intercom {
    VuxoState* state;
};

struct IntercomChannel {
    IntercomChannelId id;
};

namespace {
Intercom* instance;
IntercomChannel channel;
bool accepting = true;
uint32_t opened, refused, last_timeout;
uint32_t sent_count;
uint8_t sent[kKept][12];
size_t sent_size[kKept];
} // namespace

extern "C" {

void intercom_double_start(void) {
    // A second call changes nothing: the record is created once and keeps the state set so far.
    if(instance) return;
    instance = static_cast<Intercom*>(malloc(sizeof(Intercom)));
    instance->state = vuxo_state_alloc(sizeof(uint8_t));
    // Set before the record exists, so whoever opens it finds Unknown and not an unset byte.
    intercom_double_set_status(IntercomStatusUnknown);
    vuxo_record_create(INTERCOM_RECORD, instance);
}

void intercom_double_set_status(IntercomStatus status) {
    const uint8_t value = static_cast<uint8_t>(status);
    vuxo_state_set(instance->state, &value);
}

void intercom_double_set_accepting(bool on) {
    vuxo::CriticalSection critical;
    accepting = on;
}

uint32_t intercom_double_opened(void) {
    vuxo::CriticalSection critical;
    return opened;
}

uint32_t intercom_double_sent_count(void) {
    vuxo::CriticalSection critical;
    return sent_count;
}

bool intercom_double_sent(uint32_t index, uint8_t out[12], size_t* size) {
    vuxo::CriticalSection critical;
    // The first bound rejects payloads not handed over yet, the second those that were counted but
    // not kept.
    if(index >= sent_count || index >= kKept) return false;
    // Copies the whole slot. A payload shorter than 12 bytes reads back with zeros behind it,
    // because the array starts zeroed and a slot is written once.
    memcpy(out, sent[index], 12);
    *size = sent_size[index];
    return true;
}

uint32_t intercom_double_last_timeout(void) {
    vuxo::CriticalSection critical;
    return last_timeout;
}

uint32_t intercom_double_refused(void) {
    vuxo::CriticalSection critical;
    return refused;
}

IntercomChannel* intercom_channel_open(Intercom* intercom, IntercomChannelId channel_id, IntercomRxCallback callback,
                                       void* context) {
    vuxo_check(intercom == instance && channel_id == IntercomChannelIdStatusLights);
    vuxo_check(!callback && !context); // the co-processor sends nothing on this channel
    uint8_t status;
    vuxo_state_get(instance->state, &status);
    vuxo_check(status == IntercomStatusOk); // the real one would wait for the link
    vuxo::CriticalSection critical;
    opened++;
    channel.id = channel_id;
    // The same static object for each open, which lets intercom_tx check its handle by address.
    return &channel;
}

size_t intercom_tx(IntercomChannel* ch, const void* data, size_t data_size, uint32_t timeout) {
    vuxo_check(ch == &channel && data && data_size > 0);
    vuxo::CriticalSection critical;
    // Noted before the refusal below, so a refused send also updates the timeout.
    last_timeout = timeout;
    if(!accepting) {
        refused++;
        return 0;
    }
    if(sent_count < kKept) {
        // Reads no further than the caller's data and writes no further than the slot's 12 bytes.
        memcpy(sent[sent_count], data, data_size < 12 ? data_size : 12);
        sent_size[sent_count] = data_size;
    }
    sent_count++;
    return data_size;
}

VuxoState* intercom_get_state(const Intercom* intercom) {
    vuxo_check(intercom == instance);
    return instance->state;
}

} // extern "C"
