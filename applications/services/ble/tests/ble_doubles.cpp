// The far end of the Ble channel in a thread of its own: system commands answered with their
// response (Init, Enable as Advertising, GetStatus with the status), service Inits with their
// response, Update requests confirmed per value (count 1, the index) unless held.
#include "ble_doubles.h"
#include "ble_i.h"

#include <services/network/network.h>
#include <services/power/power.h>

#include <stdlib.h>
#include <string.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/message_queue.h>
#include <vuxo/core/mutex.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>

// Replaces the intercom, power and network interfaces so that the BLE service can run against a
// simulated radio. A frame given to intercom_tx is logged for the test and queued; the radio
// thread takes it, and its answer goes through ble_doubles_inject into the callback stored by
// intercom_channel_open. That callback runs in the radio thread, or in the test's own thread when
// the test injects a frame. ble_doubles_start has to run first, and the channel must be open
// before anything is injected.
struct Intercom {
    VuxoState* state;
};
struct IntercomChannel {
    IntercomRxCallback callback;
    void* context;
};
struct Power {
    VuxoPubSub* hub;
};

namespace {

// Frames beyond this number are still counted and answered, but their contents are not kept.
constexpr uint32_t kKept = 256;

struct Frame {
    uint32_t size;
    bool held; // sent while confirmations were held
    uint8_t data[BLE_FRAME_MAX];
};

Intercom intercom;
IntercomChannel ble_channel;
Power power;
VuxoMessageQueue* outbox;
VuxoMutex* lock;
Frame* sent;
uint32_t sent_count;
bool hold_events;
uint8_t radio_status = BleServiceStatusReset;

// Builds a frame and delivers it at once, in the calling thread. The result is 1 because the
// service takes 0 as an error; the data may be at most 499 - 12 = 487 bytes.
void reply(uint8_t source, uint8_t type, uint8_t command, uint16_t service, const void* data, uint32_t size) {
    uint8_t f[BLE_FRAME_MAX] = {};
    BleIntercomFrameHeader h{};
    h.source = source;
    h.frame_type = type;
    h.command = command;
    h.service_index = service;
    h.result = 1;
    h.data_size = size;
    memcpy(f, &h, sizeof h);
    if(size) memcpy(f + sizeof h, data, size);
    ble_doubles_inject(f, sizeof h + size);
}

void answer(const Frame& f) {
    BleIntercomFrameHeader h;
    memcpy(&h, f.data, sizeof h);
    const uint8_t* data = f.data + sizeof h;
    if(h.source == BleIntercomFrameSourceSystem) {
        if(h.command == BleCommandInit) radio_status = BleServiceStatusReady;
        if(h.command == BleCommandEnable) radio_status = BleServiceStatusAdvertising;
        if(h.command == BleCommandDisable) radio_status = BleServiceStatusReady;
        // Laid out like BleState: one status byte and 18 address bytes, left at zero for no peer.
        // GetStatus sends all 19, Enable just the status, the other commands nothing.
        uint8_t state[19] = {radio_status};
        const uint32_t size = h.command == BleCommandGetStatus ? 19u : h.command == BleCommandEnable ? 1u : 0u;
        reply(BleIntercomFrameSourceSystem, BleIntercomFrameTypeResponse, h.command, 0, state, size);
        return;
    }
    // The service's own responses, such as the one to a phone's write, end the exchange and get no
    // answer.
    if(h.frame_type != BleIntercomFrameTypeRequest) return;
    if(h.command == BleServiceCommandInit) {
        reply(BleIntercomFrameSourceService, BleIntercomFrameTypeResponse, BleServiceCommandInit, h.service_index,
              nullptr, 0);
        return;
    }
    // The test sends this confirmation itself with ble_doubles_confirm_event.
    if(h.service_index == BleServiceIndexDeviceEvents && f.held) return;
    // Walks the pack and confirms each value in a frame of its own. For {2, 0, 1, x, 2, 2, y, z},
    // at is 1 and confirms index 0, moves by 3 to 4 and confirms index 2.
    for(uint32_t at = 1, k = 0; k < data[0]; k++) {
        const uint8_t confirm[2] = {1, data[at]};
        reply(BleIntercomFrameSourceService, BleIntercomFrameTypeResponse, BleServiceCommandUpdate, h.service_index,
              confirm, 2);
        at += 2u + data[at + 1];
    }
}

int32_t radio_thread(void*) {
    // Kept on the heap to spare the thread's 4096-byte stack, which also carries the buffer in
    // reply and the service's receive callback.
    Frame* f = static_cast<Frame*>(malloc(sizeof(Frame)));
    for(;;) {
        if(vuxo_message_queue_get(outbox, f, VuxoWaitForever) == VuxoStatusOk) answer(*f);
    }
    return 0;
}

} // namespace

extern "C" {

void ble_doubles_start(void) {
    // The queue doubles as the mark that everything is set up, so later calls change nothing.
    if(outbox) return;
    outbox = vuxo_message_queue_alloc(16, sizeof(Frame));
    lock = vuxo_mutex_alloc(VuxoMutexTypeNormal);
    sent = static_cast<Frame*>(calloc(kKept, sizeof(Frame)));
    intercom.state = vuxo_state_alloc(sizeof(uint8_t));
    const uint8_t ok = IntercomStatusOk;
    // Set before the record is created, so whoever opens it finds the link up.
    vuxo_state_set(intercom.state, &ok);
    power.hub = vuxo_pubsub_alloc();
    vuxo_record_create(INTERCOM_RECORD, &intercom);
    vuxo_record_create(RECORD_POWER, &power);
    // Points at the power object too; the network functions defined below take no instance and
    // never look at it.
    vuxo_record_create(RECORD_NETWORK, &power);
    VuxoThread* t = vuxo_thread_alloc_ex("BleRadio", 4096, radio_thread, nullptr);
    vuxo_thread_start(t);
}

uint32_t ble_doubles_sent_count(void) {
    vuxo_mutex_acquire(lock, VuxoWaitForever);
    const uint32_t n = sent_count;
    vuxo_mutex_release(lock);
    return n;
}

size_t ble_doubles_sent(uint32_t index, uint8_t* out, size_t size) {
    vuxo_mutex_acquire(lock, VuxoWaitForever);
    size_t n = 0;
    // Returns 0 for a frame not sent yet or no longer kept; a longer frame is cut to the size of
    // the caller's buffer.
    if(index < sent_count && index < kKept) {
        n = sent[index].size < size ? sent[index].size : size;
        memcpy(out, sent[index].data, n);
    }
    vuxo_mutex_release(lock);
    return n;
}

void ble_doubles_inject(const void* data, size_t size) {
    ble_channel.callback(data, size, ble_channel.context);
}

void ble_doubles_hold_event_confirmations(bool hold) {
    __atomic_store_n(&hold_events, hold, __ATOMIC_RELEASE);
}

void ble_doubles_confirm_event(void) {
    // One value confirmed, for characteristic 0.
    const uint8_t confirm[2] = {1, 0};
    reply(BleIntercomFrameSourceService, BleIntercomFrameTypeResponse, BleServiceCommandUpdate,
          BleServiceIndexDeviceEvents, confirm, 2);
}

IntercomChannel* intercom_channel_open(Intercom*, IntercomChannelId id, IntercomRxCallback callback, void* context) {
    if(id == IntercomChannelIdBle) {
        ble_channel.callback = callback;
        ble_channel.context = context;
    }
    return &ble_channel;
}

size_t intercom_tx(IntercomChannel*, const void* data, size_t data_size, uint32_t) {
    // A result other than the full size is what the service's send reports as a frame not sent.
    if(data_size > BLE_FRAME_MAX) return 0;
    Frame f{};
    f.size = static_cast<uint32_t>(data_size);
    // Decided as it is sent, not when the far end's thread gets to it: a hold asked for later
    // must not catch a value sent before it.
    f.held = __atomic_load_n(&hold_events, __ATOMIC_ACQUIRE);
    memcpy(f.data, data, data_size);
    // Logged before it is queued, so a test that sees the answer also finds the frame in the log.
    // The lock is released before the put, which can block on a full queue.
    vuxo_mutex_acquire(lock, VuxoWaitForever);
    if(sent_count < kKept) sent[sent_count] = f;
    sent_count++;
    vuxo_mutex_release(lock);
    vuxo_message_queue_put(outbox, &f, VuxoWaitForever);
    return data_size;
}

VuxoState* intercom_get_state(const Intercom* instance) {
    return instance->state;
}

const char* intercom_channel_id_name(IntercomChannelId) {
    return "Ble";
}

void power_get_info(Power*, PowerInfo* info) {
    memset(info, 0, sizeof *info);
    // A fixed charge that tests can expect; the remaining fields are zero.
    info->charge = 64;
}

VuxoPubSub* power_get_pubsub(Power* p) {
    return p->hub;
}

} // extern "C"

// No tunnel runs in these tests: its thread's socket set-up is never reached.
extern "C" void network_init_current_thread(void) {}
extern "C" void network_deinit_current_thread(void) {}
