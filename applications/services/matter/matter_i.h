// The Matter service's internals: the channel's frame, the service object and the certification
// declaration selection.
#pragma once

#include <services/matter/matter.h>
#include <services/intercom/intercom.h>
#include <services/storage/storage.h>

#include <atomic>
#include <stddef.h>
#include <stdint.h>
#include <vuxo/core/api_lock.h>
#include <vuxo/core/event_loop.h>
#include <vuxo/core/message_queue.h>

// Defines the fixed 538-byte frame exchanged over the Intercom channel, the requests other threads
// can put to the Matter service, and the state behind both. A frame is a 16-bit type followed by a
// packed union, and the type tells which member to read. Requests carry their own lock and a
// result area, so input and answer travel in one object. The service object holds separate queues
// for frames and requests, the last known switch and fabric values, and a small store for frames
// that arrive while another type is awaited.
#define MATTER_FRAME_SIZE 538u
#define MATTER_CD_SIZE 512u
// The longest declaration sent: one byte of the field stays free.
#define MATTER_CD_MAX 511u
#define MATTER_HW_VERSION_STR_SIZE 20u
#define MATTER_QR_CODE_SIZE 256u
#define MATTER_MANUAL_CODE_SIZE 27u
#define MATTER_FRAME_QUEUE_SIZE 4u
#define MATTER_FIRST_SEND_TIMEOUT_MS 5000u
#define MATTER_SEND_TIMEOUT_MS 200u
#define MATTER_BACKEND_READY_TIMEOUT_MS 5000u
#define MATTER_PAIRING_CODES_TIMEOUT_MS 200u

#define MATTER_CD_SELECTION_PATH "/ext/apps_data/matter/cd_selection.txt"
#define MATTER_CD_SELECTION_DIR "/ext/apps_data/matter"
#define MATTER_CD_PATH_FORMAT "/ext/apps_assets/matter/cd-%s.der"
#define MATTER_CD_SELECTION_SIZE 64u

// The 16-bit underlying type matches the frame's type field, so each value fits it without loss.
typedef enum : uint16_t {
    MatterIntercomFrameTypeBase = 256,
    MatterIntercomFrameTypeInitialization = 257,
    MatterIntercomFrameTypeBackendReady = 258,
    MatterIntercomFrameTypeSwitchState = 259,
    MatterIntercomFrameTypeSwitchStartupMode = 260,
    MatterIntercomFrameTypeReset = 261,
    MatterIntercomFrameTypeCommission = 262,
    MatterIntercomFrameTypePairingCodes = 263,
    MatterIntercomFrameTypeCommissionStatus = 264,
    MatterIntercomFrameTypeFabricCountUpdate = 265,
} MatterIntercomFrameType;

// Packed, so the 16-bit length sits at an odd offset, 21 bytes into this struct. The struct takes
// 1 + 20 + 2 + 512 = 535 bytes.
typedef struct __attribute__((packed)) {
    uint8_t hardware_version_num;
    char hardware_version_str[MATTER_HW_VERSION_STR_SIZE];
    uint16_t cd_certificate_length;
    uint8_t cd_certificate[MATTER_CD_SIZE];
} MatterFrameInitialization;

typedef struct __attribute__((packed)) {
    char qr_code[MATTER_QR_CODE_SIZE];
    char manual_code[MATTER_MANUAL_CODE_SIZE];
} MatterFramePairingCodes;

// The raw member sets the size of the union: 536 bytes, one more than the 535 of the largest named
// member. With the 2-byte type that makes 538, whichever member is in use.
typedef struct __attribute__((packed)) {
    uint16_t type;
    union __attribute__((packed)) {
        MatterFrameInitialization initialization;
        uint8_t switch_state;
        uint8_t startup_mode;
        MatterFramePairingCodes pairing_codes;
        uint8_t commission_status;
        uint8_t fabric_count;
        uint8_t raw[MATTER_FRAME_SIZE - 2];
    };
} MatterIntercomFrame;

// These checks stop the build when a field changes size or moves. The length is at 2 + 1 + 20 = 23
// and the manual code at 2 + 256 = 258.
static_assert(sizeof(MatterIntercomFrame) == MATTER_FRAME_SIZE, "a Matter frame is 538 bytes");
static_assert(offsetof(MatterIntercomFrame, initialization.cd_certificate_length) == 23, "wire layout");
static_assert(offsetof(MatterIntercomFrame, pairing_codes.manual_code) == 258, "wire layout");

typedef enum {
    MatterApiRequestTypeGetSwitchState = 0,
    MatterApiRequestTypeSetSwitchState = 1,
    MatterApiRequestTypeSetSwitchStartupMode = 2,
    MatterApiRequestTypeReset = 3,
    MatterApiRequestTypeCommission = 4,
    MatterApiRequestTypeGetFabrics = 5,
    MatterApiRequestTypeMax,
} MatterApiRequestType;

// The union members share storage, so type decides which one may be touched; writing one
// overwrites the others.
typedef struct {
    VuxoApiLock lock;
    MatterApiRequestType type;
    bool success;
    union {
        struct {
            VuxoString* qr_code;
            VuxoString* manual_code;
            size_t window_duration;
        } commission;
        bool switch_state;
        MatterCommissionedFabrics fabrics;
        MatterSwitchStartupMode startup_mode;
    };
} MatterApiRequest;

// The certification declarations, by index: the search goes upwards from the selected one.
typedef enum {
    MatterCdProduction = 0,
    MatterCdDev = 1,
    MatterCdCertification = 2,
    MatterCdCount = 3,
    // Equal to the count, so it is one past the last entry of cd_certificates and must be ruled
    // out before indexing.
    MatterCdNone = 3,
} MatterCdIndex;

extern const char* const cd_certificates[MatterCdCount];

// The wanted name and the index in use are kept apart, because the upward search can end on
// another declaration than the one asked for.
typedef struct {
    Storage* storage;
    char wanted_selection[MATTER_CD_SELECTION_SIZE];
    MatterCdIndex de_facto_selection;
} MatterCd;

struct MatterSrv {
    VuxoEventLoop* event_loop;
    VuxoMessageQueue* frame_queue;
    VuxoMessageQueue* request_queue;
    VuxoPubSub* pubsub;
    IntercomChannel* intercom_ch;
    MatterCd cd;
    bool switch_state;
    MatterCommissionedFabrics fabrics;
    bool first_frame_sent;
    // Frames taken out of order while waiting for one type: handled first, in their order.
    MatterIntercomFrame held[MATTER_FRAME_QUEUE_SIZE];
    // Number of used entries in held; it must not exceed the array's 4 places.
    size_t held_count;
    // The service thread serves requests (Initialization is behind it).
    std::atomic<bool> running;
};

// Fills the frame's declaration from the card; logs what it tried.
void matter_cd_prepare_initialization_frame(MatterCd* cd, MatterIntercomFrame* frame);
bool matter_cd_write_selection(MatterCd* cd, const char* selection);
