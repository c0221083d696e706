// The scene table of the timer application.
#include "tazu_scenes_i.h"

// Builds one Scene row per scene from the callbacks and data size that TAZU_SCENE declares, then
// lists the rows in tazu_scenes, through which the scene manager reaches them by id.
#define TAZU_SCENE_ROW(name)                                                                    \
    const Scene tazu_scene_##name = {tazu_scene_##name##_on_enter, tazu_scene_##name##_on_exit, \
                                     tazu_scene_##name##_on_event, tazu_scene_##name##_data_size};

namespace {
TAZU_SCENE_ROW(start)
TAZU_SCENE_ROW(overview)
TAZU_SCENE_ROW(timer)
TAZU_SCENE_ROW(next)
TAZU_SCENE_ROW(progress)
TAZU_SCENE_ROW(ending)
TAZU_SCENE_ROW(finish)
TAZU_SCENE_ROW(setup)
TAZU_SCENE_ROW(setup_timer)
TAZU_SCENE_ROW(setup_theme)
TAZU_SCENE_ROW(setup_smart_home)
TAZU_SCENE_ROW(show_timer)
} // namespace

// Position is the scene id: &tazu_scene_timer stands at index 2, TazuAppSceneIdTimer. Reordering
// one side alone opens the wrong scene.
const Scene* const tazu_scenes[TazuAppSceneIdMax] = {
    &tazu_scene_start,
    &tazu_scene_overview,
    &tazu_scene_timer,
    &tazu_scene_next,
    &tazu_scene_progress,
    &tazu_scene_ending,
    &tazu_scene_finish,
    &tazu_scene_setup,
    &tazu_scene_setup_timer,
    &tazu_scene_setup_theme,
    &tazu_scene_setup_smart_home,
    &tazu_scene_show_timer,
};
