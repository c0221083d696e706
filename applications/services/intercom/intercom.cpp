// The intercom service: resets the co-processor, checks that it is there and runs the same build,
// then carries 1024-byte frames for twelve channels, one frame on the line each way (the next one
// to send built ahead).
#include "intercom_i.h"

#include <stdlib.h>
#include <string.h>
#include <version.h>
#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>
#include <vuxo/core/string.h>
#include <vuxo/core/thread.h>
#include <vuxo_hal/vuxo_hal_cortex.h>
#include <vuxo_hal/vuxo_hal_power.h>

static_assert(sizeof(IntercomFrame) == INTERCOM_FRAME_SIZE, "one frame is 1024 bytes on the wire");
static_assert(sizeof(IntercomMetaFrame) == 2, "a meta frame is 2 bytes");

const char* const intercom_channel_names[IntercomChannelIdMax] = {
    "Input",        "Wifi",      "WifiData", "StatusLights", "Cli",   "Ble",
    "CryptoBackup", "TlsCrypto", "Matter",   "SlInfo",       "Debug", "Meta",
};

namespace {

constexpr const char* kTagSrv = "IntercomSrv";
constexpr const char* kTagSync = "IntercomSync";
constexpr const char* kTagChannel = "IntercomChannel";

constexpr uint32_t kEventStatus = 1u << 0;
constexpr uint32_t kEventTxDone = 1u << 1;
constexpr uint32_t kEventTxFrame = 1u << 2;

constexpr uint8_t kTxSlots = INTERCOM_TX_SLOTS;

constexpr uint32_t kRxFlagFrame = 1u << 0;
constexpr uint32_t kRxFlagStop = 1u << 1;
constexpr uint32_t kRxFlagLost = 1u << 2;

constexpr uint32_t kPeerReady = 1u << 0;

constexpr uint32_t kPresenceSampleUs = 10;
constexpr int32_t kPresenceConfidence = 100;

IntercomStatus get_status(Intercom* intercom) {
    uint8_t status;
    vuxo_state_get(intercom->state, &status);
    return static_cast<IntercomStatus>(status);
}

void set_status(Intercom* intercom, IntercomStatus status) {
    const uint8_t value = static_cast<uint8_t>(status);
    vuxo_state_set(intercom->state, &value);
}

[[noreturn]] void suspend_self() {
    for(;;) vuxo_thread_suspend(vuxo_thread_get_current_id());
}

[[noreturn]] void intercom_unrecoverable_error() {
    VUXO_LOG_E(kTagSrv, "Unrecoverable error encountered. Suspending service...");
    suspend_self();
}

// Time left of a budget of `budget` ms that started at `start`; 0 once spent.
uint32_t time_left(uint32_t start, uint32_t budget) {
    const uint32_t elapsed = vuxo_get_tick() - start;
    return elapsed >= budget ? 0 : budget - elapsed;
}

bool wait_presence(Intercom* intercom, uint32_t start) {
    int32_t confidence = 0;
    while(time_left(start, INTERCOM_SYNC_BUDGET_MS) > 0) {
        // CTS low: the other side holds us clear to send.
        if(vuxo_hal_serial_get_pin_state(intercom->serial, VuxoHalSerialPinCts)) {
            if(confidence > 0) confidence--;
        } else if(++confidence >= kPresenceConfidence) {
            return true;
        }
        vuxo_hal_cortex_delay_us(kPresenceSampleUs);
    }
    return false;
}

bool handshake(Intercom* intercom, uint32_t start) {
    const char* hash = version_get_githash(nullptr);
    for(size_t i = 0; hash[i] != '\0'; i++) {
        const uint8_t byte = static_cast<uint8_t>(hash[i]);
        uint32_t left = time_left(start, INTERCOM_SYNC_BUDGET_MS);
        if(left == 0 || vuxo_hal_serial_tx(intercom->serial, &byte, 1, static_cast<int32_t>(left)) != 1) return false;
        if(!vuxo_hal_serial_tx_wait_complete(intercom->serial, time_left(start, INTERCOM_SYNC_BUDGET_MS))) return false;
        // The peer echoes the characters of its own hash; everything else is dropped. An echo
        // that came while this thread was held off past the budget still counts.
        const bool echoed = vuxo_hal_poll_until([start] { return time_left(start, INTERCOM_SYNC_BUDGET_MS) == 0; },
                                                [intercom, byte] {
                                                    if(!vuxo_hal_serial_rx_available(intercom->serial)) {
                                                        vuxo_thread_yield();
                                                        return false;
                                                    }
                                                    return vuxo_hal_serial_rx(intercom->serial) == byte;
                                                });
        if(!echoed) return false;
    }
    return true;
}

bool intercom_sync_serial(Intercom* intercom) {
    const uint32_t start = vuxo_get_tick();
    if(!wait_presence(intercom, start)) {
        VUXO_LOG_E(kTagSync, "No presence signal from the other side");
        return false;
    }
    if(!handshake(intercom, start)) {
        VUXO_LOG_E(kTagSync, "Handshake failure, possible version mismatch");
        return false;
    }
    return true;
}

void intercom_startup_sequence(Intercom* intercom) {
    vuxo_hal_power_reset_917(false);
    set_status(intercom, intercom_sync_serial(intercom) ? IntercomStatusOk : IntercomStatusErrorSync);
}

// ---- Transmission ----

// Two frames are built ahead of the line: the TX-complete interrupt starts the next one's DMA
// itself, so the line does not wait for a sender thread's wake-up between frames. Each slot's
// return opens it to the next sender; the service only guards the transmission with its timer.
void start_frame(Intercom* intercom, uint8_t slot) {
    vuxo_hal_serial_dma_tx(intercom->serial, reinterpret_cast<const uint8_t*>(&intercom->tx_frames[slot]),
                           INTERCOM_FRAME_SIZE);
}

void tx_complete_isr(VuxoHalSerialHandle* handle, VuxoHalSerialTxEvent event, void* context) {
    (void)handle;
    if(event != VuxoHalSerialTxEventComplete) return;
    auto* intercom = static_cast<Intercom*>(context);
    {
        vuxo::CriticalSection critical;
        intercom->tx_head = static_cast<uint8_t>((intercom->tx_head + 1) % kTxSlots);
        __atomic_store_n(&intercom->tx_queued, static_cast<uint8_t>(intercom->tx_queued - 1), __ATOMIC_SEQ_CST);
        if(intercom->tx_queued > 0) start_frame(intercom, intercom->tx_head);
    }
    vuxo_event_loop_set_custom_event(intercom->event_loop, kEventTxDone);
    vuxo_semaphore_release(intercom->tx_slots);
}

void tx_timeout(void* context) {
    set_status(static_cast<Intercom*>(context), IntercomStatusErrorTimeout);
}

// Ticks left until `deadline`; VuxoWaitForever stays for ever (now + 0xFFFFFFFF would wrap to
// "already passed").
uint32_t ticks_left(bool forever, uint32_t deadline) {
    if(forever) return VuxoWaitForever;
    const int32_t left = static_cast<int32_t>(deadline - vuxo_get_tick());
    return left > 0 ? static_cast<uint32_t>(left) : 0;
}

size_t intercom_tx_internal(IntercomChannel* channel, const uint8_t* data, size_t data_size, bool forever,
                            uint32_t deadline) {
    Intercom* intercom = channel->intercom;
    const auto id = static_cast<IntercomChannelId>(channel - intercom->channels);
    // One sender at a time: the frames go out in the order they were built.
    if(vuxo_mutex_acquire(intercom->tx_mutex, ticks_left(forever, deadline)) != VuxoStatusOk) return 0;
    size_t sent = 0;
    while(sent < data_size) {
        if(vuxo_semaphore_acquire(intercom->tx_slots, ticks_left(forever, deadline)) != VuxoStatusOk) break;
        // A failed link stays down: a slot freed after the failure is kept, and the sender waits
        // as on a stalled line.
        if(get_status(intercom) > IntercomStatusUnknown) continue;
        // The slot after those queued is free: the interrupt only takes from the head.
        const uint8_t slot = intercom->tx_tail;
        intercom->tx_tail = static_cast<uint8_t>((slot + 1) % kTxSlots);
        sent += intercom_build_frame(&intercom->tx_frames[slot], id, data + sent, data_size - sent);
        {
            vuxo::CriticalSection critical;
            __atomic_store_n(&intercom->tx_queued, static_cast<uint8_t>(intercom->tx_queued + 1), __ATOMIC_SEQ_CST);
            if(intercom->tx_queued == 1) start_frame(intercom, slot);
        }
        vuxo_event_loop_set_custom_event(intercom->event_loop, kEventTxFrame);
    }
    vuxo_mutex_release(intercom->tx_mutex);
    return sent;
}

void intercom_channel_send_ready(IntercomChannel* channel) {
    Intercom* intercom = channel->intercom;
    const IntercomMetaFrame meta = {IntercomMetaTypeChannelReady, static_cast<uint8_t>(channel - intercom->channels)};
    vuxo_check(intercom_tx_internal(&intercom->channels[IntercomChannelIdMeta], reinterpret_cast<const uint8_t*>(&meta),
                                    sizeof meta, true, 0) == sizeof meta);
    VUXO_LOG_D(kTagChannel, "THIS side ready: %s",
               intercom_channel_id_name(static_cast<IntercomChannelId>(meta.channel_id)));
}

// ---- Reception ----

void intercom_meta_channel_ready(Intercom* intercom, const IntercomMetaFrame* meta) {
    vuxo_check(meta->channel_id < IntercomChannelIdMeta);
    vuxo_event_flag_set(intercom->channels[meta->channel_id].flags, kPeerReady);
    VUXO_LOG_D(kTagChannel, "OTHER side ready: %s",
               intercom_channel_id_name(static_cast<IntercomChannelId>(meta->channel_id)));
}

void intercom_meta_channel_data(const void* data, size_t data_size, void* context) {
    vuxo_check(data_size == sizeof(IntercomMetaFrame));
    const auto* meta = static_cast<const IntercomMetaFrame*>(data);
    vuxo_check(meta->type == IntercomMetaTypeChannelReady);
    intercom_meta_channel_ready(static_cast<Intercom*>(context), meta);
}

void rx_isr(VuxoHalSerialHandle* handle, VuxoHalSerialRxEvent events, void* context) {
    (void)handle;
    // A failed reception lost bytes of the frame: the stream is out of step from there on.
    if(events & VuxoHalSerialRxEventOverrunError) {
        vuxo_thread_flags_set(static_cast<VuxoThreadId>(context), kRxFlagLost);
    } else if(events & VuxoHalSerialRxEventData) {
        vuxo_thread_flags_set(static_cast<VuxoThreadId>(context), kRxFlagFrame);
    }
}

void rx_status_changed(const void* item, void* context) {
    if(*static_cast<const uint8_t*>(item) != IntercomStatusOk) {
        vuxo_thread_flags_set(static_cast<VuxoThreadId>(context), kRxFlagStop);
    }
}

void dispatch(Intercom* intercom, const IntercomFrame* frame) {
    // A good check does not make the id one of the table's: such a frame names no channel.
    if(frame->channel_id >= IntercomChannelIdMax) {
        VUXO_LOG_W(kTagChannel, "Frame for unknown channel %u dropped", static_cast<unsigned>(frame->channel_id));
        return;
    }
    IntercomChannel* channel = &intercom->channels[frame->channel_id];
    if(!channel->rx_callback) {
        VUXO_LOG_W(kTagChannel, "rx_callback==NULL, other side sent data");
        return;
    }
    const uint32_t start = vuxo_get_tick();
    channel->rx_callback(frame->data, frame->data_size, channel->callback_context);
    const uint32_t took = vuxo_get_tick() - start;
    // Callbacks must only copy and post: while one runs, RTS holds every channel up.
    if(took > INTERCOM_SLOW_CALLBACK_MS) {
        VUXO_LOG_W(kTagChannel, "%s callback took %lu ms", intercom_channel_names[frame->channel_id],
                   static_cast<unsigned long>(took));
    }
}

int32_t intercom_rx_thread(void* context) {
    auto* intercom = static_cast<Intercom*>(context);
    VuxoThreadId self = vuxo_thread_get_current_id();
    vuxo_hal_serial_set_rx_callback(intercom->serial, rx_isr, self);
    vuxo_state_subscribe(intercom->state, rx_status_changed, self);
    for(;;) {
        vuxo_hal_serial_dma_rx_start(intercom->serial, reinterpret_cast<uint8_t*>(&intercom->rx_frame),
                                     INTERCOM_FRAME_SIZE);
        const uint32_t flags =
            vuxo_thread_flags_wait(kRxFlagFrame | kRxFlagStop | kRxFlagLost, VuxoFlagWaitAny, VuxoWaitForever);
        if((flags & VuxoFlagError) || (flags & kRxFlagStop)) suspend_self();
        // Without a start byte there is no finding the next frame again: the link ends as on a
        // frame that fails its check.
        if(flags & kRxFlagLost) {
            VUXO_LOG_E(kTagSrv, "Frame reception failed, bytes lost");
            set_status(intercom, IntercomStatusErrorFraming);
            suspend_self();
        }
        if(!intercom_frame_is_valid(&intercom->rx_frame)) {
            set_status(intercom, IntercomStatusErrorFraming);
            intercom_dump_frame(&intercom->rx_frame);
            suspend_self();
        }
        dispatch(intercom, &intercom->rx_frame);
    }
}

// ---- Service thread ----

void begin_operation(Intercom* intercom) {
    vuxo_hal_serial_set_tx_callback(intercom->serial, tx_complete_isr, intercom);
    vuxo_hal_serial_dma_init(intercom->serial);
    VuxoThread* rx = vuxo_thread_alloc_ex("IntercomRxSrv", 2048, intercom_rx_thread, intercom);
    vuxo_thread_set_appid(rx, "intercom");
    vuxo_thread_start(rx);
    for(uint32_t i = 0; i < kTxSlots; i++) vuxo_check(vuxo_semaphore_release(intercom->tx_slots) == VuxoStatusOk);
}

void custom_events(uint32_t events, void* context) {
    auto* intercom = static_cast<Intercom*>(context);
    if(events & kEventStatus) {
        switch(get_status(intercom)) {
        case IntercomStatusUnknown: intercom_startup_sequence(intercom); break;
        case IntercomStatusOk: begin_operation(intercom); break;
        case IntercomStatusErrorSync:
            VUXO_LOG_E(kTagSrv, "Failed to sync with the other side");
            intercom_unrecoverable_error();
        case IntercomStatusErrorFraming: VUXO_LOG_E(kTagSrv, "Corrupt frame received"); intercom_unrecoverable_error();
        case IntercomStatusErrorTimeout:
            VUXO_LOG_E(kTagSrv, "Other side is not responding");
            intercom_unrecoverable_error();
        default: vuxo_crash("Invalid IntercomStatus value");
        }
    }
    // The timer runs while frames are queued, started anew by each frame that ends or comes: it
    // fires when the line has moved none of them for its time.
    if(events & (kEventTxDone | kEventTxFrame)) {
        if(__atomic_load_n(&intercom->tx_queued, __ATOMIC_SEQ_CST) > 0) {
            vuxo_event_loop_timer_start(intercom->tx_timer, INTERCOM_TX_TIMEOUT_MS);
        } else {
            vuxo_event_loop_timer_stop(intercom->tx_timer);
        }
    }
}

void status_changed(const void* item, void* context) {
    (void)item;
    vuxo_event_loop_set_custom_event(static_cast<Intercom*>(context)->event_loop, kEventStatus);
}

} // namespace

uint16_t intercom_crc16(const uint8_t* data, size_t size) {
    uint16_t crc = 0;
    for(size_t i = 0; i < size; i++) {
        const uint16_t a = static_cast<uint16_t>(data[i] ^ (crc >> 8));
        crc = static_cast<uint16_t>((crc << 8) ^ (a << 2) ^ (a << 1) ^ a);
    }
    return crc;
}

size_t intercom_build_frame(IntercomFrame* frame, IntercomChannelId channel_id, const void* data, size_t data_size) {
    const size_t size = data_size < INTERCOM_FRAME_DATA_MAX ? data_size : INTERCOM_FRAME_DATA_MAX;
    // The bytes after data_size keep what earlier frames left there: they carry no meaning.
    memcpy(frame->data, data, size);
    frame->data_size = static_cast<uint16_t>(size);
    frame->channel_id = static_cast<uint8_t>(channel_id);
    frame->check = intercom_crc16(reinterpret_cast<const uint8_t*>(frame), 3 + size);
    return size;
}

bool intercom_frame_is_valid(const IntercomFrame* frame) {
    // The size first: with 1020 or more the covered range would reach into the check itself.
    if(frame->data_size > INTERCOM_FRAME_DATA_MAX) return false;
    return frame->check == intercom_crc16(reinterpret_cast<const uint8_t*>(frame), 3u + frame->data_size);
}

void intercom_dump_frame(const IntercomFrame* frame) {
    VuxoString* text = vuxo_string_alloc_printf("chan : %hhu\r\nsize : %hu\r\ndata : \r\n", frame->channel_id,
                                                static_cast<unsigned short>(frame->data_size));
    for(size_t i = 0; i < INTERCOM_FRAME_DATA_MAX; i++) {
        if(i != 0 && i % 32 == 0) vuxo_string_cat_str(text, "\r\n");
        vuxo_string_cat_printf(text, "%02X ", frame->data[i]);
    }
    vuxo_string_cat_printf(text, "\r\ncheck: 0x%04X\r\n", static_cast<unsigned>(frame->check));
    vuxo_log_puts(vuxo_string_get_cstr(text));
    vuxo_string_free(text);
}

const char* intercom_channel_id_name(IntercomChannelId channel_id) {
    vuxo_check(channel_id < IntercomChannelIdMax);
    const char* name = intercom_channel_names[channel_id];
    return name ? name : "Unknown";
}

Intercom* intercom_alloc(void) {
    auto* intercom = static_cast<Intercom*>(malloc(sizeof(Intercom)));
    intercom->event_loop = vuxo_event_loop_alloc();
    intercom->tx_mutex = vuxo_mutex_alloc(VuxoMutexTypeNormal);
    intercom->tx_slots = vuxo_semaphore_alloc(kTxSlots, 0);
    intercom->tx_head = 0;
    intercom->tx_tail = 0;
    intercom->tx_queued = 0;
    intercom->tx_timer =
        vuxo_event_loop_timer_alloc(intercom->event_loop, tx_timeout, VuxoEventLoopTimerTypeOnce, intercom);
    intercom->serial = vuxo_hal_serial_control_acquire(VuxoHalSerialIdUsart1);
    vuxo_check(intercom->serial);
    intercom->state = vuxo_state_alloc(sizeof(uint8_t));
    vuxo_event_loop_set_custom_event_callback(intercom->event_loop, custom_events, intercom);
    vuxo_hal_serial_init(intercom->serial, INTERCOM_BAUD_RATE);
    vuxo_hal_serial_set_hw_flow_control(intercom->serial, VuxoHalSerialHwFlowControlRtsCts);
    for(uint32_t id = 0; id < IntercomChannelIdMax; id++) {
        IntercomChannel& channel = intercom->channels[id];
        channel.intercom = intercom;
        channel.flags = vuxo_event_flag_alloc();
        channel.rx_callback = nullptr;
        channel.callback_context = nullptr;
    }
    intercom->channels[IntercomChannelIdMeta].rx_callback = intercom_meta_channel_data;
    intercom->channels[IntercomChannelIdMeta].callback_context = intercom;
    set_status(intercom, IntercomStatusUnknown);
    vuxo_state_subscribe(intercom->state, status_changed, intercom);
    vuxo_record_create(INTERCOM_RECORD, intercom);
    return intercom;
}

int32_t intercom_srv(void* p) {
    (void)p;
    Intercom* intercom = intercom_alloc();
    vuxo_event_loop_run(intercom->event_loop);
    return 0;
}

IntercomChannel* intercom_channel_open(Intercom* instance, IntercomChannelId channel_id, IntercomRxCallback callback,
                                       void* context) {
    vuxo_check(instance);
    vuxo_check(channel_id < IntercomChannelIdMeta);
    IntercomChannel* channel = &instance->channels[channel_id];
    {
        // The receive thread reads both while dispatching.
        vuxo::CriticalSection critical;
        channel->rx_callback = callback;
        channel->callback_context = context;
    }
    intercom_channel_send_ready(channel);
    return channel;
}

size_t intercom_tx(IntercomChannel* channel, const void* data, size_t data_size, uint32_t timeout) {
    vuxo_check(channel && data && data_size > 0);
    const bool forever = timeout == VuxoWaitForever;
    const uint32_t deadline = vuxo_get_tick() + vuxo_ms_to_ticks(forever ? 0 : timeout);
    const uint32_t flags = vuxo_event_flag_wait(channel->flags, kPeerReady, VuxoFlagWaitAll | VuxoFlagNoClear,
                                                forever ? VuxoWaitForever : ticks_left(false, deadline));
    if(flags & VuxoFlagError) return 0;
    return intercom_tx_internal(channel, static_cast<const uint8_t*>(data), data_size, forever, deadline);
}

VuxoState* intercom_get_state(const Intercom* instance) {
    vuxo_check(instance);
    return instance->state;
}
