// The GUI service: layers and their roots, key routing through widgets and layer callbacks, the
// frame hand-off, the fonts table.
#include "gui_test.h"

#include <gtest/gtest.h>
#include <vuxo/core/log.h>

#include <cstring>
#include <mutex>

#include <string>

using namespace gui_test;

namespace {

// Each callback below adds its mark, so the string gives the order of the calls. Read it only
// after settle(), when routing is over.
std::string journal;

bool feed_consume(Widget*, const InputEvent*) {
    journal += "W";
    return true;
}
bool feed_pass(Widget*, const InputEvent*) {
    journal += "w";
    return false;
}
// The context is the mark to write, which lets one function stand for several registrations. There
// are three functions because a layer refuses the same one twice and removal goes by function;
// only cb_b consumes.
bool cb_a(const InputEvent*, void* context) {
    journal += static_cast<const char*>(context);
    return false;
}
bool cb_b(const InputEvent*, void* context) {
    journal += static_cast<const char*>(context);
    return true;
}
bool cb_c(const InputEvent*, void* context) {
    journal += static_cast<const char*>(context);
    return false;
}

// Widgets and callbacks made by one test, removed at its end.
class Routing : public ::testing::Test {
protected:
    // Settling comes before clearing, or a key left from an earlier test could still write into
    // the fresh journal.
    void SetUp() override {
        service();
        settle();
        journal.clear();
    }
    // The service outlives the test, so anything left here would take part in the routing of later
    // tests. Each callback is removed from each layer without tracking what was added, as removing
    // an absent one does nothing.
    void TearDown() override {
        locked([&](Gui* gui) {
            for(Widget* w : widgets) widget_free(w);
            for(uint32_t l = 0; l < GuiLayerIdMax; l++) {
                for(GuiInputCallback cb : {cb_a, cb_b, cb_c})
                    gui_layer_remove_input_callback(gui_get_layer(gui, static_cast<GuiLayerId>(l)), cb);
            }
        });
    }
    // Call it under the GUI lock, as the tests do through locked(). TearDown frees the widget, so
    // a test must not free it itself.
    Widget* add_widget(Gui* gui, GuiLayerId layer, GuiDisplayId display, WidgetInputFeedCallback feed) {
        Widget* w = widget_alloc(gui_layer_get_root_widget(gui_get_layer(gui, layer), display));
        widget_set_input_feed_callback(w, feed);
        widgets.push_back(w);
        return w;
    }
    // Sends one short press, waits for its routing and hands back the marks, leaving the journal
    // empty for another call.
    std::string route(InputKey key = InputKeyOk) {
        publish(key, InputTypeShort);
        settle();
        return std::exchange(journal, "");
    }
    std::vector<Widget*> widgets;
};

// The lone W shows that neither the callback of the same layer (s) nor that of a lower one (m)
// ran.
TEST_F(Routing, AWidgetThatConsumesStopsItsLayerCallbacksAndEveryLowerLayer) {
    locked([&](Gui* gui) {
        add_widget(gui, GuiLayerIdSystem, GuiDisplayIdFront, feed_consume);
        gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdSystem), cb_a, (void*)"s");
        gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdMain), cb_c, (void*)"m");
    });
    EXPECT_EQ(route(), "W");
}

// The widget comes first (w), then the callbacks in reverse order of adding: 3, 2, 1. The one
// marked 2 consumes, yet 1 still runs; consumption only keeps the event from the Main layer, so
// there is no m.
TEST_F(Routing, EveryCallbackOfTheLayerRunsNewestFirstAndTheWalkStopsBelowIt) {
    locked([&](Gui* gui) {
        add_widget(gui, GuiLayerIdTop, GuiDisplayIdBack, feed_pass);
        GuiLayer* top = gui_get_layer(gui, GuiLayerIdTop);
        gui_layer_add_input_callback(top, cb_a, (void*)"1");
        gui_layer_add_input_callback(top, cb_b, (void*)"2"); // consumes
        gui_layer_add_input_callback(top, cb_c, (void*)"3");
        gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdMain), cb_a, (void*)"m");
    });
    EXPECT_EQ(route(), "w321");
}

// System gives s, the two Main widgets give w each, and Bottom gives b. Both widgets write the
// same letter, so the order of the displays is not pinned.
TEST_F(Routing, AnEventNobodyConsumesReachesEveryLayerAndBothDisplays) {
    locked([&](Gui* gui) {
        add_widget(gui, GuiLayerIdMain, GuiDisplayIdFront, feed_pass);
        add_widget(gui, GuiLayerIdMain, GuiDisplayIdBack, feed_pass);
        gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdSystem), cb_a, (void*)"s");
        gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdBottom), cb_c, (void*)"b");
    });
    EXPECT_EQ(route(), "swwb");
}

// The same function on Top and on Main makes two separate registrations, and removing cb_c leaves
// cb_a in place: t, then m.
TEST_F(Routing, CallbacksComeAndGoPerLayer) {
    locked([&](Gui* gui) {
        GuiLayer* top = gui_get_layer(gui, GuiLayerIdTop);
        gui_layer_remove_input_callback(top, cb_a); // never added: nothing happens
        gui_layer_add_input_callback(top, cb_a, (void*)"t");
        gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdMain), cb_a, (void*)"m"); // another layer
        gui_layer_add_input_callback(top, cb_c, (void*)"c");
        gui_layer_remove_input_callback(top, cb_c);
    });
    EXPECT_EQ(route(), "tm");
}

using GuiDeathTest = Routing;

// The block runs in a child process, so the lock it holds at the halt and the callback it added do
// not reach the other tests. The first registration must pass and the second must end the child
// with code 44 and this message.
TEST_F(GuiDeathTest, TheSameCallbackTwiceOnOneLayerHalts) {
    EXPECT_EXIT(
        {
            Gui* gui = service();
            GuiLayer* layer = gui_get_layer(gui, GuiLayerIdMain);
            gui_lock(gui);
            gui_layer_add_input_callback(layer, cb_a, (void*)"1");
            gui_layer_add_input_callback(layer, cb_a, (void*)"2");
        },
        testing::ExitedWithCode(44), "Gui: Callback already registered");
}

// The back display is 160 pixels wide, columns 0 to 159. The Main root must stay 148 wide and end
// at column 147 even with a 400 pixel child, leaving 12 columns, while the System widget must
// reach at least column 159.
TEST(GuiLayers, TheBackMainRootLeavesTheStatusBarColumnAndTheSystemLayerDoesNot) {
    int32_t main_right = 0, system_right = 0, main_w = 0;
    locked([&](Gui* gui) {
        Widget* main_w_ = widget_alloc(gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdBack));
        Widget* sys_w = widget_alloc(gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdSystem), GuiDisplayIdBack));
        for(Widget* w : {main_w_, sys_w}) widget_set_width(w, 400); // wider than the display
        gfx_area_t a;
        // The layout is brought up to date before the sizes are read, so that they reflect the
        // widths just set.
        gfx_obj_update_layout(&main_w_->base);
        gfx_obj_t* root = &gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdBack)->base;
        main_w = gfx_obj_get_width(root);
        gfx_obj_get_coords(root, &a);
        // x2 is the last column inside the area, not one past it: a width of 148 from column 0
        // gives 147.
        main_right = a.x2;
        gfx_obj_update_layout(&sys_w->base);
        gfx_obj_get_coords(&sys_w->base, &a);
        system_right = a.x2;
        widget_free(main_w_);
        widget_free(sys_w);
        // Roots of the layers are not scrollable.
        for(uint32_t l = 0; l < GuiLayerIdMax; l++) {
            for(uint32_t d = 0; d < GuiDisplayIdMax; d++) {
                Widget* r = gui_layer_get_root_widget(gui_get_layer(gui, static_cast<GuiLayerId>(l)),
                                                      static_cast<GuiDisplayId>(d));
                EXPECT_FALSE(gfx_obj_has_flag(&r->base, GFX_OBJ_FLAG_SCROLLABLE)) << l << "/" << d;
            }
        }
    });
    EXPECT_EQ(main_w, 148);
    EXPECT_EQ(main_right, 147);
    EXPECT_GE(system_right, 159);
}

// A widget of 2 by 1 pixels in the corner lights exactly the first two bytes of the back buffer,
// so the third must stay 0. The frame the double received is then compared over all 12800 bytes.
TEST(GuiFrames, EachDisplayHandsItsWholeBufferToItsService) {
    Gui* gui = service();
    Widget* w = nullptr;
    locked([&](Gui* gui) {
        w = widget_alloc(gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdBack));
        widget_set_background_color(w, Color{0, 0, 0xFF, 0xFF}); // red
        widget_set_width(w, 2);
        widget_set_height(w, 1);
    });
    // Called outside locked(), since wait_frames takes the lock itself and must let it go while
    // frames are drawn.
    wait_frames(gui);
    locked([&](Gui* gui) {
        const uint8_t* back = gui_display_get_frame_buffer(gui, GuiDisplayIdBack);
        auto* srv = static_cast<BackDisplaySrv*>(gui->displays[GuiDisplayIdBack].driver);
        // Red's luminance, and the service got the whole frame.
        EXPECT_GT(back[0], 0);
        EXPECT_EQ(back[0], back[1]);
        EXPECT_EQ(back[2], 0);
        EXPECT_EQ(memcmp(back_display_double_frame(srv), back, 160 * 80), 0);
        widget_free(w);
    });
}

// Held by capture() and by the test body, so that log_text is not read or rewritten while a line
// is being appended.
std::mutex log_lock;
std::string log_text;

void capture(const uint8_t* data, size_t size, void*) {
    std::lock_guard<std::mutex> guard(log_lock);
    log_text.append(reinterpret_cast<const char*>(data), size);
}

TEST(GuiLog, TheLibrarysLinesGoToTheLogUnderGuiWithTheirLevelAndWithoutTheirNewline) {
    service();
    // The library's trace line is expected at level D, which the Info level restored below would
    // leave out.
    vuxo_log_set_level(VuxoLogLevelDebug);
    const VuxoLogHandler handler = {capture, nullptr};
    vuxo_log_add_handler(handler);
    gfx_log(GFX_LOG_LEVEL_WARN, "image %s missing", "a.bin");
    gfx_log(GFX_LOG_LEVEL_TRACE, "traced");
    gfx_log(GFX_LOG_LEVEL_ERROR, "broken");
    vuxo_log_remove_handler(handler);
    vuxo_log_set_level(VuxoLogLevelInfo);
    std::lock_guard<std::mutex> guard(log_lock);
    // Without the colour codes.
    std::string plain;
    // Skips from the escape character to the closing m, and the loop's own i++ then steps over
    // that m: an escape, [0m and [W] come out as [W].
    for(size_t i = 0; i < log_text.size(); i++) {
        if(log_text[i] != '\033') {
            plain += log_text[i];
            continue;
        }
        while(i < log_text.size() && log_text[i] != 'm') i++;
    }
    log_text = plain;
    // Searches for each line instead of comparing the whole text, so other lines logged meanwhile
    // do no harm.
    EXPECT_NE(log_text.find("[W][Gui] image a.bin missing\r\n"), std::string::npos) << log_text;
    EXPECT_NE(log_text.find("[D][Gui] traced\r\n"), std::string::npos) << log_text;
    EXPECT_NE(log_text.find("[E][Gui] broken\r\n"), std::string::npos) << log_text;
}

// The loop alone would only show that the function reads the table; the three named fonts pin the
// table's order to the enum.
TEST(GuiFonts, TheTableFollowsTheFontNumbers) {
    EXPECT_EQ(gui_font_to_lvgl(GuiFontArkNumeralsCondensed10), &gfx_font_ark_numerals_condensed_10);
    EXPECT_EQ(gui_font_to_lvgl(GuiFontBf4x5), &gfx_font_bf_4x5);
    EXPECT_EQ(gui_font_to_lvgl(GuiFontTiny5_8), &gfx_font_tiny5_8);
    for(int f = 0; f < GuiFontMax; f++) {
        EXPECT_EQ(gui_font_to_lvgl(static_cast<GuiFont>(f)), gfx_font_gui_table[f]) << f;
    }
}

} // namespace
