// The supervisor's decisions: which warning shows for a set of warnings, which events the
// sources stand for, what a key does under each warning, the partitions' verdict at start and
// the countdown's seconds.
#include "supervisor_i.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Builds a mask bit by the same shift as the code under test, so the cases can name warnings
// instead of numbers. It holds for types below 32.
constexpr uint32_t bit(SupervisorWarningType t) {
    return 1u << t;
}

// The table checks the choice from a fixed mask; the second half carries one mask through updates,
// so each result depends on the ones before it.
TEST(SupervisorWarnings, TheLowestSetWarningShowsAndTheNextTakesOverWhenItClears) {
    struct Case {
        uint32_t mask;
        SupervisorWarningType shown;
    };
    // The pairs prove priority and not just lookup: in each, both bits are known warnings and the
    // lower type must win. The empty mask and the last row both have to end at Max.
    const Case cases[] = {
        {0, SupervisorWarningTypeMax},
        {bit(SupervisorWarningTypeBatteryLow), SupervisorWarningTypeBatteryLow},
        {bit(SupervisorWarningTypeBatteryCritical) | bit(SupervisorWarningTypeBatteryLow),
         SupervisorWarningTypeBatteryCritical},
        // A missing battery covers the countdown (which then pauses).
        {bit(SupervisorWarningTypeBatteryNotReady) | bit(SupervisorWarningTypeBatteryCritical),
         SupervisorWarningTypeBatteryNotReady},
        {bit(SupervisorWarningTypeStorageNoExternal) | bit(SupervisorWarningTypeIntercomError),
         SupervisorWarningTypeStorageNoExternal},
        {bit(SupervisorWarningTypeIntercomError), SupervisorWarningTypeIntercomError},
        {1u << 7 | 1u << 31, SupervisorWarningTypeMax}, // bits of no warning
    };
    // The mask is streamed in hex so that a failure shows which bits were set.
    for(const Case& c : cases) EXPECT_EQ(supervisor_shown_warning(c.mask), c.shown) << std::hex << c.mask;

    uint32_t mask = 0;
    mask = supervisor_warnings_update(mask, SupervisorWarningTypeBatteryLow, true);
    mask = supervisor_warnings_update(mask, SupervisorWarningTypeBatteryCritical, true);
    mask = supervisor_warnings_update(mask, SupervisorWarningTypeBatteryCritical, true); // twice: once set
    EXPECT_EQ(supervisor_shown_warning(mask), SupervisorWarningTypeBatteryCritical);
    // The critical warning was set twice, yet one clear must uncover the low one: warnings are
    // flags and are not counted.
    mask = supervisor_warnings_update(mask, SupervisorWarningTypeBatteryCritical, false);
    EXPECT_EQ(supervisor_shown_warning(mask), SupervisorWarningTypeBatteryLow);
    mask = supervisor_warnings_update(mask, SupervisorWarningTypeBatteryLow, false);
    mask = supervisor_warnings_update(mask, SupervisorWarningTypeBatteryLow, false); // clearing a clear one
    EXPECT_EQ(mask, 0u);
    // Max is the first value out of range. A death test runs the call in a child process, so the
    // crash doesn't end the test program, and the text is matched against what the child wrote to
    // its error output.
    EXPECT_DEATH(supervisor_warnings_update(0, SupervisorWarningTypeMax, true), "Invalid warning type");
}

TEST(SupervisorWarnings, OnlyBatteryEventsAndFailedLinksBecomeEvents) {
    struct Case {
        PowerEventType power;
        bool taken;
        SupervisorEventType event;
    };
    // Rows with taken false leave the event as {}, since it isn't compared for them.
    const Case cases[] = {
        {PowerEventBatteryNormalStart, false, {}},
        {PowerEventBatteryNormalStop, false, {}},
        {PowerEventBatteryLowStart, true, SupervisorEventTypeBatteryLowStart},
        {PowerEventBatteryLowStop, true, SupervisorEventTypeBatteryLowStop},
        {PowerEventBatteryCriticalStart, true, SupervisorEventTypeBatteryCriticalStart},
        {PowerEventBatteryCriticalStop, true, SupervisorEventTypeBatteryCriticalStop},
        {PowerEventBatteryNotPresent, true, SupervisorEventTypeBatteryNotPresent},
        {PowerEventBatteryPresent, true, SupervisorEventTypeBatteryPresent},
        {PowerEventChargingStateUpdate, false, {}},
        {PowerEventChargeAmountUpdate, false, {}},
        {PowerEventUsbConnectionStateUpdate, false, {}},
    };
    for(const Case& c : cases) {
        // Starts from an event no row expects, so a call that returns true without writing its
        // result fails the comparison below.
        SupervisorEventType event = SupervisorEventTypeOKPressed;
        EXPECT_EQ(supervisor_event_from_power(c.power, &event), c.taken) << c.power;
        // What the output holds after a refusal is left unchecked here.
        if(c.taken) {
            EXPECT_EQ(event, c.event) << c.power;
        }
    }

    // Walks each number from Ok to ErrorTimeout, so both sides of the Unknown boundary are
    // covered.
    for(uint8_t status = IntercomStatusOk; status <= IntercomStatusErrorTimeout; status++) {
        SupervisorEventType event = SupervisorEventTypeOKPressed;
        const bool failed = status > IntercomStatusUnknown;
        // The status is an 8-bit integer, which a stream would print as a character; the cast
        // makes a failure show the number.
        EXPECT_EQ(supervisor_event_from_intercom(status, &event), failed) << int(status);
        if(failed) {
            EXPECT_EQ(event, SupervisorEventTypeIntercomError);
        }
    }
}

TEST(SupervisorWarnings, KeysPassSwallowOrAskForTheOkAction) {
    struct Case {
        SupervisorWarningType shown;
        InputKey key;
        InputType type;
        SupervisorKeyVerdict verdict;
    };
    // Each row is one key event under one shown warning. The Ok press and Ok release under the
    // same storage warning differ only in type, which pins down that the action belongs to the
    // press.
    const Case cases[] = {
        {SupervisorWarningTypeMax, InputKeyOk, InputTypePress, SupervisorKeyPass},
        // The intercom error swallows every key, Ok included, and has no action.
        {SupervisorWarningTypeIntercomError, InputKeyOk, InputTypePress, SupervisorKeyConsume},
        {SupervisorWarningTypeIntercomError, InputKeyBack, InputTypeShort, SupervisorKeyConsume},
        {SupervisorWarningTypeIntercomError, InputKeyUp, InputTypeRelease, SupervisorKeyConsume},
        {SupervisorWarningTypeBatteryNotReady, InputKeyStart, InputTypePress, SupervisorKeyConsume},
        // A storage warning acts on the Ok press only; the rest of that press and other keys are swallowed.
        {SupervisorWarningTypeStorageNoPartitions, InputKeyOk, InputTypePress, SupervisorKeyOk},
        {SupervisorWarningTypeStorageNoPartitions, InputKeyOk, InputTypeRelease, SupervisorKeyConsume},
        {SupervisorWarningTypeStorageNoBackup, InputKeyOk, InputTypePress, SupervisorKeyOk},
        {SupervisorWarningTypeStorageNoExternal, InputKeyOk, InputTypePress, SupervisorKeyOk},
        {SupervisorWarningTypeStorageNoExternal, InputKeyDown, InputTypePress, SupervisorKeyConsume},
        // The battery warnings leave the keys to what runs.
        {SupervisorWarningTypeBatteryCritical, InputKeyOk, InputTypePress, SupervisorKeyPass},
        {SupervisorWarningTypeBatteryLow, InputKeyBack, InputTypePress, SupervisorKeyPass},
    };
    for(const Case& c : cases) {
        // Value-initialised, so the fields the cases don't set are zero and can't vary between
        // runs.
        InputEvent event{};
        event.key = c.key;
        event.type = c.type;
        EXPECT_EQ(supervisor_key_verdict(c.shown, &event), c.verdict)
            << "warning " << c.shown << " key " << int(c.key) << " type " << int(c.type);
    }
}

// Covers all four combinations of the two flags, then checks that each storage warning's table row
// carries the matching action. A row moved out of type order would pair a warning with the wrong
// format action and fail here.
TEST(SupervisorWarnings, PartitionsAtStartAndTheirActions) {
    EXPECT_EQ(supervisor_storage_warning(true, true), SupervisorWarningTypeMax);
    EXPECT_EQ(supervisor_storage_warning(false, false), SupervisorWarningTypeStorageNoPartitions);
    EXPECT_EQ(supervisor_storage_warning(false, true), SupervisorWarningTypeStorageNoBackup);
    EXPECT_EQ(supervisor_storage_warning(true, false), SupervisorWarningTypeStorageNoExternal);
    EXPECT_EQ(supervisor_warnings[SupervisorWarningTypeStorageNoPartitions].ok_action,
              SupervisorOkActionMakeFilesystem);
    EXPECT_EQ(supervisor_warnings[SupervisorWarningTypeStorageNoBackup].ok_action, SupervisorOkActionFormatBackup);
    EXPECT_EQ(supervisor_warnings[SupervisorWarningTypeStorageNoExternal].ok_action, SupervisorOkActionFormatExternal);
    // Compares the characters, not the pointers, and so fixes the wording along with its line
    // breaks.
    EXPECT_STREQ(supervisor_warnings[SupervisorWarningTypeStorageNoPartitions].back_text,
                 "Incorrect partitions\nPress OK to format\nDevice will reboot");
}

TEST(SupervisorWarnings, CountdownFrom30NeverBelowZero) {
    // The values sit around the boundary: 29 leaves one second, 30 leaves none, and 31 and
    // UINT32_MAX would wrap to large numbers if the subtraction were done unguarded.
    const std::pair<uint32_t, size_t> cases[] = {{0, 30}, {1, 29}, {29, 1}, {30, 0}, {31, 0}, {UINT32_MAX, 0}};
    for(const auto& [ticks, left] : cases) EXPECT_EQ(supervisor_countdown_left(ticks), left) << ticks;
}

} // namespace
