/* The timer application's scenes: one row of enter, exit and event callbacks each. */
#pragma once

#include "../tazu_app_i.h"
#include "../tazu_flow.h"

#include <services/gui/modules/anim_menu.h>
#include <services/gui/modules/anim_player.h>
#include <services/gui/modules/image.h>
#include <services/gui/modules/label.h>
#include <services/gui/modules/menu.h>
#include <services/gui/modules/var_item_list.h>

/* Declares the callbacks and data size that a scene has to define, and gives scenes two helpers
   for reaching their own data and testing custom events. A name missing from this list leaves its
   row in the scene table without declarations. */
#define TAZU_SCENE(name)                                                              \
    void tazu_scene_##name##_on_enter(void* context);                                 \
    void tazu_scene_##name##_on_exit(void* context);                                  \
    bool tazu_scene_##name##_on_event(const SceneManagerEvent* event, void* context); \
    extern const size_t tazu_scene_##name##_data_size;

TAZU_SCENE(start)
TAZU_SCENE(overview)
TAZU_SCENE(timer)
TAZU_SCENE(next)
TAZU_SCENE(progress)
TAZU_SCENE(ending)
TAZU_SCENE(finish)
TAZU_SCENE(setup)
TAZU_SCENE(setup_timer)
TAZU_SCENE(setup_theme)
TAZU_SCENE(setup_smart_home)
TAZU_SCENE(show_timer)

#undef TAZU_SCENE

template <typename T> T* tazu_scene_data(TazuApp* app, TazuAppSceneId id) {
    /* The cast is unchecked: T must be the type whose size the scene gave as its data_size. */
    return static_cast<T*>(scene_manager_get_scene_data(app->scene_manager, id));
}

/* Both parts are needed, since the number in e->event is a TazuCustomEvent code only when the type
   is Custom. */
inline bool tazu_is_custom(const SceneManagerEvent* e, uint32_t code) {
    return e->type == SceneManagerEventTypeCustom && e->event == code;
}
