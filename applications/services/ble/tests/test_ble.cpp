// The BLE service on a hand-set link whose far end answers as the radio does: what it sends at
// start, the device name on every change, and the Device Events value with its confirmation and
// its time-out. One service for the whole program; the cases run in order on it.
#include "ble_doubles.h"
#include "ble_i.h"
#include "storage_double.h"

#include <gtest/gtest.h>
#include <test_support/log_capture.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>
#include <vuxo/core/thread.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Polls the check about once a millisecond for up to 20000 rounds, so a failing wait ends after
// roughly 20 seconds and a true one returns at once. The check runs many times and should
// therefore only read.
bool eventually(const std::function<bool()>& check) {
    for(int i = 0; i < 20000; i++) {
        if(check()) return true;
        vuxo_delay_ms(1);
    }
    return false;
}

int32_t ble_thread(void*) {
    return ble_srv(nullptr);
}

// Starts the one service of the program on the first call and hands out the same pointer
// afterwards. The log capture, the storage, the far end and the device name are set up before the
// thread starts, because the service uses them from its first steps and the cases count its log
// lines.
Ble* service() {
    static Ble* ble;
    if(ble) return ble;
    vuxo_log_add_handler({log_capture, nullptr});
    vuxo_log_set_level(VuxoLogLevelDebug);
    storage_double_init();
    ble_doubles_start();
    device_name_startup();
    VuxoThread* t = vuxo_thread_alloc_ex("BleSrv", 4096, ble_thread, nullptr);
    vuxo_thread_set_appid(t, "ble");
    vuxo_thread_start(t);
    ble = static_cast<Ble*>(vuxo_record_open(RECORD_BLE));
    // The count must be exactly 1, so a second start of the services would fail here as well. No
    // case looks at the sent frames before this point.
    EXPECT_TRUE(eventually([] { return log_count("Services ready") == 1; }));
    return ble;
}

// The count is read once, so a frame sent while the copies are made is left for the next call.
// Each buffer starts at the largest frame size and is then cut to the size reported for that
// frame.
std::vector<Bytes> sent() {
    std::vector<Bytes> out;
    for(uint32_t i = 0, n = ble_doubles_sent_count(); i < n; i++) {
        Bytes f(BLE_FRAME_MAX);
        f.resize(ble_doubles_sent(i, f.data(), f.size()));
        out.push_back(f);
    }
    return out;
}

// Copied out rather than cast, since a byte vector promises no alignment for the header. The frame
// must hold at least a whole header.
BleIntercomFrameHeader header(const Bytes& f) {
    BleIntercomFrameHeader h;
    memcpy(&h, f.data(), sizeof h);
    return h;
}

bool is_name(const Bytes& f) {
    const BleIntercomFrameHeader h = header(f);
    return h.source == BleIntercomFrameSourceSystem && h.command == BleCommandSetDeviceName;
}

// Takes all bytes after the header, the closing NUL among them. Expected names are therefore built
// with an explicit length: "Desk Bar" has 8 characters and is compared as 9. The frame must not be
// shorter than its header.
std::string name_of(const Bytes& f) {
    return std::string(reinterpret_cast<const char*>(f.data()) + BLE_FRAME_HEADER_SIZE,
                       f.size() - BLE_FRAME_HEADER_SIZE);
}

// The Event Flags values sent, in order.
std::vector<uint32_t> events() {
    std::vector<uint32_t> out;
    for(const Bytes& f : sent()) {
        const BleIntercomFrameHeader h = header(f);
        if(h.source != BleIntercomFrameSourceService || h.service_index != BleServiceIndexDeviceEvents ||
           h.command != BleServiceCommandUpdate)
            continue;
        uint32_t flags;
        // The flags start 3 bytes into the payload, an offset that is not a multiple of 4, hence
        // memcpy instead of a direct read.
        memcpy(&flags, f.data() + BLE_FRAME_HEADER_SIZE + 3, 4);
        out.push_back(flags);
    }
    return out;
}

// A failed ASSERT leaves only this helper. The calling case goes on and then fails in its own
// wait.
void rename(const char* name) {
    DeviceName* dn = static_cast<DeviceName*>(vuxo_record_open(RECORD_DEVICE_NAME));
    ASSERT_TRUE(device_name_set(dn, name, nullptr));
    vuxo_record_close(RECORD_DEVICE_NAME);
}

// Has to run first: it expects exactly one name frame since the start, and every later rename adds
// another.
TEST(Ble, StartUpSendsInitThenTheServicesAndTheNameWithItsEnd) {
    service();
    const std::vector<Bytes> frames = sent();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(header(frames[0]).command, BleCommandInit);
    std::vector<std::string> names;
    for(const Bytes& f : frames) {
        if(is_name(f)) names.push_back(name_of(f));
    }
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], std::string("TAZU Bar", 9)); // its NUL counted in the size
    BleState state{};
    EXPECT_TRUE(ble_get_state(service(), &state));
    EXPECT_EQ(state.status, BleServiceStatusReady);
}

TEST(Ble, ANewNameIsSentAndRaisesTheDeviceEvent) {
    service();
    // Counted relative to this moment, since earlier events stay in the list for the whole
    // program.
    const size_t before = events().size();
    rename("Desk Bar");
    // The name frame and the event are waited for separately, so the case does not fix which of
    // the two goes out first.
    ASSERT_TRUE(eventually([] {
        for(const Bytes& f : sent())
            if(is_name(f) && name_of(f) == std::string("Desk Bar", 9)) return true;
        return false;
    }));
    ASSERT_TRUE(eventually([&] { return events().size() == before + 1; })) << log_tail(4000);
    EXPECT_EQ(events().back(), 1u);
}

// With n values sent before, the first rename makes n + 1 and leaves it unconfirmed. The next two
// renames must add nothing until the confirmation, and then a single value for both, giving n + 2
// and not n + 3.
TEST(Ble, ChangesWhileAValueAwaitsItsConfirmationGoOutOnceAfterIt) {
    service();
    // The hold stays on past the end of this case. The next case sets it again and is the one that
    // lifts it.
    ble_doubles_hold_event_confirmations(true);
    const size_t before = events().size();
    rename("Bar One");
    ASSERT_TRUE(eventually([&] { return events().size() == before + 1; })) << log_tail(4000);
    rename("Bar Two");
    rename("Bar Three");
    ble_doubles_confirm_event();
    ASSERT_TRUE(eventually([&] { return events().size() == before + 2; })) << log_tail(4000);
    EXPECT_EQ(events().back(), 1u);
    // A round trip through the service: nothing more was on its way.
    BleState state{};
    ble_get_state(service(), &state);
    EXPECT_EQ(events().size(), before + 2);
}

TEST(Ble, AnUnconfirmedValueIsRestoredAndGoesOutWithTheNextChange) {
    service();
    ble_doubles_hold_event_confirmations(true);
    // Read before the rename, so that the line logged by the time-out is counted as new.
    const size_t restored = log_count("Events restored");
    rename("Bar Four");
    ASSERT_TRUE(eventually([&] { return log_count("Events restored") == restored + 1; }));
    // Taken only after the restore, so the value that timed out is already in the count and the
    // one new value must come from the second rename.
    const size_t before = events().size();
    ble_doubles_hold_event_confirmations(false);
    rename("Bar Five");
    ASSERT_TRUE(eventually([&] { return events().size() == before + 1; })) << log_tail(4000);
    // Only the lowest bit is tested here, so other flags in the same value would not fail the
    // case.
    EXPECT_EQ(events().back() & 1u, 1u);
}

} // namespace

namespace {

// Written by the caller's thread and read by the test, hence the atomic store and load.
bool got_state;
// Asks for the state from a thread of its own. The test holds the lock the service needs, so
// making the call itself would leave nobody to release it.
int32_t state_caller(void*) {
    BleState state{};
    __atomic_store_n(&got_state, ble_get_state(service(), &state), __ATOMIC_RELEASE);
    return 0;
}

} // namespace

TEST(Ble, EventsThatFindTheServiceBusyAreRaisedAgainNotLost) {
    Ble* ble = service();
    // Runs before the error case: the radio still answers.
    vuxo_mutex_acquire(ble->ble_lock, VuxoWaitForever);
    VuxoThread* t = vuxo_thread_alloc_ex("BleCaller", 4096, state_caller, nullptr);
    vuxo_thread_start(t);
    // At least one line is enough, since the service may try and fail several times while the lock
    // is held.
    ASSERT_TRUE(eventually([] { return log_count("Unable to lock BLE") >= 1; }));
    vuxo_mutex_release(ble->ble_lock);
    // The join comes after the release, because the caller's thread ends only once its request is
    // answered. The result is read after the join and is therefore final.
    vuxo_thread_join(t);
    vuxo_thread_free(t);
    EXPECT_TRUE(__atomic_load_n(&got_state, __ATOMIC_ACQUIRE));
}

namespace {

// The start value cannot be mistaken for a real count, so a report that is never published fails
// the comparison at the end of the case.
uint32_t sent_at_report = UINT32_MAX;
// Notes how many frames had gone out when the report was published, which turns the order of two
// events into a number that can be compared.
void report_seen(const void*, void*) {
    __atomic_store_n(&sent_at_report, ble_doubles_sent_count(), __ATOMIC_RELEASE);
}

} // namespace

TEST(Ble, AFrameAndACommandTogetherAreBothHandledTheFrameFirst) {
    Ble* ble = service();
    VuxoPubSubSubscription* sub = vuxo_pubsub_subscribe(ble_get_pubsub(ble), report_seen, nullptr);
    // Held, the service sees the command and the frame in one pass.
    vuxo_mutex_acquire(ble->ble_lock, VuxoWaitForever);
    // The case before leaves this true, which would hide a request that fails or never ends.
    __atomic_store_n(&got_state, false, __ATOMIC_RELEASE);
    const uint32_t before = ble_doubles_sent_count();
    VuxoThread* t = vuxo_thread_alloc_ex("BleCaller", 4096, state_caller, nullptr);
    vuxo_thread_start(t);
    // The API marks itself as the holder when a command is under way. Waiting for that ensures the
    // command is pending before the frame is injected.
    ASSERT_TRUE(eventually([&] { return __atomic_load_n(&ble->holder, __ATOMIC_ACQUIRE) == BleLockApi; }));
    uint8_t report[BLE_FRAME_HEADER_SIZE + 19] = {BleIntercomFrameSourceSystem, BleIntercomFrameTypeRequest,
                                                  BleCommandSetStatus};
    report[6] = 1;
    // Equals the number of bytes that follow the header in this array.
    report[8] = 19;
    report[BLE_FRAME_HEADER_SIZE] = BleServiceStatusAdvertising;
    ble_doubles_inject(report, sizeof report);
    // A pass that failed to lock after both came raises both again: the next one has them together.
    const size_t busy = log_count("Unable to lock BLE");
    ASSERT_TRUE(eventually([&] { return log_count("Unable to lock BLE") > busy; }));
    vuxo_mutex_release(ble->ble_lock);
    vuxo_thread_join(t);
    vuxo_thread_free(t);
    vuxo_pubsub_unsubscribe(ble_get_pubsub(ble), sub);
    EXPECT_TRUE(__atomic_load_n(&got_state, __ATOMIC_ACQUIRE));
    // The report was published before the command's request went out.
    EXPECT_EQ(__atomic_load_n(&sent_at_report, __ATOMIC_ACQUIRE), before);
}

// Each frame is a bare header with one field out of place, and each must add exactly one line to
// the log. The first four fail on source or type, the last three on the command.
TEST(Ble, FramesTheCoprocessorGetsWrongAreDroppedWithAnError) {
    Ble* ble = service();
    struct Case {
        uint8_t source, type, command;
        const char* line;
    };
    const Case cases[] = {
        {BleIntercomFrameSourceUnknown, BleIntercomFrameTypeResponse, BleCommandInit, "Frame of source 0 and type 2"},
        {BleIntercomFrameSourceSystem, BleIntercomFrameTypeUnknown, BleCommandInit, "Frame of source 1 and type 0"},
        {7, BleIntercomFrameTypeRequest, BleCommandInit, "Frame of source 7 and type 1"},
        {BleIntercomFrameSourceSystem, 9, BleCommandInit, "Frame of source 1 and type 9"},
        {BleIntercomFrameSourceSystem, BleIntercomFrameTypeResponse, 0, "Frame for command 0"},
        {BleIntercomFrameSourceSystem, BleIntercomFrameTypeResponse, BleCommandMax, "Frame for command 8"},
        // A status report is a request; as a response it has no handler.
        {BleIntercomFrameSourceSystem, BleIntercomFrameTypeResponse, BleCommandSetStatus, "Frame for command 5"},
    };
    for(const Case& c : cases) {
        const uint8_t frame[BLE_FRAME_HEADER_SIZE] = {c.source, c.type, c.command};
        const size_t before = log_count(c.line);
        ble_doubles_inject(frame, sizeof frame);
        // Checked without waiting, so the line has to be logged before the injecting call returns.
        EXPECT_EQ(log_count(c.line), before + 1) << c.line;
    }
    // Still answering.
    BleState state{};
    EXPECT_TRUE(ble_get_state(ble, &state));
}

// Has to stay the last case: after this report the service refuses start, stop and forget for the
// rest of the program.
TEST(Ble, AStatusReportOfErrorIsFinal) {
    Ble* ble = service();
    uint8_t report[BLE_FRAME_HEADER_SIZE + 19] = {BleIntercomFrameSourceSystem, BleIntercomFrameTypeRequest,
                                                  BleCommandSetStatus};
    report[6] = 1;
    report[8] = 19;
    report[BLE_FRAME_HEADER_SIZE] = BleServiceStatusError;
    ble_doubles_inject(report, sizeof report);
    ASSERT_TRUE(eventually([] { return log_count("Remote service error") == 1; }));
    EXPECT_FALSE(ble_start(ble));
    EXPECT_EQ(log_count("No enable, error occured"), 1u);
    EXPECT_FALSE(ble_stop(ble));
    EXPECT_FALSE(ble_forget(ble));
}
