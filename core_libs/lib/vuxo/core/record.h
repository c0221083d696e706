/* Records: named singletons published by their owner and opened by name, blocking until they exist. */
#pragma once

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

void vuxo_record_init(void);
void vuxo_record_create(const char* name, void* data);
bool vuxo_record_destroy(const char* name);
bool vuxo_record_exists(const char* name);
void* vuxo_record_open(const char* name);
void vuxo_record_close(const char* name);

#ifdef __cplusplus
}
#endif
