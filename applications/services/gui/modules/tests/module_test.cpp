/*
 * Supports widget tests that run against a live GUI service. A test builds under a display's root,
 * hands its widgets to the fixture, waits for a new frame and then probes pixels. The probes share
 * one pixel reader, which hides the different layouts of the two frame buffers. The file helpers
 * start the service before they write to the storage double.
 */
#include "module_test.h"

#include <storage_double.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace module_test {

namespace {

constexpr int32_t width_of(GuiDisplayId id) {
    return id == GuiDisplayIdFront ? GUI_FRONT_WIDTH : 160;
}
constexpr int32_t height_of(GuiDisplayId id) {
    return id == GuiDisplayIdFront ? GUI_FRONT_HEIGHT : 80;
}

} // namespace

Widget* main_root(GuiDisplayId id) {
    Gui* gui = gui_test::service();
    return gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), id);
}

bool key(Widget* widget, InputKey k, InputType type) {
    const InputEvent event = {k, type, 0, 0};
    return widget_input(widget, &event);
}

uint32_t pixel(GuiDisplayId id, int32_t x, int32_t y) {
    const uint8_t* f = gui_display_get_frame_buffer(gui_test::service(), id);
    // The back frame has one byte a pixel, so (2, 1) is byte 162. The front has three, stored
    // blue, green, red.
    if(id == GuiDisplayIdBack) return f[y * width_of(id) + x];
    const uint8_t* p = f + (y * width_of(id) + x) * 3;
    return static_cast<uint32_t>(p[2]) << 16 | p[1] << 8 | p[0];
}

uint32_t brightest(GuiDisplayId id, const gfx_obj_t* obj) {
    gfx_area_t a;
    gfx_obj_get_coords(obj, &a);
    uint32_t r = 0, g = 0, b = 0;
    // The area's edges are inclusive and are clipped to the display; a box wholly outside it gives
    // 0. The maxima are taken per channel, so a red and a blue pixel together give 0xFF00FF, a
    // colour neither of them has.
    for(int32_t y = std::max(a.y1, 0); y <= std::min(a.y2, height_of(id) - 1); y++) {
        for(int32_t x = std::max(a.x1, 0); x <= std::min(a.x2, width_of(id) - 1); x++) {
            const uint32_t p = pixel(id, x, y);
            r = std::max(r, p >> 16 & 0xFF);
            g = std::max(g, p >> 8 & 0xFF);
            b = std::max(b, p & 0xFF);
        }
    }
    return r << 16 | g << 8 | b;
}

bool lit(GuiDisplayId id, const gfx_obj_t* obj) {
    return brightest(id, obj) != 0;
}

void put_bin_image(const std::string& path, uint32_t width, uint32_t height, uint32_t rgb) {
    gui_test::service(); // which empties the storage double when it starts
    const uint32_t stride = width * 3;
    std::vector<uint8_t> file = {0x19, 0x0F, 0, 0};
    // Writes the low byte first: 300 becomes 0x2C, 0x01.
    auto u16 = [&](uint32_t v) {
        file.push_back(static_cast<uint8_t>(v));
        file.push_back(static_cast<uint8_t>(v >> 8));
    };
    u16(width);
    u16(height);
    u16(stride);
    u16(0);
    for(uint32_t i = 0; i < width * height; i++) {
        file.push_back(static_cast<uint8_t>(rgb));
        file.push_back(static_cast<uint8_t>(rgb >> 8));
        file.push_back(static_cast<uint8_t>(rgb >> 16));
    }
    storage_double_put(path.c_str(), file.data(), file.size());
}

void put_player_anim(const std::string& path) {
    // Kept for the whole run, so the script is run once. A failed assertion before the file is
    // read leaves this empty, and the next call tries again.
    static std::vector<uint8_t> file;
    if(file.empty()) {
        char dir[] = "/tmp/module_anim.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        const std::string cmd = TAZU_PYTHON " " + std::string(GUI_GOLDEN_DIR) + "/../make_anim_fixtures.py " + dir;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        for(const char* name : {"player.anim", "menu3.anim", "menu_items_only.anim", "icon.anim", "wave_error.anim"}) {
            const std::string made = std::string(dir) + "/" + name;
            if(std::string(name) == "player.anim") {
                std::ifstream in(made, std::ios::binary);
                file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
            // Each of the listed files is removed, not just the one that is read, because rmdir
            // needs an empty directory.
            std::remove(made.c_str());
        }
        rmdir(dir);
        ASSERT_FALSE(file.empty());
    }
    gui_test::service();
    storage_double_put(path.c_str(), file.data(), file.size());
}

void ModuleTest::TearDown() {
    gui_test::locked([&](Gui*) {
        // Freed in reverse order, so that a widget kept after its parent goes before the parent
        // does.
        for(auto it = kept_.rbegin(); it != kept_.rend(); ++it) widget_free(*it);
    });
    kept_.clear();
}

void ModuleTest::after_frame(const std::function<void()>& fn) {
    Gui* gui = gui_test::service();
    // The wait is over before the lock is taken; fn then runs with it held, as the pixel probes
    // need.
    gui_test::wait_frames(gui);
    gui_test::locked([&](Gui*) { fn(); });
}

} // namespace module_test
