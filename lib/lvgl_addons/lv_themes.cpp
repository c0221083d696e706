// The two displays' themes: one constant table of classes, each row naming the styles (with
// their part and state) that an object of exactly that class gets on either display.
#include <lvgl_addons/lv_fonts.h>
#include <lvgl_addons/lv_themes.h>

#include <gfx/gfx.h>
#include <vuxo/core/check.h>

#include <stdlib.h>
#include <string.h>

namespace {

// Each value is an index into the theme's style array. SNone must stay zero, because the unfilled
// tail of a row's list is zero and is read as its end. New styles go before SCount, which sizes
// the array.
enum StyleId : uint8_t {
    SNone = 0,
    SScreen,
    SNormal,
    SFocused,
    SDisabled,
    SInverted,
    STransparent,
    STransparentAll,
    SScrollbar,
    SMenu,
    SMenuItem,
    SMenuIcon,
    SMenuIconAnimated,
    SMenuSublabel,
    SMenuArrow,
    SSubmenu,
    SSubmenuItem,
    SVarItem,
    SSubmenuCursor,
    SVarItemEditor,
    SDialog,
    SDialogText,
    SDialogTextMain,
    SDialogTextSub,
    SDialogOption,
    SDialogCursor,
    SMirrorCard,
    STitleCard,
    STitleCardLabel,
    SQrCodeCard,
    SSliderView,
    SSliderViewBar,
    SSliderViewImage,
    SSliderViewTextContainer,
    SProgressBar,
    SProgressBarFill,
    SStatusViewIcon,
    SStatusViewHeader,
    SStatusViewAdditionalText,
    STimerLabel,
    SMarginRight,
    SCount,
    // Not a style: the object's lists snap their focused row to the centre.
    SSnapCenter = SCount,
};

} // namespace

// The library's theme record followed by the theme's styles.
typedef struct {
    // One slot for each StyleId, including SNone, whose slot is initialised but not handed to
    // objects.
    gfx_style_t style[SCount];
} my_theme_styles_t;

typedef struct {
    // Must stay the first member: the library is given a pointer to it, and theme_apply_callback()
    // casts that pointer back to the whole my_theme_t.
    gfx_theme_t theme;
    my_theme_styles_t styles;
} my_theme_t;

namespace {

// One step of a row: which style to add, and for which part and state of the object.
struct Apply {
    StyleId style;
    gfx_selector_t selector;
};

constexpr gfx_selector_t Main = GFX_PART_MAIN;
constexpr gfx_selector_t Bar = GFX_PART_SCROLLBAR;
constexpr gfx_selector_t Indicator = GFX_PART_INDICATOR;
// A part combined with a state: the style counts for the main part only while the object is in
// that state.
constexpr gfx_selector_t Focused = GFX_PART_MAIN | GFX_STATE_FOCUSED;
constexpr gfx_selector_t Edited = GFX_PART_MAIN | GFX_STATE_EDITED;
constexpr gfx_selector_t Disabled = GFX_PART_MAIN | GFX_STATE_DISABLED;

// Upper limit for one list. The longest lists below have four entries; one with more than five
// would not compile.
constexpr size_t kMaxApply = 5;

// A row matches by class record (library classes) or by class name (the system's classes).
struct Row {
    // When this is set, the name is not looked at. When it is null, the name must be given, since
    // find_row() passes it to strcmp().
    const gfx_obj_class_t* klass;
    const char* name;
    // Lists for the two displays, added from first to last. An empty list leaves the class without
    // theme styles on that display.
    Apply back[kMaxApply];
    Apply front[kMaxApply];
};

// A class without a row gets nothing from the theme unless the object is a screen. The search
// stops at the first match, so a second row for the same class would have no effect. An item often
// pairs a Main style with a Focused one, so moving the focus changes its look without the theme
// being applied again.
const Row kRows[] = {
    {&gfx_obj_class, nullptr, {{SNormal, Main}, {SScrollbar, Bar}}, {{SNormal, Main}, {SScrollbar, Bar}}},
    {&gfx_bar_class, nullptr, {{SNormal, Main}, {SFocused, Indicator}}, {{SNormal, Main}, {SFocused, Indicator}}},
    {nullptr, "widget", {{SNormal, Main}, {SScrollbar, Bar}}, {{SNormal, Main}}},
    {nullptr, "widget-label", {{SFocused, Main}, {SScrollbar, Bar}}, {{SFocused, Main}}},
    {nullptr, "widget-menu", {{SMenu, Main}, {SScrollbar, Bar}}, {{SSnapCenter, Main}}},
    {nullptr,
     "menu-item",
     {{SNormal, Main}, {SInverted, Focused}, {SMenuItem, Main}},
     {{SNormal, Main}, {SMenuItem, Main}, {SFocused, Focused}}},
    {nullptr,
     "menu-icon",
     {{SMenuIcon, Main}, {SInverted, Focused}},
     {{SMenuIcon, Focused}, {STransparent, Main}, {SMarginRight, Main}, {SMarginRight, Focused}}},
    {nullptr,
     "menu-icon-animated",
     {},
     {{SMenuIconAnimated, Focused}, {STransparentAll, Main}, {SMarginRight, Main}, {SMarginRight, Focused}}},
    {nullptr,
     "menu-sublabel",
     {{STransparent, Main}, {SInverted, Focused}},
     {{SMenuSublabel, Main}, {STransparent, Main}, {SFocused, Focused}}},
    {nullptr,
     "menu-arrow",
     {{SMenuArrow, Main}, {STransparent, Main}, {SInverted, Focused}},
     {{SMenuArrow, Main}, {STransparent, Main}, {SFocused, Focused}}},
    {nullptr,
     "widget-submenu",
     {{SMenu, Main}, {SScrollbar, Bar}},
     {{SSnapCenter, Main}, {SNormal, Main}, {SSubmenu, Main}, {SScrollbar, Bar}}},
    {nullptr, "submenu-item", {{SNormal, Main}, {SInverted, Focused}, {SSubmenuItem, Main}}, {{SFocused, Focused}}},
    {nullptr,
     "submenu-cursor",
     {{SSubmenuCursor, Main}},
     {{STransparent, Main}, {SFocused, Focused}, {SSubmenuCursor, Main}}},
    {nullptr,
     "widget-var-item-list",
     {{SMenu, Main}, {SScrollbar, Bar}},
     {{SSnapCenter, Main}, {SNormal, Main}, {SScrollbar, Bar}}},
    {nullptr,
     "var-item",
     {{SNormal, Main}, {SInverted, Focused}, {SVarItem, Main}},
     {{SNormal, Main}, {SFocused, Focused}}},
    {nullptr,
     "var-item-editor",
     {{SVarItem, Main}, {SVarItemEditor, Main}, {SInverted, Edited}},
     {{SNormal, Main}, {SFocused, Edited}, {SVarItemEditor, Main}}},
    {nullptr,
     "var-item-cursor",
     {{SSubmenuCursor, Main}},
     {{STransparent, Main}, {SNormal, Edited}, {SFocused, Focused}, {SSubmenuCursor, Main}}},
    {nullptr,
     "var-item-arrow",
     {{SNormal, Disabled}, {SMenuArrow, Main}, {SMenuArrow, Disabled}},
     {{SNormal, Disabled}}},
    {nullptr, "widget-dialog", {{SDialog, Main}}, {{SNormal, Main}, {SDialog, Main}}},
    {nullptr,
     "dialog-text",
     {{SNormal, Main}, {SFocused, Main}, {SDialogTextMain, Main}},
     {{SFocused, Main}, {SDialogText, Main}}},
    {nullptr, "dialog-text-sub", {{SNormal, Main}, {SDialogTextSub, Main}}, {{SNormal, Main}, {SDialogText, Main}}},
    {nullptr,
     "dialog-option",
     {{SNormal, Main}, {SInverted, Focused}, {SSubmenuItem, Main}, {SDialogOption, Main}},
     {{SNormal, Main}, {SFocused, Focused}}},
    {nullptr,
     "dialog-cursor",
     {{SSubmenuCursor, Main}, {SInverted, Focused}, {SDialogCursor, Focused}},
     {{STransparent, Main}, {SFocused, Focused}, {SSubmenuCursor, Main}}},
    {nullptr, "widget-progress-bar", {{SProgressBar, Main}}, {{SProgressBar, Main}}},
    {nullptr, "widget-progress-bar-fill", {{SProgressBarFill, Main}}, {{SProgressBarFill, Main}}},
    {nullptr, "widget-mirror-card", {{SMirrorCard, Main}}, {}},
    {nullptr, "widget-title-card", {{STitleCard, Main}}, {{STitleCard, Main}}},
    {nullptr, "widget-anim-title-card", {}, {{STitleCard, Main}}},
    {nullptr, "title-card-label", {{STitleCardLabel, Main}}, {}},
    {nullptr, "widget-qr_code", {{SQrCodeCard, Main}}, {}},
    {nullptr, "widget-timer-label", {}, {{STimerLabel, Main}}},
    {nullptr, "widget-slider-view", {{SSliderView, Main}}, {}},
    {nullptr, "slider-view-bar", {{SSliderViewBar, Main}}, {}},
    {nullptr, "slider-view-image", {{SSliderViewImage, Main}}, {{SSliderViewImage, Main}}},
    {nullptr, "slider-view-text-container", {{SSliderViewTextContainer, Main}}, {{SSliderViewTextContainer, Main}}},
    {nullptr, "slider-view-arrow-label", {{SDisabled, Disabled}}, {{SDisabled, Disabled}}},
    {nullptr, "widget-status-view", {{SNormal, Main}}, {{SNormal, Main}}},
    {nullptr, "status-view-icon", {{SStatusViewIcon, Main}}, {{SStatusViewIcon, Main}}},
    {nullptr, "status-view-header", {{SStatusViewHeader, Main}}, {{SStatusViewHeader, Main}}},
    {nullptr, "status-view-additional-text", {{SStatusViewAdditionalText, Main}}, {{SStatusViewAdditionalText, Main}}},
    {nullptr, "widget-countdown", {{SFocused, Main}, {SScrollbar, Bar}}, {{SFocused, Main}, {SScrollbar, Bar}}},
};

// Rows with a class record compare addresses, the others compare the full name, so "widget" does
// not match "widget-label". A class without a name can match only the rows that hold a record.
// Null means that the theme has no styles for the class.
const Row* find_row(const gfx_obj_class_t* klass) {
    for(const Row& row : kRows) {
        if(row.klass ? row.klass == klass : (klass->name && strcmp(row.name, klass->name) == 0)) return &row;
    }
    return nullptr;
}

void apply(my_theme_t* t, gfx_obj_t* obj, const Apply (&list)[kMaxApply]) {
    for(const Apply& a : list) {
        // The rest of the array is zero, so the first SNone ends the list.
        if(a.style == SNone) break;
        // Handled before any indexing: its value equals SCount, one past the last style in the
        // array.
        if(a.style == SSnapCenter)
            gfx_obj_set_scroll_snap_y(obj, GFX_SCROLL_SNAP_CENTER);
        else
            gfx_obj_add_style(obj, &t->styles.style[a.style], a.selector);
    }
}

// The display is chosen by the template argument, so each theme gets its own plain function
// pointer and needs no flag in the record.
template <bool kBack> void theme_apply_callback(gfx_theme_t* theme, gfx_obj_t* obj, const gfx_obj_class_t* as_class) {
    auto* t = reinterpret_cast<my_theme_t*>(theme);
    // An object without a parent is a screen. It gets the background and scrollbar and skips the
    // table, so the gfx_obj_class row serves only objects inside a screen.
    if(!gfx_obj_get_parent(obj)) {
        gfx_obj_add_style(obj, &t->styles.style[SScreen], Main);
        gfx_obj_add_style(obj, &t->styles.style[SScrollbar], Bar);
        return;
    }
    if(const Row* row = find_row(as_class)) apply(t, obj, kBack ? row->back : row->front);
}

// Gives the address of the theme's own style, which is also what objects receive in apply(); the
// theme therefore has to outlive them.
gfx_style_t* style(my_theme_t* t, StyleId id) {
    return &t->styles.style[id];
}

// Sets opacity along with colour, so text using the style is fully opaque unless the caller asks
// for less.
void text(gfx_style_t* s, uint32_t rgb, gfx_opa_t opa = GFX_OPA_COVER) {
    gfx_style_set_text_opa(s, opa);
    gfx_style_set_text_color(s, gfx_color_hex(rgb));
}

// As with text(), colour and opacity go together, which makes the default a solid fill.
void bg(gfx_style_t* s, uint32_t rgb, gfx_opa_t opa = GFX_OPA_COVER) {
    gfx_style_set_bg_opa(s, opa);
    gfx_style_set_bg_color(s, gfx_color_hex(rgb));
}

// The order is left, right, top, bottom, as in margins(); keep to it when reading the bare numbers
// in the themes.
void pads(gfx_style_t* s, int32_t left, int32_t right, int32_t top, int32_t bottom) {
    gfx_style_set_pad_left(s, left);
    gfx_style_set_pad_right(s, right);
    gfx_style_set_pad_top(s, top);
    gfx_style_set_pad_bottom(s, bottom);
}

void margins(gfx_style_t* s, int32_t left, int32_t right, int32_t top, int32_t bottom) {
    gfx_style_set_margin_left(s, left);
    gfx_style_set_margin_right(s, right);
    gfx_style_set_margin_top(s, top);
    gfx_style_set_margin_bottom(s, bottom);
}

// main places the children along the flow, cross places them across it, and track places the lines
// of children as a whole.
void flex(gfx_style_t* s, gfx_flex_flow_t flow, gfx_flex_align_t main, gfx_flex_align_t cross, gfx_flex_align_t track) {
    gfx_style_set_layout(s, GFX_LAYOUT_FLEX);
    gfx_style_set_flex_flow(s, flow);
    gfx_style_set_flex_main_place(s, main);
    gfx_style_set_flex_cross_place(s, cross);
    gfx_style_set_flex_track_place(s, track);
}

// x and y are offsets from the alignment point: centre with 0, -15 lies 15 pixels above the
// middle.
void placed(gfx_style_t* s, gfx_align_t align, int32_t x, int32_t y) {
    gfx_style_set_align(s, align);
    gfx_style_set_x(s, x);
    gfx_style_set_y(s, y);
}

// Both kinds of row share the same geometry in the back theme, so one loop there sets them.
constexpr StyleId kRowItemStyles[] = {SSubmenuItem, SVarItem};

// Common start of both themes: allocates the record, stores the callback, display and three fonts,
// and prepares every style. The callers then fill in the styles that their lists use.
my_theme_t* theme_alloc(gfx_display_t* display, gfx_theme_apply_cb_t cb, const gfx_font_t* small,
                        const gfx_font_t* normal, const gfx_font_t* large) {
    vuxo_check(display);
    auto* t = static_cast<my_theme_t*>(calloc(1, sizeof(my_theme_t)));
    vuxo_check(t);
    t->theme = {cb, display, small, normal, large, nullptr};
    // Has to run before any setter touches a style.
    for(gfx_style_t& s : t->styles.style) gfx_style_init(&s);
    // Both displays have a black screen, so it is set here once.
    bg(style(t, SScreen), 0x000000);
    return t;
}

} // namespace

extern "C" {

// Sets up the styles named in the back lists. Those that only front lists use, such as SSubmenu or
// SMarginRight, stay empty here. The normal and large fonts are the same on this display.
gfx_theme_t* lv_theme_back_alloc(gfx_display_t* display) {
    my_theme_t* t = theme_alloc(display, theme_apply_callback<true>, &lv_font_tiny5_8, &lv_font_ark_regular_10,
                                &lv_font_ark_regular_10);
    text(style(t, SNormal), 0xAAAAAA);
    gfx_style_set_text_font(style(t, SNormal), t->theme.font_normal);
    text(style(t, SFocused), 0xFFFFFF);
    text(style(t, SDisabled), 0x444444);
    bg(style(t, SInverted), 0xFFFFFF);
    text(style(t, SInverted), 0x000000);
    // Images are recoloured fully to black, so icons stay visible on the white fill of a focused
    // row.
    gfx_style_set_image_recolor(style(t, SInverted), gfx_color_black());
    gfx_style_set_image_recolor_opa(style(t, SInverted), GFX_OPA_COVER);
    // Hides background and text but not images; the front theme's version hides images too.
    gfx_style_set_bg_opa(style(t, STransparent), GFX_OPA_TRANSP);
    gfx_style_set_text_opa(style(t, STransparent), GFX_OPA_TRANSP);
    bg(style(t, SScrollbar), 0xFFFFFF);
    gfx_style_set_width(style(t, SScrollbar), 3);
    gfx_style_set_pad_left(style(t, SMenu), 2);
    gfx_style_set_pad_top(style(t, SMenu), 2);
    // Wider than the 3-pixel scrollbar, so the rows keep clear of it.
    gfx_style_set_pad_right(style(t, SMenu), 8);
    gfx_style_set_pad_row(style(t, SMenu), 2);
    pads(style(t, SMenuItem), 3, 3, 2, 1);
    gfx_style_set_radius(style(t, SMenuItem), 4);
    gfx_style_set_flex_cross_place(style(t, SMenuItem), GFX_FLEX_ALIGN_CENTER);
    gfx_style_set_margin_right(style(t, SMenuIcon), 6);
    // The same grey as normal text; SInverted turns the icon black while it has the focus.
    gfx_style_set_image_recolor(style(t, SMenuIcon), gfx_color_hex(0xAAAAAA));
    gfx_style_set_image_recolor_opa(style(t, SMenuIcon), GFX_OPA_COVER);
    gfx_style_set_pad_left(style(t, SMenuArrow), 1);
    gfx_style_set_text_font(style(t, SMenuArrow), t->theme.font_small);
    for(StyleId id : kRowItemStyles) {
        pads(style(t, id), 3, 3, 2, 1);
        gfx_style_set_pad_column(style(t, id), 3);
        gfx_style_set_radius(style(t, id), 4);
    }
    gfx_style_set_width(style(t, SSubmenuCursor), 0);
    // Cancels the 3-pixel column gap of the row, so the zero-width cursor takes no room: 0 + 3 - 3
    // = 0.
    gfx_style_set_margin_right(style(t, SSubmenuCursor), -3);
    gfx_style_set_pad_column(style(t, SVarItemEditor), 4);
    // The exact negatives of the SVarItem padding (3, 3, 2, 1), so an editor inside such a row
    // reaches its edges and the inverted fill covers the full height. Change both together.
    margins(style(t, SVarItemEditor), -3, -3, -2, -1);
    flex(style(t, SDialog), GFX_FLEX_FLOW_COLUMN, GFX_FLEX_ALIGN_START, GFX_FLEX_ALIGN_START, GFX_FLEX_ALIGN_START);
    gfx_style_set_pad_left(style(t, SDialog), 2);
    gfx_style_set_pad_top(style(t, SDialog), 2);
    gfx_style_set_pad_right(style(t, SDialog), 2);
    gfx_style_set_pad_row(style(t, SDialog), 2);
    // The main text takes the free space, while the secondary text keeps its own size, up to 60
    // percent of the width.
    gfx_style_set_flex_grow(style(t, SDialogTextMain), 1);
    gfx_style_set_flex_grow(style(t, SDialogTextSub), 0);
    gfx_style_set_max_width(style(t, SDialogTextSub), GFX_PCT(60));
    gfx_style_set_width(style(t, SDialogOption), GFX_PCT(100));
    // Used only in the focused state, where it undoes the zero width and negative margin of
    // SSubmenuCursor: the cursor of a dialog takes up room only while focused.
    gfx_style_set_width(style(t, SDialogCursor), GFX_SIZE_CONTENT);
    gfx_style_set_margin_right(style(t, SDialogCursor), 0);
    bg(style(t, SMirrorCard), 0xFFFFFF);
    gfx_style_set_pad_top(style(t, SMirrorCard), 4);
    gfx_style_set_pad_bottom(style(t, SMirrorCard), 4);
    gfx_style_set_radius(style(t, SMirrorCard), 4);
    gfx_style_set_pad_column(style(t, STitleCard), 6);
    // Set directly, because the theme's large font here is the 10-pixel one.
    gfx_style_set_text_font(style(t, STitleCard), &lv_font_ark_regular_20);
    // Inside a flex row: a translate, which the layout leaves alone.
    gfx_style_set_translate_y(style(t, STitleCardLabel), 2);
    gfx_style_set_radius(style(t, SQrCodeCard), 4);
    gfx_style_set_pad_all(style(t, SQrCodeCard), 4);
    bg(style(t, SQrCodeCard), 0xFFFFFF);
    gfx_style_set_margin_right(style(t, SSliderView), 4);
    gfx_style_set_pad_row(style(t, SSliderView), 6);
    // In the reversed column the first child sits at the bottom and later ones stack upwards.
    flex(style(t, SSliderView), GFX_FLEX_FLOW_COLUMN_REVERSE, GFX_FLEX_ALIGN_START, GFX_FLEX_ALIGN_CENTER,
         GFX_FLEX_ALIGN_START);
    gfx_style_set_margin_left(style(t, SSliderViewBar), 4);
    gfx_style_set_margin_right(style(t, SSliderViewBar), 4);
    gfx_style_set_margin_top(style(t, SSliderViewBar), -2);
    gfx_style_set_radius(style(t, SSliderViewBar), 4);
    gfx_style_set_height(style(t, SSliderViewBar), 12);
    bg(style(t, SSliderViewBar), 0x444444);
    gfx_style_set_image_recolor(style(t, SSliderViewImage), gfx_color_white());
    gfx_style_set_image_recolor_opa(style(t, SSliderViewImage), GFX_OPA_COVER);
    gfx_style_set_pad_column(style(t, SSliderViewTextContainer), 3);
    gfx_style_set_text_font(style(t, SSliderViewTextContainer), t->theme.font_normal);
    // 51 of 255 is 20 percent, a faint track behind the solid white fill. Both use radius 3, so
    // their corners match.
    gfx_style_set_bg_opa(style(t, SProgressBar), 51);
    gfx_style_set_radius(style(t, SProgressBar), 3);
    bg(style(t, SProgressBarFill), 0xFFFFFF);
    gfx_style_set_radius(style(t, SProgressBarFill), 3);
    // Three lines stacked around the centre: icon 15 pixels above, header 2 below, additional text
    // 15 below.
    placed(style(t, SStatusViewIcon), GFX_ALIGN_CENTER, 0, -15);
    placed(style(t, SStatusViewHeader), GFX_ALIGN_CENTER, 0, 2);
    text(style(t, SStatusViewHeader), 0xFFFFFF);
    placed(style(t, SStatusViewAdditionalText), GFX_ALIGN_CENTER, 0, 15);
    text(style(t, SStatusViewAdditionalText), 0xAAAAAA);
    return &t->theme;
}

// Sets up the styles named in the front lists, for a display only 16 pixels high: paddings are
// small or zero, and focus shows as white text on black instead of an inverted row.
gfx_theme_t* lv_theme_front_alloc(gfx_display_t* display) {
    my_theme_t* t = theme_alloc(display, theme_apply_callback<false>, &lv_font_tiny_6, &lv_font_tiny5_8,
                                &lv_font_ark_numerals_regular_10);
    text(style(t, SNormal), 0x666666);
    gfx_style_set_text_font(style(t, SNormal), t->theme.font_normal);
    text(style(t, SFocused), 0xFFFFFF);
    // Dims by opacity instead of colour, so text and images fade alike whatever their colour.
    gfx_style_set_text_opa(style(t, SDisabled), GFX_OPA_50);
    gfx_style_set_image_opa(style(t, SDisabled), GFX_OPA_50);
    gfx_style_set_bg_opa(style(t, STransparent), GFX_OPA_TRANSP);
    gfx_style_set_text_opa(style(t, STransparent), GFX_OPA_TRANSP);
    // An unfocused menu icon is hidden through this but keeps its place in the row.
    gfx_style_set_image_opa(style(t, STransparent), GFX_OPA_TRANSP);
    // Hides the whole object, whatever it draws; used for the animated icon.
    gfx_style_set_opa(style(t, STransparentAll), GFX_OPA_TRANSP);
    bg(style(t, SScrollbar), 0xFFFFFF);
    // Zero width keeps scrollbars from showing, although the rows still add this style.
    gfx_style_set_width(style(t, SScrollbar), 0);
    gfx_style_set_pad_all(style(t, SMenuItem), 0);
    // Applied in the focused state, it reverses the image opacity of STransparent, so only the
    // focused row shows its icon. SMenuIconAnimated does the same for STransparentAll.
    gfx_style_set_image_opa(style(t, SMenuIcon), GFX_OPA_COVER);
    gfx_style_set_opa(style(t, SMenuIconAnimated), GFX_OPA_COVER);
    // Caps the sublabel at 26 of the display's 72 pixels, which leaves the rest for the item's
    // other parts.
    gfx_style_set_max_width(style(t, SMenuSublabel), 26);
    gfx_style_set_pad_left(style(t, SMenuArrow), 1);
    gfx_style_set_pad_row(style(t, SSubmenu), 1);
    gfx_style_set_pad_left(style(t, SSubmenuCursor), 2);
    gfx_style_set_pad_right(style(t, SSubmenuCursor), 1);
    // Text and options sit side by side here, where the back display stacks them in a column.
    flex(style(t, SDialog), GFX_FLEX_FLOW_ROW, GFX_FLEX_ALIGN_SPACE_BETWEEN, GFX_FLEX_ALIGN_CENTER,
         GFX_FLEX_ALIGN_CENTER);
    gfx_style_set_pad_top(style(t, SDialogText), 0);
    gfx_style_set_pad_bottom(style(t, SDialogText), 0);
    // In a dialog of full width this is about 43 of 72 pixels.
    gfx_style_set_width(style(t, SDialogText), GFX_PCT(60));
    gfx_style_set_pad_column(style(t, SVarItemEditor), 2);
    gfx_style_set_pad_row(style(t, STimerLabel), 1);
    text(style(t, STimerLabel), 0xFFFFFF);
    // The table adds this for both the plain and the focused state, so the gap beside an icon does
    // not change with the focus.
    gfx_style_set_margin_right(style(t, SMarginRight), 2);
    gfx_style_set_pad_column(style(t, STitleCard), 2);
    gfx_style_set_text_font(style(t, STitleCard), &lv_font_ark_regular_10);
    gfx_style_set_align(style(t, SSliderViewImage), GFX_ALIGN_LEFT_MID);
    // Image and text are fixed to opposite edges, each moved one pixel inwards: +1 from the left,
    // -1 from the right.
    gfx_style_set_translate_x(style(t, SSliderViewImage), 1);
    gfx_style_set_pad_column(style(t, SSliderViewTextContainer), 3);
    gfx_style_set_align(style(t, SSliderViewTextContainer), GFX_ALIGN_RIGHT_MID);
    gfx_style_set_translate_x(style(t, SSliderViewTextContainer), -1);
    gfx_style_set_text_font(style(t, SSliderViewTextContainer), &lv_font_ark_regular_10);
    bg(style(t, SProgressBar), 0x333333);
    bg(style(t, SProgressBarFill), 0x104224);
    // The fill runs horizontally from the dark green above to this brighter one.
    gfx_style_set_bg_grad_color(style(t, SProgressBarFill), gfx_color_hex(0x16A34A));
    gfx_style_set_bg_grad_dir(style(t, SProgressBarFill), GFX_GRAD_DIR_HOR);
    placed(style(t, SStatusViewIcon), GFX_ALIGN_LEFT_MID, 0, 0);
    placed(style(t, SStatusViewHeader), GFX_ALIGN_LEFT_MID, 10, 0);
    text(style(t, SStatusViewHeader), 0xFFFFFF);
    // The same place as the header, right of the icon, so a status view has room for only one of
    // the two at a time.
    placed(style(t, SStatusViewAdditionalText), GFX_ALIGN_LEFT_MID, 10, 0);
    text(style(t, SStatusViewAdditionalText), 0x666666);
    return &t->theme;
}

} // extern "C"
