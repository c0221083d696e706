/* The netkit probe: a firmware that boots like the device's (hardware layer, storage, USB network,
 * IP stack), serves a test route on port 80 and, once asked over HTTP, runs TLS client cases
 * against real servers, logging one line per case on the debug port. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NETKIT_PROBE_MAX_CASES 8

typedef struct {
    char name[32];
    char url[128];
    char server_name[128]; /* "" for the URL's host */
    const char* ca;        /* PEM text */
    size_t ca_len;
} NetkitProbeCase;

typedef struct {
    NetkitProbeCase cases[NETKIT_PROBE_MAX_CASES];
    size_t count;
} NetkitProbeConfig;

/* Given by the host side before the boot; read by the probe's thread. */
void netkit_probe_set_config(const NetkitProbeConfig* config);

#ifdef __cplusplus
}
#endif
