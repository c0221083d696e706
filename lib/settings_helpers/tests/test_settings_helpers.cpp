// The settings helpers on the GUI service: the menu descriptor's cycle, the status view's icons,
// and the Wi-Fi-not-connected views, the back one read by zbarimg from its frame.
#include "gui_test.h"

#include <settings_helpers/settings_app_descriptor.h>
#include <settings_helpers/status_view.h>
#include <settings_helpers/wifi_not_connected_view.h>

#include <services/gui/modules/menu.h>

#include <storage_double.h>
#include <test_support/golden.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace gui_test;

namespace {

// The main layer unless told otherwise; the QR code test asks for the System layer.
Widget* root(GuiDisplayId id, GuiLayerId layer = GuiLayerIdMain) {
    return gui_layer_get_root_widget(gui_get_layer(service(), layer), id);
}

// Reads one pixel as a number. The back panel has one grey byte per pixel, 160 to a row: (5, 2) is
// byte 325, and white is 0xFF. The front has three, 72 pixels to a row, in the order blue, green,
// red: (1, 1) starts at byte 219, and white is 0xFFFFFF. Coordinates are not checked here;
// brightest clips them first.
uint32_t pixel(GuiDisplayId id, int32_t x, int32_t y) {
    const uint8_t* f = gui_display_get_frame_buffer(service(), id);
    if(id == GuiDisplayIdBack) return f[y * 160 + x];
    const uint8_t* p = f + (y * 72 + x) * 3;
    return static_cast<uint32_t>(p[2]) << 16 | p[1] << 8 | p[0];
}

// The largest pixel value in the object's area, both edges included, clipped to the panel (160 x
// 80 or 72 x 16). On the front this compares packed numbers, not light: pure red 0xFF0000 beats
// cyan 0x00FFFF. An object wholly off the panel gives 0.
uint32_t brightest(GuiDisplayId id, const gfx_obj_t* obj) {
    gfx_area_t a;
    gfx_obj_get_coords(obj, &a);
    uint32_t best = 0;
    for(int32_t y = std::max(a.y1, 0); y <= std::min(a.y2, id == GuiDisplayIdBack ? 79 : 15); y++)
        for(int32_t x = std::max(a.x1, 0); x <= std::min(a.x2, id == GuiDisplayIdBack ? 159 : 71); x++)
            best = std::max(best, pixel(id, x, y));
    return best;
}

// A file of the asset pack onto the card.
void put_asset(const std::string& card_path) {
    service(); // its start empties the storage double
    // The asset folder mirrors the card, so the card path is also the path below "/assets". The
    // ASSERT macros return without a value, which is why these helpers are void.
    std::ifstream in(std::string(TAZU_SOURCE_DIR) + "/assets" + card_path, std::ios::binary);
    ASSERT_TRUE(in.good()) << card_path;
    const std::vector<uint8_t> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    storage_double_put(card_path.c_str(), data.data(), data.size());
}

// A w x h RGB888 ".bin" image of one colour.
void put_bin(const std::string& path, uint32_t w, uint32_t h, uint32_t rgb) {
    service();
    // Width, height and bytes per row are written as one byte each, so w may be at most 85 (85 * 3
    // = 255) and h at most 255. A 10 x 10 image has rows of 30 bytes.
    std::vector<uint8_t> file = {
        0x19, 0x0F, 0, 0, static_cast<uint8_t>(w), 0, static_cast<uint8_t>(h), 0, static_cast<uint8_t>(w * 3), 0, 0, 0};
    // Pixels go in blue first, as in the front frame buffer: 0xFF0000 becomes 00 00 FF. A 6 x 6
    // image is 12 + 108 = 120 bytes.
    for(uint32_t i = 0; i < w * h; i++) {
        file.push_back(static_cast<uint8_t>(rgb));
        file.push_back(static_cast<uint8_t>(rgb >> 8));
        file.push_back(static_cast<uint8_t>(rgb >> 16));
    }
    storage_double_put(path.c_str(), file.data(), file.size());
}

// The animation modules' test file "player.anim" (4 x 2, red, green, blue and white frames).
void put_player_anim(const std::string& card_path) {
    // A writable array, since mkdtemp puts the real name over the X characters.
    char dir[] = "/tmp/status_anim.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string cmd = std::string(TAZU_PYTHON " ") + TAZU_SOURCE_DIR +
        "/applications/services/gui/modules/tests/make_anim_fixtures.py " + dir;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::vector<uint8_t> data;
    // The list names the script's other outputs as well, because rmdir removes nothing but an
    // empty directory. Just player.anim is read; each file is deleted after its turn.
    for(const char* name : {"player.anim", "menu3.anim", "menu_items_only.anim", "icon.anim", "wave_error.anim"}) {
        const std::string made = std::string(dir) + "/" + name;
        if(std::string(name) == "player.anim") {
            std::ifstream in(made, std::ios::binary);
            data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        std::remove(made.c_str());
    }
    rmdir(dir);
    // Start the service before storing, as in put_asset, or its start would wipe the file again.
    service();
    storage_double_put(card_path.c_str(), data.data(), data.size());
}

// The settings menu's cycle: reset, let the entry fill, add rows while it stays in the menu.
TEST(SettingsAppDescriptor, OneDescriptorServesEveryApplication) {
    struct Entry {
        const char* title;
        bool shown;
    };
    // The hidden entry stands in the middle, so "Sound" shows that the flag comes back after an
    // application has cleared it.
    const Entry entries[] = {{"Wi-Fi", true}, {"Hidden", false}, {"Sound", true}};
    SettingsAppDescriptor* d = settings_app_descriptor_alloc();
    EXPECT_TRUE(d->display_in_menu);
    EXPECT_TRUE(vuxo_string_empty(d->front_title));
    Menu* menu = nullptr;
    locked([&](Gui*) { menu = menu_alloc(root(GuiDisplayIdBack)); });
    uint32_t index = 0;
    for(const Entry& e : entries) {
        settings_app_descriptor_reset(d);
        // What the next application starts from.
        EXPECT_TRUE(d->display_in_menu);
        for(VuxoString* s : {d->front_title, d->back_title, d->menu_extra, d->front_icon, d->back_icon})
            EXPECT_TRUE(vuxo_string_empty(s));
        // The back fields are filled because the menu is built on the back display.
        vuxo_string_set_str(d->back_title, e.title);
        vuxo_string_set_str(d->menu_extra, "x");
        vuxo_string_set_str(d->back_icon, "/ext/none.bin");
        d->display_in_menu = e.shown;
        if(d->display_in_menu) {
            locked([&](Gui*) {
                menu_add_item(menu, vuxo_string_get_cstr(d->back_title), vuxo_string_get_cstr(d->menu_extra),
                              vuxo_string_get_cstr(d->back_icon), index, nullptr, nullptr);
            });
        }
        // Counts hidden entries too: "Sound" is the second row but carries index 2, its place in
        // the list of applications.
        index++;
    }
    // Empty the descriptor before reading the rows: a row that pointed into its strings would now
    // have lost its text.
    settings_app_descriptor_reset(d);
    locked([&](Gui*) {
        // Two rows, which kept their own texts.
        gfx_obj_t* obj = &menu_get_base(menu)->base;
        ASSERT_EQ(gfx_obj_get_child_count(obj), 2u);
        // Child 2 of a row is the label with its title.
        EXPECT_STREQ(gfx_label_get_text(gfx_obj_get_child(gfx_obj_get_child(obj, 0), 2)), "Wi-Fi");
        EXPECT_STREQ(gfx_label_get_text(gfx_obj_get_child(gfx_obj_get_child(obj, 1), 2)), "Sound");
        menu_free(menu);
    });
    settings_app_descriptor_free(d);
}

// The helpers find parts by child index and so depend on the order in which
// status_view_constructor creates them.
class StatusViewTest : public ::testing::Test {
protected:
    // Children of the view: icon holder (still image, animated icon), header, second text.
    static gfx_obj_t* part(StatusView* v, int child) {
        return gfx_obj_get_child(&status_view_get_base(v)->base, child);
    }
    static gfx_obj_t* icon(StatusView* v, int which) { return gfx_obj_get_child(part(v, 0), which); }
    // Looks at the object's own flag, not at its parents'.
    static bool shown(gfx_obj_t* obj) { return !gfx_obj_has_flag(obj, GFX_OBJ_FLAG_HIDDEN); }
};

// An ".anim" path plays in the player and hides the still image; a still path after it hides
// the player again.
TEST_F(StatusViewTest, AnimationOrStillImage) {
    // Both files must be on the card before status_view_set_icon asks for them.
    put_player_anim("/ext/test/spinner.anim");
    put_bin("/ext/test/done_6x6.bin", 6, 6, 0xFFFFFF);
    StatusView* v = nullptr;
    locked([&](Gui*) {
        v = status_view_alloc(root(GuiDisplayIdFront));
        EXPECT_FALSE(shown(icon(v, 1))); // the player starts hidden
        status_view_set_icon(v, "/ext/test/spinner.anim");
        EXPECT_FALSE(shown(icon(v, 0)));
        EXPECT_TRUE(shown(icon(v, 1)));
    });
    bool coloured = false; // a frame of the file, not the white still image
    // The frame on show at a given moment is not known, so look up to 200 times and stop at the
    // first red, green or blue one. White does not count, as the still image is white too. The
    // lock is held for the reading and not during the wait.
    for(int i = 0; i < 200 && !coloured; i++) {
        wait_frames(service());
        locked([&](Gui*) {
            const uint32_t c = brightest(GuiDisplayIdFront, icon(v, 1));
            coloured = c == 0xFF0000u || c == 0x00FF00u || c == 0x0000FFu;
        });
    }
    EXPECT_TRUE(coloured);
    locked([&](Gui*) {
        status_view_set_icon(v, "/ext/test/done_6x6.bin");
        EXPECT_TRUE(shown(icon(v, 0)));
        EXPECT_FALSE(shown(icon(v, 1)));
    });
    wait_frames(service());
    locked([&](Gui*) {
        // White proves that something is drawn in the holder; that it is the still image follows
        // from the two flags checked above, since the animation has a white frame as well.
        EXPECT_EQ(brightest(GuiDisplayIdFront, part(v, 0)), 0xFFFFFFu);
        status_view_free(v);
    });
}

// The same path again shows what the file holds now, also when only its pixels changed.
TEST_F(StatusViewTest, TheSameStillImagePathIsReadAfresh) {
    const std::string path = "/ext/test/status_10x10.bin";
    // Red first and blue second matters: red is the larger number, so any red pixel left from the
    // old image would win in brightest and fail the second check.
    put_bin(path, 10, 10, 0xFF0000);
    StatusView* v = nullptr;
    locked([&](Gui*) {
        v = status_view_alloc(root(GuiDisplayIdFront));
        status_view_set_icon(v, path.c_str());
    });
    wait_frames(service());
    locked([&](Gui*) { EXPECT_EQ(brightest(GuiDisplayIdFront, icon(v, 0)), 0xFF0000u); });
    // Nothing but the pixel bytes differs, so neither the path nor the file size could tell a
    // cache that the image is new.
    put_bin(path, 10, 10, 0x0000FF); // same header, same size
    locked([&](Gui*) { status_view_set_icon(v, path.c_str()); });
    wait_frames(service());
    locked([&](Gui*) {
        EXPECT_EQ(brightest(GuiDisplayIdFront, icon(v, 0)), 0x0000FFu);
        status_view_free(v);
    });
}

// One view per display against its stored frame, then the text colours. The second text is set on
// the back alone.
TEST_F(StatusViewTest, GoldenFramesAndTextColours) {
    put_bin("/ext/test/status_icon_9x9.bin", 9, 9, 0xFFFFFF);
    for(GuiDisplayId id : {GuiDisplayIdBack, GuiDisplayIdFront}) {
        StatusView* v = nullptr;
        locked([&](Gui*) {
            v = status_view_alloc(root(id));
            status_view_set_icon(v, "/ext/test/status_icon_9x9.bin");
            status_view_set_header(v, "Restarting");
            if(id == GuiDisplayIdBack) status_view_set_additional_text(v, "Please wait");
        });
        const bool back = id == GuiDisplayIdBack;
        EXPECT_TRUE(matches_golden(back ? "status_view_back" : "status_view_front", id));
        locked([&](Gui*) {
            // White in both cases; the back value is a single grey byte.
            EXPECT_EQ(brightest(id, part(v, 1)), back ? 0xFFu : 0xFFFFFFu);
            if(back) {
                EXPECT_EQ(brightest(id, part(v, 2)), 0xAAu);
                gfx_area_t i, h, t;
                gfx_obj_get_coords(part(v, 0), &i);
                gfx_obj_get_coords(part(v, 1), &h);
                gfx_obj_get_coords(part(v, 2), &t);
                // y grows downwards. The tops are compared, which gives the order of the parts but
                // not the gaps between them.
                EXPECT_LT(i.y1, h.y1); // icon above header above the second text
                EXPECT_LT(h.y1, t.y1);
            }
            status_view_free(v);
        });
    }
}

// EXPECT_EXIT runs its statement in a child process, so the halt ends that process and not the
// test run; 44 is the exit code expected of a failed check. The setter cases pass a valid view, so
// the null text or path is what halts.
TEST(StatusViewDeathTest, NullArgumentsHalt) {
    EXPECT_EXIT(status_view_alloc(nullptr), testing::ExitedWithCode(44), "");
    EXPECT_EXIT(status_view_free(nullptr), testing::ExitedWithCode(44), "");
    EXPECT_EXIT(locked([](Gui*) { status_view_set_icon(status_view_alloc(root(GuiDisplayIdBack)), nullptr); }),
                testing::ExitedWithCode(44), "");
    EXPECT_EXIT(locked([](Gui*) { status_view_set_header(status_view_alloc(root(GuiDisplayIdBack)), nullptr); }),
                testing::ExitedWithCode(44), "");
    EXPECT_EXIT(wifi_not_connected_view_back_alloc(nullptr), testing::ExitedWithCode(44), "");
    EXPECT_EXIT(wifi_not_connected_view_free(nullptr), testing::ExitedWithCode(44), "");
}

class WifiViewTest : public ::testing::Test {
protected:
    // The view constructors set their images from fixed paths, so both files go onto the card
    // before a test builds a view.
    void SetUp() override {
        put_asset("/ext/apps_assets/settings/images/wifi_front_7x7.bin");
        put_asset("/ext/apps_assets/settings/images/wifi_back_12x12.bin");
    }
};

TEST_F(WifiViewTest, FrontGoldenFrame) {
    WifiNotConnectedView* v = nullptr;
    locked([&](Gui*) { v = wifi_not_connected_view_front_alloc(root(GuiDisplayIdFront)); });
    EXPECT_TRUE(matches_golden("wifi_not_connected_front", GuiDisplayIdFront));
    locked([&](Gui*) {
        gfx_obj_t* obj = &wifi_not_connected_view_get_base(v)->base;
        // Child 0 is the icon's box with the image inside it, child 1 the label. Both must reach
        // full white.
        EXPECT_EQ(brightest(GuiDisplayIdFront, gfx_obj_get_child(gfx_obj_get_child(obj, 0), 0)), 0xFFFFFFu);
        EXPECT_EQ(brightest(GuiDisplayIdFront, gfx_obj_get_child(obj, 1)), 0xFFFFFFu);
        wifi_not_connected_view_free(v);
    });
}

// On the back System layer, over the status bar: zbarimg reads the link from the frame.
TEST_F(WifiViewTest, BackQrCodeDecodesToTheLink) {
    EXPECT_STREQ(wifi_not_connected_view_help_link(), TAZU_WIFI_HELP_URL);
    // rfind from position 0 can match at the start alone, so this is a prefix test.
    EXPECT_EQ(std::string(TAZU_WIFI_HELP_URL).rfind("https://", 0), 0u);
    WifiNotConnectedView* v = nullptr;
    locked([&](Gui*) { v = wifi_not_connected_view_back_alloc(root(GuiDisplayIdBack, GuiLayerIdSystem)); });
    EXPECT_TRUE(matches_golden("wifi_not_connected_back", GuiDisplayIdBack));
    // Filled under the lock and used after it, so the decoder runs without holding up the GUI.
    test_support::RgbImage big;
    locked([&](Gui*) {
        gfx_obj_t* obj = &wifi_not_connected_view_get_base(v)->base;
        gfx_obj_t* column = gfx_obj_get_child(obj, 0);
        gfx_obj_t* text = gfx_obj_get_child(column, 1);
        gfx_obj_t* qr = gfx_obj_get_child(obj, 1);
        gfx_area_t t, q;
        gfx_obj_get_coords(text, &t);
        gfx_obj_get_content_coords(qr, &q); // the code's square, inside its white margin of 3
        // The content area leaves out the padding, so this is the code itself without its margin.
        EXPECT_EQ(gfx_area_get_width(&q), 66);
        EXPECT_EQ(gfx_area_get_height(&q), 66);
        EXPECT_LE(t.x2, 80); // the text wraps within half the screen
        // Taller than one line of its font, so the text really wrapped.
        EXPECT_GT(gfx_area_get_height(&t), gfx_font_get_line_height(gfx_obj_get_style_font(text, GFX_PART_MAIN)));
        // The last column is 159; less the view's padding of 4 and the code's margin of 3 that is
        // 152, and with 66 columns the code starts at 87.
        EXPECT_EQ(q.x2, 159 - 4 - 3); // against the right edge, inside the view's inner space
        // The frame, four times larger, as zbarimg reads a photo of the panel.
        const test_support::RgbImage frame =
            test_support::rgb_from_l8(gui_display_get_frame_buffer(service(), GuiDisplayIdBack), 160, 80);
        // 160 x 80 becomes 640 x 320. Integer division repeats each source pixel in a 4 x 4 block:
        // (7, 5) takes its colour from (1, 1). Nothing is blended, so the code keeps hard edges.
        big.width = frame.width * 4;
        big.height = frame.height * 4;
        big.rgb.resize(static_cast<size_t>(big.width) * big.height * 3);
        for(uint32_t y = 0; y < big.height; y++)
            for(uint32_t x = 0; x < big.width; x++)
                for(int c = 0; c < 3; c++)
                    big.rgb[(static_cast<size_t>(y) * big.width + x) * 3 + c] =
                        frame.rgb[(static_cast<size_t>(y / 4) * frame.width + x / 4) * 3 + c];
        wifi_not_connected_view_free(v);
    });
    const std::string path = std::string(GUI_GOLDEN_DIR) + "/wifi_not_connected_back.zbar.png";
    ASSERT_TRUE(test_support::write_png(path, big));
    // --raw prints the decoded text without the symbol type in front. Error output is discarded,
    // so a failure shows in the exit status below.
    FILE* zbar = popen(("zbarimg --quiet --raw " + path + " 2>/dev/null").c_str(), "r");
    ASSERT_NE(zbar, nullptr);
    std::string out;
    char buf[256];
    while(fgets(buf, sizeof buf, zbar)) out += buf;
    // Not zero when zbarimg finds no code, and also when the shell cannot find the program.
    const int status = pclose(zbar);
    EXPECT_EQ(status, 0) << out;
    // zbarimg ends each decoded symbol with a newline; equality thus also means that exactly one
    // was found.
    EXPECT_EQ(out, std::string(TAZU_WIFI_HELP_URL) + "\n");
    // After any failed check in this test, the frame comparison included, the enlarged picture
    // stays beside the golden frames to be looked at.
    if(!HasFailure()) std::remove(path.c_str());
}

} // namespace
