// The scene manager: its stack and the order of enter and exit calls.
#include <services/gui/scene_manager.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Holds the calls in order: +A is an enter, -A an exit, bA0 a back event and cA7 a custom event
// with code 7, each with the letter of the scene that got it.
std::string journal;
bool consume_back = false;

// The letter is a template argument, so each scene gets functions of its own and needs no context
// to tell them apart.
template <char Name> void on_enter(void*) {
    journal += std::string("+") + Name;
}
template <char Name> void on_exit(void*) {
    journal += std::string("-") + Name;
}
template <char Name> bool on_event(const SceneManagerEvent* e, void*) {
    journal += std::string(e->type == SceneManagerEventTypeBack ? "b" : "c") + Name + std::to_string(e->event);
    // A custom event is consumed only with code 7; a back event follows the consume_back flag.
    return e->type == SceneManagerEventTypeCustom ? e->event == 7 : consume_back;
}

// The last field is the data size: none for A, 16 bytes for B and 4 for C.
constexpr Scene kA = {on_enter<'A'>, on_exit<'A'>, on_event<'A'>, 0};
constexpr Scene kB = {on_enter<'B'>, on_exit<'B'>, on_event<'B'>, 16};
constexpr Scene kC = {on_enter<'C'>, on_exit<'C'>, on_event<'C'>, 4};
const Scene* const kScenes[] = {&kA, &kB, &kC};
// Ids are indexes into kScenes, so this order must follow the table's.
enum { A, B, C };

class Scenes : public ::testing::Test {
protected:
    void SetUp() override {
        journal.clear();
        consume_back = false;
        m = scene_manager_alloc(kScenes, 3, nullptr);
    }
    // A test that frees the manager itself sets m to null, which avoids a second free here.
    void TearDown() override {
        if(m) scene_manager_free(m);
    }
    // Clears the journal after building the stack, so a test sees only the calls it causes itself.
    void push(std::initializer_list<uint32_t> ids) {
        for(uint32_t id : ids) scene_manager_next_scene(m, id);
        journal.clear();
    }
    SceneManager* m = nullptr;
};

// Code 7 would be consumed by any of the scenes, so false here means that none was asked.
TEST_F(Scenes, AFreshManagerHasNoSceneAndNothingToDo) {
    EXPECT_EQ(scene_manager_get_current_scene_id(m), 0xFFFFFFFFu);
    EXPECT_EQ(scene_manager_get_current_scene(m), nullptr);
    EXPECT_FALSE(scene_manager_previous_scene(m));
    EXPECT_FALSE(scene_manager_handle_custom_event(m, 7));
    EXPECT_FALSE(scene_manager_handle_back_event(m));
    EXPECT_FALSE(scene_manager_replace_current_scene(m, B));
    EXPECT_FALSE(scene_manager_search_and_switch_to_previous_scene(m, A));
    EXPECT_EQ(journal, "");
}

// Replacing puts C into B's slot, so the step back leaves C and enters A, not B.
TEST_F(Scenes, ExitRunsBeforeTheStackChangesAndEnterAfter) {
    scene_manager_next_scene(m, A);
    scene_manager_next_scene(m, B);
    EXPECT_EQ(journal, "+A-A+B");
    EXPECT_EQ(scene_manager_get_current_scene(m), &kB);
    EXPECT_TRUE(scene_manager_replace_current_scene(m, C));
    EXPECT_TRUE(scene_manager_previous_scene(m));
    EXPECT_EQ(journal, "+A-A+B-B+C-C+A");
    EXPECT_EQ(scene_manager_get_current_scene_id(m), A);
}

// The scene is asked first (bA0) and, as it declines, is exited. The result is false because
// nothing is left below it.
TEST_F(Scenes, BackOnTheOnlySceneExitsItAndLeavesTheStackEmpty) {
    push({A});
    EXPECT_FALSE(scene_manager_handle_back_event(m));
    EXPECT_EQ(journal, "bA0-A");
    EXPECT_EQ(scene_manager_get_current_scene_id(m), 0xFFFFFFFFu);
}

// Code 8 is declined, yet B stays: only an unconsumed back event leads to a step back.
TEST_F(Scenes, ABackOrCustomEventTheSceneConsumesChangesNothing) {
    push({A, B});
    consume_back = true;
    EXPECT_TRUE(scene_manager_handle_back_event(m));
    EXPECT_TRUE(scene_manager_handle_custom_event(m, 7));
    EXPECT_FALSE(scene_manager_handle_custom_event(m, 8));
    EXPECT_EQ(journal, "bB0cB7cB8");
    EXPECT_EQ(scene_manager_get_current_scene_id(m), B);
}

// The search must stop at the A in slot 2, not the one in slot 0. Only C and that A get calls,
// since B had its exit when it was covered. Two steps back then succeed, and the third empties the
// stack.
TEST_F(Scenes, SearchCutsBackToTheNearestOccurrenceBelowTheTop) {
    push({A, B, A, C});
    EXPECT_TRUE(scene_manager_has_previous_scene(m, A));
    EXPECT_FALSE(scene_manager_has_previous_scene(m, C)); // only the top
    EXPECT_TRUE(scene_manager_search_and_switch_to_previous_scene(m, A));
    EXPECT_EQ(journal, "-C+A");
    // The stack is now A, B, A.
    EXPECT_TRUE(scene_manager_previous_scene(m));
    EXPECT_EQ(scene_manager_get_current_scene_id(m), B);
    EXPECT_TRUE(scene_manager_previous_scene(m));
    EXPECT_FALSE(scene_manager_previous_scene(m));
}

TEST_F(Scenes, SearchForTheTopsOwnIdThatStandsNowhereBelowChangesNothing) {
    push({A, C});
    EXPECT_FALSE(scene_manager_search_and_switch_to_previous_scene(m, C));
    EXPECT_EQ(journal, "");
    EXPECT_EQ(scene_manager_get_current_scene_id(m), C);
}

// Blocks live as long as the manager, so the 42 written on the first visit to B is still there
// after A has come and gone.
TEST_F(Scenes, DataBlocksAreZeroedKeptAcrossVisitsAndOnlyForTheCurrentScene) {
    push({B});
    auto* data = static_cast<uint8_t*>(scene_manager_get_scene_data(m, B));
    ASSERT_NE(data, nullptr);
    for(int i = 0; i < 16; i++) EXPECT_EQ(data[i], 0);
    data[3] = 42;
    scene_manager_next_scene(m, A);
    EXPECT_EQ(scene_manager_get_scene_data(m, A), nullptr); // data_size 0
    scene_manager_previous_scene(m);
    EXPECT_EQ(static_cast<uint8_t*>(scene_manager_get_scene_data(m, B))[3], 42);
}

// Forty pushes take the capacity from 16 to 32 and 64. The first 39 steps back find a scene below;
// the fortieth empties the stack and gives false.
TEST_F(Scenes, ADeepStackGrowsPastItsFirstCapacity) {
    for(int i = 0; i < 40; i++) scene_manager_next_scene(m, i % 3);
    int depth = 0;
    while(scene_manager_previous_scene(m)) depth++;
    EXPECT_EQ(depth, 39);
}

// A gets no second exit, as it was exited when B covered it.
TEST_F(Scenes, FreeExitsTheCurrentScene) {
    push({A, B});
    scene_manager_free(m);
    m = nullptr;
    EXPECT_EQ(journal, "-B");
}

using ScenesDeathTest = Scenes;

// Each call halts in a child process, so m stays usable in between. B is not the current scene, 3
// is one past the last id, and a table of 0 scenes is refused.
TEST_F(ScenesDeathTest, MisuseHalts) {
    push({A});
    EXPECT_EXIT(scene_manager_get_scene_data(m, B), testing::ExitedWithCode(44), "");
    EXPECT_EXIT(scene_manager_next_scene(m, 3), testing::ExitedWithCode(44), "");
    EXPECT_EXIT(scene_manager_alloc(kScenes, 0, nullptr), testing::ExitedWithCode(44), "");
}

} // namespace
