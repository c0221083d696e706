/* gfx: focus groups. */
#pragma once

#include <gfx/gfx_types.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

gfx_group_t* gfx_group_create(void);
void gfx_group_delete(gfx_group_t* group);
void gfx_group_add_obj(gfx_group_t* group, gfx_obj_t* obj);
void gfx_group_remove_obj(gfx_obj_t* obj);
void gfx_group_set_wrap(gfx_group_t* group, bool wrap);
void gfx_group_focus_obj(gfx_obj_t* obj);
void gfx_group_focus_next(gfx_group_t* group);
void gfx_group_focus_prev(gfx_group_t* group);
gfx_obj_t* gfx_group_get_focused(const gfx_group_t* group);
uint32_t gfx_group_get_obj_count(const gfx_group_t* group);
gfx_obj_t* gfx_group_get_obj_by_index(const gfx_group_t* group, uint32_t index);
/* Position of the object in the group, or the count when it is not a member. */
uint32_t gfx_group_get_index(const gfx_group_t* group, const gfx_obj_t* obj);
gfx_group_t* gfx_obj_get_group(const gfx_obj_t* obj);

#ifdef __cplusplus
}
#endif
