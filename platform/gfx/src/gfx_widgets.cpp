// Image, canvas, bar and QR-code widgets.
#include "gfx_internal.h"

#include <qrencode.h>

using namespace gfx;

namespace {

// Tells which of Image's path and dsc is in use.
enum class Src : uint8_t { None, Path, Dsc };

// obj must stay the first member, because gfx_obj_t and Image pointers are cast into each other.
// The same holds for the other widget structs here.
struct Image {
    gfx_obj_t obj;
    Src src_type;
    // A heap copy owned by the image and freed by image_clear.
    char* path;
    // Borrowed: the descriptor must stay alive while it is the source.
    const gfx_image_dsc_t* dsc;
    // A copy, so the size can be answered without loading pixels.
    gfx_image_header_t header;
    uint32_t file_size;
    uint8_t align;
    // In 1/256 steps: 256 is natural size, 128 half.
    uint32_t scale;
};

// Drops const so that getters and setters can share it. The object must be an image or a class
// built on it, such as a canvas.
Image* as_image(const gfx_obj_t* obj) {
    return reinterpret_cast<Image*>(const_cast<gfx_obj_t*>(obj));
}

// Forgets the source but keeps align and scale, which therefore carry over to the next image. dsc
// is not freed, as the image does not own it.
void image_clear(Image* img) {
    free(img->path);
    img->path = nullptr;
    img->dsc = nullptr;
    img->src_type = Src::None;
    img->header = {};
}

// File images are fetched from the cache at draw time, using the header and size read when the
// source was set. The result can be null, and image_draw then draws nothing.
const gfx_image_dsc_t* image_pixels(Image* img) {
    if(img->src_type == Src::Dsc) return img->dsc;
    if(img->src_type == Src::Path) return image_cache_get(img->path, &img->header, img->file_size);
    return nullptr;
}

void image_draw(Image* img, gfx_layer_t* layer) {
    if(img->src_type == Src::None) return;
    gfx_obj_t* obj = &img->obj;
    gfx_area_t ca;
    gfx_obj_get_content_coords(obj, &ca);
    // Rounds down: 101 pixels at scale 128 give 50.
    int32_t w = static_cast<int32_t>(img->header.w * img->scale / 256),
            h = static_cast<int32_t>(img->header.h * img->scale / 256);
    gfx_area_t dst;
    // Stretching fills the content area and ignores scale.
    if(img->align == GFX_IMAGE_ALIGN_STRETCH) {
        dst = ca;
    } else if(img->align == GFX_IMAGE_ALIGN_CENTER) {
        // An image larger than the content area gets a negative offset and hangs over on both
        // sides; the clip below trims it.
        int32_t x = ca.x1 + (gfx_area_get_width(&ca) - w) / 2, y = ca.y1 + (gfx_area_get_height(&ca) - h) / 2;
        // Area corners are inclusive, hence the -1.
        dst = {x, y, x + w - 1, y + h - 1};
    } else {
        dst = {ca.x1, ca.y1, ca.x1 + w - 1, ca.y1 + h - 1};
    }
    const gfx_image_dsc_t* px = image_pixels(img);
    if(!px) return;
    gfx_draw_image_dsc_t d;
    gfx_draw_image_dsc_init(&d);
    d.opa = static_cast<gfx_opa_t>(gfx_obj_get_style_image_opa(obj, GFX_PART_MAIN));
    d.recolor = gfx_obj_get_style_image_recolor(obj, GFX_PART_MAIN);
    d.recolor_opa = static_cast<gfx_opa_t>(gfx_obj_get_style_image_recolor_opa(obj, GFX_PART_MAIN));
    gfx_area_t saved = layer->clip;
    // The clip is narrowed to the content area for this one draw and restored afterwards, also
    // when nothing overlaps, since the layer is shared with whatever draws next.
    if(gfx_area_intersect(&layer->clip, &saved, &ca)) gfx_draw_image(layer, &d, &dst, px);
    layer->clip = saved;
}

// The base class handles the event first, so its own drawing lies beneath the image. The type of
// param depends on the code: a point to fill in for the self size, a layer for drawing.
void image_event(const gfx_obj_class_t* c, gfx_event_t* e) {
    gfx_obj_event_base(c, e);
    Image* img = as_image(e->current_target);
    if(e->code == GFX_EVENT_GET_SELF_SIZE) {
        auto* p = static_cast<gfx_point_t*>(e->param);
        // Same formula as in image_draw, so the reported size matches what is drawn. Without a
        // source the image takes no room.
        p->x = img->src_type == Src::None ? 0 : static_cast<int32_t>(img->header.w * img->scale / 256);
        p->y = img->src_type == Src::None ? 0 : static_cast<int32_t>(img->header.h * img->scale / 256);
    } else if(e->code == GFX_EVENT_DRAW_MAIN) {
        image_draw(img, static_cast<gfx_layer_t*>(e->param));
    }
}

void image_constructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    // Natural size; a scale of 0 would shrink the image to nothing.
    as_image(obj)->scale = 256;
    obj->flags &= ~GFX_OBJ_FLAG_SCROLLABLE;
}

void image_destructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    image_clear(as_image(obj));
}

// A new source or scale can alter the content size, so layout is redone along with the redraw.
void image_changed(gfx_obj_t* obj) {
    gfx_obj_invalidate(obj);
    gfx_obj_mark_layout_as_dirty(obj);
}

// ---- Canvas ----

struct Canvas {
    // First member, so that a canvas pointer also works as an image pointer and the image
    // functions apply to it.
    Image image;
    // Describes the caller's buffer. Once a buffer is set, the image part points at this member,
    // which lives as long as the canvas.
    gfx_image_dsc_t dsc;
};

Canvas* as_canvas(const gfx_obj_t* obj) {
    return reinterpret_cast<Canvas*>(const_cast<gfx_obj_t*>(obj));
}

// Makes a layer that draws straight into the canvas buffer. The const comes only from the
// descriptor's type: gfx_canvas_set_buffer was given writable memory.
void canvas_layer(Canvas* c, gfx_layer_t* layer) {
    gfx_layer_init(layer, const_cast<uint8_t*>(c->dsc.data), static_cast<gfx_color_format_t>(c->dsc.header.cf),
                   c->dsc.header.stride, c->dsc.header.w, c->dsc.header.h);
}

// ---- Bar ----

struct Bar {
    gfx_obj_t obj;
    // The setters keep max at or above min and value between the two.
    int32_t min;
    int32_t max;
    int32_t value;
};

Bar* as_bar(const gfx_obj_t* obj) {
    return reinterpret_cast<Bar*>(const_cast<gfx_obj_t*>(obj));
}

void bar_event(const gfx_obj_class_t* c, gfx_event_t* e) {
    gfx_obj_event_base(c, e);
    if(e->code != GFX_EVENT_DRAW_MAIN) return;
    Bar* bar = as_bar(e->current_target);
    gfx_area_t ca;
    gfx_obj_get_content_coords(&bar->obj, &ca);
    int32_t range = bar->max - bar->min;
    int32_t w = gfx_area_get_width(&ca);
    // The product is taken in 64 bits so that a wide bar with large values does not overflow.
    // Width 200, range 0 to 50 and value 20 give 80 pixels; an empty range gives none and avoids
    // dividing by zero.
    int32_t fill = range > 0 ? static_cast<int32_t>(static_cast<int64_t>(w) * (bar->value - bar->min) / range) : 0;
    // A fill of 0 would make an area whose right edge lies left of its left edge.
    if(fill <= 0) return;
    gfx_area_t ind{ca.x1, ca.y1, ca.x1 + fill - 1, ca.y2};
    draw_obj_background(&bar->obj, static_cast<gfx_layer_t*>(e->param), GFX_PART_INDICATOR, &ind);
}

void bar_constructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    Bar* bar = as_bar(obj);
    bar->max = 100;
    obj->flags &= ~GFX_OBJ_FLAG_SCROLLABLE;
}

// ---- QR code ----

struct QrCode {
    gfx_obj_t obj;
    int32_t size;
    gfx_color_t dark;
    gfx_color_t light;
    // Row by row, count * count bytes, owned by the widget.
    uint8_t* modules; // one byte a module, 1 dark
    // Modules per side; 0 means there is no code and modules is null.
    int32_t count;
};

QrCode* as_qr(const gfx_obj_t* obj) {
    return reinterpret_cast<QrCode*>(const_cast<gfx_obj_t*>(obj));
}

void qr_event(const gfx_obj_class_t* c, gfx_event_t* e) {
    gfx_obj_event_base(c, e);
    QrCode* qr = as_qr(e->current_target);
    if(e->code == GFX_EVENT_GET_SELF_SIZE) {
        auto* p = static_cast<gfx_point_t*>(e->param);
        p->x = p->y = qr->size;
        return;
    }
    if(e->code != GFX_EVENT_DRAW_MAIN) return;
    auto* layer = static_cast<gfx_layer_t*>(e->param);
    gfx_area_t ca;
    gfx_obj_get_content_coords(&qr->obj, &ca);
    // The square takes its side from size and not from the content area.
    gfx_area_t square{ca.x1, ca.y1, ca.x1 + qr->size - 1, ca.y1 + qr->size - 1};
    gfx_draw_rect_dsc_t d;
    gfx_draw_rect_dsc_init(&d);
    d.bg_color = qr->light;
    // Drawn even without a code, which is how empty data shows as a blank square.
    gfx_draw_rect(layer, &d, &square);
    if(!qr->count) return;
    // Whole pixels per module keep the modules equal. With size 100 and 21 modules, scale is 4,
    // the code covers 84 pixels and ofs centres it with 8 on the left and top.
    int32_t scale = qr->size / qr->count;
    // With fewer pixels than modules the division gives 0, which would make the module areas
    // empty.
    if(scale < 1) scale = 1;
    int32_t ofs = (qr->size - scale * qr->count) / 2;
    d.bg_color = qr->dark;
    for(int32_t y = 0; y < qr->count; y++) {
        for(int32_t x = 0; x < qr->count; x++) {
            // Light modules need no drawing, as the square beneath already has their colour.
            if(!qr->modules[y * qr->count + x]) continue;
            gfx_area_t m{square.x1 + ofs + x * scale, square.y1 + ofs + y * scale, 0, 0};
            m.x2 = m.x1 + scale - 1;
            m.y2 = m.y1 + scale - 1;
            gfx_draw_rect(layer, &d, &m);
        }
    }
}

void qr_constructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    QrCode* qr = as_qr(obj);
    qr->size = 100;
    qr->dark = gfx_color_black();
    qr->light = gfx_color_white();
    obj->flags &= ~GFX_OBJ_FLAG_SCROLLABLE;
}

void qr_destructor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    free(as_qr(obj)->modules);
    as_qr(obj)->modules = nullptr;
}

} // namespace

const gfx_obj_class_t gfx_image_class = {
    &gfx_obj_class,   "image", image_constructor, image_destructor, image_event, sizeof(Image), GFX_SIZE_CONTENT,
    GFX_SIZE_CONTENT, false,
};
// The canvas brings only a larger instance size; constructor, destructor and event handling are
// left to the image class it names as its base.
const gfx_obj_class_t gfx_canvas_class = {
    &gfx_image_class, "canvas", nullptr, nullptr, nullptr, sizeof(Canvas), GFX_SIZE_CONTENT, GFX_SIZE_CONTENT, false,
};
// The 100 by 10 is what style_default returns for a bar whose styles set no width or height.
const gfx_obj_class_t gfx_bar_class = {
    &gfx_obj_class, "bar", bar_constructor, nullptr, bar_event, sizeof(Bar), 100, 10, false,
};
const gfx_obj_class_t gfx_qrcode_class = {
    &gfx_obj_class, "qrcode",         qr_constructor,   qr_destructor, qr_event,
    sizeof(QrCode), GFX_SIZE_CONTENT, GFX_SIZE_CONTENT, false,
};

extern "C" {

gfx_obj_t* gfx_image_create(gfx_obj_t* parent) {
    gfx_obj_t* obj = gfx_obj_class_create_obj(&gfx_image_class, parent);
    gfx_obj_class_init_obj(obj);
    return obj;
}

// Takes either an image descriptor or a file path and tells them apart by the first byte: the
// header magic means a descriptor. Null clears the image and returns false, as does a source that
// cannot be used; the old image is gone in both cases.
bool gfx_image_set_src(gfx_obj_t* obj, const void* src) {
    Image* img = as_image(obj);
    // Runs before the clear so that the area of the old image is redrawn too. For a null or
    // refused source this also covers the change to an empty image.
    image_changed(obj);
    image_clear(img);
    if(!src) return false;
    bool ok = false;
    if(static_cast<const uint8_t*>(src)[0] == GFX_IMAGE_HEADER_MAGIC) {
        const auto* dsc = static_cast<const gfx_image_dsc_t*>(src);
        if(gfx_image_dsc_check(dsc) == GFX_IMAGE_OK) {
            img->src_type = Src::Dsc;
            img->dsc = dsc;
            img->header = dsc->header;
            // A stride of 0 is replaced by the minimum for the format and width, only in the
            // image's own copy; the caller's descriptor is not modified.
            if(!img->header.stride)
                img->header.stride = static_cast<uint16_t>(
                    gfx_image_min_stride(static_cast<gfx_color_format_t>(dsc->header.cf), dsc->header.w));
            ok = true;
        }
    } else {
        const char* path = static_cast<const char*>(src);
        if(gfx_image_read_file_header(path, &img->header, &img->file_size) == GFX_IMAGE_OK) {
            img->src_type = Src::Path;
            // Copied, so the caller's string need not outlive the call.
            img->path = strdup_heap(path);
            ok = true;
        } else {
            // A failed read may have filled in part of the header.
            img->header = {};
        }
    }
    image_changed(obj);
    return ok;
}

// Returns the image's own copy of the path, or the descriptor that was set. The path is valid only
// until the source changes or the object is destroyed.
const void* gfx_image_get_src(const gfx_obj_t* obj) {
    Image* img = as_image(obj);
    if(img->src_type == Src::Path) return img->path;
    if(img->src_type == Src::Dsc) return img->dsc;
    return nullptr;
}

bool gfx_image_has_src(const gfx_obj_t* obj) {
    return as_image(obj)->src_type != Src::None;
}
void gfx_image_get_header(const gfx_obj_t* obj, gfx_image_header_t* header) {
    *header = as_image(obj)->header;
}

void gfx_image_set_inner_align(gfx_obj_t* obj, gfx_image_align_t align) {
    as_image(obj)->align = static_cast<uint8_t>(align);
    image_changed(obj);
}

void gfx_image_set_scale(gfx_obj_t* obj, uint32_t scale) {
    // 0 stands for natural size.
    as_image(obj)->scale = scale ? scale : 256;
    image_changed(obj);
}

void gfx_image_set_antialias(gfx_obj_t*, bool) {}

// ---- Canvas ----

gfx_obj_t* gfx_canvas_create(gfx_obj_t* parent) {
    gfx_obj_t* obj = gfx_obj_class_create_obj(&gfx_canvas_class, parent);
    gfx_obj_class_init_obj(obj);
    return obj;
}

// The buffer remains the caller's: it must hold stride * h bytes, with the minimum stride for the
// format, and outlive its use by the canvas. A null buf detaches the canvas from its pixels.
void gfx_canvas_set_buffer(gfx_obj_t* obj, void* buf, int32_t w, int32_t h, gfx_color_format_t cf) {
    Canvas* c = as_canvas(obj);
    uint32_t stride = gfx_image_min_stride(cf, static_cast<uint32_t>(w));
    c->dsc.header = {GFX_IMAGE_HEADER_MAGIC,   static_cast<uint8_t>(cf),      0, static_cast<uint16_t>(w),
                     static_cast<uint16_t>(h), static_cast<uint16_t>(stride), 0};
    c->dsc.data = static_cast<const uint8_t*>(buf);
    c->dsc.data_size = stride * static_cast<uint32_t>(h);
    // The descriptor begins with the magic byte, so gfx_image_set_src takes it as a descriptor and
    // not as a path.
    gfx_image_set_src(obj, buf ? &c->dsc : nullptr);
}

void* gfx_canvas_get_buffer(const gfx_obj_t* obj) {
    return const_cast<uint8_t*>(as_canvas(obj)->dsc.data);
}
const gfx_image_dsc_t* gfx_canvas_get_image(const gfx_obj_t* obj) {
    return &as_canvas(obj)->dsc;
}

void gfx_canvas_set_px(gfx_obj_t* obj, int32_t x, int32_t y, gfx_color_t color, gfx_opa_t opa) {
    Canvas* c = as_canvas(obj);
    // Pixels outside the canvas are ignored, as is a canvas without a buffer.
    if(!c->dsc.data || x < 0 || y < 0 || x >= c->dsc.header.w || y >= c->dsc.header.h) return;
    gfx_layer_t layer;
    canvas_layer(c, &layer);
    gfx_draw_pixel(&layer, x, y, color, opa);
    gfx_area_t a{obj->coords.x1 + x, obj->coords.y1 + y, obj->coords.x1 + x, obj->coords.y1 + y};
    gfx_obj_invalidate_area(obj, &a);
}

void gfx_canvas_fill_bg(gfx_obj_t* obj, gfx_color_t color, gfx_opa_t opa) {
    Canvas* c = as_canvas(obj);
    if(!c->dsc.data) return;
    auto* p = const_cast<uint8_t*>(c->dsc.data);
    uint8_t cf = c->dsc.header.cf;
    if(cf == GFX_COLOR_FORMAT_ARGB8888 || cf == GFX_COLOR_FORMAT_ARGB8888_PREMULTIPLIED ||
       cf == GFX_COLOR_FORMAT_XRGB8888) {
        // Colour and opacity are set, not blended (a cleared canvas is see-through).
        bool premul = cf == GFX_COLOR_FORMAT_ARGB8888_PREMULTIPLIED;
        // Bytes in memory order: blue, green, red, alpha. The premultiplied format needs its
        // colours scaled by opa first, and XRGB gets 255 in the last byte whatever opa is.
        uint8_t px[4] = {premul ? static_cast<uint8_t>(mul8(color.blue, opa)) : color.blue,
                         premul ? static_cast<uint8_t>(mul8(color.green, opa)) : color.green,
                         premul ? static_cast<uint8_t>(mul8(color.red, opa)) : color.red,
                         cf == GFX_COLOR_FORMAT_XRGB8888 ? uint8_t(255) : opa};
        for(uint32_t y = 0; y < c->dsc.header.h; y++) {
            // Rows start a stride apart, which may be more than four bytes per pixel times the
            // width.
            uint8_t* row = p + y * c->dsc.header.stride;
            for(uint32_t x = 0; x < c->dsc.header.w; x++) memcpy(row + x * 4, px, 4);
        }
    } else {
        // Other formats go through the normal rectangle drawing, where opa is passed on as the
        // background opacity instead of being stored.
        gfx_layer_t layer;
        canvas_layer(c, &layer);
        gfx_draw_rect_dsc_t d;
        gfx_draw_rect_dsc_init(&d);
        d.bg_color = color;
        d.bg_opa = opa;
        gfx_draw_rect(&layer, &d, &layer.buf_area);
    }
    gfx_obj_invalidate(obj);
}

// Draw calls on this layer are deferred, so it has to be handed to gfx_canvas_finish_layer, which
// flushes them into the buffer and only then asks for the redraw.
void gfx_canvas_init_layer(gfx_obj_t* obj, gfx_layer_t* layer) {
    canvas_layer(as_canvas(obj), layer);
    layer->deferred = true;
}

void gfx_canvas_finish_layer(gfx_obj_t* obj, gfx_layer_t* layer) {
    gfx_layer_flush_tasks(layer);
    gfx_obj_invalidate(obj);
}

// ---- Bar ----

gfx_obj_t* gfx_bar_create(gfx_obj_t* parent) {
    gfx_obj_t* obj = gfx_obj_class_create_obj(&gfx_bar_class, parent);
    gfx_obj_class_init_obj(obj);
    return obj;
}

void gfx_bar_set_range(gfx_obj_t* obj, int32_t min, int32_t max) {
    Bar* bar = as_bar(obj);
    bar->min = min;
    // A max below min collapses the range to the single value min, and the bar then draws no fill.
    bar->max = max > min ? max : min;
    // Clamps the old value into the new range.
    gfx_bar_set_value(obj, bar->value, false);
    // Needed even when the value stays the same: 50 fills half of 0 to 100 but a quarter of 0 to
    // 200.
    gfx_obj_invalidate(obj);
}

// Clamps into the range and redraws only on a real change. The last argument is ignored, so the
// new value shows at once.
void gfx_bar_set_value(gfx_obj_t* obj, int32_t value, bool) {
    Bar* bar = as_bar(obj);
    if(value < bar->min) value = bar->min;
    if(value > bar->max) value = bar->max;
    if(bar->value == value) return;
    bar->value = value;
    gfx_obj_invalidate(obj);
}

int32_t gfx_bar_get_value(const gfx_obj_t* obj) {
    return as_bar(obj)->value;
}

// ---- QR code ----

gfx_obj_t* gfx_qrcode_create(gfx_obj_t* parent) {
    gfx_obj_t* obj = gfx_obj_class_create_obj(&gfx_qrcode_class, parent);
    gfx_obj_class_init_obj(obj);
    return obj;
}

void gfx_qrcode_set_size(gfx_obj_t* obj, int32_t size) {
    as_qr(obj)->size = size > 0 ? size : 0;
    // The size is also the widget's reported content size, so layout must run again; the colour
    // setters only need a redraw.
    image_changed(obj);
}

void gfx_qrcode_set_dark_color(gfx_obj_t* obj, gfx_color_t color) {
    as_qr(obj)->dark = color;
    gfx_obj_invalidate(obj);
}

void gfx_qrcode_set_light_color(gfx_obj_t* obj, gfx_color_t color) {
    as_qr(obj)->light = color;
    gfx_obj_invalidate(obj);
}

// Replaces the code. The old one is dropped first, so a failed encode leaves a blank square and
// returns false. Empty data gives the same blank square but counts as success.
bool gfx_qrcode_update(gfx_obj_t* obj, const void* data, uint32_t length) {
    QrCode* qr = as_qr(obj);
    free(qr->modules);
    qr->modules = nullptr;
    qr->count = 0;
    gfx_obj_invalidate(obj);
    // The encoder refuses empty input: that is a blank square.
    if(!data || length == 0) return true;
    // Version 0 lets libqrencode choose the smallest symbol that fits, and level L is the lowest
    // error correction, leaving the most room for data.
    QRcode* code =
        QRcode_encodeData(static_cast<int>(length), static_cast<const unsigned char*>(data), 0, QR_ECLEVEL_L);
    if(!code) return false;
    int32_t n = code->width;
    qr->modules = static_cast<uint8_t*>(malloc(static_cast<size_t>(n) * n));
    // libqrencode keeps the colour of a module in the lowest bit of its byte; the other bits
    // describe its role and are dropped.
    for(int32_t i = 0; i < n * n; i++) qr->modules[i] = code->data[i] & 1;
    qr->count = n;
    // The symbol belongs to the library and goes back through its own free function once the
    // modules are copied.
    QRcode_free(code);
    return true;
}

int32_t gfx_qrcode_get_modules(const gfx_obj_t* obj) {
    return as_qr(obj)->count;
}

bool gfx_qrcode_get_module(const gfx_obj_t* obj, int32_t x, int32_t y) {
    QrCode* qr = as_qr(obj);
    // With no code, count is 0 and this test rejects every position, so the null modules array is
    // not read.
    if(x < 0 || y < 0 || x >= qr->count || y >= qr->count) return false;
    return qr->modules[y * qr->count + x] != 0;
}

} // extern "C"
