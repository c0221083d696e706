// The USB Power Delivery sink: CC line tracking, contract negotiation (fixed and programmable),
// keep-alive, hard resets and the passive fallback.
#include "usb_pd.h"

#include <stdlib.h>
#include <string.h>
#include <vuxo/core/check.h>
#include <vuxo/core/log.h>
#include <vuxo/core/mutex.h>
#include <vuxo/core/semaphore.h>
#include <vuxo/core/thread.h>
#include <vuxo/core/timer.h>
#include <vuxo_hal/vuxo_hal_ucpd.h>

namespace {

constexpr const char* kTag = "UsbPD";
// Interrupt and timer messages are dropped once this many wait, while post() blocks until a place
// is free.
constexpr uint32_t kQueueLength = 16;
constexpr uint32_t kCcPollMs = 500;
constexpr uint32_t kPpsKeepAliveMs = 10000;
// Our choice: how long the sink waits for the source's capabilities after a Hard Reset before it
// sends another one (the reset counts like a received one, so a source that never answers ends
// in the passive fallback). The host is slower than a PHY, hence more than the usual 620 ms.
constexpr uint32_t kWaitCapsMs = 2000;
constexpr uint32_t kTxIdleWaitMs = 1000;
// Resets one and two are followed by another wait for capabilities, and the third ends in passive
// mode.
constexpr uint8_t kHardResetsBeforeFallback = 2;

enum PdEventId : uint8_t {
    PdEventIdCCState = 0,
    PdEventIdRxDone = 1,
    PdEventIdRxError = 2,
    PdEventIdHrst = 3,
    PdEventIdCCPoll = 4,
    PdEventIdStart = 5,
    PdEventIdRequest = 6,
    PdEventIdPpsKeepAlive = 7,
    PdEventIdWaitCaps = 8,
};

// line_of() stores the driver's raw CC reading as the level without converting it, so these values
// must stay equal to what the driver reports.
enum PdCClineLevel : uint8_t {
    PdCClineLevelNC = 0,
    PdCClineLevelUsb500ma = 1,
    PdCClineLevel1500ma = 2,
    PdCClineLevel3000ma = 3,
};

struct PdMessage {
    uint8_t event;
    union {
        struct {
            uint8_t cc1, cc2;
        } cc_state;
        struct {
            uint8_t ord_set_type;
            uint8_t size;
            uint8_t data[34];
        } rx_done;
        struct {
            uint32_t voltage_mv, current_ma;
        } request_power;
    };
};
// The uint32_t pair aligns the union to 4, so event takes 4 bytes with its padding and rx_done
// takes 1 + 1 + 34 = 36. The queue is created with this size as its element size.
static_assert(sizeof(PdMessage) == 40, "PdMessage is 40 bytes");

} // namespace

struct PowerUsbPd {
    Power* power;
    VuxoMessageQueue* message_queue;
    VuxoTimer* cc_poll_timer;
    VuxoTimer* pps_keep_alive_timer;
    VuxoTimer* wait_caps_timer;
    VuxoSemaphore* tx_idle_sem;
    // Guards caps, which power_usb_pd_get_capabilities() may read from another thread. It is held
    // for short accesses and released before a transmit, a report or a nested request.
    VuxoMutex* cap_mutex;
    PowerUsbPdCapability caps;
    // The last request sent, kept because the source's Accept and PS_RDY replies do not repeat it.
    // Accept copies the id into caps, and PS_RDY reports the voltage and current.
    uint8_t req_cap_id;
    uint32_t req_voltage, req_current;
    // 0 when no single line is active, otherwise 1 or 2 for the CC line in use.
    uint8_t cc_line;
    uint8_t cc_line_level;
    // Both levels packed as cc1 * 4 + cc2, so cc1 = 3 with cc2 = 0 gives 12. The interrupt
    // compares against it to post changes and not repeats.
    uint8_t cc_irq_last;
    uint8_t rx_buf[32];
    uint8_t tx_msg_id;
    uint8_t src_rev_id;
    uint8_t hrst_count;
    bool started;
    // Set while the request in flight is a mere renewal of a programmable contract, so that its
    // PS_RDY is not reported as new power.
    bool pps_keep_alive;
    VuxoThreadId owner; // the thread that drains the queue
};

namespace {

void post(PowerUsbPd* pd, const PdMessage& m) {
    vuxo_check(vuxo_message_queue_put(pd->message_queue, &m, VuxoWaitForever) == VuxoStatusOk);
}

// Declared early because the calls form a loop: handle() leads to on_sop_message(), which requests
// power through submit(), which may call handle() again on the same stack.
void handle(PowerUsbPd* pd, const PdMessage& m);

// From the owner's own thread a message is handled at once: that thread drains the queue, so
// waiting for room in it would wait for ever.
void submit(PowerUsbPd* pd, const PdMessage& m) {
    if(vuxo_thread_get_current_id() == pd->owner)
        handle(pd, m);
    else
        post(pd, m);
}

void report(PowerUsbPd* pd, uint32_t mv, uint32_t ma) {
    power_on_usb_pd_update(pd->power, mv, ma);
}

// Builds a message in wire order, low byte first: a 16-bit header followed by 32-bit objects. One
// object makes 2 + 4 = 6 bytes. The wait for an idle transmitter can block the calling thread for
// up to kTxIdleWaitMs, so no lock should be held here.
void transmit(PowerUsbPd* pd, uint8_t type, const uint32_t* objects, uint8_t count) {
    // Room for the header and the seven objects a PD message can carry at most: 2 + 4 * 7 = 30. A
    // larger count would overrun it.
    uint8_t buf[30];
    const uint16_t header = pd_header_make(type, count, pd->src_rev_id, pd->tx_msg_id);
    buf[0] = static_cast<uint8_t>(header);
    buf[1] = static_cast<uint8_t>(header >> 8);
    for(uint8_t i = 0; i < count; i++)
        for(int b = 0; b < 4; b++) buf[2 + 4 * i + b] = static_cast<uint8_t>(objects[i] >> (8 * b));
    // "Sent" and "discarded" both free the transmitter; the limit covers a PHY that says neither.
    if(vuxo_semaphore_acquire(pd->tx_idle_sem, kTxIdleWaitMs) != VuxoStatusOk)
        VUXO_LOG_W(kTag, "Transmitter busy, sending anyway");
    vuxo_hal_ucpd_transmit(buf, 2u + 4u * count);
}

uint32_t passive_current(uint8_t level) {
    return level == PdCClineLevel1500ma ? 1500 : level == PdCClineLevel3000ma ? 3000 : 500;
}

// Brings the driver, the capabilities and the reported power in step with cc_line, which the
// caller sets first together with cc_line_level. Whatever the former source offered is forgotten,
// and 5 V at the passive current holds until a contract is made.
void line_change(PowerUsbPd* pd) {
    if(pd->cc_line) {
        // Message ids count per connection, so a new partner expects them to begin at 0.
        pd->tx_msg_id = 0;
        pd->src_rev_id = PdRevision30;
        vuxo_hal_ucpd_select_line(pd->cc_line);
    } else {
        vuxo_hal_ucpd_select_line(0);
    }
    const uint32_t passive = pd->cc_line ? passive_current(pd->cc_line_level) : 500;
    vuxo_mutex_acquire(pd->cap_mutex, VuxoWaitForever);
    pd->caps.cc_line = pd->cc_line;
    pd->caps.passive_mode_current = passive;
    pd->caps.cap_number = 0;
    pd->caps.cap_id_current = 0;
    vuxo_mutex_release(pd->cap_mutex);
    report(pd, 5000, passive);
}

void send_hard_reset(PowerUsbPd* pd) {
    vuxo_hal_ucpd_send_hard_reset();
    vuxo_timer_start(pd->wait_caps_timer, kWaitCapsMs);
}

// Picks a capability for the wanted voltage and current, remembers the request and sends it. A
// current of 0 means all that the capability offers: 5000 mV and 0 mA against one with current_max
// 3000 records and requests 3000 mA. When nothing fits, it returns with the earlier request and
// the timers untouched.
void send_request(PowerUsbPd* pd, uint32_t voltage, uint32_t current) {
    vuxo_mutex_acquire(pd->cap_mutex, VuxoWaitForever);
    const int i = pd_choose_capability(&pd->caps, voltage, current);
    if(i < 0) {
        vuxo_mutex_release(pd->cap_mutex);
        return;
    }
    // Copied so that the lock can go before transmit(), which may wait, and so that the request is
    // built from one consistent entry.
    const PowerPdCapability cap = pd->caps.cap[i];
    vuxo_mutex_release(pd->cap_mutex);
    if(current == 0) current = cap.current_max;
    pd->req_voltage = voltage;
    pd->req_current = current;
    pd->req_cap_id = cap.pdo_id;
    uint32_t rdo;
    if(cap.is_fixed) {
        VUXO_LOG_D(kTag, "Request fixed cap %u", cap.pdo_id);
        vuxo_timer_stop(pd->pps_keep_alive_timer);
        pd->pps_keep_alive = false;
        rdo = pd_fixed_request(cap.pdo_id, current);
    } else {
        VUXO_LOG_D(kTag, "Request PPS cap %u", cap.pdo_id);
        rdo = pd_pps_request(cap.pdo_id, voltage, current);
        // A source drops a programmable contract that is not renewed in time. The timer fires
        // once, and the request it triggers comes back through here and arms it again, so renewals
        // go on until a fixed request, a hard reset or a line change stops it.
        vuxo_check(vuxo_timer_start(pd->pps_keep_alive_timer, kPpsKeepAliveMs) == VuxoStatusOk);
    }
    transmit(pd, PdMsgRequest, &rdo, 1);
}

void unsupported(PowerUsbPd* pd, const char* what, uint8_t type) {
    VUXO_LOG_W(kTag, "Unsupported %s msg %u", what, type);
    // Not_Supported came with revision 3.0, so a source that speaks an older one gets Reject.
    transmit(pd, pd->src_rev_id == PdRevision30 ? PdMsgNotSupported : PdMsgReject, nullptr, 0);
}

// Handles a message already acknowledged in the interrupt where that was needed. Those not sent by
// a source in the downstream-facing role are ignored, and extended ones are refused before the
// object count is looked at.
void on_sop_message(PowerUsbPd* pd, const uint8_t* data, uint8_t size) {
    if(size < 2) return;
    const PdHeader h = pd_header_parse(static_cast<uint16_t>(data[0] | (data[1] << 8)));
    if(!h.from_dfp || !h.from_source) return;
    if(h.extended) {
        unsupported(pd, "ext", h.type);
        return;
    }
    if(h.objects > 0) {
        if(h.type != PdMsgSourceCaps) {
            unsupported(pd, "data", h.type);
            return;
        }
        uint32_t objects[POWER_PD_CAPS_MAX] = {};
        const uint8_t count = static_cast<uint8_t>(h.objects);
        // The bound follows the bytes received as well as the header's count: with size 14 the
        // third object ends at byte 13 and is read, while a fourth would end at 17 and stays zero.
        for(uint8_t i = 0; i < count && 2 + 4 * i + 3 < size; i++) {
            const uint8_t* p = data + 2 + 4 * i;
            objects[i] = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
        }
        vuxo_mutex_acquire(pd->cap_mutex, VuxoWaitForever);
        pd_decode_source_caps(objects, count, &pd->caps);
        const uint32_t n = pd->caps.cap_number;
        // Must be released before the request below, which on the owner's thread runs at once and
        // takes the same mutex in send_request().
        vuxo_mutex_release(pd->cap_mutex);
        vuxo_timer_stop(pd->wait_caps_timer);
        // Each new offer is answered with 5 V at the full current of the chosen capability. A
        // higher voltage has to be requested separately afterwards.
        if(n > 0) power_usb_pd_request_power(pd, 5000, 0);
        return;
    }
    switch(h.type) {
    // The source has confirmed our last message, so the next one takes a new id. The id has three
    // bits and wraps from 7 to 0.
    case PdMsgGoodCrc: pd->tx_msg_id = (pd->tx_msg_id + 1) & 7; break;
    case PdMsgAccept:
        vuxo_mutex_acquire(pd->cap_mutex, VuxoWaitForever);
        // Accept settles which capability is in use, but the supply may still be changing, so the
        // power is reported only on PS_RDY.
        pd->caps.cap_id_current = pd->req_cap_id;
        vuxo_mutex_release(pd->cap_mutex);
        break;
    case PdMsgPsRdy:
        if(pd->pps_keep_alive)
            pd->pps_keep_alive = false; // a keep-alive changes nothing worth a report
        else
            report(pd, pd->req_voltage, pd->req_current);
        break;
    case PdMsgGetSinkCaps: {
        const uint32_t caps[2] = {kPdSinkCapFixed5V, kPdSinkCapFixed9V};
        transmit(pd, PdMsgSinkCaps, caps, 2);
        break;
    }
    default: unsupported(pd, "control", h.type);
    }
}

// A Hard Reset, received or ours after the source kept silent: the contract is gone. After the
// third in a row the sink stops speaking PD and lives on the CC line's advertised current.
void hard_reset(PowerUsbPd* pd, bool received) {
    pd->req_voltage = 5000;
    pd->req_current = 0;
    pd->pps_keep_alive = false;
    vuxo_timer_stop(pd->pps_keep_alive_timer);
    vuxo_mutex_acquire(pd->cap_mutex, VuxoWaitForever);
    pd->caps.cap_id_current = 0;
    vuxo_mutex_release(pd->cap_mutex);
    if(received) VUXO_LOG_W(kTag, "HRST");
    // With a source that never answers, the waits end at about 2, 4 and 6 seconds. The first two
    // raise the count to 1 and 2 and send a reset, and the third makes it 3 and falls back.
    if(++pd->hrst_count > kHardResetsBeforeFallback) {
        pd->hrst_count = 0;
        vuxo_timer_stop(pd->wait_caps_timer);
        // cc_line keeps its value, so handle() sees no change while the same plug stays in. The
        // line is selected again when line_change() runs for a new one.
        vuxo_hal_ucpd_select_line(0);
        const uint32_t passive = passive_current(pd->cc_line_level);
        vuxo_mutex_acquire(pd->cap_mutex, VuxoWaitForever);
        pd->caps.passive_mode_current = passive;
        pd->caps.cap_number = 0;
        pd->caps.cap_id_current = 0;
        vuxo_mutex_release(pd->cap_mutex);
        report(pd, 5000, passive);
        VUXO_LOG_W(kTag, "Fallback to passive mode");
        return;
    }
    // After its own reset the source is expected to offer capabilities by itself, so waiting is
    // enough. A silent source has to be prompted by a reset from this side.
    if(received)
        vuxo_timer_start(pd->wait_caps_timer, kWaitCapsMs);
    else
        send_hard_reset(pd);
}

uint8_t line_of(uint8_t cc1, uint8_t cc2, uint8_t* level) {
    if(cc1 && !cc2) {
        *level = cc1;
        return 1;
    }
    if(cc2 && !cc1) {
        *level = cc2;
        return 2;
    }
    *level = PdCClineLevelNC;
    return 0;
}

// In the interrupt: post what happened (events are lost when the queue is full) and acknowledge
// messages at once.
void on_ucpd(const VuxoHalUcpdEvent* e, void* context) {
    auto* pd = static_cast<PowerUsbPd*>(context);
    PdMessage m;
    memset(&m, 0, sizeof m);
    switch(e->type) {
    case VuxoHalUcpdEventTypeC: {
        const uint8_t levels = static_cast<uint8_t>(e->cc1 * 4 + e->cc2);
        if(levels == pd->cc_irq_last) return;
        pd->cc_irq_last = levels;
        m.event = PdEventIdCCState;
        m.cc_state.cc1 = e->cc1;
        m.cc_state.cc2 = e->cc2;
        vuxo_message_queue_put(pd->message_queue, &m, 0);
        return;
    }
    case VuxoHalUcpdEventTxDone: vuxo_semaphore_release(pd->tx_idle_sem); return;
    case VuxoHalUcpdEventRxError:
        m.event = PdEventIdRxError;
        vuxo_message_queue_put(pd->message_queue, &m, 0);
        return;
    case VuxoHalUcpdEventHardReset:
        m.event = PdEventIdHrst;
        vuxo_message_queue_put(pd->message_queue, &m, 0);
        return;
    case VuxoHalUcpdEventRxDone: {
        // The lower bound guarantees a whole header for the parsing below, and the upper one keeps
        // the copy inside the message.
        if(e->size < 2 || e->size > sizeof m.rx_done.data) return;
        m.event = PdEventIdRxDone;
        m.rx_done.ord_set_type = e->ordered_set;
        m.rx_done.size = static_cast<uint8_t>(e->size);
        memcpy(m.rx_done.data, e->data, e->size);
        // A message that found no room is left unacknowledged, so the source can treat it as lost
        // and repeat it.
        if(vuxo_message_queue_put(pd->message_queue, &m, 0) != VuxoStatusOk) return;
        const PdHeader h = pd_header_parse(static_cast<uint16_t>(e->data[0] | (e->data[1] << 8)));
        if(e->ordered_set != 0 || !pd_needs_good_crc(h)) return;
        // Taken over before the acknowledgement is built, so that this reply and later messages
        // carry the revision the source speaks.
        pd->src_rev_id = h.revision;
        const uint16_t crc = pd_header_make(PdMsgGoodCrc, 0, pd->src_rev_id, h.id);
        const uint8_t bytes[2] = {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8)};
        vuxo_hal_ucpd_transmit(bytes, sizeof bytes);
        return;
    }
    }
}

void post_from_timer(PowerUsbPd* pd, uint8_t event) {
    PdMessage m;
    memset(&m, 0, sizeof m);
    m.event = event;
    vuxo_message_queue_put(pd->message_queue, &m, 0); // a full queue: the next period comes
}

void cc_poll_fired(void* context) {
    post_from_timer(static_cast<PowerUsbPd*>(context), PdEventIdCCPoll);
}

void keep_alive_fired(void* context) {
    post_from_timer(static_cast<PowerUsbPd*>(context), PdEventIdPpsKeepAlive);
}

void wait_caps_fired(void* context) {
    post_from_timer(static_cast<PowerUsbPd*>(context), PdEventIdWaitCaps);
}

// Runs once, on the thread that handles messages. It reads the CC lines directly because a cable
// may already be attached, in which case no change would announce it.
void start(PowerUsbPd* pd) {
    vuxo_check(!pd->started);
    vuxo_hal_ucpd_init(pd->rx_buf, sizeof pd->rx_buf, on_ucpd, pd);
    uint8_t cc1 = 0, cc2 = 0;
    vuxo_hal_ucpd_get_cc(&cc1, &cc2);
    // Recorded so that an interrupt with these same levels is not posted as a change.
    pd->cc_irq_last = static_cast<uint8_t>(cc1 * 4 + cc2);
    pd->cc_line = line_of(cc1, cc2, &pd->cc_line_level);
    line_change(pd);
    if(pd->cc_line) {
        send_hard_reset(pd); // the source negotiates afresh
        vuxo_hal_ucpd_rx_enable(true);
    }
    vuxo_hal_ucpd_detectors_enable(false);
    vuxo_check(vuxo_timer_start(pd->cc_poll_timer, kCcPollMs) == VuxoStatusOk);
    pd->started = true;
    send_request(pd, 5000, 0);
}

void handle(PowerUsbPd* pd, const PdMessage& m) {
    switch(m.event) {
    case PdEventIdCCState: {
        uint8_t level = 0;
        const uint8_t line = line_of(m.cc_state.cc1, m.cc_state.cc2, &level);
        // The same line at another level ends here, so a running contract is not disturbed.
        // Unplugging, plugging in and turning the plug over all change the line.
        if(line == pd->cc_line) break;
        pd->cc_line = line;
        pd->cc_line_level = level;
        VUXO_LOG_D(kTag, "CC change line:%u level:%u", line, level);
        pd->pps_keep_alive = false;
        pd->hrst_count = 0;
        vuxo_timer_stop(pd->wait_caps_timer);
        vuxo_timer_stop(pd->pps_keep_alive_timer);
        send_request(pd, 5000, 0);
        line_change(pd);
        if(line) {
            vuxo_hal_ucpd_rx_enable(true);
            vuxo_timer_start(pd->wait_caps_timer, kWaitCapsMs); // a source offers on attach
        }
        break;
    }
    case PdEventIdRxDone:
        // Messages queued before an unplug can still arrive here after it.
        if(!pd->cc_line) break;
        if(m.rx_done.ord_set_type != 0)
            VUXO_LOG_W(kTag, "Unknown Ordered Set type %u", m.rx_done.ord_set_type);
        else
            on_sop_message(pd, m.rx_done.data, m.rx_done.size);
        break;
    case PdEventIdRxError: VUXO_LOG_W(kTag, "Rx error"); break;
    case PdEventIdHrst: hard_reset(pd, true); break;
    case PdEventIdCCPoll: vuxo_hal_ucpd_detectors_enable(true); break;
    case PdEventIdStart: start(pd); break;
    case PdEventIdRequest:
        // Requests made before the start are dropped and not kept for later.
        if(pd->started) send_request(pd, m.request_power.voltage_mv, m.request_power.current_ma);
        break;
    case PdEventIdPpsKeepAlive:
        // Set before sending so that the coming PS_RDY stays quiet. If the choice now falls on a
        // fixed capability, send_request() clears it again.
        pd->pps_keep_alive = true;
        send_request(pd, pd->req_voltage, pd->req_current);
        break;
    case PdEventIdWaitCaps:
        // Stopping the timer does not take back a message it has already queued, so one may turn
        // up after the cable has gone.
        if(!pd->cc_line) break;
        VUXO_LOG_W(kTag, "No source capabilities within %u ms", static_cast<unsigned>(kWaitCapsMs));
        hard_reset(pd, false);
        break;
    default: vuxo_crash("Invalid PD event");
    }
}

} // namespace

// Must be called on the thread that will drain the queue, as it is recorded as the owner. The
// queue is handed out so that this thread can wait on it and call power_usb_pd_msg_handler(). The
// zeroed memory means no line, no capabilities and not started.
PowerUsbPd* power_usb_pd_alloc(Power* power, VuxoMessageQueue** queue) {
    vuxo_check(queue);
    auto* pd = static_cast<PowerUsbPd*>(calloc(1, sizeof(PowerUsbPd)));
    pd->power = power;
    pd->message_queue = vuxo_message_queue_alloc(kQueueLength, sizeof(PdMessage));
    pd->cc_poll_timer = vuxo_timer_alloc(cc_poll_fired, VuxoTimerTypePeriodic, pd);
    pd->pps_keep_alive_timer = vuxo_timer_alloc(keep_alive_fired, VuxoTimerTypeOnce, pd);
    pd->wait_caps_timer = vuxo_timer_alloc(wait_caps_fired, VuxoTimerTypeOnce, pd);
    // Starts available, so the first transmit does not wait for a completion that nothing would
    // signal.
    pd->tx_idle_sem = vuxo_semaphore_alloc(1, 1);
    pd->cap_mutex = vuxo_mutex_alloc(VuxoMutexTypeNormal);
    pd->caps.passive_mode_current = 500;
    pd->src_rev_id = PdRevision30;
    pd->owner = vuxo_thread_get_current_id();
    *queue = pd->message_queue;
    return pd;
}

void power_usb_pd_start(PowerUsbPd* pd) {
    vuxo_check(pd);
    PdMessage m;
    memset(&m, 0, sizeof m);
    m.event = PdEventIdStart;
    // From another thread the start is only queued and the flag is set later, so start() checks it
    // once more.
    if(pd->started) vuxo_crash("USB PD started twice");
    submit(pd, m);
}

// Callable from the owner's thread, where the request is handled before this returns, and from
// others, where it is queued and may block while the queue is full. It returns no result, and a
// request that no capability fits sends nothing.
void power_usb_pd_request_power(PowerUsbPd* pd, uint32_t voltage_mv, uint32_t current_ma) {
    vuxo_check(pd);
    PdMessage m;
    memset(&m, 0, sizeof m);
    m.event = PdEventIdRequest;
    m.request_power.voltage_mv = voltage_mv;
    m.request_power.current_ma = current_ma;
    submit(pd, m);
}

void power_usb_pd_get_capabilities(PowerUsbPd* pd, PowerUsbPdCapability* out) {
    vuxo_check(pd && out);
    vuxo_mutex_acquire(pd->cap_mutex, VuxoWaitForever);
    *out = pd->caps;
    vuxo_mutex_release(pd->cap_mutex);
}

void power_usb_pd_msg_handler(void* queue, void* context) {
    auto* pd = static_cast<PowerUsbPd*>(context);
    PdMessage m;
    // Takes one message per call and does not wait, so a call with an empty queue does nothing.
    if(vuxo_message_queue_get(static_cast<VuxoMessageQueue*>(queue), &m, 0) != VuxoStatusOk) return;
    handle(pd, m);
}
