// AnimPlayer, AnimMenu and AnimTitleCard on files made by the independent encoder in tools/: the
// frames each step shows (recorded by the frame callback, which can stop the player at a chosen
// frame), the same path not restarting, the load-error picture, the blend mode reaching the
// player's canvas, the menu's keys and transitions, and the title card's bounce.
#include "anim_player_i.h"
#include "pics_test.h"

#include <services/gui/modules/anim_menu.h>
#include <services/gui/modules/anim_player.h>
#include <services/gui/modules/anim_title_card.h>

#include <gtest/gtest.h>
#include <vuxo/core/kernel.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace gui_test;
using namespace pics_test;

namespace {

// The trailing slash is needed: paths are built by plain concatenation, so kDir + "player.anim"
// gives "/ext/pics/anim/player.anim".
const std::string kDir = "/ext/pics/anim/";

void put_fixtures() {
    put_anim_fixtures(kDir);
}

// Holds values copied out of the frame info during the callback, so a test can look at them later
// without keeping the frame pointer.
struct Step {
    uint32_t flags;
    size_t index;
    uint32_t colour; // the canvas's first pixel, 0xRRGGBB
};

// Records every step; pauses the player after the step reported with index `stop_at`, or after
// the first step that shows `stop_colour` (SIZE_MAX, 0xFFFFFFFF: never). A step's index is the
// display frame before that step's advance.
struct Recorder {
    // Grows in record() while the player runs, so the test bodies read it inside locked().
    std::vector<Step> steps;
    size_t stop_at = SIZE_MAX;
    uint32_t stop_colour = 0xFFFFFFFF;
    bool stopped() const {
        // Only the last step counts. Changing stop_at or stop_colour after a stop therefore arms
        // the recorder again: with blue as the last step and stop_colour set to red, this is false
        // until a new red step comes, although step 0 was red too.
        return !steps.empty() && (steps.back().index == stop_at || steps.back().colour == stop_colour);
    }
};

uint32_t first_pixel(AnimPlayer* player) {
    // Child 0 of the player's base object is the canvas it draws its frames on.
    const auto* b =
        static_cast<const uint8_t*>(gfx_canvas_get_buffer(gfx_obj_get_child(&anim_player_get_base(player)->base, 0)));
    // The buffer stores blue, green, red, so the bytes 00 00 FF become 0xFF0000. Without a buffer
    // the result is 0xFFFFFFFF, which three colour bytes can never give.
    return b ? static_cast<uint32_t>(b[2]) << 16 | b[1] << 8 | b[0] : 0xFFFFFFFF;
}

void record(AnimPlayer* player, const AnimFileFrameInfo* frame, void* context) {
    auto* r = static_cast<Recorder*>(context);
    // The step goes in before the check below, because stopped() looks at the last element.
    r->steps.push_back({frame->flags, frame->index, first_pixel(player)});
    // Pausing from inside the callback keeps the next step from running, so the chosen frame is
    // still there when the test looks at it.
    if(r->stopped()) anim_player_pause(player);
}

// Waits (bounded) until the recorder holds at least n steps; their count.
size_t wait_steps(const Recorder& r, size_t n) {
    size_t have = 0;
    // At most 20000 polls, 1 ms apart. When they run out the smaller count is returned without a
    // failure, so a caller that needs n steps has to check.
    for(int i = 0; i < 20000; i++) {
        // The lock is held for the read alone and not during the delay, so the GUI can go on
        // stepping between polls.
        locked([&](Gui*) { have = r.steps.size(); });
        if(have >= n) break;
        vuxo_delay_ms(1);
    }
    return have;
}

// Waits until the player is paused by its recorder (the last step showed stop_at).
void wait_stopped(const Recorder& r) {
    for(int i = 0; i < 20000; i++) {
        bool stopped = false;
        locked([&](Gui*) { stopped = r.stopped(); });
        if(stopped) return;
        vuxo_delay_ms(1);
    }
    // This records a failure but does not end the test: the caller carries on, and so checks the
    // step count before it indexes the steps.
    ADD_FAILURE() << "the player never stopped";
}

// Written as 0xRRGGBB to match first_pixel(), not in the byte order of the canvas buffer.
constexpr uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kWhite = 0xFFFFFF;

TEST(AnimPlayerModule, PlaysTheDefaultSectionLoopedAndTheSamePathDoesNotRestart) {
    put_fixtures();
    Recorder r;
    // Blue is the third frame, so the first stop comes after red, green and blue.
    r.stop_colour = kBlue;
    AnimPlayer* player = nullptr;
    locked([&](Gui* g) {
        player = anim_player_alloc(root(g, GuiDisplayIdFront));
        // Installed before the source is set, so the very first frame is recorded as step 0.
        anim_player_set_frame_callback(player, record, &r);
        EXPECT_TRUE(anim_player_set_source(player, (kDir + "player.anim").c_str()));
    });
    wait_stopped(r);
    locked([&](Gui*) {
        ASSERT_EQ(r.steps.size(), 3u);
        EXPECT_EQ(r.steps[0].colour, kRed);
        EXPECT_EQ(r.steps[1].colour, kGreen);
        // The same path again: nothing changes, the player stays where it was.
        EXPECT_TRUE(anim_player_set_source(player, (kDir + "player.anim").c_str()));
        // Changed while the player is still paused on blue. The next red can then only come after
        // the white fourth frame and the loop. Had the second set_source restarted the file, step
        // 3 would be red and the player would stop with four steps instead of five.
        r.stop_colour = kRed;
        // Start goes on from the paused position; it does not rewind.
        EXPECT_TRUE(anim_player_start(player));
    });
    wait_stopped(r);
    locked([&](Gui*) {
        ASSERT_EQ(r.steps.size(), 5u);
        EXPECT_EQ(r.steps[3].colour, kWhite); // on from the fourth frame, not from the first
        EXPECT_EQ(r.steps[3].flags, uint32_t{AnimFileFrameFlagLast | AnimFileFrameFlagLooping});
        EXPECT_EQ(r.steps[4].colour, kRed); // looped
        anim_player_free(player);
    });
}

TEST(AnimPlayerModule, AnUnreadablePathShowsTheLoadErrorPictureAndNullEmptiesThePlayer) {
    put_fixtures();
    AnimPlayer* player = nullptr;
    locked([&](Gui* g) {
        player = anim_player_alloc(root(g, GuiDisplayIdFront));
        // The call reports failure and still changes what the player shows: the error picture
        // checked further down.
        EXPECT_FALSE(anim_player_set_source(player, (kDir + "none.anim").c_str()));
        // With no file open there is nothing to play and no section to choose, so both calls
        // return false.
        EXPECT_FALSE(anim_player_start(player));
        EXPECT_FALSE(anim_player_set_section(player, AnimFilePlayFlagNone, "default"));
    });
    // Waits outside the lock, so that the picture set above is rendered before its pixel is read
    // from the display.
    wait_frames(service());
    locked([&](Gui* g) {
        // The error picture is 9 pixels wide and magenta in its top left corner.
        EXPECT_EQ(pixel(g, GuiDisplayIdFront, 0, 0), 0xFF00FFu);
        EXPECT_EQ(widget_get_width(anim_player_get_base(player)), 9);
        // False is the result for null as well, although the call does its work: the width drops
        // from 9 to 0, so the error picture is gone.
        EXPECT_FALSE(anim_player_set_source(player, nullptr));
        EXPECT_EQ(widget_get_width(anim_player_get_base(player)), 0);
        EXPECT_FALSE(anim_player_pause(player));
        anim_player_free(player);
    });
}

TEST(AnimPlayerModule, TheBlendModeAndOpacityOfThePlayerReachItsCanvas) {
    put_fixtures();
    // The player's red frame 0xFF0000 lies over a 0x404040 backdrop. Additive: red 0x40 + 0xFF is
    // capped at 0xFF, green and blue stay 0x40, giving 0xFF4040. Multiply: red 0x40 * 0xFF / 0xFF
    // = 0x40, the others 0, giving 0x400000. Fully transparent leaves the backdrop as it is.
    const struct {
        WidgetBlendMode mode;
        gfx_opa_t opa;
        uint32_t expected;
    } cases[] = {{WidgetBlendModeNormal, GFX_OPA_COVER, 0xFF0000},
                 {WidgetBlendModeAdditive, GFX_OPA_COVER, 0xFF4040},
                 {WidgetBlendModeMultiply, GFX_OPA_COVER, 0x400000},
                 {WidgetBlendModeNormal, GFX_OPA_TRANSP, 0x404040}};
    for(const auto& c : cases) {
        Recorder r;
        // Index 0 is reported for the first step, so the player stays on its red first frame.
        r.stop_at = 0;
        gfx_obj_t* scene = nullptr;
        locked([&](Gui* g) {
            scene = backdrop(g, GuiDisplayIdFront, 0x404040);
            // The player is made as a child of the backdrop, so deleting the scene at the end of
            // the case removes both.
            AnimPlayer* player = anim_player_alloc(reinterpret_cast<Widget*>(scene));
            anim_player_set_frame_callback(player, record, &r);
            widget_set_blend_mode(anim_player_get_base(player), c.mode);
            gfx_obj_set_style_opa(&anim_player_get_base(player)->base, c.opa, GFX_PART_MAIN);
            anim_player_set_source(player, (kDir + "player.anim").c_str());
        });
        wait_stopped(r);
        // The order matters: first the frame has to reach the player's canvas, then the display
        // has to render it. Frames waited for before the stop could still show the bare backdrop.
        wait_frames(service());
        locked([&](Gui* g) {
            EXPECT_EQ(pixel(g, GuiDisplayIdFront, 1, 1), c.expected) << c.mode << " opa " << int(c.opa);
            gfx_obj_delete(scene);
        });
    }
}

// The wave of the asset pack at chosen frames, on both displays.
TEST(AnimPlayerModule, GoldenFramesOfTheWaveAtChosenFrames) {
    put_asset(ANIM_TITLE_CARD_BACKGROUND);
    const struct {
        GuiDisplayId id;
        size_t frame;
        const char* name;
    } cases[] = {{GuiDisplayIdFront, 8, "anim_player_wave_8_front"},
                 {GuiDisplayIdFront, 20, "anim_player_wave_20_front"},
                 {GuiDisplayIdBack, 14, "anim_player_wave_14_back"}};
    for(const auto& c : cases) {
        Recorder r;
        // The picture is compared only once the wave stands still on this frame; a running player
        // would show a different frame from one comparison to the next.
        r.stop_at = c.frame;
        AnimPlayer* player = nullptr;
        locked([&](Gui* g) {
            player = anim_player_alloc(root(g, c.id));
            widget_set_align(anim_player_get_base(player), AlignCenter);
            anim_player_set_frame_callback(player, record, &r);
            EXPECT_TRUE(anim_player_set_source(player, ANIM_TITLE_CARD_BACKGROUND));
        });
        wait_stopped(r);
        EXPECT_TRUE(matches_golden(c.name, c.id));
        locked([&](Gui*) { anim_player_free(player); });
    }
}

// Feeds keys to a menu and looks at two results: the frames its inner player shows, recorded in r,
// and the item indexes it reports, collected in chosen. Each test sets its own source, since the
// files differ in whether they have transitions.
class AnimMenuTest : public ::testing::Test {
protected:
    void SetUp() override {
        put_fixtures();
        locked([&](Gui* g) {
            menu = anim_menu_alloc(root(g, GuiDisplayIdFront));
            // The recorder sits on the player inside the menu and is installed before a test sets
            // a source, so step 0 belongs to the first item.
            anim_player_set_frame_callback(anim_menu_get_player(menu), record, &r);
            anim_menu_set_callback(
                menu, [](uint32_t index, void* ctx) { static_cast<std::vector<uint32_t>*>(ctx)->push_back(index); },
                &chosen);
        });
    }
    void TearDown() override {
        // Both callbacks hold pointers to members of this fixture. The menu is freed here, while r
        // and chosen still exist.
        locked([&](Gui*) { anim_menu_free(menu); });
    }
    bool key(InputKey k, InputType t = InputTypeShort) {
        bool consumed = false;
        InputEvent e = {k, t, 0, 0};
        // The result tells only whether the menu consumed the event, not whether the selection
        // moved.
        locked([&](Gui*) { consumed = widget_input(anim_menu_get_base(menu), &e); });
        return consumed;
    }
    // Colours shown from step `from` on, once `n` more steps are in.
    std::vector<uint32_t> colours_after(size_t from, size_t n) {
        wait_steps(r, from + n);
        std::vector<uint32_t> out;
        locked([&](Gui*) {
            // The second bound covers a wait that ran out of time: the result is then shorter than
            // n, and nothing is read past the end.
            for(size_t i = from; i < from + n && i < r.steps.size(); i++) out.push_back(r.steps[i].colour);
        });
        return out;
    }
    size_t steps() {
        size_t n = 0;
        locked([&](Gui*) { n = r.steps.size(); });
        return n;
    }
    Recorder r;
    AnimMenu* menu = nullptr;
    std::vector<uint32_t> chosen;
};

TEST_F(AnimMenuTest, UpAndDownStopAtTheEndsOkReportsAndOtherKeysPass) {
    // The last argument is the number of items, which makes 2 the highest index.
    locked([&](Gui*) { ASSERT_TRUE(anim_menu_set_source(menu, (kDir + "menu3.anim").c_str(), 3)); });
    EXPECT_TRUE(key(InputKeyDown)); // at 0: consumed, nothing happens
    EXPECT_EQ(anim_menu_get_current(menu), 0u);
    EXPECT_TRUE(key(InputKeyUp));
    EXPECT_TRUE(key(InputKeyUp));
    // The selection goes 0, 1, 2 and stays at 2. A key at the end is still consumed, so it does
    // not pass on to others.
    EXPECT_TRUE(key(InputKeyUp)); // at 2
    EXPECT_EQ(anim_menu_get_current(menu), 2u);
    EXPECT_FALSE(key(InputKeyRight));
    // Long presses are not consumed, even for a key that moves the selection when short.
    EXPECT_FALSE(key(InputKeyUp, InputTypeLong));
    EXPECT_TRUE(key(InputKeyOk));
    EXPECT_TRUE(key(InputKeyDown));
    // Start reports the current item just as Ok does. Ok was pressed at 2 and Start after one
    // Down, hence {2, 1}; moving alone reports nothing.
    EXPECT_TRUE(key(InputKeyStart));
    locked([&](Gui*) { EXPECT_EQ(chosen, (std::vector<uint32_t>{2, 1})); });
}

TEST_F(AnimMenuTest, AMovePlaysItsTransitionThenLoopsTheNewItem) {
    locked([&](Gui*) { ASSERT_TRUE(anim_menu_set_source(menu, (kDir + "menu3.anim").c_str(), 3)); });
    // item-0 shows (red) before and after its loop.
    EXPECT_EQ(colours_after(0, 2), (std::vector<uint32_t>{0xFF0000, 0xFF0000}));
    ASSERT_TRUE(key(InputKeyUp));
    // Taken after the key, so the steps before the move are left out, whatever their number.
    const size_t from = steps();
    // Seven steps are enough for the longest case checked: one late red, two transition frames and
    // three greens make six.
    const std::vector<uint32_t> seen = colours_after(from, 7);
    // Possibly one more red (the step in flight), then the transition's two frames, then green on.
    size_t i = 0;
    while(i < seen.size() && seen[i] == 0xFF0000) i++;
    // More than one red would mean that the old item's loop went on instead of giving way to the
    // transition.
    EXPECT_LE(i, 1u);
    // The checks below read up to seen[i + 4], so the test must end here if fewer steps came in.
    ASSERT_GE(seen.size(), i + 5);
    EXPECT_EQ(seen[i], 0x2850C8u);
    EXPECT_EQ(seen[i + 1], 0x2850C8u);
    for(size_t k = i + 2; k < i + 5; k++) EXPECT_EQ(seen[k], 0x00FF00u) << k;
}

TEST_F(AnimMenuTest, WithoutATransitionTheNewItemShowsAtOnce) {
    locked([&](Gui*) { ASSERT_TRUE(anim_menu_set_source(menu, (kDir + "menu_items_only.anim").c_str(), 3)); });
    // Used only for its wait: the first item has to be on show before the move.
    colours_after(0, 1);
    ASSERT_TRUE(key(InputKeyUp));
    const size_t from = steps();
    const std::vector<uint32_t> seen = colours_after(from, 4);
    // Guards the indexing below, since colours_after() may return fewer steps than asked for.
    ASSERT_EQ(seen.size(), 4u);
    // The first two steps after the key are left unchecked; from the third on the new item has to
    // show.
    EXPECT_EQ(seen[2], 0x00FF00u);
    EXPECT_EQ(seen[3], 0x00FF00u);
    EXPECT_EQ(anim_menu_get_current(menu), 1u);
}

// The full-size menu stopped on its first transition frame (0 to 1), on both displays. Frame k of
// that file has the first pixel ((17 k) % 256, (5 k) % 256, (29 k) % 256); the move starts at k = 24.
TEST(AnimMenuGolden, TheFirstTransitionFrameOnBothDisplays) {
    put_fixtures();
    for(GuiDisplayId id : {GuiDisplayIdFront, GuiDisplayIdBack}) {
        Recorder r;
        // The first pixel of frame 24: 17 * 24 = 408, minus 256 is 152 (0x98); 5 * 24 = 120
        // (0x78); 29 * 24 = 696, minus 512 is 184 (0xB8). As 17 is odd, the red value does not
        // repeat within 256 frames, so no earlier frame can stop the player.
        r.stop_colour = 0x9878B8;
        AnimMenu* menu = nullptr;
        locked([&](Gui* g) {
            menu = anim_menu_alloc(root(g, id));
            widget_set_align(anim_menu_get_base(menu), AlignCenter);
            anim_player_set_frame_callback(anim_menu_get_player(menu), record, &r);
            ASSERT_TRUE(anim_menu_set_source(menu, (kDir + "menu3_72x16.anim").c_str(), 3));
            const InputEvent up = {InputKeyUp, InputTypeShort, 0, 0};
            // Sent in the same locked call that sets the source, so the menu is asked to move from
            // item 0 right away.
            EXPECT_TRUE(widget_input(anim_menu_get_base(menu), &up));
        });
        wait_stopped(r);
        EXPECT_TRUE(
            matches_golden(id == GuiDisplayIdFront ? "anim_menu_transition_front" : "anim_menu_transition_back", id));
        locked([&](Gui*) { anim_menu_free(menu); });
    }
}

// The card's background player with a hook after the card's own frame callback: it stops the
// background after the step reported with a chosen index.
struct BackgroundStop {
    // The card's own callback, kept so that after_card() can pass each frame on. A player has one
    // frame callback, and without this the card would no longer see its frames.
    AnimPlayerFrameCallback card_cb;
    void* card_ctx;
    size_t stop_at;
    std::vector<AnimFileFrameInfo> steps;
};

void after_card(AnimPlayer* player, const AnimFileFrameInfo* frame, void* context) {
    auto* s = static_cast<BackgroundStop*>(context);
    // The card goes first. Once a step is in the list, the card has already dealt with that frame,
    // and a test may read the offsets that belong to it.
    s->card_cb(player, frame, s->card_ctx);
    s->steps.push_back(*frame);
    if(frame->index == s->stop_at) anim_player_pause(player);
}

class AnimTitleCardTest : public ::testing::Test {
protected:
    // Every test calls this first, because TearDown frees the card made here. The background comes
    // from the repository's asset or, if a name is given, from a fixture file stored under the
    // asset's path.
    void build(const char* background_file) {
        // Has to come before the peek below, which reads one of these fixtures.
        put_fixtures();
        std::vector<uint8_t> data;
        if(background_file) {
            size_t size = 0;
            const uint8_t* p = storage_double_peek(background_file, &size);
            // Copied, so that the later write to the storage does not depend on a pointer into
            // that same storage.
            data.assign(p, p + size);
        } else {
            data = repo_file(std::string("assets") + ANIM_TITLE_CARD_BACKGROUND);
        }
        storage_double_put(ANIM_TITLE_CARD_BACKGROUND, data.data(), data.size());
        locked([&](Gui* g) {
            card = anim_title_card_alloc(root(g, GuiDisplayIdFront));
            anim_title_card_set_icon(card, (kDir + "icon.anim").c_str());
            anim_title_card_set_title(card, "Focus");
            gfx_obj_t* base = &anim_title_card_get_base(card)->base;
            // The tests reach the card's parts by child order: icon 0, title 1, background 2. A
            // change of that order in the card has to be followed here, as the casts to AnimPlayer
            // would not notice it.
            icon = gfx_obj_get_child(base, 0);
            label = gfx_obj_get_child(base, 1);
            auto* bg = reinterpret_cast<AnimPlayer*>(gfx_obj_get_child(base, 2));
            background = bg;
            // Saves the card's callback and context before the next line replaces them. SIZE_MAX
            // means that no step stops the background yet.
            stop = {bg->frame_cb, bg->frame_cb_context, SIZE_MAX, {}};
            anim_player_set_frame_callback(bg, after_card, &stop);
        });
    }
    void TearDown() override {
        locked([&](Gui*) { anim_title_card_free(card); });
    }
    // Runs the background up to the step reported with `index`.
    void run_to(size_t index, bool restart) {
        locked([&](Gui*) {
            // Set under the same lock that starts the player, so the chosen step cannot slip by
            // before the hook knows of it.
            stop.stop_at = index;
            if(restart)
                anim_title_card_run_background_anim(card);
            else
                anim_player_start(background);
        });
        for(int i = 0; i < 20000; i++) {
            bool done = false;
            // Compares the last step only, so index must differ from the one recorded last;
            // otherwise this is true before anything new has played.
            locked([&](Gui*) { done = !stop.steps.empty() && stop.steps.back().index == index; });
            if(done) return;
            vuxo_delay_ms(1);
        }
        ADD_FAILURE() << "the background never reached " << index;
    }
    int32_t offset(gfx_obj_t* obj) {
        int32_t v = 0;
        // The bounce is a vertical translation in the object's style, so its layout position is
        // not what changes.
        locked([&](Gui*) { v = gfx_obj_get_style_translate_y(obj, GFX_PART_MAIN); });
        return v;
    }
    bool background_visible() {
        bool v = false;
        locked([&](Gui*) { v = widget_is_visible(anim_player_get_base(background)); });
        return v;
    }
    AnimTitleCard* card = nullptr;
    AnimPlayer* background = nullptr;
    gfx_obj_t* icon = nullptr;
    gfx_obj_t* label = nullptr;
    BackgroundStop stop{};
};

TEST_F(AnimTitleCardTest, TheWaveBouncesIconAndTitleByItsFrameIndexThenHides) {
    build(nullptr);
    EXPECT_FALSE(background_visible());
    EXPECT_TRUE(matches_golden("anim_title_card_front", GuiDisplayIdFront));
    // The offset depends on the frame index. The rows must be in rising order, since only the
    // first run restarts the wave and the others resume from the stop before.
    const struct {
        size_t index;
        int32_t offset;
    } cases[] = {{1, 0}, {3, 1}, {6, 2}, {13, 0}, {25, 1}};
    bool first = true;
    for(const auto& c : cases) {
        run_to(c.index, first);
        first = false;
        EXPECT_EQ(offset(label), c.offset) << c.index;
        EXPECT_EQ(offset(icon), c.offset) << c.index;
        EXPECT_TRUE(background_visible());
        if(c.index == 6) {
            EXPECT_TRUE(matches_golden("anim_title_card_bounce_front", GuiDisplayIdFront));
        }
    }
    // On to the end: the last step is Finished, and the background hides and stops.
    locked([&](Gui*) {
        // No index matches SIZE_MAX, so the wave now runs through to its end.
        stop.stop_at = SIZE_MAX;
        anim_player_start(background);
    });
    for(int i = 0; i < 20000 && background_visible(); i++) vuxo_delay_ms(1);
    EXPECT_FALSE(background_visible());
    locked([&](Gui*) {
        EXPECT_TRUE(stop.steps.back().flags & AnimFileFrameFlagFinished);
        // Hiding alone is not enough: the timer has to stop as well, or the hidden background
        // would go on stepping.
        EXPECT_TRUE(gfx_timer_is_paused(background->timer));
        const size_t last = stop.steps.back().index;
        EXPECT_GE(last, 28u);
        EXPECT_EQ(gfx_obj_get_style_translate_y(label, GFX_PART_MAIN), 1); // the table's last entries
    });
    // Running it again starts from its beginning.
    run_to(6, true);
    EXPECT_EQ(offset(label), 2);
}

TEST_F(AnimTitleCardTest, AFrameReportedWithErrorMovesNothing) {
    build((kDir + "wave_error.anim").c_str());
    // Frames 5 and 6 are used because their offsets differ, 1 and 2. With equal offsets a skipped
    // frame would look the same as a handled one.
    run_to(5, true);
    EXPECT_EQ(offset(label), 1);
    run_to(6, false);
    locked([&](Gui*) { EXPECT_TRUE(stop.steps.back().flags & AnimFileFrameFlagError); });
    EXPECT_EQ(offset(label), 1); // the table says 2 for this index
    EXPECT_EQ(offset(icon), 1);
}

TEST_F(AnimTitleCardTest, IconSectionsPlayAndAMissingOneLeavesTheIconPlaying) {
    build(nullptr);
    locked([&](Gui*) {
        auto* player = reinterpret_cast<AnimPlayer*>(icon);
        // The icon is loaded in build() but stands still until a section is run.
        EXPECT_TRUE(gfx_timer_is_paused(player->timer));
        anim_title_card_run_icon_anim(card, "bounce");
        EXPECT_FALSE(gfx_timer_is_paused(player->timer));
        // An unknown section must not disturb the one that is playing, so the timer checked next
        // is still running.
        anim_title_card_run_icon_anim(card, "no-such-section"); // logged
        EXPECT_FALSE(gfx_timer_is_paused(player->timer));
    });
}

} // namespace
