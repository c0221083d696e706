// The device name on the in-memory storage: the rules with their texts, the name file's cases,
// and the hub, whose subscribers may read the name again.
#include "device_name_i.h"
#include "storage_double.h"

#include <gtest/gtest.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

// Runs the service against storage held in memory and compares what callers, the file and
// subscribers see. Each test gets a new service instance and storage from the fixture, while the
// log is captured in one global string shared by all tests. Reading that string also empties it,
// so a check on the log covers what was written since the previous read.
constexpr const char* kFile = DEVICE_NAME_FILE_PATH;

struct Str {
    VuxoString* v = vuxo_string_alloc();
    ~Str() { vuxo_string_free(v); }
    std::string text() const { return vuxo_string_get_cstr(v); }
};

std::mutex log_mutex;
std::string log_text;

void capture(const uint8_t* data, size_t size, void*) {
    std::lock_guard<std::mutex> g(log_mutex);
    log_text.append(reinterpret_cast<const char*>(data), size);
}

std::string take_log() {
    std::lock_guard<std::mutex> g(log_mutex);
    return std::move(log_text);
}

// Tells a file that isn't there from an empty one, which gives "".
std::string file() {
    size_t size = 0;
    const uint8_t* data = storage_double_peek(kFile, &size);
    return data ? std::string(reinterpret_cast<const char*>(data), size) : "<missing>";
}

void put(const std::string& text) {
    storage_double_put(kFile, text.data(), text.size());
}

class Name : public ::testing::Test {
protected:
    void SetUp() override {
        // A static local runs its initialiser once per process. Adding the handler for every test
        // would append each log line several times.
        static bool once = [] { return vuxo_log_add_handler({capture, nullptr}); }();
        (void)once;
        storage_double_init();
        dn = device_name_alloc();
        // Drops what earlier tests and the set-up logged, so a test starts with an empty log.
        take_log();
    }
    void TearDown() override { device_name_free(dn); }
    std::string get() {
        Str s;
        device_name_get(dn, s.v);
        return s.text();
    }
    DeviceName* dn = nullptr;
};

TEST_F(Name, RulesFirstFailureWins) {
    struct Case {
        std::string name;
        const char* error; // nullptr: accepted
    };
    // The 30 permitted punctuation marks are spread over two accepted names, because the first 20
    // already fill one to its limit. The backtick and the tilde, the two ASCII marks left out,
    // appear among the refused. Several entries break two rules to pin the order: 21 spaces report
    // the length, and three spaces with a tilde report the tilde.
    const Case cases[] = {
        {"My bar #2", nullptr},
        {"x", nullptr},
        {std::string(20, 'a'), nullptr},
        {" x ", nullptr},
        {"!()-_=+;:,.?'|@#$%^&", nullptr},
        {"*[]{}/\\\"<>", nullptr},
        {"", "Name is empty"},
        {std::string(21, 'a'), "Name exceeds 20 characters"},
        {std::string(21, ' '), "Name exceeds 20 characters"},
        {"a~b", "Disallowed character: ~"},
        {"`", "Disallowed character: `"},
        {"   ~", "Disallowed character: ~"},
        {"ab\tc", "Disallowed character: 0x09"},
        {"line\r\nbreak", "Disallowed character: 0x0D"},
        {"caf\xC3\xA9", "Disallowed character: 0xC3"},
        {"\x7F", "Disallowed character: 0x7F"},
        {"   ", "Name can't consist of only spaces"},
    };
    for(const Case& c : cases) {
        // New for each case, so an accepted name must leave the text empty rather than merely keep
        // an old one.
        Str error;
        EXPECT_EQ(device_name_validate(c.name.c_str(), error.v), c.error == nullptr) << c.name;
        EXPECT_EQ(error.text(), c.error ? c.error : "") << c.name;
        // The verdict must not depend on whether the caller asks for the reason.
        EXPECT_EQ(device_name_validate(c.name.c_str(), nullptr), c.error == nullptr) << c.name;
    }
}

TEST_F(Name, TheFileOrTheDefaultWrittenBack) {
    struct Case {
        const char* what;
        const char* content; // nullptr: no file
        std::string name;
        std::string file_after;
        const char* log;
    };
    // The 25-character file shows that a cut name is used but not written back: the get returns
    // the first 20 and the file keeps all 25. Only a fallback to the default rewrites the file.
    const Case cases[] = {
        {"no file", nullptr, "TAZU Bar", "TAZU Bar", "Default name used"},
        {"a name", "Desk 7", "Desk 7", "Desk 7", nullptr},
        {"25 characters", "abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrst", "abcdefghijklmnopqrstuvwxy", nullptr},
        {"a backtick", "my`bar", "TAZU Bar", "TAZU Bar", "Disallowed device name in storage"},
        {"empty", "", "TAZU Bar", "TAZU Bar", "File is empty"},
        {"spaces only", "    ", "TAZU Bar", "TAZU Bar", "Disallowed device name in storage"},
    };
    for(const Case& c : cases) {
        // Starts over on new storage with the same service instance, which works because the
        // service remembers no name between calls.
        storage_double_init();
        // An empty string still creates a file, so "empty" takes another branch than "no file".
        if(c.content) put(c.content);
        // The get has to come before the look at the file, since it is the get that writes the
        // default back.
        EXPECT_EQ(get(), c.name) << c.what;
        EXPECT_EQ(file(), c.file_after) << c.what;
        const std::string log = take_log();
        if(c.log) {
            EXPECT_NE(log.find(c.log), std::string::npos) << c.what << ": " << log;
            // Whatever the specific reason, each case with an expected log line ends in the
            // default, so both lines must be there.
            EXPECT_NE(log.find("Default name used"), std::string::npos) << c.what;
        } else {
            EXPECT_EQ(log.find("Default name used"), std::string::npos) << c.what << ": " << log;
        }
    }
}

struct Heard {
    DeviceName* dn;
    std::vector<std::string> announced, read_back;
};

// Reads the name again from inside the hub: under the name's lock this would never return.
void on_change(const void* message, void* context) {
    auto* heard = static_cast<Heard*>(context);
    // Stored as a copy, because the message is freed once the publish returns.
    heard->announced.push_back(vuxo_string_get_cstr(static_cast<const VuxoString*>(message)));
    VuxoString* now = vuxo_string_alloc();
    device_name_get(heard->dn, now);
    // Matches the announced name only if the file was written before the hub ran.
    heard->read_back.push_back(vuxo_string_get_cstr(now));
    vuxo_string_free(now);
}

TEST_F(Name, SetStoresAndAnnouncesOrRefusesWithTheReason) {
    Heard heard{dn, {}, {}};
    // The subscription holds a pointer to the local `heard`, so it has to be removed before this
    // test returns.
    VuxoPubSubSubscription* sub = vuxo_pubsub_subscribe(device_name_get_pubsub(dn), on_change, &heard);

    Str error;
    EXPECT_TRUE(device_name_set(dn, "My bar #2", error.v));
    EXPECT_EQ(file(), "My bar #2"); // the bytes alone: no terminator, no line end
    EXPECT_EQ(heard.announced, std::vector<std::string>{"My bar #2"});
    EXPECT_EQ(heard.read_back, std::vector<std::string>{"My bar #2"});
    EXPECT_NE(take_log().find("New name: My bar #2"), std::string::npos);
    EXPECT_EQ(get(), "My bar #2");

    // Refused: nothing written, nothing announced.
    EXPECT_FALSE(device_name_set(dn, "tilde~", error.v));
    EXPECT_EQ(error.text(), "Disallowed character: ~");
    EXPECT_FALSE(device_name_set(dn, "", nullptr));
    EXPECT_EQ(file(), "My bar #2");
    EXPECT_EQ(heard.announced.size(), 1u);

    // The card takes nothing more: the caller hears it, and nobody is told of a new name.
    storage_double_set_power_cut(0);
    EXPECT_FALSE(device_name_set(dn, "Other", error.v));
    EXPECT_EQ(error.text(), "Failed to save name");
    EXPECT_EQ(heard.announced.size(), 1u);
    // Lifts the cut, as the next set must be able to write again.
    storage_double_set_power_cut(-1);

    // A shorter name replaces the longer one whole.
    EXPECT_TRUE(device_name_set(dn, "B", nullptr));
    EXPECT_EQ(file(), "B");
    EXPECT_EQ(heard.announced.back(), "B");
    vuxo_pubsub_unsubscribe(device_name_get_pubsub(dn), sub);

    // The death test runs the call in a child process, so the halt does not end the test program.
    EXPECT_DEATH(device_name_set(dn, nullptr, nullptr), "vuxo_check failed");
}

TEST_F(Name, StartupHookPublishesTheRecordAndMakesTheFile) {
    device_name_startup();
    auto* published = static_cast<DeviceName*>(vuxo_record_open(RECORD_DEVICE_NAME));
    EXPECT_NE(published, nullptr);
    // The hook made this file: it allocates its own instance beside the fixture's, and the fixture
    // has neither read nor set a name here.
    EXPECT_EQ(file(), "TAZU Bar");
    EXPECT_NE(take_log().find("Device name: TAZU Bar"), std::string::npos);
    vuxo_record_close(RECORD_DEVICE_NAME);
}

} // namespace
