// The scene manager: a stack of scene ids over the application's constant table.
#include <services/gui/scene_manager.h>

#include <vuxo/core/check.h>

#include <stdlib.h>
#include <string.h>

// Scenes and scene_data are both indexed by scene id and scene_count long, so a data block belongs
// to an id and not to a stack entry: an id stacked twice shares one block. The manager frees the
// stack and the blocks; the scenes table stays the caller's and must outlive the manager.
struct SceneManager {
    const Scene* const* scenes;
    SceneData** scene_data;
    uint32_t scene_count;
    uint32_t* stack;
    uint32_t stack_size;
    uint32_t stack_capacity;
    void* context;
};

namespace {

void check_id(const SceneManager* m, uint32_t scene_id) {
    vuxo_check(scene_id < m->scene_count);
}

bool empty(const SceneManager* m) {
    return m->stack_size == 0;
}

// Needs a non-empty stack: at size 0 the unsigned index would wrap round to 0xFFFFFFFF.
uint32_t top(const SceneManager* m) {
    return m->stack[m->stack_size - 1];
}

void push(SceneManager* m, uint32_t scene_id) {
    if(m->stack_size == m->stack_capacity) {
        // Capacity starts at 0, so the first push allocates 16 entries, later ones 32, 64 and so
        // on; realloc on the null first stack acts as malloc.
        const uint32_t capacity = 2 * (m->stack_capacity > 8 ? m->stack_capacity : 8);
        auto* grown = static_cast<uint32_t*>(realloc(m->stack, capacity * sizeof(uint32_t)));
        vuxo_check(grown);
        m->stack = grown;
        m->stack_capacity = capacity;
    }
    m->stack[m->stack_size++] = scene_id;
}

// Works on the top entry, so it must run after the stack has changed, just as exit_current must
// run before.
void enter(SceneManager* m) {
    const Scene* s = m->scenes[top(m)];
    if(s->enter_callback) s->enter_callback(m->context);
}

void exit_current(SceneManager* m) {
    if(empty(m)) return;
    const Scene* s = m->scenes[top(m)];
    if(s->exit_callback) s->exit_callback(m->context);
}

// With no scene, or a scene without an event callback, the event counts as not consumed.
bool send(SceneManager* m, SceneManagerEventType type, uint32_t code) {
    if(empty(m)) return false;
    const Scene* s = m->scenes[top(m)];
    if(!s->event_callback) return false;
    const SceneManagerEvent event = {type, code};
    return s->event_callback(&event, m->context);
}

} // namespace

SceneManager* scene_manager_alloc(const Scene* const* scenes, uint32_t scene_count, void* context) {
    vuxo_check(scenes);
    vuxo_check(scene_count > 0);
    auto* m = static_cast<SceneManager*>(calloc(1, sizeof(SceneManager)));
    m->scenes = scenes;
    m->scene_count = scene_count;
    m->context = context;
    m->scene_data = static_cast<SceneData**>(calloc(scene_count, sizeof(SceneData*)));
    for(uint32_t i = 0; i < scene_count; i++) {
        vuxo_check(scenes[i]);
        // A scene with data_size 0 keeps a null entry, which the getter returns as it is and
        // free() accepts.
        if(scenes[i]->data_size > 0) m->scene_data[i] = calloc(1, scenes[i]->data_size);
    }
    return m;
}

void scene_manager_free(SceneManager* manager) {
    vuxo_check(manager);
    // The exit callback runs while the stack and data still exist. Scenes further down had their
    // exit when they were covered.
    exit_current(manager);
    free(manager->stack);
    for(uint32_t i = 0; i < manager->scene_count; i++) free(manager->scene_data[i]);
    free(manager->scene_data);
    free(manager);
}

uint32_t scene_manager_get_current_scene_id(const SceneManager* manager) {
    vuxo_check(manager);
    return empty(manager) ? SCENE_MANAGER_NO_SCENE : top(manager);
}

const Scene* scene_manager_get_current_scene(const SceneManager* manager) {
    vuxo_check(manager);
    return empty(manager) ? nullptr : manager->scenes[top(manager)];
}

SceneData* scene_manager_get_scene_data(const SceneManager* manager, uint32_t scene_id) {
    vuxo_check(manager);
    // A scene is on top during its own enter, event and exit callbacks, so it can reach its block
    // from all three.
    vuxo_check(!empty(manager) && top(manager) == scene_id);
    return manager->scene_data[scene_id];
}

void scene_manager_next_scene(SceneManager* manager, uint32_t scene_id) {
    vuxo_check(manager);
    check_id(manager, scene_id);
    exit_current(manager);
    push(manager, scene_id);
    enter(manager);
}

bool scene_manager_previous_scene(SceneManager* manager) {
    vuxo_check(manager);
    if(empty(manager)) return false;
    exit_current(manager);
    manager->stack_size--;
    // Popping the last scene still ran its exit, but false tells the caller that no scene is left
    // to show.
    if(empty(manager)) return false;
    enter(manager);
    return true;
}

bool scene_manager_handle_custom_event(SceneManager* manager, uint32_t event) {
    vuxo_check(manager);
    return send(manager, SceneManagerEventTypeCustom, event);
}

bool scene_manager_handle_back_event(SceneManager* manager) {
    vuxo_check(manager);
    if(send(manager, SceneManagerEventTypeBack, 0)) return true;
    return scene_manager_previous_scene(manager);
}

bool scene_manager_has_previous_scene(const SceneManager* manager, uint32_t scene_id) {
    vuxo_check(manager);
    check_id(manager, scene_id);
    // Written as i + 1 so that the top is left out and an empty stack gives no pass instead of a
    // wrapped bound.
    for(uint32_t i = 0; i + 1 < manager->stack_size; i++) {
        if(manager->stack[i] == scene_id) return true;
    }
    return false;
}

bool scene_manager_search_and_switch_to_previous_scene(SceneManager* manager, uint32_t scene_id) {
    vuxo_check(manager);
    check_id(manager, scene_id);
    if(manager->stack_size < 2) return false;
    // Walks from just below the top down to 0. With A, B, A, C and a search for A, i is 2 at the
    // match: the size is cut to 2 and the push refills slot 2, leaving A, B, A.
    for(uint32_t i = manager->stack_size - 1; i-- > 0;) {
        if(manager->stack[i] != scene_id) continue;
        exit_current(manager);
        manager->stack_size = i;
        push(manager, scene_id);
        enter(manager);
        return true;
    }
    return false;
}

bool scene_manager_replace_current_scene(SceneManager* manager, uint32_t scene_id) {
    vuxo_check(manager);
    check_id(manager, scene_id);
    if(empty(manager)) return false;
    exit_current(manager);
    // Overwriting the slot keeps the depth, so a later step back reaches the same scene as before.
    manager->stack[manager->stack_size - 1] = scene_id;
    enter(manager);
    return true;
}
