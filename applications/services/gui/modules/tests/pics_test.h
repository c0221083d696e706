// Helpers of the picture modules' tests (host code): roots to build on, pixel reads of the frames,
// files from the asset pack and the image encoder of tools/.
#pragma once

#include "gui_test.h"

#include <services/lottie/lottie.h>
#include <storage_double.h>

#include <test_support/golden.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>

#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

// The display's Main root, to allocate modules under; a pixel of the last frame (0xRRGGBB on the
// front, the grey level on the back); files of the repository and of the asset pack (card path
// "/ext/..." from assets/ext into the storage double); a picture through tools/bin_image.py with
// `--cf cf` (the `.bin` file's bytes); a plain object of one colour filling a layer's root.
namespace pics_test {

namespace {

// GUI_GOLDEN_DIR is applications/services/gui/modules/tests/golden.
inline std::string repo_top() {
    return std::string(GUI_GOLDEN_DIR) + "/../../../../../..";
}

} // namespace

inline Widget* root(Gui* gui, GuiDisplayId id) {
    return gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), id);
}

inline uint32_t pixel(Gui* gui, GuiDisplayId id, int32_t x, int32_t y) {
    const uint8_t* f = gui_display_get_frame_buffer(gui, id);
    if(id == GuiDisplayIdBack) return f[y * 160 + x];
    const uint8_t* p = f + (y * 72 + x) * 3;
    return static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[0];
}

inline std::vector<uint8_t> repo_file(const std::string& path) {
    std::ifstream in(repo_top() + "/" + path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void put_asset(const std::string& card_path) {
    gui_test::service(); // its start empties the storage double
    const std::vector<uint8_t> data = repo_file("assets" + card_path);
    storage_double_put(card_path.c_str(), data.data(), data.size());
}

inline std::vector<uint8_t> encode_bin(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgb,
                                       const std::string& cf) {
    char dir[] = "/tmp/pics_test.XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    const std::string png = std::string(dir) + "/in.png", bin = std::string(dir) + "/out.bin";
    test_support::RgbImage image;
    image.width = width;
    image.height = height;
    image.rgb = rgb;
    EXPECT_TRUE(test_support::write_png(png, image));
    const std::string cmd = TAZU_PYTHON " " + repo_top() + "/tools/bin_image.py --cf " + cf + " " + png + " " + bin;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(bin, std::ios::binary);
    std::vector<uint8_t> out{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    unlink(png.c_str());
    unlink(bin.c_str());
    rmdir(dir);
    return out;
}

inline gfx_obj_t* backdrop(Gui* gui, GuiDisplayId id, uint32_t rgb, GuiLayerId layer = GuiLayerIdMain) {
    gfx_obj_t* o = gfx_obj_create(&gui_layer_get_root_widget(gui_get_layer(gui, layer), id)->base);
    gfx_obj_remove_style_all(o);
    gfx_obj_set_size(o, GFX_PCT(100), GFX_PCT(100));
    gfx_obj_set_style_bg_color(o, gfx_color_hex(rgb), GFX_PART_MAIN);
    gfx_obj_set_style_bg_opa(o, GFX_OPA_COVER, GFX_PART_MAIN);
    return o;
}

// The animation modules' test files (tests/make_anim_fixtures.py, made once) into the storage
// double under `dir`.
inline void put_anim_fixtures(const std::string& dir) {
    static std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    if(files.empty()) {
        char tmp[] = "/tmp/anim_fixtures.XXXXXX";
        EXPECT_NE(mkdtemp(tmp), nullptr);
        const std::string cmd =
            TAZU_PYTHON " " + repo_top() + "/applications/services/gui/modules/tests/make_anim_fixtures.py " + tmp;
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        if(DIR* d = opendir(tmp)) {
            while(dirent* e = readdir(d)) {
                if(e->d_name[0] == '.') continue;
                const std::string path = std::string(tmp) + "/" + e->d_name;
                std::ifstream in(path, std::ios::binary);
                files.push_back({e->d_name, {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}});
                unlink(path.c_str());
            }
            closedir(d);
        }
        rmdir(tmp);
    }
    gui_test::service(); // its start empties the storage double
    for(const auto& [name, data] : files) storage_double_put((dir + name).c_str(), data.data(), data.size());
}

// The Lottie service for the program, started after the GUI service on first use.
inline LottieService* lottie_service() {
    static LottieService* instance;
    if(instance) return instance;
    gui_test::service();
    VuxoThread* thread = vuxo_thread_alloc_ex(
        "LottieSrv", 32768, [](void*) -> int32_t { return lottie_srv(nullptr); }, nullptr);
    vuxo_thread_set_appid(thread, "lottie");
    vuxo_thread_start(thread);
    instance = static_cast<LottieService*>(vuxo_record_open(RECORD_LOTTIE));
    return instance;
}

} // namespace pics_test
