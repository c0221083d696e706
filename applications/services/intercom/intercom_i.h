/* Inside the intercom: the wire format and the service object. */
#pragma once

#include <services/intercom/intercom.h>

#include <vuxo/core/event_flag.h>
#include <vuxo/core/event_loop.h>
#include <vuxo/core/mutex.h>
#include <vuxo/core/semaphore.h>
#include <vuxo_hal/vuxo_hal_serial.h>

#ifdef __cplusplus
extern "C" {
#endif

#define INTERCOM_FRAME_SIZE 1024u
#define INTERCOM_FRAME_DATA_MAX 1019u
#define INTERCOM_TX_TIMEOUT_MS 1000u
#define INTERCOM_SYNC_BUDGET_MS 1000u
#define INTERCOM_BAUD_RATE 11250000u
/* A channel callback taking longer than this holds every channel up: worth a warning. */
#define INTERCOM_SLOW_CALLBACK_MS 100u

/* Little-endian fields, as on the wire. */
typedef struct __attribute__((packed)) {
    uint8_t channel_id;
    uint16_t data_size;
    uint8_t data[INTERCOM_FRAME_DATA_MAX];
    uint16_t check;
} IntercomFrame;

typedef enum {
    IntercomMetaTypeChannelReady = 0,
    IntercomMetaTypeMax = 1,
} IntercomMetaType;

typedef struct __attribute__((packed)) {
    uint8_t type;
    uint8_t channel_id;
} IntercomMetaFrame;

struct IntercomChannel {
    Intercom* intercom;
    VuxoEventFlag* flags; /* bit 0: the peer has opened this channel */
    IntercomRxCallback rx_callback;
    void* callback_context;
};

/* Frames a sender may have built ahead of the line, the one on it included. */
#define INTERCOM_TX_SLOTS 2

struct Intercom {
    VuxoEventLoop* event_loop;
    VuxoMutex* tx_mutex;     // one sender at a time
    VuxoSemaphore* tx_slots; // free frames of tx_frames
    VuxoEventLoopTimer* tx_timer;
    VuxoHalSerialHandle* serial;
    VuxoState* state;
    IntercomChannel channels[IntercomChannelIdMax];
    IntercomFrame tx_frames[INTERCOM_TX_SLOTS]; // the one on the line and the next, sent in turn
    IntercomFrame rx_frame;
    uint8_t tx_head;   // the slot on the line (or the next to go): the interrupt's
    uint8_t tx_tail;   // the slot the next sender builds in: the sender's, under tx_mutex
    uint8_t tx_queued; // frames built and not yet sent: changed with interrupts masked
};

extern const char* const intercom_channel_names[IntercomChannelIdMax];

/* CRC-16, polynomial 0x0007, initial 0, MSB first, no reflection or final XOR. */
uint16_t intercom_crc16(const uint8_t* data, size_t size);
/* Fills a frame with up to 1019 payload bytes; returns the payload size taken. */
size_t intercom_build_frame(IntercomFrame* frame, IntercomChannelId channel_id, const void* data, size_t data_size);
bool intercom_frame_is_valid(const IntercomFrame* frame);
/* The frame as text, for the log. */
void intercom_dump_frame(const IntercomFrame* frame);

#ifdef __cplusplus
}
#endif
