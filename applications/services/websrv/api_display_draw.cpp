// The draw request's elements: each JSON member becomes a canvas element. File names from the
// request are single components or relative paths confined below their roots.
#include "api_display_i.h"

#include <toolbox/path.h>
#include <toolbox/value_index.h>

#include <anim_file/anim_file.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// The toolbox's parser fills a colour of the same four bytes as the widgets' Color; its header
// cannot share a unit with the widget header, which declares Color itself.
extern "C" bool color_parse_hexa_string(const char* text, Color* out);

namespace {

// Uploaded files are looked up below the first root, under the app id, and built-in ones below the
// second, under an application name.
constexpr const char* kAssetsRoot = "/ext/assets";
constexpr const char* kAppsAssetsRoot = "/ext/apps_assets";
constexpr size_t kMaxElements = 64;

// The position is cast to Align, so the order must follow that enum: "center" is 9. The null at
// position 0 leaves 0 free to mean that no name matched.
constexpr const char* kAlignments[] = {nullptr,      "top_left",     "top_mid",  "top_right", "bottom_left",
                                       "bottom_mid", "bottom_right", "mid_left", "mid_right", "center"};
// Positions are cast to GuiFont, so "small" must stay at 5 and "big" at 8. The null entries keep
// the lower font values out of reach of a request.
constexpr const char* kFontNames[] = {nullptr,  nullptr, nullptr, nullptr, nullptr, "small", "medium_condensed",
                                      "medium", "big"};
constexpr const char* kDirections[] = {"time_left", "time_since"};
constexpr const char* kShowHours[] = {"always", "when_non_zero"};

// The table is taken by reference to keep its array type. A pointer passed here would compile and
// give a wrong count.
constexpr size_t count(const auto& table) {
    return sizeof(table) / sizeof(table[0]);
}

// A text member, owned by the caller (free()).
class JsonText {
public:
    // Null when there is no such text, which callers must test. Freeing null in the destructor
    // does nothing.
    JsonText(NkStr json, const char* path) : text_(nk_json_get_str(json, path)) {}
    ~JsonText() { free(text_); }
    JsonText(const JsonText&) = delete;
    JsonText& operator=(const JsonText&) = delete;
    const char* get() const { return text_; }
    // Hands the text to the caller and leaves null behind, so the destructor does not free it as
    // well.
    char* release() {
        char* t = text_;
        text_ = nullptr;
        return t;
    }

private:
    char* text_;
};

// The whole text must be a number: "12x" is refused because parsing stops at the x. A leading sign
// is accepted, so "-5" gives -5. On failure the output keeps its former value.
bool parse_decimal(const char* text, time_t* out) {
    if(!text || !*text) return false;
    char* end = nullptr;
    const long long value = strtoll(text, &end, 10);
    if(*end) return false;
    *out = time_t(value);
    return true;
}

bool parse_color(NkStr json, Color* color) {
    *color = Color{0xFF, 0xFF, 0xFF, 0xFF};
    int len = 0;
    // A missing colour is accepted and stays opaque white, while one that is present but is not
    // text is refused below.
    if(nk_json_get(json, "$.color", &len) < 0) return true;
    JsonText text(json, "$.color");
    return text.get() && color_parse_hexa_string(text.get(), color);
}

// One path component: no separator, no "..", nothing the normaliser refuses.
bool single_component(const char* name, VuxoString* scratch) {
    // Null and empty names are ruled out before strchr reads them. Comparing the normalised form
    // with the name refuses a name the normaliser would have rewritten, instead of quietly using
    // another one.
    return name && *name && !strchr(name, '/') && path_normalize_relative(name, scratch) &&
        vuxo_string_equal_str(scratch, name);
}

// "path" (an uploaded asset of this app id) or the built-in "<app>/.../<name>" under kind.
bool parse_file(NkStr json, const char* app_id, const char* builtin_key, const char* kind, const char* extension,
                VuxoString** out) {
    JsonText path(json, "$.path");
    JsonText builtin(json, builtin_key);
    // Exactly one source must be given. The negations turn the pointers into booleans, which are
    // equal when both members are present or both are missing.
    if(!path.get() == !builtin.get()) return false;
    VuxoString* scratch = vuxo_string_alloc();
    bool ok = false;
    if(path.get()) {
        VuxoString* relative = vuxo_string_alloc();
        // The app id becomes one directory, so it must be a single component, while the path may
        // have subdirectories. App "clock" with "a/b.bin" gives /ext/assets/clock/a/b.bin.
        ok = single_component(app_id, scratch) && path_normalize_relative(path.get(), relative);
        if(ok) *out = vuxo_string_alloc_printf("%s/%s/%s", kAssetsRoot, app_id, vuxo_string_get_cstr(relative));
        vuxo_string_free(relative);
    } else {
        const char* text = builtin.get();
        const char* first = strchr(text, '/');
        const char* last = strrchr(text, '/');
        // Only the parts before the first slash and after the last one are used: the image
        // "demo/x/icon" gives /ext/apps_assets/demo/images/icon.bin. Text without a slash is
        // refused, and so is a leading or trailing slash, since it leaves an empty component.
        if(first) {
            char app[64];
            const size_t app_len = size_t(first - text);
            // Checked before the copy, so an application name has at most 63 characters and leaves
            // room for the terminator.
            ok = app_len < sizeof(app);
            if(ok) {
                memcpy(app, text, app_len);
                app[app_len] = '\0';
                ok = single_component(app, scratch) && single_component(last + 1, scratch);
            }
            if(ok) *out = vuxo_string_alloc_printf("%s/%s/%s/%s.%s", kAppsAssetsRoot, app, kind, last + 1, extension);
        }
    }
    vuxo_string_free(scratch);
    return ok;
}

bool parse_text(NkStr json, const char*, CanvasElement* e) {
    JsonText text(json, "$.text");
    JsonText font(json, "$.font");
    if(!text.get() || !font.get()) return false;
    const size_t font_index = value_index_string(font.get(), kFontNames, count(kFontNames));
    if(font_index == 0) return false;
    e->text.font = GuiFont(font_index);
    if(!parse_color(json, &e->text.color)) return false;
    double width = 0;
    if(nk_json_get_num(json, "$.width", &width)) {
        // Written as a negated comparison so that NaN is refused too. Without a width member the
        // field keeps the zero of the fresh element.
        if(!(width >= 2.2e-16) || width > 65535) return false;
        e->text.width = size_t(width);
    }
    double rate = 0;
    if(nk_json_get_num(json, "$.scroll_rate", &rate)) {
        if(!(rate >= 0) || rate > 1e6) return false;
        e->text.scroll_rate_cpm = size_t(rate);
    }
    // Ownership passes to the element only after the last check. On an earlier return the text is
    // still freed here.
    e->text.text_str = text.release();
    return true;
}

bool parse_image(NkStr json, const char* app_id, CanvasElement* e) {
    return parse_file(json, app_id, "$.builtin_image", "images", "bin", &e->image.file_path);
}

bool parse_anim(NkStr json, const char* app_id, CanvasElement* e) {
    // The file comes first, so a refused path leaves before the section string is allocated.
    if(!parse_file(json, app_id, "$.builtin_anim", "animations", "anim", &e->anim_player.file_path)) return false;
    JsonText section(json, "$.section");
    e->anim_player.section = vuxo_string_alloc_set_str(section.get() ? section.get() : "default");
    bool flag = false;
    if(nk_json_get_bool(json, "$.loop", &flag) && flag) e->anim_player.flags |= AnimFilePlayFlagLoop;
    flag = false;
    if(nk_json_get_bool(json, "$.await_previous_end", &flag) && flag)
        e->anim_player.flags |= AnimFilePlayFlagFinishCurrent;
    return true;
}

bool parse_countdown(NkStr json, const char*, CanvasElement* e) {
    if(!parse_color(json, &e->countdown.color)) return false;
    JsonText timestamp(json, "$.timestamp");
    JsonText direction(json, "$.direction");
    JsonText hours(json, "$.show_hours");
    // The timestamp is expected as decimal text, not as a JSON number, and none of the three
    // members has a default.
    if(!parse_decimal(timestamp.get(), &e->countdown.timestamp) || !direction.get() || !hours.get()) return false;
    e->countdown.direction = CountdownDirection(value_index_string(direction.get(), kDirections, count(kDirections)));
    e->countdown.hours = CountdownShowHour(value_index_string(hours.get(), kShowHours, count(kShowHours)));
    return true;
}

// Ties a type name from the request to the element type and the function that fills its own
// fields. A new kind of element needs an entry in the table below.
struct ElementParser {
    const char* type;
    CanvasElementType element_type;
    bool (*parse)(NkStr json, const char* app_id, CanvasElement* element);
};

constexpr ElementParser kElementParsers[] = {
    {"text", CanvasElementTypeText, parse_text},
    {"image", CanvasElementTypeImage, parse_image},
    {"anim", CanvasElementTypeAnimPlayer, parse_anim},
    {"countdown", CanvasElementTypeCountdown, parse_countdown},
};

// May return false with the element partly filled, so the caller must clear it in that case.
bool parse_element(NkStr json, const char* app_id, CanvasElement* e) {
    JsonText id(json, "$.id");
    JsonText type(json, "$.type");
    if(!id.get() || !type.get()) return false;
    const long timeout = nk_json_get_long(json, "$.timeout", 0);
    // Zero and negative timeouts both become 0, meaning none, and large ones are capped so the
    // value fits the field.
    e->timeout = timeout > 0 ? uint32_t(timeout > 0x7FFFFFFF ? 0x7FFFFFFF : timeout) : 0;
    int len = 0;
    if(nk_json_get(json, "$.display_until", &len) >= 0) {
        JsonText until(json, "$.display_until");
        if(!parse_decimal(until.get(), &e->display_until)) return false;
    }
    // A duration and an end time exclude each other. An end of zero or below means no end, so it
    // may accompany a timeout.
    if(e->timeout && e->display_until > 0) return false;
    const long x = nk_json_get_long(json, "$.x", 0);
    const long y = nk_json_get_long(json, "$.y", 0);
    // Tested before narrowing, since 40000 cast to 16 bits would turn into -25536 and draw
    // elsewhere.
    if(x < INT16_MIN || x > INT16_MAX || y < INT16_MIN || y > INT16_MAX) return false;
    e->x = int16_t(x);
    e->y = int16_t(y);
    e->align = AlignDefault;
    if(nk_json_get(json, "$.align", &len) >= 0) {
        JsonText align(json, "$.align");
        // Text that is missing or of another type gives 0 as well, so an align member that is
        // present must name a known position.
        const size_t index = align.get() ? value_index_string(align.get(), kAlignments, count(kAlignments)) : 0;
        if(index == 0) return false;
        e->align = Align(index);
    }
    e->display = GuiDisplayIdFront;
    if(nk_json_get(json, "$.display", &len) >= 0) {
        JsonText display(json, "$.display");
        if(!display.get()) return false;
        if(strcmp(display.get(), "back") == 0)
            e->display = GuiDisplayIdBack;
        else if(strcmp(display.get(), "front") != 0)
            return false;
    }
    for(const ElementParser& parser : kElementParsers) {
        if(strcmp(type.get(), parser.type) != 0) continue;
        // Type and id are set before the parser runs, so an element it leaves half filled already
        // carries both when the caller clears it.
        e->type = parser.element_type;
        e->id = id.release();
        return parser.parse(json, app_id, e);
    }
    return false;
}

} // namespace

bool api_display_parse_elements(NkStr elements, const char* app_id, CanvasElementsArray* out) {
    for(size_t i = 0;; i++) {
        char path[24];
        snprintf(path, sizeof(path), "$[%u]", unsigned(i));
        int len = 0;
        const int offset = nk_json_get(elements, path, &len);
        // The first index that is not found ends the array, so an empty array succeeds with no
        // elements and the caller must check the count. Other negative results are refused below.
        if(offset == NK_JSON_NOT_FOUND) return true;
        CanvasElement element{};
        // The offset is tested before it is added to the buffer. Index 64, the 65th element, fails
        // the whole request rather than being dropped.
        const bool ok = offset >= 0 && i < kMaxElements &&
            parse_element(NkStr{elements.buf + offset, size_t(len)}, app_id, &element);
        if(!ok) {
            // The failed element was never pushed, so clearing the array would not reach it.
            canvas_element_clear(&element);
            canvas_elements_array_clear(out);
            return false;
        }
        // The array takes over what the element owns, so the local must not be cleared here or its
        // strings would be freed twice.
        canvas_elements_array_push_move(out, &element);
    }
}
