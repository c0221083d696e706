// libFuzzer target: the `.bin` and PNG decoders, then a blit of what they accept into both
// display formats, so that a header that lies about its data shows as an out-of-bounds read.
#include <gfx/gfx.h>

#include <stdlib.h>
#include <string.h>

namespace {

uint32_t tick() {
    return 0;
}
void* mutex_create() {
    return reinterpret_cast<void*>(1);
}
bool ok(void*) {
    return true;
}
bool ok_timeout(void*, uint32_t) {
    return true;
}
void nothing(void*) {}
void delay(uint32_t) {}

const gfx_os_port_t port = {nullptr,      nullptr, mutex_create, nothing, ok,   ok_timeout, ok,
                            mutex_create, ok,      ok,           nothing, tick, delay};

void blit(const gfx_image_dsc_t* img) {
    static uint8_t rgb[72 * 16 * 3];
    static uint8_t l8[160 * 80];
    gfx_layer_t layer;
    gfx_draw_image_dsc_t d;
    gfx_draw_image_dsc_init(&d);
    d.recolor_opa = 100;
    gfx_layer_init(&layer, rgb, GFX_COLOR_FORMAT_RGB888, 216, 72, 16);
    gfx_area_t a{-3, -2, 70, 20};
    gfx_draw_image(&layer, &d, &a, img);
    gfx_layer_init(&layer, l8, GFX_COLOR_FORMAT_L8, 160, 160, 80);
    layer.blend_mode = GFX_BLEND_MODE_ADDITIVE;
    gfx_area_t b{0, 0, 2 * img->header.w - 1, 2 * img->header.h - 1};
    gfx_draw_image(&layer, &d, &b, img);
}

} // namespace

// The decoders' only dependency on the rest of the system.
extern "C" const gfx_os_port_t* gfx_os_port_vuxo(void) {
    return &port;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gfx_init(&port);
    // An exact-size copy: any read past the file is a read past this block.
    uint8_t* file = static_cast<uint8_t*>(malloc(size ? size : 1));
    memcpy(file, data, size);
    gfx_image_dsc_t dsc;
    if(gfx_image_decode_bin(file, size, &dsc) == GFX_IMAGE_OK) blit(&dsc);
    uint8_t* pixels = nullptr;
    if(gfx_image_decode_png(file, size, &dsc, &pixels) == GFX_IMAGE_OK) {
        blit(&dsc);
        free(pixels);
    }
    free(file);
    return 0;
}
