// SnapImage: a canvas holding a copy of its display's frame, with a box blur and a dim applied to
// the copy. The effects run per channel, so the L8 back frame is treated like the RGB888 front.
#include <services/gui/modules/snap_image.h>

#include "modules_i.h"

#include <stdlib.h>
#include <string.h>

struct SnapImage {
    Widget base;
    gfx_obj_t* canvas;
    uint8_t* canvas_buf;
    uint16_t* sums; // the blur's row sums
    uint32_t buf_size;
    int32_t width;
    int32_t height;
    uint32_t channels; // bytes a pixel: 3 (B, G, R) or 1 (grey)
    uint8_t effect_strength[SnapImageEffectMax];
};

namespace {

constexpr uint8_t kBlurStrengthPerPass = 127;

// One 3 x 3 box pass in place: each channel summed over the pixel's neighbourhood clipped to the
// buffer and divided by 9 everywhere, so the border darkens (the look the overlays were made
// for). The sum is taken as row sums of three (into `sums`), then three of those down a column.
void blur_pass(uint8_t* buf, uint16_t* sums, int32_t w, int32_t h, uint32_t ch) {
    const size_t stride = static_cast<size_t>(w) * ch;
    for(int32_t y = 0; y < h; y++) {
        const uint8_t* row = buf + static_cast<size_t>(y) * stride;
        uint16_t* out = sums + static_cast<size_t>(y) * stride;
        for(size_t i = 0; i < stride; i++) {
            uint16_t sum = row[i];
            if(i >= ch) sum = static_cast<uint16_t>(sum + row[i - ch]);
            if(i + ch < stride) sum = static_cast<uint16_t>(sum + row[i + ch]);
            out[i] = sum;
        }
    }
    for(int32_t y = 0; y < h; y++) {
        const uint16_t* mid = sums + static_cast<size_t>(y) * stride;
        const uint16_t* up = y > 0 ? mid - stride : nullptr;
        const uint16_t* down = y < h - 1 ? mid + stride : nullptr;
        uint8_t* out = buf + static_cast<size_t>(y) * stride;
        for(size_t i = 0; i < stride; i++) {
            uint32_t sum = mid[i];
            if(up) sum += up[i];
            if(down) sum += down[i];
            out[i] = static_cast<uint8_t>((sum * 58255U) >> 19); // sum / 9 for sums up to 9 * 255
        }
    }
}

// Darkening acts on each channel alone: one table for the strength.
void dim(uint8_t* buf, uint32_t size, uint8_t strength) {
    uint8_t lut[256];
    for(uint32_t v = 0; v < 256; v++) {
        const uint8_t g = static_cast<uint8_t>(v);
        lut[v] = gfx_color_darken({g, g, g}, strength).blue;
    }
    for(uint32_t i = 0; i < size; i++) buf[i] = lut[buf[i]];
}

void snap_image_constructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    auto* m = reinterpret_cast<SnapImage*>(obj);
    gfx_display_t* disp = gfx_obj_get_display(obj);
    const gfx_color_format_t cf = gfx_display_get_color_format(disp);
    m->width = gfx_display_get_horizontal_resolution(disp);
    m->height = gfx_display_get_vertical_resolution(disp);
    m->channels = cf == GFX_COLOR_FORMAT_RGB888 ? 3 : 1;
    m->buf_size = gfx_display_get_stride(disp) * static_cast<uint32_t>(m->height);
    vuxo_check(m->buf_size == static_cast<uint32_t>(m->width * m->height) * m->channels);
    m->canvas_buf = static_cast<uint8_t*>(calloc(1, m->buf_size));
    m->sums = static_cast<uint16_t*>(malloc(m->buf_size * sizeof(uint16_t)));
    vuxo_check(m->canvas_buf && m->sums);
    m->canvas = gfx_canvas_create(obj);
    gfx_canvas_set_buffer(m->canvas, m->canvas_buf, m->width, m->height, cf);
}

void snap_image_destructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    auto* m = reinterpret_cast<SnapImage*>(obj);
    free(m->canvas_buf);
    free(m->sums);
    m->canvas_buf = nullptr;
    m->sums = nullptr;
}

const gfx_obj_class_t snap_image_class = {
    &widget_lvgl_class,
    "widget-snap-image",
    snap_image_constructor,
    snap_image_destructor,
    nullptr,
    sizeof(SnapImage),
    GFX_SIZE_CONTENT,
    GFX_SIZE_CONTENT,
    false,
};

} // namespace

extern "C" {

SnapImage* snap_image_alloc(Widget* parent) {
    return modules::create<SnapImage>(&snap_image_class, parent);
}

void snap_image_free(SnapImage* snap_image) {
    modules::free_module(snap_image);
}

Widget* snap_image_get_base(SnapImage* snap_image) {
    return modules::base_of(snap_image);
}

void snap_image_set_effect(SnapImage* snap_image, SnapImageEffect effect, uint8_t strength) {
    vuxo_check(snap_image);
    vuxo_check(effect < SnapImageEffectMax);
    snap_image->effect_strength[effect] = strength;
}

void snap_image_capture_display(SnapImage* snap_image) {
    vuxo_check(snap_image);
    SnapImage* m = snap_image;
    memcpy(m->canvas_buf, gfx_display_get_buffer(gfx_obj_get_display(&m->base.base)), m->buf_size);
    const uint32_t passes = m->effect_strength[SnapImageEffectBlur] / kBlurStrengthPerPass;
    for(uint32_t i = 0; i < passes; i++) blur_pass(m->canvas_buf, m->sums, m->width, m->height, m->channels);
    if(m->effect_strength[SnapImageEffectDim]) dim(m->canvas_buf, m->buf_size, m->effect_strength[SnapImageEffectDim]);
    gfx_obj_invalidate(m->canvas);
}

} // extern "C"
