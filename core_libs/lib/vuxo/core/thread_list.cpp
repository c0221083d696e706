/*
 * Keeps one record per kernel task across repeated enumerations and turns run-time counters into
 * CPU shares. A record is fetched or created by thread id, then given its texts, counters and
 * tick; a processing call afterwards drops the records with another tick and works out shares from
 * counter differences. An ordered array and a dictionary keyed by id point to the same records, so
 * both must change together.
 */
#include <vuxo/core/thread_list.h>

#include <stdlib.h>
#include <string.h>

#include <containers/dict.h>
#include <kernel/kernel.h>
#include <vuxo/core/check.h>
#include <vuxo_hal/vuxo_hal_interrupt.h>

#include "thread_i.h"

namespace {

// An item with the storage its texts point to.
struct ItemBox {
    // Must stay first: box_of casts the item's address straight to the box.
    VuxoThreadListItem item;
    char name[KRN_TASK_NAME_LEN];
    // Heap copy owned by the box; null until the first texts are set.
    char* app_id;
};
static_assert(offsetof(ItemBox, item) == 0);

ItemBox* box_of(VuxoThreadListItem* item) {
    return reinterpret_cast<ItemBox*>(item);
}

void box_free(ItemBox* box) {
    free(box->app_id);
    free(box);
}

uintptr_t key_of(VuxoThreadId thread) {
    return reinterpret_cast<uintptr_t>(thread);
}

} // namespace

struct VuxoThreadList {
    VuxoThreadListItem** items = nullptr; // in the order the tasks were first seen
    size_t count = 0;
    size_t capacity = 0;
    tazu::DictAddr<VuxoThreadListItem*> search;
    uint32_t runtime_previous = 0;
    uint32_t runtime_current = 0;
    uint32_t isr_previous = 0;
    uint32_t isr_current = 0;
};

namespace vuxo::detail {

void thread_list_item_set_texts(VuxoThreadListItem* item, const char* app_id, const char* name) {
    ItemBox* box = box_of(item);
    // strncpy adds no terminator when the name fills the space, so the last byte is set by hand
    // and a long name is cut to KRN_TASK_NAME_LEN - 1 characters.
    strncpy(box->name, name ? name : "", sizeof(box->name) - 1);
    box->name[sizeof(box->name) - 1] = '\0';
    item->name = box->name;

    if(app_id == nullptr) app_id = "";
    // Ids are reused by new threads: compare every time, copy only on change.
    if(box->app_id == nullptr || strcmp(box->app_id, app_id) != 0) {
        free(box->app_id);
        const size_t size = strlen(app_id) + 1;
        box->app_id = static_cast<char*>(malloc(size));
        memcpy(box->app_id, app_id, size);
    }
    // Set on every call, since the old copy may just have been freed; an app_id pointer taken from
    // the item earlier is then dead.
    item->app_id = box->app_id;
}

const char* thread_list_state_text(KrnTaskState state) {
    switch(state) {
    case KrnTaskRunning: return "Running";
    case KrnTaskReady: return "Ready";
    case KrnTaskBlocked: return "Blocked";
    case KrnTaskSuspended: return "Suspended";
    case KrnTaskDeleted: return "Deleted";
    case KrnTaskInvalid: return "Invalid";
    default: return "?";
    }
}

} // namespace vuxo::detail

extern "C" {

VuxoThreadList* vuxo_thread_list_alloc(void) {
    return new VuxoThreadList();
}

// The boxes and the array come from malloc and realloc, the list from new, so each is released in
// its own way.
void vuxo_thread_list_free(VuxoThreadList* instance) {
    vuxo_check(instance);
    for(size_t i = 0; i < instance->count; i++) {
        box_free(box_of(instance->items[i]));
    }
    free(instance->items);
    delete instance;
}

size_t vuxo_thread_list_size(const VuxoThreadList* instance) {
    vuxo_check(instance);
    return instance->count;
}

VuxoThreadListItem* vuxo_thread_list_get_at(VuxoThreadList* instance, size_t position) {
    vuxo_check(instance);
    vuxo_check(position < instance->count);
    return instance->items[position];
}

VuxoThreadListItem* vuxo_thread_list_get_or_insert(VuxoThreadList* instance, VuxoThreadId thread) {
    vuxo_check(instance);
    if(VuxoThreadListItem** found = instance->search.get(key_of(thread))) {
        return *found;
    }

    auto* box = static_cast<ItemBox*>(malloc(sizeof(ItemBox)));
    memset(box, 0, sizeof(ItemBox));
    VuxoThreadListItem* item = &box->item;
    item->thread = thread;
    item->name = box->name;
    item->app_id = "";
    item->state = "?";

    // Capacity goes 16, 32, 64. Growth moves only the array of pointers, so items already handed
    // out stay where they are.
    if(instance->count == instance->capacity) {
        const size_t capacity = instance->capacity ? instance->capacity * 2 : 16;
        instance->items =
            static_cast<VuxoThreadListItem**>(realloc(instance->items, capacity * sizeof(VuxoThreadListItem*)));
        instance->capacity = capacity;
    }
    instance->items[instance->count++] = item;
    instance->search.set(key_of(thread), item);
    return item;
}

void vuxo_thread_list_process(VuxoThreadList* instance, uint32_t runtime, uint32_t tick) {
    vuxo_assert(instance);

    instance->runtime_previous = instance->runtime_current;
    instance->runtime_current = runtime;
    instance->isr_previous = instance->isr_current;
    instance->isr_current = vuxo_hal_interrupt_get_time_in_isr_total();

    const uint32_t runtime_delta = instance->runtime_current - instance->runtime_previous;

    size_t kept = 0;
    for(size_t i = 0; i < instance->count; i++) {
        VuxoThreadListItem* item = instance->items[i];
        if(item->tick != tick) {
            // Not seen in this enumeration: the task has gone.
            instance->search.erase(key_of(item->thread));
            // Freed after the erase, which still reads the id from the item.
            box_free(box_of(item));
            continue;
        }
        float cpu = 0.0f;
        // Unsigned subtraction survives one wrap of the counter: from 0xFFFFFFF0 to 0x10 gives 32.
        const uint32_t counter_delta = item->counter_current - item->counter_previous;
        // A new record has a zero previous counter and so keeps a share of 0. Otherwise 250 counts
        // out of 1000 give 25 percent, and a result above 200 is reported as 0.
        if(counter_delta && item->counter_previous && item->counter_current && runtime_delta) {
            cpu = static_cast<float>(counter_delta) / static_cast<float>(runtime_delta) * 100.0f;
            if(cpu > 200.0f) cpu = 0.0f;
        }
        item->cpu = cpu;
        // Closes gaps in place: when B goes from A, B, C, C moves to slot 1 and the count becomes
        // 2. kept never passes i, so no unread slot is overwritten.
        instance->items[kept++] = item;
    }
    instance->count = kept;
}

float vuxo_thread_list_get_isr_time(VuxoThreadList* instance) {
    vuxo_check(instance);
    const uint32_t runtime_delta = instance->runtime_current - instance->runtime_previous;
    // No run time between the enumerations (or none yet): nothing to divide.
    if(runtime_delta == 0) return 0.0f;
    return static_cast<float>(instance->isr_current - instance->isr_previous) / static_cast<float>(runtime_delta);
}

} // extern "C"
