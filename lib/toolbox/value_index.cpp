/*
 * Searches a string table from the front; a result of 0 means either a match there or none.
 */
#include "value_index.h"

#include <vuxo/core/check.h>

#include <cstring>

extern "C" size_t value_index_string(const char* value, const char* const* values, size_t values_count) {
    vuxo_check(value && values);
    for(size_t i = 0; i < values_count; i++) {
        if(values[i] && strcmp(values[i], value) == 0) return i;
    }
    return 0;
}
