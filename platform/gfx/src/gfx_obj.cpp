// The object tree: classes, creation and deletion, events, flags, states and focus groups.
#include "gfx_internal.h"

using namespace gfx;

// Ordered focus list. It holds plain pointers to objects it does not own: each member points back
// through obj->group, and the two links are set and cleared together. An object belongs to one
// group at a time.
struct gfx_group_t {
    gfx_obj_t** objs;
    uint32_t count;
    uint32_t capacity;
    // Null or one of objs. gfx_group_focus_obj and gfx_group_remove_obj keep it in step with
    // GFX_STATE_FOCUSED on the object.
    gfx_obj_t* focused;
    bool wrap;
};

namespace {

// End of the class handler chain. The draw events carry their layer in param, so whoever sends
// them must pass a gfx_layer_t.
void base_event(const gfx_obj_class_t*, gfx_event_t* e) {
    gfx_obj_t* obj = e->current_target;
    if(e->code == GFX_EVENT_DRAW_MAIN) {
        draw_obj_background(obj, static_cast<gfx_layer_t*>(e->param), GFX_PART_MAIN, &obj->coords);
    } else if(e->code == GFX_EVENT_DRAW_POST) {
        draw_scrollbar(obj, static_cast<gfx_layer_t*>(e->param));
    }
}

// Recurses to the root class before calling anything, so a derived constructor finds its base part
// already set up.
void construct(const gfx_obj_class_t* c, gfx_obj_t* obj) {
    if(c->base_class) construct(c->base_class, obj);
    if(c->constructor_cb) c->constructor_cb(c, obj);
}

// Runs just the nearest class handler up the chain. It is given the class that owns it, not
// obj->class_p, so that gfx_obj_event_base can continue from the class above; a handler that does
// not forward ends the chain there.
void call_class_event(const gfx_obj_class_t* c, gfx_event_t* e) {
    while(c && !c->event_cb) c = c->base_class;
    if(c) c->event_cb(c, e);
}

// The class handler runs before the callbacks added to the object, which then run in the order
// they were added.
void dispatch(gfx_obj_t* obj, gfx_event_t* e) {
    call_class_event(obj->class_p, e);
    // Handlers may add or remove handlers: walk a count taken now, re-checking bounds.
    uint32_t count = obj->event_count;
    for(uint32_t i = 0; i < count && i < obj->event_count; i++) {
        // Copied by value because gfx_obj_add_event_cb frees the array and replaces it, which
        // would leave a reference dangling while the callback runs.
        gfx_event_dsc_t d = obj->events[i];
        if(d.filter == GFX_EVENT_ALL || d.filter == e->code) {
            e->user_data = d.user_data;
            d.cb(e);
        }
    }
}

void delete_core(gfx_obj_t* obj) {
    // Set before any event goes out: a handler that calls gfx_obj_delete on this object returns at
    // once, and the group code will not give it focus.
    obj->being_deleted = true;
    // Sent while children, styles and class data still exist, so handlers can read them. A parent
    // therefore gets its event before its children get theirs.
    gfx_obj_send_event(obj, GFX_EVENT_DELETE, nullptr);
    // Children are not unlinked one by one, since the whole array is freed next. Their parent
    // pointer stays valid because the parent is freed last.
    for(uint32_t i = obj->child_count; i-- > 0;) delete_core(obj->children[i]);
    free(obj->children);
    obj->children = nullptr;
    obj->child_count = 0;
    if(obj->group) gfx_group_remove_obj(obj);
    gfx_anim_delete(obj, nullptr);
    // Destructors run from the derived class to the base, the reverse of construct().
    for(const gfx_obj_class_t* c = obj->class_p; c; c = c->base_class) {
        if(c->destructor_cb) c->destructor_cb(c, obj);
    }
    styles_free(obj);
    free(obj->events);
    free(obj);
}

// Closes the gap in the parent's array but leaves obj->parent set and the array's capacity
// unchanged; gfx_obj_move_to_index relies on both.
void unlink_from_parent(gfx_obj_t* obj) {
    gfx_obj_t* p = obj->parent;
    if(!p) return;
    for(uint32_t i = 0; i < p->child_count; i++) {
        if(p->children[i] == obj) {
            memmove(&p->children[i], &p->children[i + 1], (p->child_count - i - 1) * sizeof(gfx_obj_t*));
            p->child_count--;
            break;
        }
    }
}

void changed(gfx_obj_t* obj) {
    gfx_obj_invalidate(obj);
    gfx_obj_mark_layout_as_dirty(obj);
}

} // namespace

// Root of the class tree: its null base ends the walks up the chain, and its non-zero size ends
// the size search in gfx_obj_class_create_obj.
const gfx_obj_class_t gfx_obj_class = {
    nullptr, "obj", nullptr, nullptr, base_event, sizeof(gfx_obj_t), GFX_SIZE_CONTENT, GFX_SIZE_CONTENT, false,
};

namespace gfx {

// Builds a parentless object for a given display without running constructors, the theme or any
// event.
gfx_obj_t* create_layer_root(gfx_display_t* disp) {
    auto* obj = static_cast<gfx_obj_t*>(alloc_zeroed(sizeof(gfx_obj_t)));
    obj->class_p = &gfx_obj_class;
    obj->display = disp;
    obj->scrollbar_mode = GFX_SCROLLBAR_MODE_AUTO;
    obj->flags = GFX_OBJ_FLAG_SCROLLABLE;
    // Coordinates are inclusive, hence the -1: a width of 320 spans 0 to 319.
    obj->coords = {0, 0, disp->hor_res - 1, disp->ver_res - 1};
    return obj;
}

int32_t obj_pad(const gfx_obj_t* obj, gfx_style_prop_t prop) {
    return gfx_obj_get_style_prop(obj, GFX_PART_MAIN, prop).num;
}
int32_t obj_border_width(const gfx_obj_t* obj) {
    return gfx_obj_get_style_border_width(obj, GFX_PART_MAIN);
}

void group_obj_deleted(gfx_obj_t* obj) {
    gfx_group_remove_obj(obj);
}

} // namespace gfx

extern "C" {

// First half of creation: allocates and links the object, but runs no constructor.
// gfx_obj_class_init_obj must follow.
gfx_obj_t* gfx_obj_class_create_obj(const gfx_obj_class_t* class_p, gfx_obj_t* parent) {
    // A class that adds no fields (a part styled by its own name) may leave its size to its base.
    uint32_t size = 0;
    for(const gfx_obj_class_t* c = class_p; c && !size; c = c->base_class) size = c->instance_size;
    auto* obj = static_cast<gfx_obj_t*>(alloc_zeroed(size));
    obj->class_p = class_p;
    obj->parent = parent;
    obj->scrollbar_mode = GFX_SCROLLBAR_MODE_AUTO;
    obj->flags = GFX_OBJ_FLAG_SCROLLABLE;
    if(parent) {
        obj->display = parent->display;
        grow(parent->children, parent->child_count, parent->child_capacity);
        // Linked before the constructors run, so they can already use the parent and the display.
        // New children go last.
        parent->children[parent->child_count++] = obj;
    } else {
        // An object without a parent is a screen and fills the default display; with no display
        // its coords are not set here.
        obj->display = g.default_display;
        if(obj->display) {
            obj->coords = {0, 0, obj->display->hor_res - 1, obj->display->ver_res - 1};
        }
    }
    return obj;
}

// The theme comes after the constructors so it acts on a complete object, and the parent hears of
// the child last, when it is ready for use.
void gfx_obj_class_init_obj(gfx_obj_t* obj) {
    construct(obj->class_p, obj);
    gfx_theme_apply(obj);
    changed(obj);
    if(obj->parent) gfx_obj_send_event(obj->parent, GFX_EVENT_CHILD_CREATED, obj);
}

gfx_obj_t* gfx_obj_create(gfx_obj_t* parent) {
    gfx_obj_t* obj = gfx_obj_class_create_obj(&gfx_obj_class, parent);
    gfx_obj_class_init_obj(obj);
    return obj;
}

void gfx_obj_delete(gfx_obj_t* obj) {
    if(!obj || obj->being_deleted) return;
    // Must come before unlinking, while the object still has its place in the tree.
    gfx_obj_invalidate(obj);
    gfx_obj_t* parent = obj->parent;
    unlink_from_parent(obj);
    if(obj->display) display_mark_layout_dirty(obj->display);
    delete_core(obj);
    // Sent once for the whole subtree, not for each descendant. The param is null because the
    // child is already freed.
    if(parent && !parent->being_deleted) gfx_obj_send_event(parent, GFX_EVENT_CHILD_DELETED, nullptr);
}

// Takes the last child each time, so no siblings need shifting, and rereads the count because
// handlers may change it.
void gfx_obj_clean(gfx_obj_t* obj) {
    while(obj->child_count) gfx_obj_delete(obj->children[obj->child_count - 1]);
}

// Called from a class handler with its own class_p to pass the event on to the next handler above
// it.
void gfx_obj_event_base(const gfx_obj_class_t* class_p, gfx_event_t* e) {
    if(class_p) call_class_event(class_p->base_class, e);
}

void gfx_obj_send_event(gfx_obj_t* obj, gfx_event_code_t code, void* param) {
    if(!obj) return;
    // The event lives on this stack frame and handlers run before the call returns, so they must
    // not keep the pointer.
    gfx_event_t e{code, obj, obj, obj->display, nullptr, param};
    dispatch(obj, &e);
}

void gfx_obj_add_event_cb(gfx_obj_t* obj, gfx_event_cb_t cb, gfx_event_code_t filter, void* user_data) {
    uint32_t capacity = obj->event_count; // exact-size array
    auto* bigger = alloc_array<gfx_event_dsc_t>(capacity + 1);
    if(obj->events) memcpy(bigger, obj->events, capacity * sizeof(gfx_event_dsc_t));
    free(obj->events);
    obj->events = bigger;
    obj->events[obj->event_count++] = {cb, filter, user_data};
}

// Removes the first match only: a callback added twice needs two calls. The order of the rest is
// kept.
static bool remove_event(gfx_obj_t* obj, gfx_event_cb_t cb, bool match_user, void* user_data) {
    for(uint32_t i = 0; i < obj->event_count; i++) {
        if(obj->events[i].cb == cb && (!match_user || obj->events[i].user_data == user_data)) {
            memmove(&obj->events[i], &obj->events[i + 1], (obj->event_count - i - 1) * sizeof(gfx_event_dsc_t));
            obj->event_count--;
            return true;
        }
    }
    return false;
}

bool gfx_obj_remove_event_cb(gfx_obj_t* obj, gfx_event_cb_t cb) {
    return remove_event(obj, cb, false, nullptr);
}
bool gfx_obj_remove_event_cb_with_user_data(gfx_obj_t* obj, gfx_event_cb_t cb, void* user_data) {
    return remove_event(obj, cb, true, user_data);
}

// Exact class only; gfx_obj_is_kind_of also accepts base classes.
bool gfx_obj_has_class(const gfx_obj_t* obj, const gfx_obj_class_t* class_p) {
    return obj && obj->class_p == class_p;
}

bool gfx_obj_is_kind_of(const gfx_obj_t* obj, const gfx_obj_class_t* class_p) {
    if(!obj) return false;
    for(const gfx_obj_class_t* c = obj->class_p; c; c = c->base_class) {
        if(c == class_p) return true;
    }
    return false;
}

const gfx_obj_class_t* gfx_obj_get_class(const gfx_obj_t* obj) {
    return obj->class_p;
}
gfx_obj_t* gfx_obj_get_parent(const gfx_obj_t* obj) {
    return obj->parent;
}

gfx_obj_t* gfx_obj_get_screen(const gfx_obj_t* obj) {
    while(obj->parent) obj = obj->parent;
    return const_cast<gfx_obj_t*>(obj);
}

gfx_display_t* gfx_obj_get_display(const gfx_obj_t* obj) {
    return obj->display;
}
uint32_t gfx_obj_get_child_count(const gfx_obj_t* obj) {
    return obj->child_count;
}

// Negative ids count from the end: with 3 children, -1 gives index 2, while -4 becomes -1 and
// returns null.
gfx_obj_t* gfx_obj_get_child(const gfx_obj_t* obj, int32_t id) {
    int32_t n = static_cast<int32_t>(obj->child_count);
    if(id < 0) id += n;
    if(id < 0 || id >= n) return nullptr;
    return obj->children[id];
}

// Gives -1 for a screen, and also for an object already unlinked by gfx_obj_delete.
int32_t gfx_obj_get_index(const gfx_obj_t* obj) {
    if(!obj->parent) return -1;
    for(uint32_t i = 0; i < obj->parent->child_count; i++) {
        if(obj->parent->children[i] == obj) return static_cast<int32_t>(i);
    }
    return -1;
}

// Unlike gfx_obj_get_child, an index out of range is clamped rather than refused.
void gfx_obj_move_to_index(gfx_obj_t* obj, int32_t index) {
    gfx_obj_t* p = obj->parent;
    if(!p) return;
    int32_t n = static_cast<int32_t>(p->child_count);
    if(index < 0) index += n;
    if(index < 0) index = 0;
    if(index >= n) index = n - 1;
    unlink_from_parent(obj);
    // Unlinking freed one slot, so shifting right fits without growing. Moving A to 2 in A B C D:
    // unlinking leaves B C D, D shifts to slot 3, and the result is B C A D.
    memmove(&p->children[index + 1], &p->children[index], (p->child_count - index) * sizeof(gfx_obj_t*));
    p->children[index] = obj;
    p->child_count++;
    changed(obj);
}

void gfx_obj_set_user_data(gfx_obj_t* obj, void* user_data) {
    obj->user_data = user_data;
}
void* gfx_obj_get_user_data(const gfx_obj_t* obj) {
    return obj->user_data;
}

void gfx_obj_add_flag(gfx_obj_t* obj, uint32_t flags) {
    // Stops only if all the given bits are set; gfx_obj_remove_flag stops only if none are.
    if((obj->flags & flags) == flags) return;
    // Hiding has to invalidate while the object still counts as shown; changed() runs after the
    // flag is set.
    if(flags & GFX_OBJ_FLAG_HIDDEN) gfx_obj_invalidate(obj);
    obj->flags |= flags;
    changed(obj);
}

void gfx_obj_remove_flag(gfx_obj_t* obj, uint32_t flags) {
    if(!(obj->flags & flags)) return;
    obj->flags &= ~flags;
    changed(obj);
}

void gfx_obj_set_flag(gfx_obj_t* obj, uint32_t flags, bool on) {
    if(on)
        gfx_obj_add_flag(obj, flags);
    else
        gfx_obj_remove_flag(obj, flags);
}

bool gfx_obj_has_flag(const gfx_obj_t* obj, uint32_t flags) {
    return (obj->flags & flags) == flags;
}

// One hidden ancestor is enough to make the object not shown. A null object gives true.
bool gfx_obj_is_shown(const gfx_obj_t* obj) {
    for(; obj; obj = obj->parent) {
        if(obj->flags & GFX_OBJ_FLAG_HIDDEN) return false;
    }
    return true;
}

static void set_state(gfx_obj_t* obj, gfx_state_t state) {
    if(obj->state == state) return;
    // Invalidated under the old state here and under the new one in changed(), as styles may
    // differ between the two.
    gfx_obj_invalidate(obj);
    obj->state = state;
    changed(obj);
    gfx_obj_send_event(obj, GFX_EVENT_STYLE_CHANGED, nullptr);
}

void gfx_obj_add_state(gfx_obj_t* obj, gfx_state_t state) {
    set_state(obj, obj->state | state);
}
void gfx_obj_remove_state(gfx_obj_t* obj, gfx_state_t state) {
    set_state(obj, obj->state & ~state);
}
void gfx_obj_set_state(gfx_obj_t* obj, gfx_state_t state, bool on) {
    if(on)
        gfx_obj_add_state(obj, state);
    else
        gfx_obj_remove_state(obj, state);
}
bool gfx_obj_has_state(const gfx_obj_t* obj, gfx_state_t state) {
    return (obj->state & state) == state;
}
gfx_state_t gfx_obj_get_state(const gfx_obj_t* obj) {
    return obj->state;
}

// ---- Groups ----

gfx_group_t* gfx_group_create(void) {
    return static_cast<gfx_group_t*>(alloc_zeroed(sizeof(gfx_group_t)));
}

// The objects themselves survive.
void gfx_group_delete(gfx_group_t* group) {
    if(!group) return;
    for(uint32_t i = 0; i < group->count; i++) {
        // Cleared before the state change, whose STYLE_CHANGED handlers then see an object with no
        // group.
        group->objs[i]->group = nullptr;
        gfx_obj_remove_state(group->objs[i], GFX_STATE_FOCUSED);
    }
    free(group->objs);
    free(group);
}

void gfx_group_add_obj(gfx_group_t* group, gfx_obj_t* obj) {
    if(obj->group == group) return;
    if(obj->group) gfx_group_remove_obj(obj);
    grow(group->objs, group->count, group->capacity);
    group->objs[group->count++] = obj;
    obj->group = group;
    // The first object added to a group without focus receives it.
    if(!group->focused) gfx_group_focus_obj(obj);
}

void gfx_group_remove_obj(gfx_obj_t* obj) {
    gfx_group_t* group = obj->group;
    if(!group) return;
    uint32_t index = gfx_group_get_index(group, obj);
    if(index == group->count) return;
    memmove(&group->objs[index], &group->objs[index + 1], (group->count - index - 1) * sizeof(gfx_obj_t*));
    group->count--;
    obj->group = nullptr;
    if(group->focused == obj) {
        group->focused = nullptr;
        if(!obj->being_deleted) {
            // Written directly, so losing focus by removal sends neither STYLE_CHANGED nor
            // DEFOCUSED.
            obj->state &= ~GFX_STATE_FOCUSED;
            gfx_obj_invalidate(obj);
        }
        // A list being torn down does not hand its focus on.
        bool dying = obj->parent && obj->parent->being_deleted;
        // Focus goes to the object that moved into the freed slot, or to the new last one:
        // removing index 2 of 3 focuses index 1.
        if(group->count && !dying) gfx_group_focus_obj(group->objs[index < group->count ? index : group->count - 1]);
    }
}

void gfx_group_set_wrap(gfx_group_t* group, bool wrap) {
    group->wrap = wrap;
}

// Does nothing for an object without a group. The old object gets STYLE_CHANGED then DEFOCUSED
// before the new one gets STYLE_CHANGED then FOCUSED.
void gfx_group_focus_obj(gfx_obj_t* obj) {
    gfx_group_t* group = obj ? obj->group : nullptr;
    if(!group || group->focused == obj || obj->being_deleted) return;
    gfx_obj_t* old = group->focused;
    if(old) {
        group->focused = nullptr;
        gfx_obj_remove_state(old, GFX_STATE_FOCUSED);
        gfx_obj_send_event(old, GFX_EVENT_DEFOCUSED, nullptr);
    }
    group->focused = obj;
    gfx_obj_add_state(obj, GFX_STATE_FOCUSED);
    gfx_obj_send_event(obj, GFX_EVENT_FOCUSED, nullptr);
    // Checked again because a handler may have moved the focus elsewhere.
    if(group->focused == obj && gfx_obj_has_flag(obj, GFX_OBJ_FLAG_SCROLL_ON_FOCUS))
        gfx_obj_scroll_to_view_recursive(obj, true);
}

static void focus_step(gfx_group_t* group, int32_t dir) {
    if(!group->count) return;
    int32_t n = static_cast<int32_t>(group->count);
    // With no focus, starting at -dir makes the first step land on index 0 either way: -1 + 1 or 1
    // - 1.
    int32_t cur = group->focused ? static_cast<int32_t>(gfx_group_get_index(group, group->focused)) : -dir;
    int32_t i = cur;
    // At most n steps, so the loop ends even if every object is hidden.
    for(int32_t tries = 0; tries < n; tries++) {
        i += dir;
        if(i < 0 || i >= n) {
            if(!group->wrap) return;
            // Adding n keeps the remainder non-negative: with n = 3, -1 becomes 2 and 3 becomes 0.
            i = (i + n) % n;
        }
        if(!gfx_obj_has_flag(group->objs[i], GFX_OBJ_FLAG_HIDDEN)) {
            gfx_group_focus_obj(group->objs[i]);
            return;
        }
    }
}

void gfx_group_focus_next(gfx_group_t* group) {
    focus_step(group, 1);
}
void gfx_group_focus_prev(gfx_group_t* group) {
    focus_step(group, -1);
}
gfx_obj_t* gfx_group_get_focused(const gfx_group_t* group) {
    return group ? group->focused : nullptr;
}
uint32_t gfx_group_get_obj_count(const gfx_group_t* group) {
    return group->count;
}
gfx_obj_t* gfx_group_get_obj_by_index(const gfx_group_t* group, uint32_t index) {
    return index < group->count ? group->objs[index] : nullptr;
}
// Returns the count when obj is not in the group; gfx_group_remove_obj tests for that value.
uint32_t gfx_group_get_index(const gfx_group_t* group, const gfx_obj_t* obj) {
    for(uint32_t i = 0; i < group->count; i++) {
        if(group->objs[i] == obj) return i;
    }
    return group->count;
}
gfx_group_t* gfx_obj_get_group(const gfx_obj_t* obj) {
    return obj->group;
}

} // extern "C"
