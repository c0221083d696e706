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
    uint8_t* scratch; // the blur's copy of the previous pass
    uint32_t buf_size;
    int32_t width;
    int32_t height;
    uint32_t channels; // bytes a pixel: 3 (B, G, R) or 1 (grey)
    uint8_t effect_strength[SnapImageEffectMax];
};

namespace {

constexpr uint8_t kBlurStrengthPerPass = 127;

// One 3 x 3 box pass: each channel summed over the neighbourhood clipped to the buffer and divided
// by 9 everywhere, so the border darkens (the look the overlays were made for).
void blur_pass(uint8_t* dst, const uint8_t* src, int32_t w, int32_t h, uint32_t ch) {
    const size_t stride = static_cast<size_t>(w) * ch;
    for(int32_t y = 0; y < h; y++) {
        const int32_t y0 = y > 0 ? y - 1 : 0, y1 = y < h - 1 ? y + 1 : h - 1;
        for(int32_t x = 0; x < w; x++) {
            const int32_t x0 = x > 0 ? x - 1 : 0, x1 = x < w - 1 ? x + 1 : w - 1;
            for(uint32_t c = 0; c < ch; c++) {
                uint32_t sum = 0;
                for(int32_t yy = y0; yy <= y1; yy++) {
                    const uint8_t* row = src + static_cast<size_t>(yy) * stride + c;
                    for(int32_t xx = x0; xx <= x1; xx++) sum += row[static_cast<size_t>(xx) * ch];
                }
                dst[static_cast<size_t>(y) * stride + static_cast<size_t>(x) * ch + c] = static_cast<uint8_t>(sum / 9);
            }
        }
    }
}

void dim(uint8_t* buf, uint32_t pixels, uint32_t ch, uint8_t strength) {
    for(uint32_t i = 0; i < pixels; i++) {
        uint8_t* p = buf + static_cast<size_t>(i) * ch;
        if(ch == 3) {
            const gfx_color_t c = gfx_color_darken({p[0], p[1], p[2]}, strength);
            p[0] = c.blue;
            p[1] = c.green;
            p[2] = c.red;
        } else {
            p[0] = gfx_color_darken({p[0], p[0], p[0]}, strength).blue;
        }
    }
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
    m->scratch = static_cast<uint8_t*>(malloc(m->buf_size));
    vuxo_check(m->canvas_buf && m->scratch);
    m->canvas = gfx_canvas_create(obj);
    gfx_canvas_set_buffer(m->canvas, m->canvas_buf, m->width, m->height, cf);
}

void snap_image_destructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    auto* m = reinterpret_cast<SnapImage*>(obj);
    free(m->canvas_buf);
    free(m->scratch);
    m->canvas_buf = m->scratch = nullptr;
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
    for(uint32_t i = 0; i < passes; i++) {
        memcpy(m->scratch, m->canvas_buf, m->buf_size);
        blur_pass(m->canvas_buf, m->scratch, m->width, m->height, m->channels);
    }
    if(m->effect_strength[SnapImageEffectDim])
        dim(m->canvas_buf, static_cast<uint32_t>(m->width * m->height), m->channels,
            m->effect_strength[SnapImageEffectDim]);
    gfx_obj_invalidate(m->canvas);
}

} // extern "C"
