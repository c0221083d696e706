// A GATT service whose data this side owns: its characteristics' values, the Service frames that
// keep them in step with the co-processor's GATT server, and one processing step at a time in
// the BLE thread.
#include "ble_i.h"

#include <stdlib.h>
#include <string.h>
#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>

namespace {

// Runs one GATT service as a sequence of queued steps. Each queue entry is only a service pointer,
// and ble_service_process decides its meaning: a frame waiting in frame_buf is handled, otherwise
// the service's run callback is called and its changed values are sent. frame_lock hands frame_buf
// from the thread that fills it to the BLE thread, which gives it back after processing.
// service_lock guards the values and tx_buf. A service becomes ready only after its Init request
// has gone out and the Init response has been processed.
constexpr const char* kTag = "BleServiceBase";
constexpr const char* kTagU5 = "BleServiceU5";
// At most this many values of one phone write reach their callbacks (the largest service has 3).
constexpr size_t kMaxItems = 4;

// Copies the header out, so the result does not depend on the alignment of the buffer or on later
// changes to it.
BleIntercomFrameHeader header_of(const uint8_t* frame) {
    BleIntercomFrameHeader h;
    memcpy(&h, frame, sizeof h);
    return h;
}

// Stores a value and marks it for the next Run step. A characteristic without a buffer gets one as
// large as this first value, and that size stays its maximum: after a first value of 4 bytes, 5
// bytes halt the device. The caller holds service_lock.
void set_value(BleCharacteristicObject& c, const void* data, size_t size) {
    if(!c.data) {
        // Sized by its first value.
        vuxo_check(size <= BLE_FRAME_MAX);
        c.max_data_size = static_cast<uint8_t>(size);
        // An empty value still allocates one byte, because a null data pointer means that the
        // characteristic has not been sized yet.
        c.data = static_cast<uint8_t*>(calloc(1, size ? size : 1));
    }
    if(size > c.max_data_size) vuxo_crash("BLE value too large");
    if(size) memcpy(c.data, data, size);
    c.data_size = static_cast<uint8_t>(size);
    c.modified = true;
}

// Packs the characteristics into `out` (after the header); returns the pack's size.
size_t pack(BleServiceObject* s, bool modified_only, uint8_t* out) {
    // Position 0 is kept for the count, which is known only after the loop. Two values of 1 and 4
    // bytes give 1 + (2 + 1) + (2 + 4) = 10 bytes.
    size_t n = 1;
    uint8_t count = 0;
    for(uint8_t i = 0; i < s->config->char_count; i++) {
        BleCharacteristicObject& c = s->chars[i];
        if(modified_only && !c.modified) continue;
        out[n++] = c.descriptor->intercom_index;
        out[n++] = c.data_size;
        if(c.data_size) memcpy(out + n, c.data, c.data_size);
        n += c.data_size;
        c.modified = false;
        count++;
    }
    out[0] = count;
    // With nothing to pack the result is 0, not 1, which lets send_pack skip the frame altogether.
    return count ? n : 0;
}

// Puts the header in front of data the caller has already placed in tx_buf at offset 12, so
// service_lock must be held from filling the buffer until the frame is handed over. The frame
// limit of 499 bytes leaves 487 for the data.
void send(BleServiceObject* s, uint8_t type, uint8_t command, bool result, size_t data_size) {
    const size_t total = BLE_FRAME_HEADER_SIZE + data_size;
    if(total > BLE_FRAME_MAX) vuxo_crash("BLE frame too large");
    BleIntercomFrameHeader h{};
    h.source = BleIntercomFrameSourceService;
    h.frame_type = type;
    h.command = command;
    h.service_index = s->config->index;
    h.result = result;
    h.data_size = static_cast<uint32_t>(data_size);
    memcpy(s->tx_buf, &h, sizeof h);
    if(intercom_tx(s->intercom_ch, s->tx_buf, total, BLE_TX_TIMEOUT_MS) != total)
        VUXO_LOG_E(kTag, "%s - frame not sent: link busy", s->config->name);
}

void send_pack(BleServiceObject* s, uint8_t command, bool modified_only) {
    const size_t n = pack(s, modified_only, s->tx_buf + BLE_FRAME_HEADER_SIZE);
    if(n) send(s, BleIntercomFrameTypeRequest, command, true, n);
}

// A phone's value copied with its callback and context, so that it can be delivered after the lock
// is released, when the characteristic may already hold something newer.
struct Pending {
    BleDataUpdatedCallback cb;
    void* ctx;
    uint8_t size;
    uint8_t data[BLE_UART_NORDIC_MAX];
};

// A phone wrote values: each item is checked against the pack and the characteristic, a bad one
// dropped; the callbacks run once the service's lock is given back.
BleServiceStep update_request(BleServiceObject* s, const uint8_t* data, uint32_t size, Pending* pending,
                              size_t* pending_count) {
    if(size == 0) {
        VUXO_LOG_W(kTag, "Data_size == 0");
        return BleServiceStepIdle;
    }
    const uint8_t count = data[0];
    size_t at = 1;
    for(uint8_t k = 0; k < count; k++) {
        // The first test keeps the size byte from being read beyond the pack. In a 6-byte pack, an
        // item at 1 with size 3 ends exactly at 6 and is accepted; in a 5-byte pack it is refused.
        // The loop stops here because a wrong length leaves the start of the next item unknown.
        if(at + 2 > size || at + 2 + data[at + 1] > size) {
            VUXO_LOG_W(kTag, "%s - item %u outside the pack", s->config->name, k);
            break;
        }
        const uint8_t index = data[at], n = data[at + 1];
        const uint8_t* value = data + at + 2;
        // Advanced before the characteristic is checked, so that a dropped item is stepped over
        // and the ones after it are still read.
        at += 2u + n;
        if(index >= s->config->char_count || !s->chars[index].data || n > s->chars[index].max_data_size) {
            VUXO_LOG_W(kTag, "%s - item %u (characteristic %u, %u bytes) dropped", s->config->name, k, index, n);
            continue;
        }
        BleCharacteristicObject& c = s->chars[index];
        // Written directly instead of through set_value, which would mark the value as modified
        // and send the phone its own data back.
        memcpy(c.data, value, n);
        c.data_size = n;
        if(c.update_cb) {
            // An own value that was still waiting to be sent has just been overwritten, so there
            // is nothing left to send for it.
            c.modified = false;
            if(*pending_count < kMaxItems) {
                Pending& p = pending[(*pending_count)++];
                p.cb = c.update_cb;
                p.ctx = c.update_ctx;
                p.size = n;
                memcpy(p.data, value, n);
            }
        }
    }
    // The response carries the count as received, dropped items included. It is built in tx_buf
    // because data still points into frame_buf.
    s->tx_buf[BLE_FRAME_HEADER_SIZE] = count;
    send(s, BleIntercomFrameTypeResponse, BleServiceCommandUpdate, true, 1);
    return BleServiceStepIdle;
}

} // namespace

extern "C" {

BleServiceObject* ble_service_alloc(Ble* ble, const BleServiceDescriptor* config, VuxoMessageQueue* queue,
                                    IntercomChannel* channel) {
    vuxo_check(ble && config && queue);
    auto* s = static_cast<BleServiceObject*>(calloc(1, sizeof(BleServiceObject)));
    s->config = config;
    s->ble = ble;
    s->message_queue = queue;
    s->intercom_ch = channel;
    // Recursive, because the init and run callbacks are called with this lock held and may
    // themselves call ble_service_write_data, which takes it again.
    s->service_lock = vuxo_mutex_alloc(VuxoMutexTypeRecursive);
    // A semaphore and not a mutex: it is taken by the thread that delivers a frame and released by
    // the one that processes it. It starts free, with room for one frame.
    s->frame_lock = vuxo_semaphore_alloc(1, 1);
    s->error = vuxo_string_alloc();
    s->chars = static_cast<BleCharacteristicObject*>(calloc(config->char_count, sizeof(BleCharacteristicObject)));
    for(uint8_t i = 0; i < config->char_count; i++) {
        BleCharacteristicObject& c = s->chars[i];
        c.descriptor = &config->chars[i];
        // Indexes received in frames are used directly as subscripts of chars, so the descriptor
        // table must be in index order without gaps.
        vuxo_check(c.descriptor->intercom_index == i);
        c.max_data_size = c.descriptor->initial_data_size;
        // A characteristic with an initial size of 0 keeps a null buffer until its first own
        // value; phone writes to it are dropped until then.
        if(c.max_data_size) {
            c.data = static_cast<uint8_t*>(calloc(1, c.max_data_size));
            c.data_size = c.max_data_size;
        }
    }
    return s;
}

void ble_service_set_channel(BleServiceObject* s, IntercomChannel* channel) {
    vuxo_mutex_acquire(s->service_lock, VuxoWaitForever);
    s->intercom_ch = channel;
    vuxo_mutex_release(s->service_lock);
}

// The queue item is the pointer itself, hence its address is passed. Entries do not say whether
// they stand for a frame or a run.
bool ble_service_enqueue_message(BleServiceObject* service) {
    if(vuxo_message_queue_put(service->message_queue, &service, BLE_QUEUE_WAIT_MS) == VuxoStatusOk) return true;
    VUXO_LOG_W(kTag, "%s - unable to enqueue for processing", service->config->name);
    return false;
}

// Starts the service by placing an Init request in its own frame_buf, as if it had been received.
// ble_service_process then runs the init callback and sends the real request from the BLE thread.
void ble_service_enqueue_init(BleServiceObject* s) {
    vuxo_mutex_acquire(s->service_lock, VuxoWaitForever);
    if(vuxo_semaphore_acquire(s->frame_lock, BLE_FRAME_LOCK_WAIT_MS) != VuxoStatusOk) {
        VUXO_LOG_W(kTag, "%s - frame lock failed", s->config->name);
        vuxo_mutex_release(s->service_lock);
        return;
    }
    BleIntercomFrameHeader h{};
    h.source = BleIntercomFrameSourceService;
    h.frame_type = BleIntercomFrameTypeRequest;
    h.command = BleServiceCommandInit;
    h.service_index = s->config->index;
    // Must be nonzero: a zero result is treated as an error frame before the command is looked at.
    h.result = 1;
    memcpy(s->frame_buf, &h, sizeof h);
    s->frame_pending = true;
    VUXO_LOG_I(kTag, "%s - enqueue init", s->config->name);
    vuxo_mutex_release(s->service_lock);
    // Queued after service_lock is released, since this may wait for a slot and the thread that
    // empties the queue needs that lock.
    ble_service_enqueue_message(s);
}

BleServiceStep ble_service_process(BleServiceObject* s) {
    Pending pending[kMaxItems];
    size_t pending_count = 0;
    BleCharacteristicObject* confirmed = nullptr;
    uint8_t confirmations = 0;
    BleServiceStep step = BleServiceStepIdle;
    vuxo_mutex_acquire(s->service_lock, VuxoWaitForever);
    // If a value change and a frame are both queued, the first entry handles the frame and the
    // second finds none and runs. A failed run does not fail the service: values already marked
    // stay marked and go out with a later run.
    if(!s->frame_pending) {
        // Run: the service's own values, sent when changed.
        if(s->config->run && !s->config->run(s)) {
            VUXO_LOG_W(kTagU5, "%s - run error", s->config->name);
        } else {
            send_pack(s, BleServiceCommandUpdate, true);
        }
        vuxo_mutex_release(s->service_lock);
        return BleServiceStepIdle;
    }
    const BleIntercomFrameHeader h = header_of(s->frame_buf);
    const uint8_t* data = s->frame_buf + BLE_FRAME_HEADER_SIZE;
    // Tested before the command, so an error frame fails the service whatever it answers, an
    // Update included.
    if(!h.result) {
        vuxo_string_printf(s->error, "Error, frame_type: %d, cmd: %d,", h.frame_type, h.command);
        s->ready = false;
        step = BleServiceStepFailed;
    } else if(h.command == BleServiceCommandInit && h.frame_type == BleIntercomFrameTypeRequest) {
        const bool ok = s->config->init ? s->config->init(s) : true;
        if(ok) {
            const size_t n = pack(s, false, s->tx_buf + BLE_FRAME_HEADER_SIZE);
            // Init is sent even without characteristics; the single data byte is then the count 0
            // that pack wrote.
            send(s, BleIntercomFrameTypeRequest, BleServiceCommandInit, true, n ? n : 1);
        } else if(vuxo_string_empty(s->error)) {
            vuxo_string_set_str(s->error, "init failed");
        }
        // Ok means here that the init callback succeeded; ready is set only by the co-processor's
        // response.
        step = ok ? BleServiceStepOk : BleServiceStepFailed;
    } else if(h.command == BleServiceCommandInit) {
        s->ready = true;
        step = BleServiceStepOk;
    } else if(h.command == BleServiceCommandUpdate && h.frame_type == BleIntercomFrameTypeRequest) {
        step = update_request(s, data, h.data_size, pending, &pending_count);
    } else if(h.command == BleServiceCommandUpdate) {
        // The co-processor sent a value: the count, then the characteristic's index.
        if(h.data_size >= 2 && data[1] < s->config->char_count) {
            confirmed = &s->chars[data[1]];
            confirmations = data[0];
        }
    } else {
        VUXO_LOG_E(kTag, "%s - Unknown command %u", s->config->name, h.command);
    }
    s->frame_pending = false;
    // Released before the callbacks run, so the receive thread can deliver the next frame while
    // they work.
    vuxo_semaphore_release(s->frame_lock);
    vuxo_mutex_release(s->service_lock);
    for(size_t i = 0; i < pending_count; i++) pending[i].cb(pending[i].size, pending[i].data, pending[i].ctx);
    if(confirmed && confirmed->tx_done_cb) {
        // One call per confirmed value: the data {2, 1} calls the callback of characteristic 1
        // twice.
        for(uint8_t i = 0; i < confirmations; i++) confirmed->tx_done_cb(confirmed->tx_done_ctx);
    }
    return step;
}

// Waits for the previous frame to be processed and drops the new one after 500 ms. On success
// frame_lock stays taken; ble_service_process releases it.
void ble_service_process_mailbox(BleServiceObject* s, const uint8_t* frame, size_t size) {
    if(size > BLE_FRAME_MAX) {
        VUXO_LOG_E(kTag, "%s - frame of %u bytes dropped", s->config->name, static_cast<unsigned>(size));
        return;
    }
    if(vuxo_semaphore_acquire(s->frame_lock, BLE_FRAME_LOCK_WAIT_MS) != VuxoStatusOk) {
        VUXO_LOG_W(kTag, "%s - frame lock failed", s->config->name);
        return;
    }
    memcpy(s->frame_buf, frame, size);
    s->frame_pending = true;
    ble_service_enqueue_message(s);
}

bool ble_service_is_ready(BleServiceObject* s) {
    vuxo_mutex_acquire(s->service_lock, VuxoWaitForever);
    const bool ready = s->ready;
    vuxo_mutex_release(s->service_lock);
    return ready;
}

const char* ble_service_get_name(const BleServiceObject* s) {
    return s->config->name;
}

const char* ble_service_get_error(BleServiceObject* s) {
    return vuxo_string_get_cstr(s->error);
}

// Only stores the value. It leaves with the next Run step, so the caller must also queue the
// service with ble_service_enqueue_message.
void ble_service_write_data(BleServiceObject* s, uint8_t index, const void* data, size_t size) {
    vuxo_check(index < s->config->char_count);
    vuxo_mutex_acquire(s->service_lock, VuxoWaitForever);
    set_value(s->chars[index], data, size);
    vuxo_mutex_release(s->service_lock);
}

void ble_service_register_update_callback(BleServiceObject* s, uint8_t index, BleDataUpdatedCallback cb,
                                          void* context) {
    vuxo_check(index < s->config->char_count);
    vuxo_mutex_acquire(s->service_lock, VuxoWaitForever);
    s->chars[index].update_cb = cb;
    s->chars[index].update_ctx = context;
    vuxo_mutex_release(s->service_lock);
}

void ble_service_register_transmission_done_callback(BleServiceObject* s, uint8_t index, BleDataTransmitDoneCallback cb,
                                                     void* context) {
    vuxo_check(index < s->config->char_count);
    vuxo_mutex_acquire(s->service_lock, VuxoWaitForever);
    s->chars[index].tx_done_cb = cb;
    s->chars[index].tx_done_ctx = context;
    vuxo_mutex_release(s->service_lock);
}

// Computes the size without clearing the modified marks. With nothing to send it returns 1, for
// the count byte, where pack returns 0.
size_t ble_service_pack_size(const BleServiceObject* s, bool modified_only) {
    size_t n = 1;
    for(uint8_t i = 0; i < s->config->char_count; i++) {
        if(!modified_only || s->chars[i].modified) n += 2u + s->chars[i].data_size;
    }
    return n;
}

} // extern "C"
