/*
 * Gives the library an environment a test controls: a clock that moves only when told, a drive
 * whose files are vectors in a map, and two displays that draw into plain vectors. init_library
 * installs the clock and the drive once, and the fixture calls it before building fresh displays
 * for a test. A test then fills files(), changes objects, calls refresh or advance, and reads
 * pixels straight from the buffers. Teardown compares the free heap with the figure taken at
 * setup, so whatever a test allocates from that heap must be given back by then.
 */
#include "support.h"

#include <spng.h>
#include <test_support/golden.h>
#include <vuxo/core/memmgr.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace gfxtest {

namespace {

uint32_t now_ms = 1000;
uint32_t fake_tick() {
    return now_ms;
}

std::map<std::string, std::vector<uint8_t>> file_map;

struct OpenFile {
    // Borrowed from file_map: adding other files leaves it valid, but erasing this entry or
    // clearing the map while the file is open does not.
    const std::vector<uint8_t>* data;
    uint32_t pos;
};

// The map is searched for the path exactly as it arrives, so keys carry no drive letter: "/p.bin",
// not "C:/p.bin". The mode is ignored.
void* fs_open(gfx_fs_drv_t*, const char* path, gfx_fs_mode_t) {
    auto it = file_map.find(path);
    if(it == file_map.end()) return nullptr;
    // Only successful opens count, so an unchanged figure across a redraw means the pixels came
    // from the cache.
    open_count++;
    return new OpenFile{&it->second, 0};
}
gfx_fs_res_t fs_close(gfx_fs_drv_t*, void* f) {
    delete static_cast<OpenFile*>(f);
    return GFX_FS_RES_OK;
}
gfx_fs_res_t fs_read(gfx_fs_drv_t*, void* f, void* buf, uint32_t btr, uint32_t* br) {
    auto* o = static_cast<OpenFile*>(f);
    // Cannot wrap below zero, because fs_seek and this function keep pos within the size as long
    // as the vector does not shrink. At the end, left is 0 and the read succeeds with 0 bytes.
    uint32_t left = static_cast<uint32_t>(o->data->size()) - o->pos;
    uint32_t n = btr < left ? btr : left;
    memcpy(buf, o->data->data() + o->pos, n);
    o->pos += n;
    *br = n;
    return GFX_FS_RES_OK;
}
gfx_fs_res_t fs_seek(gfx_fs_drv_t*, void* f, uint32_t pos, gfx_fs_whence_t whence) {
    auto* o = static_cast<OpenFile*>(f);
    uint32_t size = static_cast<uint32_t>(o->data->size());
    // From the end, pos counts backwards: in a 10-byte file 3 gives 7, and 12 gives 0.
    uint32_t p = whence == GFX_FS_SEEK_SET ? pos
        : whence == GFX_FS_SEEK_CUR        ? o->pos + pos
                                           : (pos <= size ? size - pos : 0);
    o->pos = p > size ? size : p;
    return GFX_FS_RES_OK;
}
gfx_fs_res_t fs_tell(gfx_fs_drv_t*, void* f, uint32_t* pos) {
    *pos = static_cast<OpenFile*>(f)->pos;
    return GFX_FS_RES_OK;
}

gfx_fs_drv_t drive;
gfx_os_port_t port;

// Expects the whole display even when a small object changed. Corners are inclusive, so the
// front's area ends at 71, 15. Both displays count into the same fixture field through their user
// data.
void flush_cb(gfx_display_t* d, const gfx_area_t* area, uint8_t*) {
    auto* counter = static_cast<uint32_t*>(gfx_display_get_user_data(d));
    EXPECT_EQ(area->x1, 0);
    EXPECT_EQ(area->y1, 0);
    EXPECT_EQ(area->x2, gfx_display_get_horizontal_resolution(d) - 1);
    EXPECT_EQ(area->y2, gfx_display_get_vertical_resolution(d) - 1);
    (*counter)++;
    gfx_display_flush_ready(d);
}

} // namespace

// Never reset between tests, so compare it with a value saved earlier in the same test.
uint32_t open_count = 0;

std::map<std::string, std::vector<uint8_t>>& files() {
    return file_map;
}

void init_library() {
    if(gfx_is_initialized()) return;
    // Only the tick is replaced; locks, threads and syncs remain those of the core's port.
    port = *gfx_os_port_vuxo();
    port.tick_get = fake_tick;
    gfx_init(&port);
    gfx_fs_drv_init(&drive);
    drive.letter = 'C';
    drive.open_cb = fs_open;
    drive.close_cb = fs_close;
    drive.read_cb = fs_read;
    drive.seek_cb = fs_seek;
    drive.tell_cb = fs_tell;
    gfx_fs_drv_register(&drive);
    gfx_fs_set_default_letter('C');
    // The animation timer lives for ever once made: make it before any heap figure is taken.
    gfx_anim_t a;
    gfx_anim_init(&a);
    gfx_anim_set_var(&a, &a);
    gfx_anim_start(&a);
    gfx_anim_delete(&a, nullptr);
}

void set_tick(uint32_t ms) {
    now_ms = ms;
}

void advance(uint32_t ms) {
    // Single steps let a 16 ms timer run three times in advance(48); one jump would call the
    // handler just once.
    for(uint32_t i = 0; i < ms; i++) {
        now_ms++;
        gfx_timer_handler();
    }
}

// Writes a 12-byte header, low byte first (width 321 becomes 0x41, 0x01), then the body. Nothing
// is checked against the body's size, which lets tests build malformed files.
std::vector<uint8_t> make_bin(uint8_t cf, uint16_t w, uint16_t h, uint16_t stride, const std::vector<uint8_t>& body,
                              uint16_t flags) {
    const uint8_t head[12] = {GFX_IMAGE_HEADER_MAGIC,
                              cf,
                              uint8_t(flags),
                              uint8_t(flags >> 8),
                              uint8_t(w),
                              uint8_t(w >> 8),
                              uint8_t(h),
                              uint8_t(h >> 8),
                              uint8_t(stride),
                              uint8_t(stride >> 8),
                              0,
                              0};
    std::vector<uint8_t> out(12 + body.size());
    memcpy(out.data(), head, 12);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if(!body.empty()) memcpy(out.data() + 12, body.data(), body.size());
    return out;
}

std::vector<uint8_t> make_png_rgba(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba) {
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};
    ihdr.width = w;
    ihdr.height = h;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    spng_set_ihdr(ctx, &ihdr);
    spng_encode_image(ctx, rgba.data(), rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    size_t len = 0;
    int err = 0;
    auto* buf = static_cast<uint8_t*>(spng_get_png_buffer(ctx, &len, &err));
    std::vector<uint8_t> out(buf, buf + len);
    // The encoder hands this buffer over to the caller, so it is freed here once the bytes are
    // copied.
    free(buf);
    spng_ctx_free(ctx);
    return out;
}

void refresh(gfx_display_t* d) {
    gfx_display_refresh(d);
}

::testing::AssertionResult matches_golden(const char* name, gfx_display_t* d) {
    refresh(d);
    const auto w = static_cast<uint32_t>(gfx_display_get_horizontal_resolution(d));
    const auto h = static_cast<uint32_t>(gfx_display_get_vertical_resolution(d));
    const uint8_t* buf = gfx_display_get_buffer(d);
    const bool l8 = gfx_display_get_color_format(d) == GFX_COLOR_FORMAT_L8;
    return test_support::matches_golden(
        GFX_GOLDEN_DIR, name, l8 ? test_support::rgb_from_l8(buf, w, h) : test_support::rgb_from_bgr888(buf, w, h));
}

void Displays::SetUp() {
    init_library();
    set_tick(1000);
    // Must follow init_library, whose lasting allocations would otherwise look like a leak, and
    // precede the displays, which TearDown deletes.
    heap_before = memmgr_get_free_heap();
    front_buf.assign(72 * 16 * 3, 0);
    back_buf.assign(160 * 80, 0);
    front = gfx_display_create(72, 16);
    gfx_display_set_color_format(front, GFX_COLOR_FORMAT_RGB888);
    // The display draws into the vector's own storage, so the vector must not be resized while the
    // display exists.
    gfx_display_set_buffer(front, front_buf.data(), static_cast<uint32_t>(front_buf.size()));
    gfx_display_set_flush_cb(front, flush_cb);
    gfx_display_set_user_data(front, &flushes);
    back = gfx_display_create(160, 80);
    gfx_display_set_color_format(back, GFX_COLOR_FORMAT_L8);
    gfx_display_set_buffer(back, back_buf.data(), static_cast<uint32_t>(back_buf.size()));
    gfx_display_set_flush_cb(back, flush_cb);
    gfx_display_set_user_data(back, &flushes);
    for(gfx_display_t* d : {front, back}) {
        gfx_obj_t* s = gfx_display_get_screen_active(d);
        gfx_obj_set_style_bg_color(s, gfx_color_black(), GFX_PART_MAIN);
        gfx_obj_set_style_bg_opa(s, 255, GFX_PART_MAIN);
        for(gfx_obj_t* layer :
            {s, gfx_display_get_layer_top(d), gfx_display_get_layer_sys(d), gfx_display_get_layer_bottom(d)}) {
            gfx_obj_remove_flag(layer, GFX_OBJ_FLAG_SCROLLABLE);
        }
    }
}

void Displays::TearDown() {
    gfx_display_delete(front);
    gfx_display_delete(back);
    // Cached pixels live on the measured heap and outlast their image objects, so they must go
    // before the comparison.
    gfx_image_cache_drop(nullptr);
    files().clear();
    // Every display, object, style, timer and animation went back to the heap.
    EXPECT_EQ(memmgr_get_free_heap(), heap_before);
}

uint32_t Displays::front_px(int x, int y) const {
    const uint8_t* p = &front_buf[(y * 72 + x) * 3];
    // Bytes are stored blue first: 30 20 10 in memory reads as 0x102030.
    return (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}

uint8_t Displays::back_px(int x, int y) const {
    return back_buf[y * 160 + x];
}

} // namespace gfxtest
