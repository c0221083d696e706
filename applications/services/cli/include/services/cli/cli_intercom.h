/* The bridge to the co-processor's own shell, over the intercom's Cli channel: the service
 * "CliIntercomSrv" and its record "cli_intercom". One local user at a time attaches a pipe side
 * to a shell connection with the co-processor: what it writes to its side goes to the
 * co-processor's shell, what that shell sends comes out of it. The connection ends when the
 * co-processor disconnects, a send fails, the link fails or the user's pipe breaks. */
#pragma once

#include <toolbox/pipe.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_CLI_INTERCOM "cli_intercom"

/* Cli channel messages: one header byte (type in bits 7-6, payload length in bits 5-0), then the
 * payload. Spawn and Disconnect carry none; Data 1 to 63 bytes. Spawn is sent only by the device. */
typedef enum {
    CliIntercomMessageTypeSpawn = 0,
    CliIntercomMessageTypeDisconnect = 1,
    CliIntercomMessageTypeData = 2,
} CliIntercomMessageType;

#define CLI_INTERCOM_HEADER(type, length) ((uint8_t)(((type) << 6) | ((length)&0x3F)))
#define CLI_INTERCOM_MAX_DATA 63U

typedef enum {
    CliIntercomSpawnStatusOk = 0,
    CliIntercomSpawnStatusChannelTaken = 1,
    CliIntercomSpawnStatusTimeout = 2,
} CliIntercomSpawnStatus;

typedef struct CliIntercom CliIntercom;

/* The service's entry; never returns. */
int32_t cli_intercom_srv(void* p);

/* Attaches pipe (required; it must not be attached to an event loop) to a new shell connection.
 * ChannelTaken while another is open (that one is left alone); Timeout when the co-processor
 * could not be told within 100 ms (nothing stays open). With close_pipe_on_detach the bridge
 * frees the side when the connection ends; otherwise the caller keeps it, detached again. */
CliIntercomSpawnStatus cli_intercom_spawn(CliIntercom* cli_intercom, PipeSide* pipe, bool close_pipe_on_detach);
/* Waits until the current shell connection has ended; at once when none is open. */
void cli_intercom_join(CliIntercom* cli_intercom);

#ifdef __cplusplus
}
#endif
