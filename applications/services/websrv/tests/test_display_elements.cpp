// The draw request's element parser: what each element becomes, and the paths it resolves and
// confines (nothing from the request leaves its root).
#include "api_display_i.h"

#include <anim_file/anim_file.h>

#include <gtest/gtest.h>

#include <string>

namespace {

struct Parsed {
    bool ok;
    CanvasElementsArray array{};
    explicit Parsed(const char* elements, const char* app_id = "me") {
        ok = api_display_parse_elements(nk_str(elements), app_id, &array);
    }
    ~Parsed() { canvas_elements_array_clear(&array); }
    const CanvasElement& at(size_t i) const { return array.items[i]; }
};

std::string file_of(const CanvasElement& e) {
    const VuxoString* s = e.type == CanvasElementTypeImage ? e.image.file_path : e.anim_player.file_path;
    return s ? vuxo_string_get_cstr(s) : "";
}

TEST(DisplayElements, FilesResolveBelowTheirRootsOnly) {
    const struct {
        const char* element;
        const char* app_id;
        const char* file; // nullptr: refused
    } cases[] = {
        {R"({"id":"i","type":"image","builtin_image":"clock/icons/sun"})", "me",
         "/ext/apps_assets/clock/images/sun.bin"},
        {R"({"id":"i","type":"image","path":"sub/./x.bin"})", "me", "/ext/assets/me/sub/x.bin"},
        {R"({"id":"i","type":"image","path":"//a//b.bin"})", "me", "/ext/assets/me/a/b.bin"},
        {R"({"id":"i","type":"anim","builtin_anim":"shared/x/wave"})", "me",
         "/ext/apps_assets/shared/animations/wave.anim"},
        {R"({"id":"i","type":"anim","path":"w.anim"})", "me", "/ext/assets/me/w.anim"},
        {R"({"id":"i","type":"image","path":"../x.bin"})", "me", nullptr},
        {R"({"id":"i","type":"image","path":"a/../../x.bin"})", "me", nullptr},
        {R"({"id":"i","type":"image","path":"C:/x.bin"})", "me", nullptr},
        {R"({"id":"i","type":"image","path":"a\\b.bin"})", "me", nullptr},
        {R"({"id":"i","type":"image","path":"x.bin"})", "..", nullptr},
        {R"({"id":"i","type":"image","path":"x.bin"})", "a/b", nullptr},
        {R"({"id":"i","type":"image","builtin_image":"../x/sun"})", "me", nullptr},
        {R"({"id":"i","type":"image","builtin_image":"clock/.."})", "me", nullptr},
        {R"({"id":"i","type":"image","builtin_image":"clock/"})", "me", nullptr},
        {R"({"id":"i","type":"image","builtin_image":"clock"})", "me", nullptr},
        {R"({"id":"i","type":"image","builtin_image":"c:/sun"})", "me", nullptr},
        {R"({"id":"i","type":"image","path":"x","builtin_image":"clock/sun"})", "me", nullptr},
        {R"({"id":"i","type":"image"})", "me", nullptr},
    };
    for(const auto& c : cases) {
        const std::string json = std::string("[") + c.element + "]";
        Parsed p(json.c_str(), c.app_id);
        EXPECT_EQ(p.ok, c.file != nullptr) << c.element << " " << c.app_id;
        if(p.ok && c.file) {
            EXPECT_EQ(file_of(p.at(0)), c.file) << c.element;
        }
        if(!p.ok) {
            EXPECT_EQ(p.array.count, 0u);
        }
    }
}

TEST(DisplayElements, FieldsDefaultsAndRefusals) {
    Parsed p(R"([{"id":"t","type":"text","text":"Hi","font":"small","color":"#11223344","width":10.7,
                  "scroll_rate":90,"x":-3,"y":4,"align":"bottom_right","display":"back","timeout":-5},
                 {"id":"a","type":"anim","builtin_anim":"s/w","loop":true,"await_previous_end":true},
                 {"id":"c","type":"countdown","timestamp":"1800000000","direction":"sideways",
                  "show_hours":"when_non_zero","display_until":"1700000000"}])");
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(p.array.count, 3u);
    const CanvasElement& t = p.at(0);
    EXPECT_STREQ(t.id, "t");
    EXPECT_STREQ(t.text.text_str, "Hi");
    EXPECT_EQ(t.text.font, GuiFontBf4x5);
    EXPECT_EQ((t.text.color.r << 24) | (t.text.color.g << 16) | (t.text.color.b << 8) | t.text.color.a, 0x11223344);
    EXPECT_EQ(t.text.width, 10u);
    EXPECT_EQ(t.text.scroll_rate_cpm, 90u);
    EXPECT_EQ(t.x, -3);
    EXPECT_EQ(t.y, 4);
    EXPECT_EQ(t.align, AlignBottomRight);
    EXPECT_EQ(t.display, GuiDisplayIdBack);
    EXPECT_EQ(t.timeout, 0u);
    const CanvasElement& a = p.at(1);
    EXPECT_EQ(a.anim_player.flags, uint32_t(AnimFilePlayFlagLoop | AnimFilePlayFlagFinishCurrent));
    EXPECT_STREQ(vuxo_string_get_cstr(a.anim_player.section), "default");
    EXPECT_EQ(a.display, GuiDisplayIdFront);
    EXPECT_EQ(a.align, AlignDefault);
    const CanvasElement& c = p.at(2);
    EXPECT_EQ(c.countdown.timestamp, time_t(1800000000));
    // An unlisted direction is the first one; colours default to opaque white.
    EXPECT_EQ(c.countdown.direction, CountdownDirectionTimeLeft);
    EXPECT_EQ(c.countdown.hours, CountdownShowHourWhenNonZero);
    EXPECT_EQ(c.countdown.color.a, 0xFF);
    EXPECT_EQ(c.display_until, time_t(1700000000));

    for(const char* refused : {
            R"([{"type":"text","text":"x","font":"small"}])",
            R"([{"id":"t","type":"video"}])",
            R"([{"id":"t","type":"text","font":"small"}])",
            R"([{"id":"t","type":"text","text":"x","font":"huge"}])",
            R"([{"id":"t","type":"text","text":"x","font":"small","color":"#123"}])",
            R"([{"id":"t","type":"text","text":"x","font":"small","width":0}])",
            R"([{"id":"t","type":"text","text":"x","font":"small","scroll_rate":-1}])",
            R"([{"id":"t","type":"text","text":"x","font":"small","align":"middle"}])",
            R"([{"id":"t","type":"text","text":"x","font":"small","display":"side"}])",
            R"([{"id":"t","type":"text","text":"x","font":"small","timeout":5,"display_until":"9"}])",
            R"([{"id":"t","type":"text","text":"x","font":"small","display_until":"9x"}])",
            R"([{"id":"c","type":"countdown","timestamp":"12x","direction":"time_left","show_hours":"always"}])",
            R"([{"id":"c","type":"countdown","direction":"time_left","show_hours":"always"}])",
            // The first element was fine: nothing is kept.
            R"([{"id":"t","type":"text","text":"x","font":"small"},{"id":"u","type":"text"}])",
        }) {
        Parsed r(refused);
        EXPECT_FALSE(r.ok) << refused;
        EXPECT_EQ(r.array.count, 0u) << refused;
    }
    Parsed empty("[]");
    EXPECT_TRUE(empty.ok);
    EXPECT_EQ(empty.array.count, 0u);
}

} // namespace
