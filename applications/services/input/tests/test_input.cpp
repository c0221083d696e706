// The input service in a thread of its own, fed key messages through its receive callback as the
// intercom hands them over. Held-key timing is checked end to end on the firmware's ticks.
#include "input_i.h"

#include <gtest/gtest.h>
#include <toolbox/pipe.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/record.h>
#include <vuxo/core/string.h>
#include <vuxo/core/thread.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

// An event reduced to printable names and its number. The defaulted comparison lets EXPECT_EQ
// compare whole vectors, so order, count and numbers are checked at once.
struct Seen {
    std::string key, type;
    uint32_t sequence;
    bool operator==(const Seen&) const = default;
};
// gtest finds this by argument-dependent lookup, so it has to sit in the same namespace as Seen;
// without it a failed comparison would print raw bytes.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << s.key << " " << s.type << " " << s.sequence;
}

// Guards events and positions, which the callbacks fill and the test thread reads and empties.
std::mutex mutex;
std::vector<Seen> events;
std::vector<uint8_t> positions; // the switch state told to its subscriber
// Set by service_thread once its subscriptions are made and polled by start(). Being atomic, it
// also makes the finished Input visible to the thread that reads the pointer.
std::atomic<Input*> service{nullptr};
// Never set back to false: after the first test the loop runs for the rest of the process. The
// later tests set it again so that each can also run alone under a filter.
std::atomic<bool> go{false};

void on_event(const void* message, void*) {
    const auto* e = static_cast<const InputEvent*>(message);
    std::lock_guard lock(mutex);
    events.push_back({input_get_key_name(e->key), input_get_type_name(e->type), e->sequence_number});
}

void on_switch(const void* item, void*) {
    std::lock_guard lock(mutex);
    positions.push_back(*static_cast<const uint8_t*>(item));
}

// The loop starts only once the test lets it, so that bits raised before merge into one pass.
int32_t service_thread(void*) {
    Input* input = input_alloc();
    // Both subscriptions come before the service pointer is set, and start() waits for that
    // pointer, so a test cannot cause an event that goes unrecorded.
    vuxo_pubsub_subscribe(input->event_pubsub, on_event, nullptr);
    vuxo_state_subscribe(input->switch_pos, on_switch, nullptr);
    vuxo_record_create(RECORD_INPUT_EVENTS, input->event_pubsub);
    service = input;
    while(!go) vuxo_delay_ms(1);
    vuxo_event_loop_run(input->event_loop);
    return 0;
}

// The static thread makes one service per process, created by the first caller. Sequence numbers
// and key states therefore carry over from test to test, and later tests must count from the
// current values, not from zero.
Input* start() {
    static VuxoThread* thread = nullptr;
    if(!thread) {
        thread = vuxo_thread_alloc_ex("InputSrv", 1024, service_thread, nullptr);
        vuxo_thread_start(thread);
        while(!service) vuxo_delay_ms(1);
    }
    return service;
}

// Waits up to about five seconds for count events, then hands over whatever has come. The result
// can be shorter (timeout) or longer (extra events), so callers compare the contents. With count 0
// it leaves the loop at once and serves as a 20 ms drain.
std::vector<Seen> wait_events(size_t count) {
    for(int i = 0; i < 5000; i++) {
        {
            // The lock ends with this block, before the delay; held across it, on_event could
            // hardly get in to add the events awaited here.
            std::lock_guard lock(mutex);
            if(events.size() >= count) break;
        }
        vuxo_delay_ms(1);
    }
    vuxo_delay_ms(20); // nothing more may come
    std::lock_guard lock(mutex);
    std::vector<Seen> out;
    // The swap empties the shared list under the lock, so the next call sees only newer events.
    out.swap(events);
    return out;
}

// Builds the four-byte message, its second byte zero. For a button b2 is the key and b3 the
// action; for the encoder they are the low and high byte of a signed step, so 0xFE, 0xFF is
// 0xFFFE, or -2.
void message(Input* input, uint8_t device, uint8_t b2, uint8_t b3) {
    const uint8_t bytes[4] = {device, 0, b2, b3};
    input_intercom_rx_callback(bytes, sizeof(bytes), input);
}

// Runs first (gtest keeps file order): bits raised before a pass merge, keys in ascending order
// and each press before its release, so a release and a new press of Ok read as one whole press.
TEST(InputService, BitsRaisedBeforeOnePassMergeInKeyOrder) {
    Input* input = start();
    uint8_t position = 0;
    vuxo_state_get(input_get_switch_pos(input), &position);
    EXPECT_EQ(position, InputSwitchPositionMAX); // no position known yet
    message(input, InputDeviceButton, InputButtonOk, InputActionRelease);
    message(input, InputDeviceButton, InputButtonOk, InputActionPress);
    message(input, InputDeviceEncoder, 0x05, 0x00);
    message(input, InputDeviceEncoder, 0x07, 0x00); // merges with the step before
    // The four messages are already in when the loop starts. Both encoder steps, 5 and 7, are
    // positive and give one Up, so two keys with three events each make the six expected below.
    go = true;
    // The absolute numbers 1 and 2 hold only on a service that has seen no press yet, hence the
    // need to run first.
    EXPECT_EQ(wait_events(6),
              (std::vector<Seen>{{"InputKeyUp", "InputTypePress", 1},
                                 {"InputKeyUp", "InputTypeShort", 1},
                                 {"InputKeyUp", "InputTypeRelease", 1},
                                 {"InputKeyOk", "InputTypePress", 2},
                                 {"InputKeyOk", "InputTypeShort", 2},
                                 {"InputKeyOk", "InputTypeRelease", 2}}));
}

struct Message {
    uint8_t device, b2, b3;
    // KeyMessagesBecomeEvents waits for this many events before it sends the next message; too
    // small a number here could let two messages share a pass.
    size_t events; // what it makes in a pass of its own
};
constexpr uint8_t kBtn = InputDeviceButton, kSw = InputDeviceSwitch, kEnc = InputDeviceEncoder;
constexpr uint8_t kPress = InputActionPress, kRelease = InputActionRelease;

struct MessageCase {
    const char* what;
    std::vector<Message> messages;
    // Sequence numbers: n is the n-th press of the case; 0 is the number Back had before it.
    std::vector<Seen> expected;
};

TEST(InputService, KeyMessagesBecomeEvents) {
    Input* input = start();
    go = true;
    const MessageCase cases[] = {
        {"Ok pressed and released",
         {{kBtn, InputButtonOk, kPress, 1}, {kBtn, InputButtonOk, kRelease, 2}},
         {{"InputKeyOk", "InputTypePress", 1},
          {"InputKeyOk", "InputTypeShort", 1},
          {"InputKeyOk", "InputTypeRelease", 1}}},
        {"Back and Start interleaved keep their own numbers; any action but press releases",
         {{kBtn, InputButtonBack, kPress, 1},
          {kBtn, InputButtonStart, kPress, 1},
          {kBtn, InputButtonBack, kRelease, 2},
          {kBtn, InputButtonStart, 7, 2}},
         {{"InputKeyBack", "InputTypePress", 1},
          {"InputKeyStart", "InputTypePress", 2},
          {"InputKeyBack", "InputTypeShort", 1},
          {"InputKeyBack", "InputTypeRelease", 1},
          {"InputKeyStart", "InputTypeShort", 2},
          {"InputKeyStart", "InputTypeRelease", 2}}},
        {"a release with no press carries the key's last number",
         {{kBtn, InputButtonBack, kRelease, 2}},
         {{"InputKeyBack", "InputTypeShort", 0}, {"InputKeyBack", "InputTypeRelease", 0}}},
        {"the switch reaching Apps",
         {{kSw, InputSwitchPositionApps, 0, 3}},
         {{"InputKeyApps", "InputTypePress", 1},
          {"InputKeyApps", "InputTypeShort", 1},
          {"InputKeyApps", "InputTypeRelease", 1}}},
        {"encoder -2 and 0 step down, +1 up",
         {{kEnc, 0xFE, 0xFF, 3}, {kEnc, 0, 0, 3}, {kEnc, 1, 0, 3}},
         {{"InputKeyDown", "InputTypePress", 1},
          {"InputKeyDown", "InputTypeShort", 1},
          {"InputKeyDown", "InputTypeRelease", 1},
          {"InputKeyDown", "InputTypePress", 2},
          {"InputKeyDown", "InputTypeShort", 2},
          {"InputKeyDown", "InputTypeRelease", 2},
          {"InputKeyUp", "InputTypePress", 3},
          {"InputKeyUp", "InputTypeShort", 3},
          {"InputKeyUp", "InputTypeRelease", 3}}},
        {"values the peer never sends are dropped",
         {{kBtn, 3, kPress, 0}, {kSw, InputSwitchPositionMAX, 0, 0}, {3, 0, 0, 0}},
         {}},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Read before the messages go out, since presses move both. Example: with sequence at 3,
        // Back and Start take 4 and 5; the next case then has base 5 and back 4, and its lone
        // release of Back must carry 4.
        const uint32_t base = input->sequence, back = input->pin_states[InputKeyBack].sequence;
        std::vector<Seen> expected = c.expected;
        // Turns the table's relative numbers into real ones: with base 5, a 1 becomes 6, while 0
        // becomes Back's earlier number.
        for(auto& e : expected) e.sequence = e.sequence ? base + e.sequence : back;
        std::vector<Seen> got;
        for(const auto& m : c.messages) {
            message(input, m.device, m.b2, m.b3);
            // Waiting after each message keeps the passes apart. Sent together, the encoder steps
            // -2 and 0 could merge into a single Down instead of the two the table expects.
            for(const auto& e : wait_events(m.events)) got.push_back(e);
        }
        EXPECT_EQ(got, expected);
    }
    // One byte short of a whole message: it must be dropped without any event.
    const uint8_t short_message[3] = {kBtn, 0, kPress};
    input_intercom_rx_callback(short_message, sizeof(short_message), input);
    EXPECT_TRUE(wait_events(0).empty());
}

// The switch state changes at the Press of its key, and subscribers see each position.
TEST(InputService, SwitchStateFollowsTheSwitchKeys) {
    Input* input = start();
    go = true;
    {
        std::lock_guard lock(mutex);
        // The service is shared, so positions from earlier tests, such as Apps, may still be
        // listed.
        positions.clear();
    }
    // Press and release are split here to show that the state has already moved while the key is
    // still down.
    input_key_press(input, InputKeySettings);
    wait_events(1);
    uint8_t position = 0;
    vuxo_state_get(input_get_switch_pos(input), &position);
    EXPECT_EQ(position, InputSwitchPositionSettings);
    input_key_release(input, InputKeySettings);
    message(input, kSw, InputSwitchPositionTazu, 0);
    // Two events from the release of Settings (Short, Release) and three from the switch reaching
    // Tazu.
    wait_events(5);
    vuxo_state_get(input_get_switch_pos(input), &position);
    EXPECT_EQ(position, InputSwitchPositionTazu);
    // Taken only after the last wait_events, which locks the same non-recursive mutex and would
    // otherwise deadlock.
    std::lock_guard lock(mutex);
    EXPECT_EQ(positions, (std::vector<uint8_t>{InputSwitchPositionSettings, InputSwitchPositionTazu}));
}

// A held key: Long, then Repeats until the release, and no Short.
TEST(InputService, HeldKeyGivesLongThenRepeatsAndNoShort) {
    Input* input = start();
    go = true;
    input_key_press(input, InputKeyOk);
    // Can hold more than three events, as further Repeats may arrive during the closing 20 ms.
    const auto head = wait_events(3); // Press, Long, Repeat
    input_key_release(input, InputKeyOk);
    // A Repeat may slip in between the previous collection and the release, and may even satisfy
    // this wait by itself; the extra 20 ms then still picks up the Release.
    const auto tail = wait_events(1);
    // A release takes no new number, so this is still the number of the press.
    const uint32_t n = input->sequence;
    ASSERT_GE(head.size(), 3u);
    EXPECT_EQ(head[0], (Seen{"InputKeyOk", "InputTypePress", n}));
    EXPECT_EQ(head[1], (Seen{"InputKeyOk", "InputTypeLong", n}));
    for(size_t i = 2; i < head.size(); i++) EXPECT_EQ(head[i], (Seen{"InputKeyOk", "InputTypeRepeat", n}));
    ASSERT_FALSE(tail.empty());
    // Everything before the last event must be a Repeat, which also rules out a Short.
    for(size_t i = 0; i + 1 < tail.size(); i++) EXPECT_EQ(tail[i], (Seen{"InputKeyOk", "InputTypeRepeat", n}));
    EXPECT_EQ(tail.back(), (Seen{"InputKeyOk", "InputTypeRelease", n}));
}

TEST(InputService, NamesBothWays) {
    for(uint8_t k = 0; k < InputKeyMAX; k++) {
        // Starts outside the range tested, so a lookup that reports success without writing a
        // result fails. Two keys sharing one name would fail too, since one name cannot lead back
        // to both.
        InputKey back = InputKeyMAX;
        EXPECT_TRUE(input_key_from_name(input_get_key_name(k), &back));
        EXPECT_EQ(back, k);
    }
    for(uint8_t t = 0; t < InputTypeMAX; t++) {
        InputType back = InputTypeMAX;
        EXPECT_TRUE(input_type_from_name(input_get_type_name(t), &back));
        EXPECT_EQ(back, t);
    }
    InputKey key;
    InputType type;
    EXPECT_FALSE(input_key_from_name("inputkeyok", &key)); // exact only
    EXPECT_FALSE(input_type_from_name("InputTypeLongX", &type));
    EXPECT_STREQ(input_get_key_name(InputKeySettings), "InputKeySettings");
    // The death checks run in a child process, so the shared service in this one survives them.
    EXPECT_DEATH(input_get_key_name(InputKeyMAX), "Invalid input key");
    EXPECT_DEATH(input_get_type_name(InputTypeMAX), "Invalid input type");
    // The empty pattern matches any message: only the death itself is checked.
    EXPECT_DEATH(input_key_press(start(), InputKeyMAX), "");
}

extern "C" void input_cli_command(PipeSide* pipe, VuxoString* args, void* context);

// Text that a command prints on its thread while the test may be reading it. Inside the struct,
// mutex means this member and not the one guarding events; take() empties the text, has() leaves
// it.
struct Output {
    std::mutex mutex;
    std::string text;
    std::string take() {
        std::lock_guard lock(mutex);
        std::string out;
        out.swap(text);
        return out;
    }
    bool has(const std::string& part) {
        std::lock_guard lock(mutex);
        return text.find(part) != std::string::npos;
    }
};

void capture(const char* data, size_t size, void* context) {
    auto* out = static_cast<Output*>(context);
    std::lock_guard lock(out->mutex);
    out->text.append(data, size);
}

// Returns when the command does, so dump, which runs until Ctrl+C, needs a thread of its own. The
// argument string is owned here and freed afterwards.
void run_command(PipeSide* pipe, const char* line) {
    VuxoString* args = vuxo_string_alloc();
    vuxo_string_set_str(args, line);
    input_cli_command(pipe, args, nullptr);
    vuxo_string_free(args);
}

constexpr const char* kUsage = "Usage: input <command>\r\nCommands:\r\n\tdump - Dumps incoming input events\r\n"
                               "\tsend <key> <type> - Inject input\r\n";

// send puts exactly one event on the hub, number 0, with no timer and no switch change; a name
// that is not exact, a missing one or another command prints the usage.
TEST(InputCommand, SendPublishesOneEventOrPrintsTheUsage) {
    Input* input = start();
    go = true;
    // Drops leftovers of earlier tests, as the comparison below is exact.
    wait_events(0);
    Output out;
    vuxo_thread_set_stdout_callback(capture, &out);
    uint8_t before = 0, after = 0;
    vuxo_state_get(input_get_switch_pos(input), &before);
    run_command(nullptr, "send InputKeyBack InputTypeLong");
    // A real press of this key moves the switch state, which makes it the event to show that send
    // leaves the state alone.
    run_command(nullptr, "send InputKeySettings InputTypePress");
    vuxo_thread_stdout_flush();
    EXPECT_EQ(wait_events(2),
              (std::vector<Seen>{{"InputKeyBack", "InputTypeLong", 0}, {"InputKeySettings", "InputTypePress", 0}}));
    vuxo_state_get(input_get_switch_pos(input), &after);
    EXPECT_EQ(after, before);
    EXPECT_EQ(out.take(), "");
    // In turn: a type not given in full, a key in the wrong case, no type, no command, an unknown
    // command.
    for(const char* line :
        {"send InputKeyBack Long", "send inputkeyback InputTypeLong", "send InputKeyOk", "", "frob"}) {
        SCOPED_TRACE(line);
        run_command(nullptr, line);
        vuxo_thread_stdout_flush();
        EXPECT_EQ(out.take(), kUsage);
    }
    EXPECT_TRUE(wait_events(0).empty());
    // out is a local variable, so the callback must let go of it before the test returns.
    vuxo_thread_set_stdout_callback(nullptr, nullptr);
}

// Shared by the test and the dump thread. It lives on the test's stack, so the thread is joined
// before the test ends.
struct DumpJob {
    PipeSide* pipe;
    Output out;
};

// dump prints each event of the hub until Ctrl+C, then lets go of the hub, which keeps
// publishing.
TEST(InputCommand, DumpPrintsEventsUntilCtrlC) {
    Input* input = start();
    go = true;
    wait_events(0);
    PipeSideBundle pipe = pipe_alloc(64, 1);
    DumpJob job{pipe.bobs_side, {}};
    VuxoThread* thread = vuxo_thread_alloc_ex(
        "InputDump", 2048,
        [](void* p) -> int32_t {
            auto* j = static_cast<DumpJob*>(p);
            vuxo_thread_set_stdout_callback(capture, &j->out);
            run_command(j->pipe, "dump");
            vuxo_thread_stdout_flush();
            return 0;
        },
        &job);
    vuxo_thread_start(thread);
    // The key is toggled only once the banner has appeared, so its events meet a running dump. The
    // last has() decides, so a banner that comes during the final delay still counts.
    ASSERT_TRUE([&] {
        for(int i = 0; i < 5000 && !job.out.has("Press CTRL+C to stop\r\n"); i++) vuxo_delay_ms(1);
        return job.out.has("Press CTRL+C to stop\r\n");
    }());
    input_key_toggle(input, InputKeyStart);
    const char* expected = "key: InputKeyStart type: InputTypeRelease\r\n";
    // Release is the last of the three events; sending Ctrl+C before its line is out could cut the
    // dump short.
    for(int i = 0; i < 5000 && !job.out.has(expected); i++) vuxo_delay_ms(1);
    pipe_send(pipe.alices_side, "\x03", 1);
    // After the join the thread has flushed its output, so the text compared below is complete.
    vuxo_thread_join(thread);
    vuxo_thread_free(thread);
    EXPECT_EQ(job.out.take(),
              std::string("Press CTRL+C to stop\r\n") +
                  "key: InputKeyStart type: InputTypePress\r\n"
                  "key: InputKeyStart type: InputTypeShort\r\n" +
                  expected);
    // on_event recorded the same three events; they are removed so that the next count covers the
    // second toggle alone.
    wait_events(3);
    input_key_toggle(input, InputKeyStart); // nobody dumps now: the hub is not held up
    EXPECT_EQ(wait_events(3).size(), 3u);
    pipe_free(pipe.alices_side);
    pipe_free(pipe.bobs_side);
}

// Stopped while a publisher waits on its full queue: the dump still ends and the publisher goes
// on (it drops what the dump no longer takes) instead of both waiting for ever.
TEST(InputCommand, DumpStopsWhileThePublisherWaitsOnItsQueue) {
    Input* input = start();
    go = true;
    PipeSideBundle pipe = pipe_alloc(64, 1);
    DumpJob job{pipe.bobs_side, {}};
    VuxoThread* dumper = vuxo_thread_alloc_ex(
        "InputDump", 2048,
        [](void* p) -> int32_t {
            auto* j = static_cast<DumpJob*>(p);
            vuxo_thread_set_stdout_callback(capture, &j->out);
            run_command(j->pipe, "dump");
            return 0;
        },
        &job);
    vuxo_thread_start(dumper);
    for(int i = 0; i < 5000 && !job.out.has("Press CTRL+C"); i++) vuxo_delay_ms(1);
    pipe_send(pipe.alices_side, "\x03", 1); // read before the next poll: the queue fills meanwhile
    VuxoThread* publisher = vuxo_thread_alloc_ex(
        "Flood", 2048,
        [](void* p) -> int32_t {
            // Published straight to the hub, past the key handling, so the service's sequence and
            // key states stay as they were.
            InputEvent event{InputKeyOk, InputTypeRepeat, 0, 0};
            for(int i = 0; i < 40; i++) vuxo_pubsub_publish(static_cast<Input*>(p)->event_pubsub, &event);
            return 0;
        },
        input);
    vuxo_thread_start(publisher);
    // The two joins are the check: if dump and publisher waited for each other, the test would
    // hang here instead of failing an assertion.
    vuxo_thread_join(dumper);
    vuxo_thread_join(publisher);
    vuxo_thread_free(dumper);
    vuxo_thread_free(publisher);
    // Removes the 40 Repeats that on_event recorded as well, so that none is left in the shared
    // list.
    wait_events(40);
    // Both ends are freed only now, since the dump read its end until it was joined.
    pipe_free(pipe.alices_side);
    pipe_free(pipe.bobs_side);
}

} // namespace
