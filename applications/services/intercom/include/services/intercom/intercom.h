/* The intercom link to the network co-processor: fixed-size checksummed frames over USART1 that
 * carry twelve logical channels. Clients open the record "intercom", open their channel once and
 * keep it for sending. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <vuxo/core/state.h>

#ifdef __cplusplus
extern "C" {
#endif

#define INTERCOM_RECORD "intercom"

typedef enum {
    IntercomChannelIdInput = 0,
    IntercomChannelIdWifiControl = 1,
    IntercomChannelIdWifiData = 2,
    IntercomChannelIdStatusLights = 3,
    IntercomChannelIdCli = 4,
    IntercomChannelIdBle = 5,
    IntercomChannelIdCryptoBackup = 6,
    IntercomChannelIdTlsCrypto = 7,
    IntercomChannelIdMatter = 8,
    IntercomChannelIdSlInfo = 9,
    IntercomChannelIdDebug = 10,
    IntercomChannelIdMeta = 11,
    IntercomChannelIdMax = 12,
} IntercomChannelId;

typedef enum {
    IntercomStatusOk = 0,
    IntercomStatusUnknown = 1, /* the start procedure has not finished */
    IntercomStatusErrorSync = 2,
    IntercomStatusErrorFraming = 3,
    IntercomStatusErrorTimeout = 4,
} IntercomStatus;

typedef struct Intercom Intercom;
typedef struct IntercomChannel IntercomChannel;

/* Runs in the receive thread "IntercomRxSrv"; data points into the receive frame and is valid
 * only during the call. Copy what is needed and return quickly: every channel waits meanwhile. */
typedef void (*IntercomRxCallback)(const void* data, size_t data_size, void* context);

/* The service's entry (services table row "IntercomSrv"). */
int32_t intercom_srv(void* p);

Intercom* intercom_alloc(void);

/* Announces the channel to the peer; returns only once the link is up. */
IntercomChannel* intercom_channel_open(Intercom* instance, IntercomChannelId channel_id, IntercomRxCallback callback,
                                       void* context);
/* Bytes handed to the link: data_size, or less when the timeout (ms, VuxoWaitForever: none) ran out. */
size_t intercom_tx(IntercomChannel* channel, const void* data, size_t data_size, uint32_t timeout);
VuxoState* intercom_get_state(const Intercom* instance);
const char* intercom_channel_id_name(IntercomChannelId channel_id);

#ifdef __cplusplus
}
#endif
