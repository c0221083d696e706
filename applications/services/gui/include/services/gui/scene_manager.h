/*
 * The scene manager: the stack of screens of one application. Each scene is a row of three
 * callbacks in the application's constant table (its id is its index); the manager enters and
 * exits scenes as the application moves forward and back, and owns each scene's data block.
 * Used from the application's thread only. Misuse (NULL manager or table, a count of 0, an id
 * out of range, another scene's data) halts; nothing to do returns false.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    SceneManagerEventTypeCustom = 0,
    SceneManagerEventTypeBack = 1,
    SceneManagerEventTypeTick = 2, /* reserved */
} SceneManagerEventType;

typedef struct {
    SceneManagerEventType type;
    uint32_t event; /* the custom code; 0 for Back */
} SceneManagerEvent;

typedef void (*SceneEnterCallback)(void* context);
typedef void (*SceneExitCallback)(void* context);
/* True when consumed. */
typedef bool (*SceneEventCallback)(const SceneManagerEvent* event, void* context);

typedef struct {
    SceneEnterCallback enter_callback;
    SceneExitCallback exit_callback;
    SceneEventCallback event_callback;
    size_t data_size; /* bytes of private data, 0 for none */
} Scene;

typedef void SceneData;
typedef struct SceneManager SceneManager;

#define SCENE_MANAGER_NO_SCENE 0xFFFFFFFFu

/* The table is not copied. No scene is entered yet; data blocks start zeroed and keep their
 * contents across visits. */
SceneManager* scene_manager_alloc(const Scene* const* scenes, uint32_t scene_count, void* context);
/* Exits the current scene, if any, then frees everything. */
void scene_manager_free(SceneManager* manager);
uint32_t scene_manager_get_current_scene_id(const SceneManager* manager);
const Scene* scene_manager_get_current_scene(const SceneManager* manager);
/* Only the current scene may ask for its block. */
SceneData* scene_manager_get_scene_data(const SceneManager* manager, uint32_t scene_id);
void scene_manager_next_scene(SceneManager* manager, uint32_t scene_id);
/* False when no scene is left to enter. */
bool scene_manager_previous_scene(SceneManager* manager);
bool scene_manager_handle_custom_event(SceneManager* manager, uint32_t event);
/* The scene's answer, or else the result of going to the previous scene. */
bool scene_manager_handle_back_event(SceneManager* manager);
/* Whether the id stands in the stack below the top. */
bool scene_manager_has_previous_scene(const SceneManager* manager, uint32_t scene_id);
/* Cuts the stack back to the nearest occurrence below the top; false (nothing changed) if none. */
bool scene_manager_search_and_switch_to_previous_scene(SceneManager* manager, uint32_t scene_id);
bool scene_manager_replace_current_scene(SceneManager* manager, uint32_t scene_id);

#ifdef __cplusplus
}
#endif
