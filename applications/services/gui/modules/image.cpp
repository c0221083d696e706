// Image: a library image inside a widget, with the load-error picture for files it cannot take.
#include <services/gui/modules/image.h>

#include "modules_i.h"

namespace {

// Palette (B, G, R, A): 0 transparent, 1 opaque magenta; then 9 rows of two bytes, first pixel in
// the most significant bit. The outer ring and both diagonals of the inner 7 x 7.
constexpr uint8_t kLoadError[] = {
    0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0xFF, //
    0xFF, 0x80, 0xC1, 0x80, 0xA2, 0x80, 0x94, 0x80, 0x88, 0x80, 0x94, 0x80, 0xA2, 0x80, 0xC1, 0x80, 0xFF, 0x80,
};

} // namespace

extern "C" const gfx_image_dsc_t I_load_error_9x9 = {
    {GFX_IMAGE_HEADER_MAGIC, GFX_COLOR_FORMAT_I1, 0, 9, 9, 2, 0},
    sizeof(kLoadError),
    kLoadError,
};

struct Image {
    Widget base;
    gfx_obj_t* image;
};

namespace {

void image_constructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    auto* m = reinterpret_cast<Image*>(obj);
    m->image = gfx_image_create(obj);
}

const gfx_obj_class_t image_class = {
    &widget_lvgl_class, "widget-image",   image_constructor, nullptr, nullptr,
    sizeof(Image),      GFX_SIZE_CONTENT, GFX_SIZE_CONTENT,  false,
};

} // namespace

extern "C" {

Image* image_alloc(Widget* parent) {
    return modules::create<Image>(&image_class, parent);
}

void image_free(Image* image) {
    modules::free_module(image);
}

Widget* image_get_base(Image* image) {
    return modules::base_of(image);
}

bool image_set_source(Image* image, const char* path) {
    vuxo_check(image);
    vuxo_check(path);
    gfx_image_set_src(image->image, nullptr);
    if(gfx_image_set_src(image->image, path)) return true;
    gfx_image_set_src(image->image, &I_load_error_9x9);
    return false;
}

bool image_set_source_no_cache(Image* image, const char* path) {
    vuxo_check(image);
    vuxo_check(path);
    gfx_image_cache_drop(path);
    return image_set_source(image, path);
}

} // extern "C"
