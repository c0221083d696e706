#include "json.h"

#include <cstdlib>

namespace {

// In firmware code malloc and free are the system heap's.
void* json_malloc(size_t size) {
    return malloc(size);
}

void json_free(void* p) {
    free(p);
}

volatile bool hooks_set;

} // namespace

extern "C" void tazu_json_init(void) {
    if(hooks_set) return;
    cJSON_Hooks hooks = {json_malloc, json_free};
    cJSON_InitHooks(&hooks);
    hooks_set = true;
}
