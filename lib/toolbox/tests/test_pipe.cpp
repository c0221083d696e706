/*
 * Exercises a two-ended byte pipe: blocking transfers, what a side sees after its peer has gone,
 * copying up to a terminator, use as standard streams, event loop callbacks and misuse that must
 * halt. Bytes sent by one side wait in the other side's receiving buffer, so a call that needs the
 * peer to act is paired with a Worker thread. Tests that need a certain moment poll the buffer
 * counts before they go on. Closing or freeing one side breaks the pipe but leaves the other side
 * allocated, so both have to be freed separately.
 */
#include <gtest/gtest.h>

#include <toolbox/pipe.h>
#include <test_support/worker.h>
#include <vuxo/core/event_loop.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/memmgr.h>
#include <vuxo/core/thread.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// Test code is host code: the firmware's standard streams are reached through its wrappers.
extern "C" {
int __wrap_printf(const char* format, ...);
int __wrap_fflush(FILE* stream);
int __wrap_getchar(void);
}

namespace {

using tazu_test::Worker;

// The string starts at the full length and is cut to the count received, so a call that ends early
// shows up as shorter text, not as trailing zero bytes.
std::string receive_text(PipeSide* side, size_t length) {
    std::string text(length, '\0');
    text.resize(pipe_receive(side, text.data(), length));
    return text;
}

void send_text(PipeSide* side, const std::string& text) {
    // The assertion leaves only this helper; the calling test carries on after a failure.
    ASSERT_EQ(pipe_send(side, text.data(), text.size()), text.size());
}

TEST(PipeTest, CarriesBytesBothWaysThroughSmallBuffers) {
    // The first setting is for Alice's receiving buffer, the second for Bob's. The space a side
    // reports is room for sending, which lies in its peer's buffer, hence 64 for Alice and 16 for
    // Bob further down.
    PipeSideBundle pipe = pipe_alloc_ex({16, 1}, {64, 1});
    std::string big;
    // The letters repeat every 26 bytes, which does not divide evenly into 16 or 64, so a lost or
    // repeated bufferful would shift all the text after it.
    for(int i = 0; i < 5000; i++) big.push_back(static_cast<char>('a' + i % 26));

    Worker bob([&] {
        // More than the buffer holds: both calls wait until everything has moved.
        EXPECT_EQ(receive_text(pipe.bobs_side, big.size()), big);
        send_text(pipe.bobs_side, big);
    });
    // Bob must already have his own thread here: 5000 bytes do not fit in 64, and this send
    // returns only once he has drained it. The second transfer then tests the opposite direction
    // with the roles swapped.
    send_text(pipe.alices_side, big);
    EXPECT_EQ(receive_text(pipe.alices_side, big.size()), big);
    bob.join();

    EXPECT_EQ(pipe_role(pipe.alices_side), PipeRoleAlice);
    EXPECT_EQ(pipe_role(pipe.bobs_side), PipeRoleBob);
    EXPECT_EQ(pipe_state(pipe.alices_side), PipeStateOpen);
    // Each side's receiving buffer has its own settings.
    EXPECT_EQ(pipe_spaces_available(pipe.alices_side), 64u);
    EXPECT_EQ(pipe_spaces_available(pipe.bobs_side), 16u);
    pipe_free(pipe.alices_side);
    pipe_free(pipe.bobs_side);
}

TEST(PipeTest, FreeingBobEndsAlicesBlockedReceiveWithWhatArrived) {
    PipeSideBundle pipe = pipe_alloc(64, 1);
    send_text(pipe.bobs_side, "abc");
    std::string got;
    Worker alice([&] { got = receive_text(pipe.alices_side, 10); });
    // Alice has her three bytes and waits for seven more.
    while(pipe_bytes_available(pipe.alices_side) != 0) vuxo_delay_ms(1);
    // The count reaching zero shows that Alice took her bytes, not that she is waiting again; the
    // pause gives her time to block before Bob goes.
    vuxo_delay_ms(20);
    pipe_free(pipe.bobs_side);
    // The worker writes the result, so it may be read only after the join.
    alice.join();
    EXPECT_EQ(got, "abc");
    EXPECT_EQ(pipe_state(pipe.alices_side), PipeStateBroken);
    pipe_free(pipe.alices_side);
}

TEST(PipeTest, BytesWrittenBeforeTheWriterLeftAreStillRead) {
    PipeSideBundle pipe = pipe_alloc(64, 1);
    send_text(pipe.bobs_side, "last words");
    pipe_free(pipe.bobs_side);
    EXPECT_EQ(pipe_state(pipe.alices_side), PipeStateBroken);
    EXPECT_EQ(pipe_bytes_available(pipe.alices_side), 10u);
    // The call ends once the leftovers are read and a wait brings nothing.
    EXPECT_EQ(receive_text(pipe.alices_side, 100), "last words");
    // Sending into a broken pipe ends too, once the buffer is full.
    std::string big(200, 'x');
    // Nobody can empty the 64-byte buffer any more, so 200 bytes cannot all go. Only a short count
    // is required, not an exact number.
    EXPECT_LT(pipe_send(pipe.alices_side, big.data(), big.size()), big.size());
    pipe_free(pipe.alices_side);
}

TEST(PipeTest, CloseBreaksBothSidesAndFreesNeither) {
    PipeSideBundle pipe = pipe_alloc(32, 1);
    send_text(pipe.alices_side, "hi");
    pipe_close(pipe.bobs_side);
    EXPECT_EQ(pipe_state(pipe.alices_side), PipeStateBroken);
    EXPECT_EQ(pipe_state(pipe.bobs_side), PipeStateBroken);
    // Bytes already buffered outlive a close, and asking for five returns the two that exist
    // instead of waiting for more.
    EXPECT_EQ(receive_text(pipe.bobs_side, 5), "hi");
    pipe_close(pipe.alices_side); // closing twice is harmless
    pipe_free(pipe.bobs_side);
    pipe_free(pipe.alices_side);
}

TEST(PipeTest, SidesMayBeFreedInEitherOrderFromTwoThreadsWithoutLeaking) {
    const size_t before = memmgr_get_free_heap();
    for(int round = 0; round < 20; round++) {
        PipeSideBundle pipe = pipe_alloc(128, 1);
        // Odd and even rounds swap which side this thread frees, so both orders race against the
        // worker.
        PipeSide* first = round % 2 ? pipe.alices_side : pipe.bobs_side;
        PipeSide* second = round % 2 ? pipe.bobs_side : pipe.alices_side;
        Worker other([&] {
            // The pipe may be open or already broken at this point. A single byte fits in the
            // buffer either way, so the helper's full count must hold in both cases.
            send_text(second, "x");
            pipe_free(second);
        });
        pipe_free(first);
        other.join();
    }
    // Whichever side goes last must release what the two share; a leak in either order would add
    // up over the rounds and lower this figure.
    EXPECT_EQ(memmgr_get_free_heap(), before);
}

// One copy run: the input is expected to split into the forwarded text, the terminator, which goes
// to neither side, and what is left in the source for the next reader.
struct CopyCase {
    const char* terminator;
    std::string input;
    bool writer_leaves; // the source breaks after the input
    bool result;
    std::string forwarded;
    std::string left;
};

TEST(PipeTest, CopyUntilForwardsExactlyTheTextBeforeTheTerminator) {
    // In "aaab" the first two letters match "aab" but the third does not; one "a" is passed on and
    // the other two still count toward the match. In "abaabababx" the first "aba" turns out to be
    // plain text, the next four letters are the terminator, and "abx" stays unread.
    const CopyCase cases[] = {
        {"\r\n", "a\rb\r\nc", false, true, "a\rb", "c"},
        {"aab", "aaab", false, true, "a", ""},             // a partial match falls back to its border
        {"abab", "abaabababx", false, true, "aba", "abx"}, // nested borders
        {"\r\n", "no end\r", true, false, "no end", ""},   // the source broke first: the open \r is dropped
        {"x", "x", false, true, "", ""},
    };
    for(const CopyCase& c : cases) {
        SCOPED_TRACE(c.terminator);
        PipeSideBundle source = pipe_alloc(64, 1);
        PipeSideBundle dest = pipe_alloc(64, 1);
        send_text(source.bobs_side, c.input);
        // Closing after the send leaves the input readable, so the copy first works through it and
        // only then meets the break.
        if(c.writer_leaves) pipe_close(source.bobs_side);
        // Everything runs on this one thread, which works because each input fits in the 64-byte
        // buffers.
        EXPECT_EQ(pipe_copy_until(source.alices_side, dest.alices_side, c.terminator), c.result);
        // Only the bytes already present are requested; asking an open pipe for more would block
        // with no writer left to help.
        EXPECT_EQ(receive_text(dest.bobs_side, pipe_bytes_available(dest.bobs_side)), c.forwarded);
        EXPECT_EQ(receive_text(source.alices_side, pipe_bytes_available(source.alices_side)), c.left);
        for(PipeSide* side : {source.alices_side, source.bobs_side, dest.alices_side, dest.bobs_side}) {
            pipe_free(side);
        }
    }
}

TEST(PipeTest, CopyUntilWithoutDestinationOnlyConsumes) {
    PipeSideBundle source = pipe_alloc(64, 1);
    std::string long_terminator(40, '=');
    // Header, terminator and body come to 50 bytes, which fit in the buffer, so the send finishes
    // without a reader.
    send_text(source.bobs_side, "header" + long_terminator + "body");
    // With a null destination the text before the terminator is discarded, and reading resumes at
    // the first byte after it.
    EXPECT_TRUE(pipe_copy_until(source.alices_side, nullptr, long_terminator.c_str()));
    EXPECT_EQ(receive_text(source.alices_side, 4), "body");
    pipe_free(source.alices_side);
    pipe_free(source.bobs_side);
}

TEST(PipeTest, CopyUntilStopsWhenTheDestinationBreaks) {
    PipeSideBundle source = pipe_alloc(64, 1);
    PipeSideBundle dest = pipe_alloc(4, 1);
    pipe_free(dest.bobs_side);
    send_text(source.bobs_side, "0123456789\n");
    // The ten digits cannot fit in the four-byte buffer of a pipe nobody reads, so the copy must
    // give up with false even though the terminator is waiting in the source.
    EXPECT_FALSE(pipe_copy_until(source.alices_side, dest.alices_side, "\n"));
    pipe_free(dest.alices_side);
    pipe_free(source.alices_side);
    pipe_free(source.bobs_side);
}

TEST(PipeTest, InstalledAsStdioCarriesPrintfAndGetchar) {
    PipeSideBundle pipe = pipe_alloc(64, 1);
    int read_back = 0;
    Worker worker([&] {
        // The same thread installs the pipe and then prints and reads through it.
        pipe_install_as_stdio(pipe.bobs_side);
        __wrap_printf("value %d", 42);
        // Alice waits for exactly eight bytes, so any text still held back must be pushed out
        // before the worker blocks in getchar.
        __wrap_fflush(stdout);
        read_back = __wrap_getchar();
    });
    EXPECT_EQ(receive_text(pipe.alices_side, 8), "value 42");
    send_text(pipe.alices_side, "Q");
    worker.join();
    EXPECT_EQ(read_back, 'Q');
    pipe_free(pipe.alices_side);
    pipe_free(pipe.bobs_side);
}

// Records what an event loop reports about one side.
struct LoopProbe {
    PipeSide* side;
    // Null until Bob's thread has created the loop; it has to be set before the loop runs, because
    // the broken callback stops the loop through it.
    VuxoEventLoop* loop;
    std::vector<std::string> events;
    std::string data;
};

// Takes a single byte per call, so a full buffer is emptied only if the loop keeps calling while
// data remains: four bytes must give four events.
void probe_data(PipeSide* pipe, void* context) {
    auto* probe = static_cast<LoopProbe*>(context);
    char byte;
    pipe_receive(pipe, &byte, 1);
    probe->data.push_back(byte);
    probe->events.push_back("data");
}

void probe_space(PipeSide* pipe, void* context) {
    auto* probe = static_cast<LoopProbe*>(context);
    probe->events.push_back("space");
    // Room for sending persists, so the callback removes itself after its first report; otherwise
    // it would be reported again and again.
    pipe_set_space_freed_callback(pipe, nullptr, static_cast<VuxoEventLoopEvent>(0));
}

void probe_broken(PipeSide* pipe, void* context) {
    auto* probe = static_cast<LoopProbe*>(context);
    (void)pipe;
    // Level-triggered: it would come again on every cycle, so stop here.
    probe->events.push_back("broken");
    vuxo_event_loop_stop(probe->loop);
}

TEST(PipeTest, EventLoopCallbacksSeeDataSpaceAndTheBreak) {
    PipeSideBundle pipe = pipe_alloc(4, 1);
    send_text(pipe.alices_side, "wxyz"); // Bob's receiving buffer is full
    LoopProbe probe{pipe.bobs_side, nullptr, {}, {}};
    Worker bob([&] {
        probe.loop = vuxo_event_loop_alloc();
        pipe_attach_to_event_loop(pipe.bobs_side, probe.loop);
        // All three callbacks share this one context, which is set before they are registered.
        pipe_set_callback_context(pipe.bobs_side, &probe);
        pipe_set_broken_callback(pipe.bobs_side, probe_broken, static_cast<VuxoEventLoopEvent>(0));
        pipe_set_space_freed_callback(pipe.bobs_side, probe_space, static_cast<VuxoEventLoopEvent>(0));
        pipe_set_data_arrived_callback(pipe.bobs_side, probe_data, static_cast<VuxoEventLoopEvent>(0));
        vuxo_event_loop_run(probe.loop);
        // The side must leave the loop before the loop is freed, and also before the side itself
        // is freed, which halts while it is attached.
        pipe_detach_from_event_loop(pipe.bobs_side);
        vuxo_event_loop_free(probe.loop);
    });
    // Alice waits until Bob read it all, then leaves.
    while(pipe_spaces_available(pipe.alices_side) != 4) vuxo_delay_ms(1);
    // Leaving only after the buffer is empty fixes the order of events: the break cannot be
    // reported ahead of the four bytes.
    pipe_free(pipe.alices_side);
    bob.join();
    EXPECT_EQ(probe.data, "wxyz");
    ASSERT_FALSE(probe.events.empty());
    EXPECT_EQ(probe.events.front(), "space"); // Bob's sending buffer had room from the start
    EXPECT_EQ(probe.events.back(), "broken");
    EXPECT_EQ(std::count(probe.events.begin(), probe.events.end(), "data"), 4);
    pipe_free(pipe.bobs_side);
}

TEST(PipeDeathTest, MisuseHalts) {
    // Each block runs in a child process that is expected to halt, so nothing it allocates needs
    // freeing. This one frees a side that is still attached to a loop.
    EXPECT_DEATH(
        {
            PipeSideBundle pipe = pipe_alloc(8, 1);
            VuxoEventLoop* loop = vuxo_event_loop_alloc();
            pipe_attach_to_event_loop(pipe.alices_side, loop);
            pipe_free(pipe.alices_side);
        },
        "vuxo_check failed");
    // Callers leave the direction out of the event argument: the loop test above passes 0, whereas
    // naming VuxoEventLoopEventIn halts.
    EXPECT_DEATH(
        {
            PipeSideBundle pipe = pipe_alloc(8, 1);
            VuxoEventLoop* loop = vuxo_event_loop_alloc();
            pipe_attach_to_event_loop(pipe.alices_side, loop);
            pipe_set_data_arrived_callback(pipe.alices_side, probe_data, VuxoEventLoopEventIn);
        },
        "vuxo_check failed");
    // A callback can be set only on an attached side, so attaching has to come first.
    EXPECT_DEATH(
        {
            PipeSideBundle pipe = pipe_alloc(8, 1);
            pipe_set_broken_callback(pipe.alices_side, probe_broken, static_cast<VuxoEventLoopEvent>(0));
        },
        "vuxo_check failed");
    EXPECT_DEATH(
        {
            PipeSideBundle pipe = pipe_alloc(8, 1);
            pipe_attach_to_event_loop(pipe.alices_side, nullptr);
        },
        "vuxo_check failed");
    // Detaching is not a harmless no-op on a side that was never attached, unlike closing twice.
    EXPECT_DEATH(
        {
            PipeSideBundle pipe = pipe_alloc(8, 1);
            pipe_detach_from_event_loop(pipe.alices_side);
        },
        "vuxo_check failed");
    // An empty terminator is rejected outright, whether or not there is a destination.
    EXPECT_DEATH(
        {
            PipeSideBundle pipe = pipe_alloc(8, 1);
            pipe_copy_until(pipe.alices_side, nullptr, "");
        },
        "vuxo_check failed");
}

} // namespace
