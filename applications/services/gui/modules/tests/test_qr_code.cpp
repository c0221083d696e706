// QRCode: the card on the back display read back by a real decoder (zbarimg) from an upscaled
// PNG of the frame, the blank square of an empty text, and a text too long to encode.
#include "pics_test.h"

#include <services/gui/modules/qr_code.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

using namespace gui_test;
using namespace pics_test;

namespace {

constexpr char kLink[] = "https://tazu.example/setup?device=AB12CD34EF5"; // 45 characters

// The back frame scaled up 4 times (zbar wants more than two pixels a module), decoded.
std::string decode_back_frame(Gui* g, const std::string& path) {
    const uint8_t* f = gui_display_get_frame_buffer(g, GuiDisplayIdBack);
    constexpr uint32_t kScale = 4;
    test_support::RgbImage image;
    image.width = 160 * kScale;
    image.height = 80 * kScale;
    image.rgb.resize(image.width * image.height * 3);
    for(uint32_t y = 0; y < image.height; y++) {
        for(uint32_t x = 0; x < image.width; x++) {
            for(int c = 0; c < 3; c++) image.rgb[(y * image.width + x) * 3 + c] = f[(y / kScale) * 160 + x / kScale];
        }
    }
    if(!test_support::write_png(path, image)) return "(png not written)";
    std::string out;
    FILE* p = popen(("zbarimg --quiet --raw " + path + " 2>/dev/null").c_str(), "r");
    if(!p) return "(zbarimg not run)";
    std::array<char, 256> buf;
    while(fgets(buf.data(), buf.size(), p)) out += buf.data();
    pclose(p);
    if(!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

class QrCodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        locked([&](Gui* g) {
            card = qr_code_alloc(root(g, GuiDisplayIdBack));
            widget_set_align(qr_code_get_base(card), AlignCenter);
        });
    }
    void TearDown() override {
        locked([&](Gui*) { qr_code_free(card); });
    }
    gfx_obj_t* code() { return gfx_obj_get_child(&qr_code_get_base(card)->base, 0); }
    QRCode* card = nullptr;
};

TEST_F(QrCodeTest, ZbarReadsTheLinkFromTheBackFrame) {
    locked([&](Gui*) { EXPECT_TRUE(qr_code_set_text(card, kLink)); });
    EXPECT_TRUE(matches_golden("qr_code_back", GuiDisplayIdBack));
    locked([&](Gui* g) {
        const std::string png = std::string(GUI_GOLDEN_DIR) + "/qr_code_back.zbar.png";
        const std::string text = decode_back_frame(g, png);
        EXPECT_EQ(text, kLink) << "frame in " << png;
        if(text == kLink) std::remove(png.c_str());
        // The card: the theme's 4 pixels of white around the 66-pixel code.
        EXPECT_EQ(widget_get_width(qr_code_get_base(card)), QR_CODE_DEFAULT_SIZE + 8);
    });
}

TEST_F(QrCodeTest, AnEmptyTextIsABlankSquareAndAnOverlongOneIsRefused) {
    locked([&](Gui*) {
        EXPECT_TRUE(qr_code_set_text(card, kLink));
        EXPECT_GT(gfx_qrcode_get_modules(code()), 0);
        EXPECT_TRUE(qr_code_set_text(card, ""));
        EXPECT_EQ(gfx_qrcode_get_modules(code()), 0);
    });
    wait_frames(service());
    locked([&](Gui* g) {
        gfx_area_t a;
        gfx_obj_get_coords(code(), &a);
        uint32_t dark = 0;
        for(int32_t y = a.y1; y <= a.y2; y++) {
            for(int32_t x = a.x1; x <= a.x2; x++) dark += pixel(g, GuiDisplayIdBack, x, y) != 255;
        }
        EXPECT_EQ(dark, 0u);
        EXPECT_EQ(gfx_area_get_width(&a), QR_CODE_DEFAULT_SIZE);
        // More than the largest code holds: refused, and the code is blank rather than stale.
        EXPECT_TRUE(qr_code_set_text(card, kLink));
        const std::string huge(8000, 'x');
        EXPECT_FALSE(qr_code_set_text(card, huge.c_str()));
        EXPECT_EQ(gfx_qrcode_get_modules(code()), 0);
    });
}

} // namespace
