// Helpers shared by several view modules (not part of any module's interface).
#pragma once

#include <services/gui/widget.h>

#include <gfx/gfx.h>
#include <vuxo/core/check.h>

namespace modules {

// Creates and initialises an object of a module's class under a parent widget (NULL halts): the
// library runs the constructors base first and applies the display's theme.
template <typename T> T* create(const gfx_obj_class_t* klass, Widget* parent) {
    vuxo_check(parent);
    gfx_obj_t* obj = gfx_obj_class_create_obj(klass, &parent->base);
    gfx_obj_class_init_obj(obj);
    return reinterpret_cast<T*>(obj);
}

// An inner part of a small class of its own, so that the themes can style it.
inline gfx_obj_t* create_part(const gfx_obj_class_t* klass, gfx_obj_t* parent) {
    gfx_obj_t* obj = gfx_obj_class_create_obj(klass, parent);
    gfx_obj_class_init_obj(obj);
    return obj;
}

template <typename T> Widget* base_of(T* module) {
    vuxo_check(module);
    return reinterpret_cast<Widget*>(module);
}

template <typename T> void free_module(T* module) {
    vuxo_check(module);
    gfx_obj_delete(reinterpret_cast<gfx_obj_t*>(module));
}

} // namespace modules

// The picture players and images show when their file cannot be loaded: a 9 x 9 one-bit image,
// a square outline with an X inside, transparent and opaque magenta.
extern "C" const gfx_image_dsc_t I_load_error_9x9;
