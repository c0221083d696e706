/* The JSON library on the system heap. */
#pragma once

#include <cjson/cJSON.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Binds the JSON library's allocation to the system heap; cheap and idempotent. Every module that
 * makes JSON trees calls it first (start-up should call it before any other thread uses JSON). */
void tazu_json_init(void);

#ifdef __cplusplus
}
#endif
