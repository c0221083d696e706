// The panels as terminal text: base64 PNG from the "screen" answer, decoded with libspng, two
// pixel rows a line.
#include "panels.h"

#include <spng.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using sim_json::Object;

// The back panel is a white OLED: a grey level lights all three channels alike.
constexpr uint8_t kOledColour[3] = {255, 255, 255};

// Bits gather in an accumulator, six per character, and a byte leaves once eight are there, so
// between characters at most seven remain. "TW" gives 19 and 22: after twelve bits four stay
// behind and the byte is 19 * 4 + 1 = 77, 'M'. Leftover bits at the end are dropped.
std::vector<uint8_t> base64_decode(const std::string& text) {
    std::vector<uint8_t> out;
    uint32_t bits = 0;
    int have = 0;
    for(char c : text) {
        int v;
        if(c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if(c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if(c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if(c == '+')
            v = 62;
        else if(c == '/')
            v = 63;
        else
            continue; // padding
        bits = bits << 6 | static_cast<uint32_t>(v);
        have += 6;
        if(have >= 8) {
            have -= 8;
            // The cast keeps the low eight bits, cutting off older ones that have already been
            // written out.
            out.push_back(static_cast<uint8_t>(bits >> have));
        }
    }
    return out;
}

// RGB, 3 bytes a pixel; empty when the PNG does not decode.
std::vector<uint8_t> decode_png(const std::vector<uint8_t>& png, uint32_t* width, uint32_t* height) {
    std::vector<uint8_t> rgb;
    spng_ctx* ctx = spng_ctx_new(0);
    spng_ihdr ihdr{};
    size_t size = 0;
    if(spng_set_png_buffer(ctx, png.data(), png.size()) == 0 && spng_get_ihdr(ctx, &ihdr) == 0 &&
       spng_decoded_image_size(ctx, SPNG_FMT_RGB8, &size) == 0) {
        rgb.resize(size);
        // The dimensions are still set after a failed decode, so the emptied buffer no longer
        // matches them and panel() reports the frame.
        if(spng_decode_image(ctx, rgb.data(), rgb.size(), SPNG_FMT_RGB8, 0) != 0) rgb.clear();
        *width = ihdr.width;
        *height = ihdr.height;
    }
    spng_ctx_free(ctx);
    return rgb;
}

void cell(std::string& out, const uint8_t* top, const uint8_t* bottom) {
    char text[64];
    // The longest sequence, with six three-digit values, takes 39 bytes and the terminator.
    snprintf(text, sizeof text, "\x1b[38;2;%u;%u;%u;48;2;%u;%u;%um\xe2\x96\x80", top[0], top[1], top[2], bottom[0],
             bottom[1], bottom[2]);
    out += text;
}

void panel(std::string& out, const char* name, Object (*ask)(const Object&)) {
    const Object reply = ask(Object().set("cmd", "screen").set("display", name));
    if(!reply.boolean("ok")) {
        out += std::string(name) + ": " + reply.str("error", "no answer") + "\n";
        return;
    }
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb = decode_png(base64_decode(reply.str("png")), &width, &height);
    // The drawing loop reads rows in pairs, so an odd height would make it read past the last row.
    // Widening to size_t first keeps the product from wrapping at 32 bits.
    if(rgb.size() != static_cast<size_t>(width) * height * 3 || height % 2) {
        out += std::string(name) + ": the frame does not decode\n";
        return;
    }
    const bool back = std::string(name) == "back";
    const bool asleep = back && reply.boolean("sleep");
    char title[160];
    if(back)
        snprintf(title, sizeof title, "back %ux%u, frame %.0f, contrast %.0f%s\n", width, height, reply.num("frames"),
                 reply.num("contrast"), asleep ? ", asleep" : "");
    else
        snprintf(title, sizeof title, "front %ux%u, frame %.0f\n", width, height, reply.num("frames"));
    out += title;
    if(back) {
        // i % 3 is the channel, as pixels are packed RGB. The product is computed as int, so 128 *
        // 255 / 255 stays 128.
        for(size_t i = 0; i < rgb.size(); i++)
            rgb[i] = asleep ? 0 : static_cast<uint8_t>(rgb[i] * kOledColour[i % 3] / 255);
    }
    for(uint32_t y = 0; y < height; y += 2) {
        for(uint32_t x = 0; x < width; x++)
            cell(out, &rgb[(static_cast<size_t>(y) * width + x) * 3],
                 &rgb[(static_cast<size_t>(y + 1) * width + x) * 3]);
        // Resetting the colours before the newline keeps the last pixel's background from running
        // into the following text.
        out += "\x1b[0m\n";
    }
}

} // namespace

std::string panels_text(Object (*ask)(const Object& request)) {
    std::string out;
    // An error in the front panel only adds its line; the back panel is still asked for.
    panel(out, "front", ask);
    panel(out, "back", ask);
    return out;
}
