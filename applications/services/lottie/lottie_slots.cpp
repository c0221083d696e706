// Slot overrides, emulated on the animation's JSON: the renderer has no slots, so each property
// that carries "sid": <slot id> gets the slot's "p" values in place of its own ("a", "k"), and
// the text is printed again for a fresh model.
#include "lottie_i.h"

#include <toolbox/json.h>

#include <string.h>

namespace {

// Replaces the value of every property of `node`'s tree that names `sid`; returns how many.
size_t apply_slot(cJSON* node, const char* sid, const cJSON* values) {
    size_t count = 0;
    if(cJSON_IsObject(node)) {
        const cJSON* id = cJSON_GetObjectItemCaseSensitive(node, "sid");
        if(cJSON_IsString(id) && strcmp(id->valuestring, sid) == 0) {
            cJSON_DeleteItemFromObjectCaseSensitive(node, "a");
            cJSON_DeleteItemFromObjectCaseSensitive(node, "k");
            for(const cJSON* v = values->child; v; v = v->next) {
                cJSON_DeleteItemFromObjectCaseSensitive(node, v->string);
                cJSON_AddItemToObject(node, v->string, cJSON_Duplicate(v, true));
            }
            // A value without "a" is a static one.
            if(!cJSON_GetObjectItemCaseSensitive(node, "a")) cJSON_AddNumberToObject(node, "a", 0);
            return 1;
        }
    }
    if(cJSON_IsObject(node) || cJSON_IsArray(node))
        for(cJSON* c = node->child; c; c = c->next) count += apply_slot(c, sid, values);
    return count;
}

} // namespace

char* lottie_slots_apply(const char* json, const char* slot_str) {
    cJSON* slots = cJSON_Parse(slot_str);
    if(!cJSON_IsObject(slots) || !slots->child) {
        cJSON_Delete(slots);
        return nullptr;
    }
    cJSON* doc = cJSON_Parse(json);
    char* out = nullptr;
    bool ok = doc != nullptr;
    for(const cJSON* slot = slots->child; ok && slot; slot = slot->next) {
        const cJSON* values = cJSON_GetObjectItemCaseSensitive(slot, "p");
        ok = cJSON_IsObject(values) && apply_slot(doc, slot->string, values) > 0;
    }
    if(ok) out = cJSON_PrintUnformatted(doc);
    cJSON_Delete(doc);
    cJSON_Delete(slots);
    return out;
}
