/*
 * Drives the named record registry, the publish/subscribe hub and the shared state object through
 * their public calls, with a second thread where a call has to wait. Records are found by name
 * alone, so the tests use different names and destroy what they create. Calls that must halt run
 * under EXPECT_DEATH, in a child process, so neither the halt nor the objects left behind reach
 * the other tests.
 */
#include <gtest/gtest.h>

#include <vuxo/core/kernel.h>
#include <vuxo/core/pubsub.h>
#include <vuxo/core/record.h>
#include <vuxo/core/state.h>
#include <vuxo/core/thread.h>

#include <atomic>
#include <vector>

namespace {

// Written by the client thread and read by the test thread, hence atomic. Null means that the open
// call has not returned yet.
std::atomic<void*> opened{nullptr};

TEST(RecordTest, OpenBlocksUntilCreated) {
    int object = 0;
    VuxoThread* client = vuxo_thread_alloc_ex(
        "Client", 2048,
        [](void*) -> int32_t {
            opened = vuxo_record_open("test_late");
            vuxo_record_close("test_late");
            return 0;
        },
        nullptr);
    vuxo_thread_start(client);
    // Gives the client time to reach its open call. Without the pause, the null check could pass
    // merely because the thread had not run yet.
    vuxo_delay_ms(30);
    EXPECT_EQ(opened.load(), nullptr);
    EXPECT_FALSE(vuxo_record_exists("test_late"));
    vuxo_record_create("test_late", &object);
    EXPECT_TRUE(vuxo_record_exists("test_late"));
    // After the join the client has also closed the record, so the destroy below finds no holder
    // and succeeds.
    vuxo_thread_join(client);
    vuxo_thread_free(client);
    EXPECT_EQ(opened.load(), &object);
    EXPECT_TRUE(vuxo_record_destroy("test_late"));
}

TEST(RecordTest, DestroyWaitsForHolders) {
    int object = 0;
    vuxo_record_create("test_held", &object);
    EXPECT_EQ(vuxo_record_open("test_held"), &object);
    // A held record makes destroy return false and stays registered. Creating a record does not
    // count as holding it: the last create and destroy below succeed with no close between them.
    EXPECT_FALSE(vuxo_record_destroy("test_held"));
    EXPECT_TRUE(vuxo_record_exists("test_held"));
    vuxo_record_close("test_held");
    EXPECT_TRUE(vuxo_record_destroy("test_held"));
    EXPECT_FALSE(vuxo_record_exists("test_held"));
    vuxo_record_create("test_held", &object); // may be created again
    EXPECT_TRUE(vuxo_record_destroy("test_held"));
}

TEST(RecordDeathTest, Misuse) {
    static int object = 0;
    EXPECT_DEATH(
        {
            vuxo_record_create("twice", &object);
            vuxo_record_create("twice", &object);
        },
        "vuxo_check failed");
    // An unknown name halts, unlike a held record, for which destroy only returns false.
    EXPECT_DEATH(vuxo_record_destroy("never_seen"), "vuxo_check failed");
    // Closing a record that was never opened would wrap its holder count.
    EXPECT_DEATH(
        {
            vuxo_record_create("unopened", &object);
            vuxo_record_close("unopened");
        },
        "vuxo_check failed");
}

// The callbacks are lambdas without captures, so they log to a variable at namespace scope.
std::vector<int> order;

TEST(PubSubTest, NewestSubscriberFirst) {
    VuxoPubSub* hub = vuxo_pubsub_alloc();
    order.clear();
    auto* a = vuxo_pubsub_subscribe(
        hub, [](const void* m, void*) { order.push_back(*static_cast<const int*>(m)); }, nullptr);
    auto* b = vuxo_pubsub_subscribe(
        hub, [](const void* m, void*) { order.push_back(*static_cast<const int*>(m) * 10); }, nullptr);
    int message = 3;
    vuxo_pubsub_publish(hub, &message);
    // The second subscriber runs first and logs 3 * 10 = 30, then the first logs 3. With the first
    // one gone, the next publish adds only another 30.
    EXPECT_EQ(order, (std::vector<int>{30, 3}));
    vuxo_pubsub_unsubscribe(hub, a);
    vuxo_pubsub_publish(hub, &message);
    EXPECT_EQ(order, (std::vector<int>{30, 3, 30}));
    vuxo_pubsub_unsubscribe(hub, b);
    vuxo_pubsub_free(hub);
}

TEST(PubSubDeathTest, ACallbackNeverReentersItsHub) {
    // The hub is static so that the lambda can name it without a capture. Its nested publish on
    // the same hub trips the kernel's assert.
    EXPECT_DEATH(
        {
            static VuxoPubSub* hub = vuxo_pubsub_alloc();
            vuxo_pubsub_subscribe(
                hub, [](const void*, void*) { vuxo_pubsub_publish(hub, nullptr); }, nullptr);
            vuxo_pubsub_publish(hub, nullptr);
        },
        "FreeRTOS Assert");
    // A subscription may only be removed from the hub that issued it.
    EXPECT_DEATH(
        {
            VuxoPubSub* hub = vuxo_pubsub_alloc();
            VuxoPubSub* other = vuxo_pubsub_alloc();
            vuxo_pubsub_unsubscribe(hub,
                                    vuxo_pubsub_subscribe(
                                        other, [](const void*, void*) {}, nullptr));
        },
        "vuxo_check failed");
}

TEST(StateTest, SubscriberSeesCurrentValueThenEveryChange) {
    VuxoState* state = vuxo_state_alloc(sizeof(uint32_t));
    std::vector<uint32_t> seen;
    uint32_t value = 7;
    vuxo_state_set(state, &value);
    // Subscribing calls back at once with the stored 7, so a subscriber needs no separate first
    // read.
    VuxoStateSub* sub = vuxo_state_subscribe(
        state,
        [](const void* item, void* c) {
            static_cast<std::vector<uint32_t>*>(c)->push_back(*static_cast<const uint32_t*>(item));
        },
        &seen);
    value = 8;
    vuxo_state_set(state, &value);
    // Acquire hands out the stored value itself for editing. Release then notifies the
    // subscribers, which is how the 9 gets into the list without a set call.
    auto* item = static_cast<uint32_t*>(vuxo_state_acquire(state));
    *item = 9;
    vuxo_state_release(state);
    uint32_t out = 0;
    vuxo_state_get(state, &out);
    EXPECT_EQ(out, 9u);
    EXPECT_EQ(seen, (std::vector<uint32_t>{7, 8, 9}));
    vuxo_state_unsubscribe(sub);
    vuxo_state_set(state, &value);
    EXPECT_EQ(seen.size(), 3u);
    vuxo_state_free(state);
}

TEST(StateDeathTest, HeldTooLongHalts) {
    // This thread never releases the state, so the other one waits in its get until that gives up
    // and halts. The expected text names the waiting thread, not the holder.
    EXPECT_DEATH(
        {
            static VuxoState* state = vuxo_state_alloc(4);
            vuxo_state_acquire(state);
            VuxoThread* other = vuxo_thread_alloc_ex(
                "Other", 2048,
                [](void*) -> int32_t {
                    uint32_t v;
                    vuxo_state_get(state, &v);
                    return 0;
                },
                nullptr);
            vuxo_thread_start(other);
            vuxo_thread_join(other);
        },
        "\\[Other\\] vuxo_check failed");
    // Releasing a state that nobody acquired halts too.
    EXPECT_DEATH(vuxo_state_release(vuxo_state_alloc(4)), "vuxo_check failed");
}

} // namespace
