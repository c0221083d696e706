// JSON forms byte for byte, the readers' rejections and the validation rules.
#include "timer_test.h"

#include <cstring>

using namespace timer_test;

namespace {

// Returns only the profile part of the default settings for an id. The local struct is not
// initialised here, so everything in the result comes from tazu_timer_settings_get_default.
TazuTimerProfile builtin(TazuTimerProfileId id) {
    TazuTimerSettings s;
    tazu_timer_settings_get_default(&s, id);
    return s.profile;
}

// Builds the fixture for the write and read-back test. The struct starts zeroed, so whatever is
// not set below is written as zero or false: show_work_phase_only comes out false in each expected
// text because is_show_work_only_enabled is never touched. Despite the name, the card is paused.
// Changing a value here means changing the expected JSON strings too.
TazuTimerSnapshot running_snapshot(TazuTimerSnapshotType type) {
    TazuTimerSnapshot s{};
    s.type = type;
    strcpy(s.common.card_id, "0a1b2c3d-4e5f-6789-abcd-ef0123456789");
    s.common.is_paused = true;
    strcpy(s.app_config.theme_name, "tazu");
    s.app_config.is_smart_home_enabled = true;
    // Too large for 32 bits, so a timestamp narrowed anywhere between writing and reading back
    // would change the text.
    s.timestamp_ms = 1767225600123LL;
    // Only the part that belongs to the type is filled in. An infinite snapshot has no part of its
    // own and keeps just the common fields.
    if(type == TazuTimerSnapshotTypeSimple) s.simple.time_left_ms = 250000;
    if(type == TazuTimerSnapshotTypeInterval) {
        // The values are positional: interval 3, 300000 ms in total, 120000 ms left. The config
        // below is work, rest, cycles, autostart. Reordering the struct fields would silently
        // change what these lines mean.
        s.interval.state = {3, 300000, 120000};
        s.interval.config = {1200000, 300000, 3, true};
    }
    return s;
}

// True means only that the shape was accepted. Limits such as the longest duration are checked
// separately by tazu_timer_profile_is_valid, which callers run after this succeeds.
bool parse_profile(const std::string& text, TazuTimerProfile* out) {
    return tazu_timer_profile_deserialize(out, text.data(), text.size());
}

// Wraps the varying parts in an otherwise complete profile. timer_settings and options are pasted
// as raw JSON, so a case can pass null, a number or a quoted string in place of an object. The id
// goes between quotes that are already there. Nothing is escaped, so arguments must be fit to
// paste as they are.
std::string
profile_with(const std::string& timer_settings, const std::string& id = "0a1b2c3d-4e5f-6789-abcd-ef0123456789",
             const std::string& options = R"({"theme":"x","show_work_phase_only":false,"trigger_smart_home":true})") {
    return R"({"sort_order":1,"title":"t","id":")" + id + R"(","timer_settings":)" + timer_settings +
        R"(,"tazu_bar_settings":)" + options + R"(,"profile_timestamp_ms":5})";
}

} // namespace

// These comparisons fix the key order and the absence of whitespace as well as the values, so
// adding or moving a key in the writer breaks them.
TEST(TimerJson, BuiltInProfilesAndTheFirstSnapshotAreWrittenExactly) {
    EXPECT_EQ(
        profile_text(builtin(TazuTimerProfileIdTazu)),
        R"({"sort_order":-1,"title":"tazu","id":"00000000-0000-0000-0000-000000000000","timer_settings":{"type":"INTERVAL","interval_work_ms":1200000,"interval_rest_ms":300000,"interval_work_cycles_count":3,"is_autostart_enabled":false},"tazu_bar_settings":{"theme":"tazu","show_work_phase_only":false,"trigger_smart_home":true},"profile_timestamp_ms":0})");
    // An infinite timer writes its type alone, with no duration keys, unlike the interval settings
    // above.
    EXPECT_EQ(
        profile_text(builtin(TazuTimerProfileIdCustom)),
        R"({"sort_order":-1,"title":"custom","id":"00000000-0000-0000-0000-000000000001","timer_settings":{"type":"INFINITE"},"tazu_bar_settings":{"theme":"keep_out","show_work_phase_only":true,"trigger_smart_home":true},"profile_timestamp_ms":0})");
    // A zeroed snapshot has type NOT_STARTED. The card id and pause flag are left out for that
    // type, but the options object is still written, with an empty theme.
    TazuTimerSnapshot first{};
    EXPECT_EQ(
        snapshot_text(first),
        R"({"snapshot":{"type":"NOT_STARTED","tazu_bar_settings":{"theme":"","show_work_phase_only":false,"trigger_smart_home":false}},"snapshot_timestamp_ms":0})");
}

TEST(TimerJson, SnapshotsOfEveryTypeAreWrittenInOrderAndReadBack) {
    const struct {
        TazuTimerSnapshotType type;
        const char* text;
    } cases[] = {
        {TazuTimerSnapshotTypeInfinite,
         R"({"snapshot":{"type":"INFINITE","card_id":"0a1b2c3d-4e5f-6789-abcd-ef0123456789","is_paused":true,"tazu_bar_settings":{"theme":"tazu","show_work_phase_only":false,"trigger_smart_home":true}},"snapshot_timestamp_ms":1767225600123})"},
        {TazuTimerSnapshotTypeSimple,
         R"({"snapshot":{"type":"SIMPLE","card_id":"0a1b2c3d-4e5f-6789-abcd-ef0123456789","is_paused":true,"time_left_ms":250000,"tazu_bar_settings":{"theme":"tazu","show_work_phase_only":false,"trigger_smart_home":true}},"snapshot_timestamp_ms":1767225600123})"},
        {TazuTimerSnapshotTypeInterval,
         R"({"snapshot":{"type":"INTERVAL","card_id":"0a1b2c3d-4e5f-6789-abcd-ef0123456789","is_paused":true,"current_interval":3,"current_interval_time_total_ms":300000,"current_interval_time_left_ms":120000,"interval_settings":{"type":"INTERVAL","interval_work_ms":1200000,"interval_rest_ms":300000,"interval_work_cycles_count":3,"is_autostart_enabled":true},"tazu_bar_settings":{"theme":"tazu","show_work_phase_only":false,"trigger_smart_home":true}},"snapshot_timestamp_ms":1767225600123})"},
    };
    for(const auto& c : cases) {
        // Each expected text belongs to the fixture for its type, so the same string serves as the
        // writer's output and then as the reader's input.
        const TazuTimerSnapshot s = running_snapshot(c.type);
        EXPECT_EQ(snapshot_text(s), c.text);
        TazuTimerSnapshot back{};
        // Stops the test on failure, since comparing a snapshot that was not read would tell
        // nothing.
        ASSERT_TRUE(tazu_timer_snapshot_deserialize(&back, c.text, strlen(c.text))) << c.text;
        // Writing the result again compares every field that appears in the JSON without comparing
        // the structs themselves, whose padding bytes need not match.
        EXPECT_EQ(snapshot_text(back), c.text);
        EXPECT_TRUE(tazu_timer_snapshot_is_valid(&back));
    }
    // A type above 3 cannot be written.
    TazuTimerSnapshot bad{};
    bad.type = TazuTimerSnapshotTypeMax;
    // The death assertion runs the call in a child process and matches its error output, so the
    // halt does not end the test run.
    EXPECT_DEATH(tazu_timer_snapshot_serialize(&bad), "Invalid TazuTimerSnapshotType value");
}

// Each case passes two gates: the reader decides on shape, then validation decides on limits. The
// rows sit on both sides of the edges: a simple time may be 0 to 86400000 ms, interval phases
// start at 300000 ms and 28800000 ms is still accepted, and cycles run from 2 to 35. An id needs
// 36 characters, hyphens in place and hex digits in either case; a bad one still parses and fails
// only in validation.
TEST(TimerJson, ProfileReadingAndValidation) {
    const std::string infinite = R"({"type":"INFINITE"})";
    const struct {
        std::string text;
        bool parses;
        // Read only when parses is true. In rejected rows the value is a filler.
        bool valid;
    } cases[] = {
        {profile_with(R"({"type":"SIMPLE","total_time_ms":86400000})"), true, true},
        {profile_with(R"({"type":"SIMPLE","total_time_ms":0})"), true, true},
        {profile_with(R"({"type":"SIMPLE","total_time_ms":86400001})"), true, false},
        {profile_with(
             R"({"type":"INTERVAL","interval_work_ms":300000,"interval_rest_ms":28800000,"interval_work_cycles_count":2,"is_autostart_enabled":true})"),
         true, true},
        {profile_with(
             R"({"type":"INTERVAL","interval_work_ms":300000,"interval_rest_ms":300000,"interval_work_cycles_count":35,"is_autostart_enabled":true})"),
         true, true},
        {profile_with(
             R"({"type":"INTERVAL","interval_work_ms":300000,"interval_rest_ms":300000,"interval_work_cycles_count":1,"is_autostart_enabled":true})"),
         true, false},
        {profile_with(
             R"({"type":"INTERVAL","interval_work_ms":300000,"interval_rest_ms":300000,"interval_work_cycles_count":36,"is_autostart_enabled":true})"),
         true, false},
        {profile_with(
             R"({"type":"INTERVAL","interval_work_ms":299999,"interval_rest_ms":300000,"interval_work_cycles_count":3,"is_autostart_enabled":true})"),
         true, false},
        {profile_with(
             R"({"type":"INTERVAL","interval_work_ms":28800001,"interval_rest_ms":300000,"interval_work_cycles_count":3,"is_autostart_enabled":true})"),
         true, false},
        {profile_with(
             R"({"type":"INTERVAL","interval_work_ms":300000,"interval_rest_ms":299999,"interval_work_cycles_count":3,"is_autostart_enabled":true})"),
         true, false},
        {profile_with(infinite, "0A1B2C3D-4E5F-6789-ABCD-EF0123456789"), true, true},
        {profile_with(infinite, "0a1b2c3d_4e5f-6789-abcd-ef0123456789"), true, false},
        {profile_with(infinite, "0a1b2c3d-4e5f-6789-abcd-ef012345678"), true, false},
        {profile_with(infinite, "0a1b2c3d-4e5f-6789-abcd-ef012345678g"), true, false},
        {profile_with(infinite, "0a1b2c3d-4e5f-6789-abcd-ef0123456789", "null"), true, true},
        // Reading rejects shapes: a wrong type name, a missing or mistyped key, bad options.
        {profile_with(R"({"type":"infinite"})"), false, false},
        {profile_with(R"({"type":"SIMPLE"})"), false, false},
        {profile_with(R"({"type":"SIMPLE","total_time_ms":"5"})"), false, false},
        {profile_with(
             R"({"type":"INTERVAL","interval_work_ms":300000,"interval_rest_ms":300000,"interval_work_cycles_count":3})"),
         false, false},
        {profile_with(R"("INFINITE")"), false, false},
        {profile_with(infinite, "0a1b2c3d-4e5f-6789-abcd-ef0123456789",
                      R"({"theme":"x","show_work_phase_only":false})"),
         false, false},
        {profile_with(infinite, "0a1b2c3d-4e5f-6789-abcd-ef0123456789", "5"), false, false},
        {R"({"title":"t","id":"x","timer_settings":{"type":"INFINITE"},"profile_timestamp_ms":1})", false, false},
        {R"({"sort_order":1,"title":"t","id":"x","timer_settings":{"type":"INFINITE"}})", false, false},
        {R"([1,2])", false, false},
        {R"({"sort_order":1,)", false, false},
    };
    for(const auto& c : cases) {
        // A fresh profile for each row keeps values from an earlier case out of the validity
        // check.
        TazuTimerProfile p{};
        ASSERT_EQ(parse_profile(c.text, &p), c.parses) << c.text;
        if(c.parses) {
            EXPECT_EQ(tazu_timer_profile_is_valid(&p), c.valid) << c.text;
        }
    }
}

TEST(TimerJson, ProfileFieldsAreConvertedAndCut) {
    // Absent options are all cleared; numbers drop their fraction; the title is cut to 128 bytes
    // without splitting a character; timestamps keep their 64 bits.
    std::string title(127, 'a');
    // The added character takes two bytes in UTF-8, making the title 129 bytes. A plain cut at 128
    // would keep its first byte alone, so the whole character has to go and 127 bytes remain.
    title += "\xc3\xa9";
    const std::string text = R"({"sort_order":-3.9,"title":")" + title +
        R"(","id":"0a1b2c3d-4e5f-6789-abcd-ef0123456789EXTRA","timer_settings":{"type":"SIMPLE","total_time_ms":1500.7},"profile_timestamp_ms":1767225600123.9})";
    TazuTimerProfile p{};
    ASSERT_TRUE(parse_profile(text, &p));
    // The fraction is dropped towards zero: -3.9 becomes -3, where rounding down would give -4.
    EXPECT_EQ(p.metadata.sort_order, -3);
    EXPECT_EQ(std::string(p.metadata.title), std::string(127, 'a'));
    // Text after the 36th character is dropped without rejecting the profile, so the trailing
    // EXTRA disappears.
    EXPECT_STREQ(p.metadata.card_id, "0a1b2c3d-4e5f-6789-abcd-ef0123456789");
    EXPECT_EQ(p.timer_config.simple.total_time_ms, 1500u);
    EXPECT_EQ(p.timestamp_ms, 1767225600123LL);
    // Profiles and snapshots differ here: absent options leave a profile with an empty theme and
    // cleared flags, while a snapshot gets the built-in default.
    EXPECT_STREQ(p.app_config.theme_name, "");
    EXPECT_FALSE(p.app_config.is_smart_home_enabled);
    EXPECT_FALSE(p.app_config.is_show_work_only_enabled);
    // Out-of-range numbers are clamped, not undefined.
    const std::string huge = profile_with(R"({"type":"SIMPLE","total_time_ms":-5})");
    // The profile is reused and still holds 1500 from the first read, so the 0 below shows that -5
    // was clamped and stored.
    ASSERT_TRUE(parse_profile(huge, &p));
    EXPECT_EQ(p.timer_config.simple.total_time_ms, 0u);
    ASSERT_TRUE(parse_profile(profile_with(R"({"type":"SIMPLE","total_time_ms":1e20})"), &p));
    // Clamping happens while reading, so the call succeeds even though the result is far above the
    // 86400000 ms that validation allows.
    EXPECT_EQ(p.timer_config.simple.total_time_ms, UINT32_MAX);
    // A length is honoured: the payload need not be terminated.
    const std::string framed = profile_with(R"({"type":"INFINITE"})") + "garbage";
    // Subtracting 7 removes exactly the word garbage, so the length ends on the closing brace.
    EXPECT_TRUE(tazu_timer_profile_deserialize(&p, framed.data(), framed.size() - 7));
}

TEST(TimerJson, SnapshotReadingAndValidation) {
    // A fragment of two members without braces, to be pasted after the type. Cases that need a bad
    // id or no pause flag spell out the whole text instead.
    const std::string id = R"("card_id":"0a1b2c3d-4e5f-6789-abcd-ef0123456789","is_paused":false)";
    // Builds an interval snapshot around a raw state fragment and an unquoted cycle count. The
    // nested interval_settings has no type key, although the writer emits one, so the accepted
    // rows also show that the reader does not require it.
    auto interval = [&](const std::string& state, const std::string& cycles = "3") {
        return R"({"snapshot":{"type":"INTERVAL",)" + id + "," + state +
            R"(,"interval_settings":{"interval_work_ms":1200000,"interval_rest_ms":300000,"interval_work_cycles_count":)" +
            cycles + R"(,"is_autostart_enabled":false}},"snapshot_timestamp_ms":7})";
    };
    // Interval 68 passes and 69 fails although the config has 3 cycles, so this bound does not
    // follow from the configured count. Time left may not exceed the total: 300001 of 300000
    // fails. The nested config is validated too, which is why a cycle count of 1 fails. A
    // 35-character card id is refused by the reader here, whereas a profile with one parses and
    // fails only in validation.
    const struct {
        std::string text;
        bool parses;
        bool valid;
    } cases[] = {
        {R"({"snapshot":{"type":"NOT_STARTED"},"snapshot_timestamp_ms":1})", true, true},
        {R"({"snapshot":{"type":"INFINITE",)" + id + R"(},"snapshot_timestamp_ms":1})", true, true},
        {R"({"snapshot":{"type":"SIMPLE",)" + id + R"(,"time_left_ms":86400000},"snapshot_timestamp_ms":1})", true,
         true},
        {R"({"snapshot":{"type":"SIMPLE",)" + id + R"(,"time_left_ms":86400001},"snapshot_timestamp_ms":1})", true,
         false},
        {interval(
             R"("current_interval":68,"current_interval_time_total_ms":300000,"current_interval_time_left_ms":120000)"),
         true, true},
        {interval(
             R"("current_interval":69,"current_interval_time_total_ms":300000,"current_interval_time_left_ms":120000)"),
         true, false},
        {interval(
             R"("current_interval":3,"current_interval_time_total_ms":300000,"current_interval_time_left_ms":300001)"),
         true, false},
        {interval(
             R"("current_interval":3,"current_interval_time_total_ms":28800001,"current_interval_time_left_ms":28800001)"),
         true, false},
        {interval(R"("current_interval":3,"current_interval_time_total_ms":300000,"current_interval_time_left_ms":1)",
                  "1"),
         true, false},
        {R"({"snapshot":{"type":"INFINITE","card_id":"0a1b2c3d_4e5f-6789-abcd-ef0123456789","is_paused":false},"snapshot_timestamp_ms":1})",
         true, false},
        // Shape errors.
        {R"({"snapshot":{"type":"INFINITE","card_id":"0a1b2c3d-4e5f-6789-abcd-ef012345678","is_paused":false},"snapshot_timestamp_ms":1})",
         false, false},
        {R"({"snapshot":{"type":"INFINITE",)" + id + R"(},"snapshot_timestamp_ms":"1"})", false, false},
        {R"({"snapshot":{"type":"PAUSED",)" + id + R"(},"snapshot_timestamp_ms":1})", false, false},
        {R"({"snapshot":{"type":"SIMPLE",)" + id + R"(},"snapshot_timestamp_ms":1})", false, false},
        {R"({"snapshot":{"type":"INFINITE","card_id":"0a1b2c3d-4e5f-6789-abcd-ef0123456789"},"snapshot_timestamp_ms":1})",
         false, false},
        {interval(R"("current_interval":3,"current_interval_time_total_ms":300000)"), false, false},
        {R"({"snapshot":"INFINITE","snapshot_timestamp_ms":1})", false, false},
        {R"("snapshot")", false, false},
    };
    for(const auto& c : cases) {
        TazuTimerSnapshot s{};
        // The length comes from the string, and a mismatch ends the test with the offending JSON
        // printed.
        ASSERT_EQ(tazu_timer_snapshot_deserialize(&s, c.text.data(), c.text.size()), c.parses) << c.text;
        if(c.parses) {
            EXPECT_EQ(tazu_timer_snapshot_is_valid(&s), c.valid) << c.text;
        }
    }
    // Missing, null or incomplete options become the built-in default.
    for(const char* options : {"", R"(,"tazu_bar_settings":null)", R"(,"tazu_bar_settings":{"theme":"x"})"}) {
        const std::string text =
            R"({"snapshot":{"type":"INFINITE",)" + id + options + R"(},"snapshot_timestamp_ms":1})";
        TazuTimerSnapshot s{};
        ASSERT_TRUE(tazu_timer_snapshot_deserialize(&s, text.data(), text.size())) << text;
        // An incomplete object is replaced as a whole: theme x is not kept. The snapshot starts
        // zeroed, so tazu and the smart home flag can only have been set by the reader. A profile
        // with incomplete options is rejected instead.
        EXPECT_STREQ(s.app_config.theme_name, "tazu");
        EXPECT_TRUE(s.app_config.is_smart_home_enabled);
        EXPECT_FALSE(s.app_config.is_show_work_only_enabled);
    }
}

// Display names are separate from the JSON type names: the infinite mode shows as Off but is
// written as INFINITE.
TEST(TimerJson, NameTablesHaltOutOfRange) {
    EXPECT_STREQ(tazu_timer_get_mode_names()[TazuTimerModeInfinite], "Off");
    EXPECT_STREQ(tazu_timer_get_state_name(TazuTimerStateRest), "Rest");
    EXPECT_STREQ(tazu_timer_get_profile_name(TazuTimerProfileIdCustom), "custom");
    // The Max values lie just outside what the lookups accept. Each must stop the program through
    // its check rather than return a pointer from beyond the table.
    EXPECT_DEATH(tazu_timer_get_state_name(TazuTimerStateMax), "vuxo_check failed");
    EXPECT_DEATH(tazu_timer_get_mode_name(TazuTimerModeMax), "vuxo_check failed");
    EXPECT_DEATH(tazu_timer_get_profile_name(TazuTimerProfileIdMax), "vuxo_check failed");
}
