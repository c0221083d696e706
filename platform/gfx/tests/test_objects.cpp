// Object tree, classes, events, flags, states, styles and focus groups.
#include "support.h"

#include <string>
#include <vector>

using namespace gfxtest;

namespace {

// Shared log that the constructors, destructors, class event handler, theme and child callback
// below append to, so one string shows the order in which they ran. Creating objects writes to it
// too, so a test clears it right before the step it checks.
std::string trace;

// The library object must stay the first member, here and in Derived through Base: the code casts
// a gfx_obj_t pointer straight to Derived, which works only while both start at the same address.
struct Base {
    gfx_obj_t obj;
    int base_field;
};
struct Derived {
    Base base;
    int derived_field;
};

void base_ctor(const gfx_obj_class_t*, gfx_obj_t*) {
    trace += "B+";
}
void base_dtor(const gfx_obj_class_t*, gfx_obj_t*) {
    trace += "B-";
}
void derived_ctor(const gfx_obj_class_t*, gfx_obj_t*) {
    trace += "D+";
}
// Adds the object's id to the mark, for example D-4, so the log tells which object of a tree is
// going.
void derived_dtor(const gfx_obj_class_t*, gfx_obj_t* obj) {
    trace += "D-" + std::to_string(reinterpret_cast<Derived*>(obj)->derived_field);
}
// Logs the delete event, then passes whatever came in to the base class, so having a handler here
// does not cut off the behaviour below it.
void derived_event(const gfx_obj_class_t* c, gfx_event_t* e) {
    if(e->code == GFX_EVENT_DELETE) trace += "E";
    gfx_obj_event_base(c, e);
}

// Gives a width of 100 % and no height, while the derived class gives no width and a height of 7.
// A 0 means not given, so an object of the derived class takes one size from each.
const gfx_obj_class_t base_class = {&gfx_obj_class, "base",       base_ctor, base_dtor, nullptr,
                                    sizeof(Base),   GFX_PCT(100), 0,         false};
// The closing true asks for the theme to be applied as the base class first, which is why T:base
// is logged for a derived object.
const gfx_obj_class_t derived_class = {
    &base_class, "derived", derived_ctor, derived_dtor, derived_event, sizeof(Derived), 0, 7, true};

// The id is written between the two library steps, so it is in place by the time initialisation
// starts; derived_dtor prints it later.
gfx_obj_t* make_derived(gfx_obj_t* parent, int id) {
    gfx_obj_t* o = gfx_obj_class_create_obj(&derived_class, parent);
    reinterpret_cast<Derived*>(o)->derived_field = id;
    gfx_obj_class_init_obj(o);
    return o;
}

void theme_apply(gfx_theme_t*, gfx_obj_t* obj, const gfx_obj_class_t* as) {
    trace += std::string("T:") + as->name + (obj->parent ? "" : "(screen)") + ",";
}

void on_child(gfx_event_t* e) {
    if(e->code == GFX_EVENT_CHILD_CREATED) trace += "C,";
}

class Objects : public Displays {};

TEST_F(Objects, CreateRunsConstructorsThemeThenChildEvent) {
    gfx_theme_t theme{};
    theme.apply_cb = theme_apply;
    gfx_display_set_theme(back, &theme);
    trace.clear();
    gfx_obj_add_event_cb(back_screen(), on_child, GFX_EVENT_ALL, nullptr);
    gfx_obj_t* o = make_derived(back_screen(), 1);
    // Base constructor first; the theme styles the object as its base class first because the
    // class asks for that, then as its own class; then the parent hears of its new child.
    EXPECT_EQ(trace, "B+D+T:base,T:derived,C,");
    // is_kind_of follows the chain of base classes, while has_class wants the exact class, so
    // base_class gets a yes here and a no below.
    EXPECT_TRUE(gfx_obj_is_kind_of(o, &base_class));
    EXPECT_TRUE(gfx_obj_is_kind_of(o, &gfx_obj_class));
    EXPECT_FALSE(gfx_obj_has_class(o, &base_class));
    EXPECT_TRUE(gfx_obj_has_class(o, &derived_class));
    // Sizes come from the nearest class that gives one.
    gfx_obj_update_layout(o);
    EXPECT_EQ(gfx_obj_get_width(o), 160);
    EXPECT_EQ(gfx_obj_get_height(o), 7);
    gfx_obj_remove_event_cb(back_screen(), on_child);
    gfx_obj_delete(o);
    // The theme is a local variable, so the display must let go of it before this function
    // returns.
    gfx_display_set_theme(back, nullptr);
}

TEST_F(Objects, DeleteIsRecursiveChildrenFirstDestructorsDerivedFirst) {
    // The tree is 1 with children 2 and 3, and 4 below 3. Deletion takes the last child first: E
    // for 1, 3 and 4, then D-4B- and D-3B-, then E and D-2B- for 2, and D-1B- at the end.
    gfx_obj_t* parent = make_derived(front_screen(), 1);
    make_derived(parent, 2);
    gfx_obj_t* mid = make_derived(parent, 3);
    make_derived(mid, 4);
    EXPECT_EQ(gfx_obj_get_child_count(parent), 2u);
    EXPECT_EQ(gfx_obj_get_child(parent, -1), mid);
    trace.clear();
    gfx_obj_delete(parent);
    // Delete events reach a parent before its children; destructors run children first.
    EXPECT_EQ(trace, "EEED-4B-D-3B-ED-2B-D-1B-");
    EXPECT_EQ(gfx_obj_get_child_count(front_screen()), 0u);
}

TEST_F(Objects, HeapReturnsAfterRepeatedTrees) {
    gfx_style_t shared;
    gfx_style_init(&shared);
    gfx_style_set_bg_opa(&shared, 255);
    size_t before = 0;
    for(int round = 0; round < 5; round++) {
        gfx_obj_t* root = gfx_obj_create(back_screen());
        gfx_obj_set_flex_flow(root, GFX_FLEX_FLOW_COLUMN);
        for(int i = 0; i < 6; i++) {
            gfx_obj_t* l = gfx_label_create(root);
            gfx_label_set_text(l, "some text to wrap and scroll");
            gfx_label_set_long_mode(l, GFX_LABEL_LONG_SCROLL_CIRCULAR);
            gfx_obj_set_width(l, 40);
            gfx_obj_add_style(l, &shared, GFX_STATE_FOCUSED);
        }
        refresh(back);
        gfx_obj_delete(root);
        refresh(back);
        // The baseline is read after the first round, so memory that is taken once on first use
        // and then kept does not count as a loss. Rounds 1 to 4 must come back to exactly this
        // figure.
        if(round == 0) before = memmgr_get_free_heap();
        EXPECT_EQ(memmgr_get_free_heap(), before) << "round " << round;
    }
    gfx_style_reset(&shared);
}

TEST_F(Objects, LabelStaticTextMayBeItsOwnCopy) {
    gfx_obj_t* l = gfx_label_create(front_screen());
    gfx_label_set_text(l, "hello there");
    // The label's own copy, whole or a tail of it, handed back as static text.
    gfx_label_set_text_static(l, gfx_label_get_text(l));
    // Six characters in is the start of "there", so this pointer lies inside the label's block and
    // is not its start.
    gfx_label_set_text_static(l, gfx_label_get_text(l) + 6);
    // Texts of the copy's size take any freed block of it again.
    std::vector<gfx_obj_t*> churn;
    // Had the copy been freed by the calls above, one of these eight equal-sized texts would
    // probably land in its block and the label would read X's.
    for(int i = 0; i < 8; i++) {
        churn.push_back(gfx_label_create(front_screen()));
        gfx_label_set_text(churn.back(), "XXXXXXXXXXX");
    }
    EXPECT_STREQ(gfx_label_get_text(l), "there");
    refresh(front);
    for(gfx_obj_t* o : churn) gfx_obj_delete(o);
    // Still the label's: a later text frees it, deleting frees the last one.
    gfx_label_set_text(l, "bye");
    EXPECT_STREQ(gfx_label_get_text(l), "bye");
    gfx_obj_delete(l);
}

TEST_F(Objects, StyleResolutionByStateLocalAndInheritance) {
    gfx_style_t plain, focused, focused_late;
    gfx_style_init(&plain);
    gfx_style_init(&focused);
    gfx_style_init(&focused_late);
    gfx_style_set_radius(&plain, 1);
    gfx_style_set_radius(&focused, 2);
    gfx_style_set_radius(&focused_late, 3);
    gfx_style_set_text_letter_space(&plain, 5);
    gfx_obj_t* parent = gfx_obj_create(back_screen());
    gfx_obj_t* o = gfx_obj_create(parent);
    gfx_obj_add_style(o, &focused, GFX_STATE_FOCUSED);
    gfx_obj_add_style(o, &plain, GFX_PART_MAIN);
    EXPECT_EQ(gfx_obj_get_style_radius(o, GFX_PART_MAIN), 1);
    gfx_obj_add_state(o, GFX_STATE_FOCUSED);
    // The more specific state wins even though the plain style came later.
    EXPECT_EQ(gfx_obj_get_style_radius(o, GFX_PART_MAIN), 2);
    gfx_obj_add_style(o, &focused_late, GFX_STATE_FOCUSED);
    EXPECT_EQ(gfx_obj_get_style_radius(o, GFX_PART_MAIN), 3);
    // A style set on the object itself beats added styles of the same state, so 9 replaces 3.
    gfx_obj_set_style_radius(o, 9, GFX_STATE_FOCUSED);
    EXPECT_EQ(gfx_obj_get_style_radius(o, GFX_PART_MAIN), 9);
    gfx_obj_remove_state(o, GFX_STATE_FOCUSED);
    EXPECT_EQ(gfx_obj_get_style_radius(o, GFX_PART_MAIN), 1);
    // Parts are separate.
    EXPECT_EQ(gfx_obj_get_style_radius(o, GFX_PART_SCROLLBAR), 0);
    // Text properties are inherited, others are not.
    gfx_obj_add_style(parent, &plain, GFX_PART_MAIN);
    gfx_obj_t* child = gfx_obj_create(o);
    // The child has no styles of its own; the 5 comes from its parent o, which carries the plain
    // style, while the radius of 1 stays behind.
    EXPECT_EQ(gfx_obj_get_style_text_letter_space(child, GFX_PART_MAIN), 5);
    EXPECT_EQ(gfx_obj_get_style_radius(child, GFX_PART_MAIN), 0);
    EXPECT_EQ(gfx_obj_get_style_font(child, GFX_PART_MAIN), GFX_FONT_DEFAULT);
    gfx_obj_delete(parent);
    gfx_style_reset(&plain);
    gfx_style_reset(&focused);
    gfx_style_reset(&focused_late);
}

// Writes F or D with the object's index among its siblings, for example D0F1 when the focus moves
// from the first row to the second.
void count_focus(gfx_event_t* e) {
    auto* log = static_cast<std::string*>(e->user_data);
    if(e->code == GFX_EVENT_FOCUSED) *log += "F" + std::to_string(gfx_obj_get_index(e->target));
    if(e->code == GFX_EVENT_DEFOCUSED) *log += "D" + std::to_string(gfx_obj_get_index(e->target));
}

TEST_F(Objects, GroupsFocusWithoutWrap) {
    std::string log;
    gfx_group_t* g = gfx_group_create();
    gfx_obj_t* list = gfx_obj_create(back_screen());
    gfx_obj_t* rows[3];
    for(auto& r : rows) {
        r = gfx_obj_create(list);
        gfx_obj_add_event_cb(r, count_focus, GFX_EVENT_ALL, &log);
        gfx_group_add_obj(g, r);
    }
    EXPECT_EQ(gfx_group_get_focused(g), rows[0]); // the first member takes the focus
    EXPECT_TRUE(gfx_obj_has_state(rows[0], GFX_STATE_FOCUSED));
    gfx_group_focus_next(g);
    gfx_group_focus_next(g);
    gfx_group_focus_next(g); // no wrap: stays on the last
    EXPECT_EQ(gfx_group_get_focused(g), rows[2]);
    gfx_group_focus_prev(g);
    // Adding row 0 gives F0, two steps give D0F1 and D1F2, the step at the end adds nothing, and
    // going back gives D2F1.
    EXPECT_EQ(log, "F0D0F1D1F2D2F1");
    EXPECT_EQ(gfx_group_get_index(g, rows[1]), 1u);
    EXPECT_EQ(gfx_group_get_obj_count(g), 3u);
    gfx_group_set_wrap(g, true);
    gfx_group_focus_obj(rows[2]);
    gfx_group_focus_next(g);
    EXPECT_EQ(gfx_group_get_focused(g), rows[0]);
    gfx_obj_delete(rows[0]); // a deleted member leaves the group and hands the focus on
    EXPECT_EQ(gfx_group_get_obj_count(g), 2u);
    EXPECT_EQ(gfx_group_get_focused(g), rows[1]);
    // Deleting the list deletes its remaining rows, which leave the group by themselves.
    gfx_obj_delete(list);
    EXPECT_EQ(gfx_group_get_obj_count(g), 0u);
    gfx_group_delete(g);
}

TEST_F(Objects, FlagsAndUserData) {
    gfx_obj_t* o = gfx_obj_create(front_screen());
    EXPECT_TRUE(gfx_obj_has_flag(o, GFX_OBJ_FLAG_SCROLLABLE));
    gfx_obj_remove_flag(o, GFX_OBJ_FLAG_SCROLLABLE);
    gfx_obj_add_flag(o, GFX_OBJ_FLAG_HIDDEN | GFX_OBJ_FLAG_IGNORE_LAYOUT);
    EXPECT_TRUE(gfx_obj_has_flag(o, GFX_OBJ_FLAG_HIDDEN));
    EXPECT_FALSE(gfx_obj_has_flag(o, GFX_OBJ_FLAG_SCROLLABLE));
    int data = 0;
    gfx_obj_set_user_data(o, &data);
    EXPECT_EQ(gfx_obj_get_user_data(o), &data);
    EXPECT_EQ(gfx_obj_get_display(o), front);
    EXPECT_EQ(gfx_obj_get_screen(o), front_screen());
    gfx_obj_delete(o);
}

} // namespace
