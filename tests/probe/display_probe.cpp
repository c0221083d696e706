// The display probe's start-up hook: the device's own firmware (every service of its table) with
// one more start-up hook, which draws a known scene on the back display through the GUI and logs
// the CRC-32 of the frame the GUI rendered, as grey levels 0-15 left of the status bar, once it
// stands; and a white square on the front display, whose lit value shows the front's brightness.
// The end-to-end test reads the panel back over the control socket and compares (tests/control).
#include <services/gui/gui.h>
#include <services/gui/widget.h>
#include <toolbox/crc32_calc.h>

#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>

#include <stdint.h>

#define TAG "DisplayProbe"

namespace {

constexpr int32_t kBars = 8, kBarWidth = 16, kBarHeight = 40;
constexpr uint32_t kPixels = 160 * 80;

// The scene's part of the frame: the status bar's column on the right shows the device's own state.
uint32_t frame_crc(Gui* gui) {
    static uint8_t levels[kPixels];
    constexpr uint32_t kWidth = 160, kSceneWidth = kWidth - GUI_BACK_STATUS_BAR_WIDTH;
    uint32_t n = 0;
    gui_lock(gui);
    const uint8_t* frame = gui_display_get_frame_buffer(gui, GuiDisplayIdBack);
    for(uint32_t i = 0; i < kPixels; i++) {
        if(i % kWidth < kSceneWidth) levels[n++] = frame[i] >> 4;
    }
    gui_unlock(gui);
    return crc32_calc_buffer(0, levels, n);
}

} // namespace

extern "C" void display_probe_on_system_start(void) {
    auto* gui = static_cast<Gui*>(vuxo_record_open(RECORD_GUI));
    const uint32_t black = frame_crc(gui);
    gui_lock(gui);
    Widget* root = gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdBack);
    // Bars of grey 0x1F, 0x3F ... 0xFF (levels 1, 3 ... 15) from the left, and a square of 0x0F
    // (level 0: the low bits are dropped) under them.
    for(int32_t k = 0; k < kBars; k++) {
        Widget* bar = widget_alloc(root);
        widget_set_ignore_layout(bar, true);
        widget_set_pos(bar, k * kBarWidth, 0);
        widget_set_width(bar, kBarWidth);
        widget_set_height(bar, kBarHeight);
        const uint8_t grey = static_cast<uint8_t>(0x1F + 0x20 * k);
        widget_set_background_color(bar, Color{grey, grey, grey, 0xFF});
    }
    Widget* square = widget_alloc(root);
    widget_set_ignore_layout(square, true);
    widget_set_pos(square, 0, kBarHeight);
    widget_set_width(square, 20);
    widget_set_height(square, 20);
    widget_set_background_color(square, Color{0x0F, 0x0F, 0x0F, 0xFF});
    // A white square at the front's top left: its PWM value is the front's brightness at full scale.
    Widget* white = widget_alloc(gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdFront));
    widget_set_ignore_layout(white, true);
    widget_set_pos(white, 0, 0);
    widget_set_width(white, 4);
    widget_set_height(white, 4);
    widget_set_background_color(white, Color{0xFF, 0xFF, 0xFF, 0xFF});
    gui_unlock(gui);
    // The scene stands once the GUI's frame is new and the same over a few refreshes.
    uint32_t last = black, same = 0;
    while(same < 5) {
        vuxo_delay_ms(20);
        const uint32_t crc = frame_crc(gui);
        same = crc == last && crc != black ? same + 1 : 0;
        last = crc;
    }
    VUXO_LOG_I(TAG, "back frame drawn, levels crc %08lx", static_cast<unsigned long>(last));
}
