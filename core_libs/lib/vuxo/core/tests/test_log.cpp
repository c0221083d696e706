/*
 * Checks the log module through its handler interface and the crash report through child
 * processes. The fixture registers a handler that stores what it is given, so a test prints and
 * then examines the captured pieces; level and handlers are shared by the whole process, so they
 * are put back afterwards. Interrupt cases go through krn_run_in_isr. A crash ends the program, so
 * those tests match the child's exit code and its stderr, or a file that received both streams.
 */
#include <gtest/gtest.h>

#include <kernel/kernel.h>
#include <vuxo/core/check.h>
#include <vuxo/core/log.h>
#include <vuxo/core/thread.h>

#include <board/host.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// One string per handler call, so a test can see where the output was cut; text() joins them where
// the cuts do not matter.
struct Capture {
    std::vector<std::string> pieces;
    std::string text() const {
        std::string all;
        for(const auto& p : pieces) all += p;
        return all;
    }
};

void capture(const uint8_t* data, size_t size, void* context) {
    static_cast<Capture*>(context)->pieces.emplace_back(reinterpret_cast<const char*>(data), size);
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = vuxo_log_get_level();
        ASSERT_TRUE(vuxo_log_add_handler({capture, &out_}));
    }
    // A handler is identified by callback and context together, so this is the same pair as in
    // SetUp. It must go before out_ is destroyed, or later output would be written to a dead
    // object.
    void TearDown() override {
        vuxo_log_remove_handler({capture, &out_});
        vuxo_log_set_level(saved_);
    }
    Capture out_;
    VuxoLogLevel saved_ = VuxoLogLevelInfo;
};

TEST_F(LogTest, LineIsTickColourLetterTagThenMessage) {
    vuxo_log_print_format(VuxoLogLevelInfo, "Zembrik", "Startup %s", "complete");
    ASSERT_EQ(out_.pieces.size(), 3u);
    const std::string& prefix = out_.pieces[0];
    size_t space = prefix.find(' ');
    ASSERT_NE(space, std::string::npos);
    EXPECT_EQ(prefix.find_first_not_of("0123456789"), space);
    EXPECT_EQ(prefix.substr(space), " \033[0;32m[I][Zembrik] \033[0m");
    EXPECT_EQ(out_.pieces[1], "Startup complete");
    EXPECT_EQ(out_.pieces[2], "\r\n");
}

// A message passes when its level is no higher than the current one: at Info, a Warn is shown and
// a Debug is not. At None an Error is held back, yet a message of level None passes, with a blank
// for its letter.
TEST_F(LogTest, LevelFilter) {
    struct Row {
        VuxoLogLevel current;
        VuxoLogLevel message;
        bool shown;
        const char* look;
    };
    const Row rows[] = {
        {VuxoLogLevelInfo, VuxoLogLevelError, true, "\033[0;31m[E]"},
        {VuxoLogLevelInfo, VuxoLogLevelWarn, true, "\033[0;33m[W]"},
        {VuxoLogLevelInfo, VuxoLogLevelInfo, true, "\033[0;32m[I]"},
        {VuxoLogLevelInfo, VuxoLogLevelDebug, false, ""},
        {VuxoLogLevelTrace, VuxoLogLevelDebug, true, "\033[0;34m[D]"},
        {VuxoLogLevelTrace, VuxoLogLevelTrace, true, "\033[0;35m[T]"},
        {VuxoLogLevelNone, VuxoLogLevelError, false, ""},
        {VuxoLogLevelNone, VuxoLogLevelNone, true, "\033[0m[ ]"},
        {VuxoLogLevelError, VuxoLogLevelWarn, false, ""},
    };
    for(const Row& row : rows) {
        out_.pieces.clear();
        vuxo_log_set_level(row.current);
        vuxo_log_print_format(row.message, "T", "x");
        SCOPED_TRACE(testing::Message() << "current " << row.current << " message " << row.message);
        EXPECT_EQ(!out_.pieces.empty(), row.shown);
        if(row.shown) {
            EXPECT_NE(out_.pieces[0].find(row.look), std::string::npos);
        }
    }
}

TEST_F(LogTest, DefaultLevelMeansInfo) {
    // Trace first, so that the Info read back can only come from the Default call and not from the
    // level the test started with.
    vuxo_log_set_level(VuxoLogLevelTrace);
    vuxo_log_set_level(VuxoLogLevelDefault);
    EXPECT_EQ(vuxo_log_get_level(), VuxoLogLevelInfo);
}

TEST_F(LogTest, HandlersAreUniqueAndNewestFirst) {
    Capture second;
    EXPECT_FALSE(vuxo_log_add_handler({capture, &out_}));
    ASSERT_TRUE(vuxo_log_add_handler({capture, &second}));
    vuxo_log_puts("abc");
    EXPECT_EQ(out_.pieces, std::vector<std::string>{"abc"});
    EXPECT_EQ(second.pieces, std::vector<std::string>{"abc"});
    EXPECT_TRUE(vuxo_log_remove_handler({capture, &second}));
    EXPECT_FALSE(vuxo_log_remove_handler({capture, &second}));
    vuxo_log_puts("d");
    EXPECT_EQ(second.pieces.size(), 1u);
}

std::vector<int> call_order;
void first_handler(const uint8_t*, size_t, void*) {
    call_order.push_back(1);
}
void second_handler(const uint8_t*, size_t, void*) {
    call_order.push_back(2);
}

TEST_F(LogTest, AddedAThenBCallsBFirst) {
    call_order.clear();
    vuxo_log_add_handler({first_handler, nullptr});
    vuxo_log_add_handler({second_handler, nullptr});
    vuxo_log_puts("x");
    vuxo_log_remove_handler({first_handler, nullptr});
    vuxo_log_remove_handler({second_handler, nullptr});
    EXPECT_EQ(call_order, (std::vector<int>{2, 1}));
}

TEST_F(LogTest, LevelNames) {
    VuxoLogLevel level = VuxoLogLevelDefault;
    EXPECT_TRUE(vuxo_log_level_from_string("warn", &level));
    EXPECT_EQ(level, VuxoLogLevelWarn);
    // Differs from Warn, so a write by the failed call would show. Matching is case-sensitive and
    // a failure leaves the output alone.
    level = VuxoLogLevelDebug;
    EXPECT_FALSE(vuxo_log_level_from_string("WARN", &level));
    EXPECT_EQ(level, VuxoLogLevelDebug);
    const char* name = nullptr;
    EXPECT_TRUE(vuxo_log_level_to_string(VuxoLogLevelTrace, &name));
    EXPECT_STREQ(name, "trace");
    EXPECT_FALSE(vuxo_log_level_to_string(static_cast<VuxoLogLevel>(9), &name));
}

// Hex comes out in lower case without prefix or leading zeros, and zero still gives one digit.
// 4294967295 is the largest uint32_t.
TEST_F(LogTest, Numbers) {
    const struct {
        void (*put)(uint32_t);
        uint32_t value;
        const char* text;
    } rows[] = {
        {vuxo_log_puthex32, 255, "ff"},
        {vuxo_log_puthex32, 0, "0"},
        {vuxo_log_puthex32, 0xDEADBEEF, "deadbeef"},
        {vuxo_log_putu32, 0, "0"},
        {vuxo_log_putu32, 4294967295u, "4294967295"},
    };
    for(const auto& row : rows) {
        out_.pieces.clear();
        row.put(row.value);
        EXPECT_EQ(out_.text(), row.text);
    }
}

// A formatted line is dropped whole in an interrupt, while raw output still goes out when no line
// is being written.
TEST_F(LogTest, LinesFromAnInterruptAreDropped) {
    krn_run_in_isr([](void*) { vuxo_log_print_format(VuxoLogLevelError, "Isr", "lost"); }, nullptr, 16);
    EXPECT_TRUE(out_.pieces.empty());
    krn_run_in_isr([](void*) { vuxo_log_puts("raw"); }, nullptr, 16);
    EXPECT_EQ(out_.text(), "raw");
}

// Raw output from an interrupt must not land inside a line that a thread is writing; the urgent
// one (a clock failure's last word) does.
using Put = void (*)(void);

// Plays an interrupt that arrives while a line is being handed to the handlers. Urgent output
// calls the handlers again, this one included, so the flag stops it from nesting without end. The
// context is the address of a Put, which must live as long as the registration.
void interrupting_handler(const uint8_t*, size_t, void* context) {
    static bool inside = false;
    if(inside) return;
    inside = true;
    krn_run_in_isr([](void* put) { (*static_cast<Put*>(put))(); }, context, 16);
    inside = false;
}

TEST_F(LogTest, RawOutputFromAnInterruptDuringALine) {
    const struct {
        const char* what;
        Put put;
        bool sent;
    } rows[] = {
        {"raw", [] { vuxo_log_puts("ISR"); }, false},
        {"urgent", [] { vuxo_log_tx_urgent(reinterpret_cast<const uint8_t*>("ISR"), 3); }, true},
    };
    for(const auto& row : rows) {
        out_.pieces.clear();
        // A copy that is not const, since row is const and a handler's context is a plain void
        // pointer.
        Put put = row.put;
        // Added last, so it runs ahead of the capturing handler for each piece of the line.
        vuxo_log_add_handler({interrupting_handler, &put});
        vuxo_log_print_format(VuxoLogLevelInfo, "T", "line");
        vuxo_log_remove_handler({interrupting_handler, &put});
        EXPECT_EQ(out_.text().find("ISR") != std::string::npos, row.sent) << row.what;
        EXPECT_NE(out_.text().find("line"), std::string::npos) << row.what;
    }
}

TEST(LogDeathTest, Misuse) {
    EXPECT_DEATH(vuxo_log_set_level(static_cast<VuxoLogLevel>(7)), "vuxo_check failed");
    EXPECT_DEATH(vuxo_log_add_handler({nullptr, nullptr}), "vuxo_check failed");
    EXPECT_DEATH(vuxo_log_puts(nullptr), "vuxo_check failed");
}

int32_t failing_body(void*) {
    vuxo_check(false);
    return 0;
}

// The report must show the name Gui. The join holds the caller until the crash ends the process,
// so nothing here frees the thread.
void crash_in_thread_named_gui() {
    VuxoThread* thread = vuxo_thread_alloc_ex("Gui", 2048, failing_body, nullptr);
    vuxo_thread_start(thread);
    vuxo_thread_join(thread);
}

constexpr const char* kRegisters =
    "\r\n\tr0 : 0\r\n\tr1 : 0\r\n\tr2 : 0\r\n\tr3 : 0\r\n\tr4 : 0\r\n\tr5 : 0\r\n\tr6 : 0\r\n\tr7 : 0"
    "\r\n\tr8 : 0\r\n\tr9 : 0\r\n\tr10 : 0\r\n\tr11 : 0\r\n\tlr : [0-9a-f]+";

TEST(CrashDeathTest, ReportFromAThread) {
    // The heap total is a fixed figure and is matched exactly; the free space and the watermarks
    // may be any number.
    std::string pattern = std::string("\r\n\033\\[0;31m\\[CRASH\\]\\[Gui\\] vuxo_check failed") + kRegisters +
        "\r\n\tstack watermark: [0-9]+"
        "\r\n\t     heap total: 2275264\r\n\t      heap free: [0-9]+\r\n\t heap watermark: [0-9]+"
        "\r\n\nNo additional crash handler defined.\r\n"
        "\r\nSystem halted. Connect debugger for more info\r\n\033\\[0m\r\n";
    EXPECT_EXIT(crash_in_thread_named_gui(), testing::ExitedWithCode(44), pattern);
}

TEST(CrashDeathTest, ReportFromAnInterruptHasNoStackLine) {
    // The heap total follows lr directly, so a stack line between them would break the match.
    // Number 15 is reported by name, while 17 below appears as a number.
    std::string pattern =
        std::string("\\[CRASH\\]\\[ISR SysTick\\] Fatal Error") + kRegisters + "\r\n\t     heap total: ";
    EXPECT_EXIT(krn_run_in_isr([](void*) { vuxo_crash(VUXO_CRASH_CODE_FATAL); }, nullptr, 15),
                testing::ExitedWithCode(44), pattern);
    EXPECT_EXIT(krn_run_in_isr([](void*) { vuxo_crash("boom"); }, nullptr, 17), testing::ExitedWithCode(44),
                "\\[CRASH\\]\\[ISR 17\\] boom");
}

TEST(CrashDeathTest, AssertCodeAndReplaceableHandler) {
    // The handler is replaced only in the child, so the parent keeps its own. Its output has to
    // come after the assert message.
    EXPECT_EXIT(
        {
            vuxo_crash_handler = [] { vuxo_log_puts("extra details\r\n"); };
            vuxo_assert(1 == 2);
        },
        testing::ExitedWithCode(44), "\\[TestRunner\\] vuxo_assert failed.*extra details");
}

// As `prog > f 2>&1`: both streams into one file, with or without the debug port among the log's
// handlers. The report is in the file once and whole, after what the program wrote before.
void crash_into_one_file(const std::string& path, bool debug_port) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Both streams then share one open file and one offset, so their writes follow each other
    // instead of overwriting. The child's stderr no longer reaches the test, hence the empty
    // pattern in the caller.
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    if(debug_port)
        vuxo_log_add_handler({[](const uint8_t* data, size_t size, void*) { board_debug_write(data, size); }, nullptr});
    // This text may still sit in stdio's buffer when the crash begins, and it has to reach the
    // file ahead of the report.
    fputs("written before the crash\n", stdout);
    crash_in_thread_named_gui();
}

TEST(CrashDeathTest, ReportIsWholeWhenBothStreamsShareAFile) {
    // The re-executed child inherits the parent's name.
    setenv("VUXO_TEST_CRASH_FILE", (testing::TempDir() + "crash_" + std::to_string(getpid())).c_str(), 0);
    for(bool debug_port : {false, true}) {
        const std::string path = std::string(getenv("VUXO_TEST_CRASH_FILE")) + (debug_port ? "_port" : "_alone");
        EXPECT_EXIT(crash_into_one_file(path, debug_port), testing::ExitedWithCode(44), "");
        std::ifstream in(path, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        remove(path.c_str());
        // No ASSERT: the re-executed child runs this part too, before its own case.
        const size_t report = text.find("\r\n\033[0;31m[CRASH][Gui] vuxo_check failed");
        EXPECT_NE(report, std::string::npos) << debug_port << ": " << text;
        if(report == std::string::npos) continue;
        // The match holds [CRASH] at offset 9, after CR LF and the seven-byte colour code.
        // Searching from offset 10 skips it, so a hit means a second report.
        EXPECT_EQ(text.find("[CRASH]", report + 10), std::string::npos) << debug_port << ": " << text;
        // If the earlier text is lost, find gives npos, the largest size_t, and this fails too.
        EXPECT_LT(text.find("written before the crash"), report) << debug_port;
        EXPECT_NE(text.find("\r\n\t     heap total: 2275264", report), std::string::npos) << debug_port;
        EXPECT_NE(text.find("\r\nSystem halted. Connect debugger for more info\r\n\033[0m\r\n", report),
                  std::string::npos)
            << debug_port << ": " << text;
    }
}

} // namespace
