// Timers and animations on a controlled clock.
#include "support.h"

#include <vector>

using namespace gfxtest;

namespace {

class TimerAnim : public Displays {};

void count(gfx_timer_t* t) {
    (*static_cast<int*>(gfx_timer_get_user_data(t)))++;
}

TEST_F(TimerAnim, PeriodZeroRunsOncePerPassPausedInfiniteNever) {
    // Keep the displays' refresh timers out of the "next due" figure.
    gfx_timer_pause(gfx_display_get_refr_timer(front));
    // While these two run, they could be due before the timers under test and lower the figures
    // the handler returns below.
    gfx_timer_pause(gfx_display_get_refr_timer(back));
    int zero = 0, inf = 0, ten = 0, three = 0;
    gfx_timer_t* t0 = gfx_timer_create(count, 0, &zero);
    gfx_timer_t* ti = gfx_timer_create(count, GFX_TIMER_PERIOD_INFINITE, &inf);
    gfx_timer_t* t10 = gfx_timer_create(count, 10, &ten);
    gfx_timer_t* t3 = gfx_timer_create(count, 1, &three);
    gfx_timer_set_repeat_count(t3, 3);
    gfx_timer_pause(ti);
    gfx_timer_handler();
    EXPECT_EQ(zero, 1);
    gfx_timer_handler();
    EXPECT_EQ(zero, 2);
    // Within 25 the period-10 timer comes due at 10 and 20, so ten is 2, and the period-1 timer
    // uses up its three runs.
    advance(25);
    EXPECT_EQ(ten, 2);
    EXPECT_EQ(three, 3); // then it deleted itself
    EXPECT_EQ(inf, 0);
    // Making a paused timer due does not lift the pause; the next pass still skips it.
    gfx_timer_ready(ti);
    gfx_timer_handler();
    EXPECT_EQ(inf, 0); // still paused
    // A period-0 timer is due on every pass and would hold the next-due figure at 0, so it goes
    // before the figures are checked.
    gfx_timer_delete(t0);
    // The handler says when the next timer is due; the periodic one runs only then.
    gfx_timer_reset(t10);
    EXPECT_EQ(gfx_timer_periodic_handler(), 10u);
    // 4 of the 10 have passed since the reset, so 6 remain.
    advance(4);
    EXPECT_EQ(gfx_timer_periodic_handler(), 6u);
    gfx_timer_pause(t10);
    // Each timer this test made is now deleted or paused, and so are both refresh timers, so there
    // is no due time to report.
    EXPECT_EQ(gfx_timer_handler(), GFX_NO_TIMER_READY);
    gfx_timer_resume(t10);
    gfx_timer_ready(t10);
    int before = ten;
    // The clock has not moved since the timer was made ready, so this run comes from that call and
    // not from elapsed time.
    gfx_timer_periodic_handler();
    EXPECT_EQ(ten, before + 1);
    gfx_timer_delete(ti);
    gfx_timer_delete(t10);
    gfx_timer_resume(gfx_display_get_refr_timer(front));
    gfx_timer_resume(gfx_display_get_refr_timer(back));
}

void self_delete(gfx_timer_t* t) {
    (*static_cast<int*>(gfx_timer_get_user_data(t)))++;
    // Comes after the count, because the user data is reached through t, which must not be used
    // once deleted.
    gfx_timer_delete(t);
}

// Both timers are due on the first pass and each is removed while the handler is still going
// through them. The second pass shows that neither runs again: n stays 2 instead of reaching 4.
TEST_F(TimerAnim, TimerMayDeleteItselfAndMakeOthers) {
    int n = 0;
    gfx_timer_create(self_delete, 0, &n);
    gfx_timer_create(self_delete, 0, &n);
    gfx_timer_handler();
    gfx_timer_handler();
    EXPECT_EQ(n, 2);
}

// Shared by the tests below. Its address is also the animation's variable, the key by which an
// animation is found and deleted, while exec ignores that pointer and writes here directly.
int32_t value;
void exec(void*, int32_t v) {
    value = v;
}

// Runs 0 to 1000 over a duration of 1000, so the result reads as thousandths of the way. The
// animation is deleted before returning, or it would go on writing value during the next row.
int32_t value_at(gfx_anim_path_cb_t path, uint32_t t, const gfx_anim_bezier3_t* b = nullptr) {
    gfx_anim_t a;
    gfx_anim_init(&a);
    gfx_anim_set_var(&a, &value);
    gfx_anim_set_exec_cb(&a, exec);
    gfx_anim_set_values(&a, 0, 1000);
    gfx_anim_set_duration(&a, 1000);
    gfx_anim_set_path_cb(&a, path);
    if(b) gfx_anim_set_bezier3_param(&a, b->x1, b->y1, b->x2, b->y2);
    gfx_anim_start(&a);
    advance(t);
    gfx_anim_delete(&value, nullptr);
    return value;
}

TEST_F(TimerAnim, PathsAtChosenTimes) {
    struct Row {
        const char* name;
        gfx_anim_path_cb_t path;
        // Left empty for paths without a curve; value_at still passes the zeros on, since its
        // pointer is not null here.
        gfx_anim_bezier3_t bezier;
        uint32_t t;
        int32_t want;
    };
    // The first bezier row can be worked by hand: with both x at 512, time 500 is the curve's
    // midpoint, where y = 3 * 0.125 * 2560 + 0.125 * 1024 = 1088 of 1024, or 1062 of 1000. The
    // step row shows that the start value holds until the very end.
    const Row rows[] = {
        {"linear", gfx_anim_path_linear, {}, 250, 250},
        {"ease-in early", gfx_anim_path_ease_in, {}, 250, 92},
        {"ease-out early", gfx_anim_path_ease_out, {}, 250, 378},
        {"ease-in-out middle", gfx_anim_path_ease_in_out, {}, 500, 500},
        {"ease-in-out early", gfx_anim_path_ease_in_out, {}, 250, 128},
        {"step", gfx_anim_path_step, {}, 999, 0},
        // Reference values from the curves' definition; the overshooting paths of the slide-ins: y runs above 1024 on purpose.
        {"bezier 512,0,512,2560", gfx_anim_path_bezier3, {512, 0, 512, 2560}, 500, 1062},
        {"bezier 614,0,307,3072", gfx_anim_path_bezier3, {614, 0, 307, 3072}, 600, 1676},
        {"bezier end", gfx_anim_path_bezier3, {614, 0, 307, 3072}, 1000, 1000},
    };
    for(const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_NEAR(value_at(r.path, r.t, &r.bezier), r.want, 8);
    }
}

// Each entry records which callback ran and the value it saw, so order and timing are checked
// together. It outlives a test, hence the clear at the start.
std::vector<std::string> events;
void on_start(gfx_anim_t*) {
    events.push_back("start@" + std::to_string(value));
}
void on_done(gfx_anim_t*) {
    events.push_back("done@" + std::to_string(value));
}

// Timeline: start at 100, peak at 350, held until 1100, back to 0 at 1350, second run from 1400,
// peak at 1650, held until 2400, finished at 2650. The advances below add up to these points.
TEST_F(TimerAnim, DelaysReversePhaseRepeatsAndCallbacks) {
    events.clear();
    gfx_anim_t a;
    gfx_anim_init(&a);
    gfx_anim_set_var(&a, &value);
    gfx_anim_set_exec_cb(&a, exec);
    gfx_anim_set_values(&a, 0, 255);
    gfx_anim_set_duration(&a, 250);
    gfx_anim_set_delay(&a, 100);
    gfx_anim_set_reverse_duration(&a, 250);
    gfx_anim_set_reverse_delay(&a, 750); // "held 750 ms"
    gfx_anim_set_repeat_count(&a, 2);
    gfx_anim_set_repeat_delay(&a, 50);
    gfx_anim_set_start_cb(&a, on_start);
    gfx_anim_set_completed_cb(&a, on_done);
    // A value outside the animated range, so the write made by the start itself shows up.
    value = -1;
    gfx_anim_start(&a);
    EXPECT_EQ(value, 0); // the start value at once
    advance(99);
    EXPECT_TRUE(events.empty());
    advance(1);
    EXPECT_EQ(events.size(), 1u);
    advance(250);
    EXPECT_EQ(value, 255);
    advance(700);
    EXPECT_EQ(value, 255); // held
    advance(50 + 125);
    EXPECT_NEAR(value, 128, 2); // half way back
    advance(125);
    EXPECT_EQ(value, 0);
    advance(50 + 250); // second run
    EXPECT_EQ(value, 255);
    advance(750 + 250);
    EXPECT_EQ(value, 0);
    // Two runs give one start and one completion: repeats do not call either again.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], "done@0");
    EXPECT_EQ(gfx_anim_get(&value, exec), nullptr);
}

// One cycle takes 500 forward and 1500 back; the delay of 1000 comes only before the first.
TEST_F(TimerAnim, ReversePathAndInfiniteBlink) {
    gfx_anim_t a;
    gfx_anim_init(&a);
    gfx_anim_set_var(&a, &value);
    gfx_anim_set_exec_cb(&a, exec);
    gfx_anim_set_values(&a, 0, 1000);
    gfx_anim_set_duration(&a, 500);
    gfx_anim_set_reverse_duration(&a, 1500);
    gfx_anim_set_delay(&a, 1000);
    gfx_anim_set_path_cb(&a, gfx_anim_path_bezier3);
    gfx_anim_set_bezier3_param(&a, 204, 0, 716, 1024);
    gfx_anim_set_reverse_path_cb(&a, gfx_anim_path_bezier3);
    gfx_anim_set_reverse_bezier3_param(&a, 716, 0, 204, 1024);
    gfx_anim_set_repeat_count(&a, GFX_ANIM_REPEAT_INFINITE);
    gfx_anim_start(&a);
    advance(1000 + 250);
    // A linear path would give 500 here, outside the margin.
    EXPECT_NEAR(value, 550, 8); // the forward curve at half time
    // The first 250 completes the forward phase; 375 is a quarter of the 1500 back. A linear
    // return would stand at 750, so a value above 850 needs the slow reverse curve.
    advance(250 + 375);
    // Back phase, a quarter in: the reverse curve starts slowly.
    int32_t quarter_back = value;
    EXPECT_GT(quarter_back, 850);
    for(int cycle = 0; cycle < 3; cycle++) advance(2000);
    EXPECT_NE(gfx_anim_get(&value, exec), nullptr); // still running
    // An infinite animation ends only by deletion; the second call finds nothing left to delete.
    EXPECT_TRUE(gfx_anim_delete(&value, exec));
    EXPECT_FALSE(gfx_anim_delete(&value, exec));
    EXPECT_EQ(gfx_anim_count_running(), 0u);
}

TEST_F(TimerAnim, ObjectsTakeTheirAnimationsAlong) {
    gfx_obj_t* o = gfx_obj_create(front_screen());
    gfx_anim_t a;
    gfx_anim_init(&a);
    gfx_anim_set_var(&a, o);
    gfx_anim_set_exec_cb(&a, [](void* var, int32_t v) { gfx_obj_set_y(static_cast<gfx_obj_t*>(var), v); });
    gfx_anim_set_values(&a, -6, 0);
    gfx_anim_set_duration(&a, 300);
    gfx_anim_start(&a);
    advance(150);
    // The new y reaches the object's coordinates through the layout, so it is brought up to date
    // before reading. Half of 300 gives half of -6.
    gfx_obj_update_layout(o);
    EXPECT_EQ(gfx_obj_get_y(o), -3);
    gfx_obj_delete(o);
    EXPECT_EQ(gfx_anim_count_running(), 0u);
    advance(200); // nothing touches the deleted object
}

} // namespace
