// The "screen" command: each display's panel as its model decodes it off the wires (the front
// matrix off the LED driver chips, the back off the OLED controller's frame store), as PNG (base64
// in the answer, or written to a path).
#include "screen.h"

#include "board.h"
#include "control.h"
#include "model.h"

#include <board/front_panel.h>
#include <chip/board_port.h>
#include <sim_wire/json.h>
#include <spng.h>

#include <cstdio>
#include <cstring>

namespace board {

namespace {

struct Geometry {
    uint32_t width, height, bytes_per_pixel;
};
constexpr Geometry kGeometry[] = {{72, 16, 3}, {160, 80, 1}};

std::string base64(const std::vector<uint8_t>& data) {
    static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for(size_t i = 0; i < data.size(); i += 3) {
        const uint32_t n =
            data[i] << 16 | (i + 1 < data.size() ? data[i + 1] << 8 : 0) | (i + 2 < data.size() ? data[i + 2] : 0);
        out += abc[n >> 18 & 63];
        out += abc[n >> 12 & 63];
        out += i + 1 < data.size() ? abc[n >> 6 & 63] : '=';
        out += i + 2 < data.size() ? abc[n & 63] : '=';
    }
    return out;
}

// The back panel is read off the SSD1320 model's frame store: each 4-bit level as 8-bit grey
// (level x 17), as stored whatever the contrast and sleep, which the answer gives beside it.
// Empty before the controller's first whole frame.
std::vector<uint8_t> back_panel_grey() {
    const Ssd1320& panel = the().back_display;
    if(panel.frames() == 0) return {};
    std::vector<uint8_t> grey = panel.levels();
    for(uint8_t& v : grey) v = static_cast<uint8_t>(v * 17);
    return grey;
}

void back_panel_state(sim_json::Object& reply) {
    Guard guard(lock());
    const Ssd1320& panel = the().back_display;
    reply.set("contrast", panel.contrast())
        .set("sleep", panel.asleep())
        .set("fr_hz", Ssd1320::kFrHz)
        .set("fr_edges", static_cast<double>(panel.fr_edges()))
        .set("torn", panel.torn_frames());
}

// The front panel read off the chips: its PWM values mapped back to 8 bits, rows top to bottom,
// red, green, blue.
std::vector<uint8_t> front_pixels() {
    const board_test::FrontPanel panel = board_test::front_panel();
    std::vector<uint8_t> pixels;
    pixels.reserve(72 * 16 * 3);
    for(const auto& row : panel.pwm) {
        for(const auto& pixel : row) {
            for(const uint16_t value : pixel) pixels.push_back(board_test::front_pwm_to_8bit(value));
        }
    }
    return pixels;
}

// The chips' configuration registers (hex, 1 to 4) and whether their outputs are on; the highest
// PWM value lit (brightness scales every value, so a full-white pixel shows it as a share of 65535).
void front_details(sim_json::Object& reply) {
    const board_test::FrontPanel panel = board_test::front_panel();
    uint16_t peak = 0;
    for(const auto& row : panel.pwm) {
        for(const auto& pixel : row) {
            for(const uint16_t value : pixel) peak = value > peak ? value : peak;
        }
    }
    reply.set("peak_pwm", static_cast<int>(peak));
    std::string chips;
    for(uint32_t k = 0; k < 9; k++) {
        char text[40];
        snprintf(text, sizeof text, "%s%04x/%04x/%04x/%04x/%s", k ? " " : "", panel.config[k][0], panel.config[k][1],
                 panel.config[k][2], panel.config[k][3], panel.outputs_on[k] ? "on" : "off");
        chips += text;
    }
    reply.set("chips", chips).set("lit", panel.lit).set("vsyncs", panel.vsyncs);
    reply.set("transfers", static_cast<double>(panel.transfers));
}

constexpr sim_json::Member kScreenMembers[] = {
    {nullptr, "display", sim_json::kTakesString},
    {nullptr, "path", sim_json::kTakesString},
};

std::string screen(Board&, const sim_json::Object& request, sim_json::Object& reply) {
    const std::string name = request.str("display");
    Screen which;
    if(name == "front")
        which = Screen::Front;
    else if(name == "back")
        which = Screen::Back;
    else
        return "display must be \"front\" or \"back\"";
    const std::vector<uint8_t> png = screen_png(which);
    if(png.empty()) return "no frame of the " + name + " display yet";
    const Geometry& g = kGeometry[static_cast<uint32_t>(which)];
    reply.set("width", g.width).set("height", g.height).set("frames", screen_frame_count(which));
    if(which == Screen::Back) back_panel_state(reply);
    if(which == Screen::Front) front_details(reply);
    const std::string path = request.str("path");
    if(path.empty()) {
        reply.set("png", base64(png));
        return "";
    }
    FILE* f = fopen(path.c_str(), "wb");
    if(!f) return "cannot write " + path + ": " + strerror(errno);
    const bool written = fwrite(png.data(), 1, png.size(), f) == png.size();
    if(fclose(f) != 0 || !written) return "cannot write " + path;
    reply.set("path", path);
    return "";
}

constexpr ControlCommand kCommands[] = {{"screen", kScreenMembers, screen}};

} // namespace

std::span<const ControlCommand> screen_control_commands() {
    return kCommands;
}

std::vector<uint8_t> screen_png(Screen which) {
    const auto index = static_cast<uint32_t>(which);
    const Geometry& g = kGeometry[index];
    std::vector<uint8_t> pixels;
    if(which == Screen::Front) {
        if(board_test::front_panel().frames == 0) return {};
        pixels = front_pixels();
    } else {
        Guard guard(lock());
        pixels = back_panel_grey();
    }
    if(pixels.empty()) return {};
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};
    ihdr.width = g.width;
    ihdr.height = g.height;
    ihdr.bit_depth = 8;
    ihdr.color_type = g.bytes_per_pixel == 3 ? SPNG_COLOR_TYPE_TRUECOLOR : SPNG_COLOR_TYPE_GRAYSCALE;
    spng_set_ihdr(ctx, &ihdr);
    std::vector<uint8_t> out;
    if(spng_encode_image(ctx, pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) == 0) {
        size_t size = 0;
        int error = 0;
        if(void* png = spng_get_png_buffer(ctx, &size, &error)) {
            out.assign(static_cast<uint8_t*>(png), static_cast<uint8_t*>(png) + size);
            free(png);
        }
    }
    spng_ctx_free(ctx);
    return out;
}

uint32_t screen_frame_count(Screen which) {
    if(which == Screen::Front) return board_test::front_panel().frames;
    Guard guard(lock());
    return the().back_display.frames();
}

} // namespace board
