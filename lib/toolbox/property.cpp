/*
 * Joins a variable number of key parts, then formats or copies the value, and passes both to the
 * context's callback. The context's two strings are overwritten on each call, so a callback must
 * copy what it keeps.
 */
#include "property.h"

#include <vuxo/core/check.h>

#include <cstdarg>

extern "C" void property_value_out(PropertyValueContext* ctx, const char* fmt, unsigned int nparts, ...) {
    vuxo_check(ctx && ctx->key && ctx->value && ctx->out);
    va_list args;
    va_start(args, nparts);
    vuxo_string_reset(ctx->key);
    for(unsigned int i = 0; i < nparts; i++) {
        const char* part = va_arg(args, const char*);
        if(i) vuxo_string_push_back(ctx->key, ctx->sep);
        vuxo_string_cat_str(ctx->key, part);
    }
    // The key loop has consumed the parts, so args now stands at the first value argument.
    if(fmt) {
        vuxo_string_vprintf(ctx->value, fmt, args);
    } else {
        const char* value = va_arg(args, const char*);
        vuxo_string_set_str(ctx->value, value);
    }
    va_end(args);
    ctx->out(vuxo_string_get_cstr(ctx->key), vuxo_string_get_cstr(ctx->value), ctx->last, ctx->context);
}
