// The animation player's instance, for the modules derived from it (the animated menu).
#pragma once

#include <services/gui/modules/anim_player.h>
#include <services/storage/storage.h>

#include <gfx/gfx.h>

struct AnimPlayer {
    Widget base;
    gfx_obj_t* canvas;
    uint8_t* canvas_buf; // RGB888, the file's output buffer
    gfx_timer_t* timer;
    char* file_path;
    Storage* storage;
    AnimFile* file;
    AnimPlayerFrameCallback frame_cb;
    void* frame_cb_context;
};

extern "C" const gfx_obj_class_t anim_player_class;
