/* The program's side of Mbed TLS, for its users. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A random source for mbedtls_ssl_conf_rng and the signing calls: the hardware generator. */
int tazu_mbedtls_rng(void* context, unsigned char* output, size_t length);

#ifdef __cplusplus
}
#endif
