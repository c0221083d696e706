/* Key-value output behind the device information listings. */
#pragma once

#include <vuxo/core/string.h>

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*PropertyValueCallback)(const char* key, const char* value, bool last, void* context);

typedef struct {
    VuxoString* key;
    VuxoString* value;
    PropertyValueCallback out;
    char sep;
    bool last;
    void* context;
} PropertyValueContext;

/* key = the nparts parts joined by ctx->sep; value = fmt formatted with the arguments after the
 * parts, or, when fmt is NULL, the one string argument after them. */
void property_value_out(PropertyValueContext* ctx, const char* fmt, unsigned int nparts, ...);

#ifdef __cplusplus
}
#endif
