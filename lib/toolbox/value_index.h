#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Index of the first non-NULL entry equal to value; 0 (the table's "invalid" entry) when none is. */
size_t value_index_string(const char* value, const char* const* values, size_t values_count);

#ifdef __cplusplus
}
#endif
