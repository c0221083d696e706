// The shell driven as a terminal drives it: keys with real escape sequences go in through a pipe,
// and the exact bytes that come back (and the screen they draw) are checked.
#include "terminal.h"

#include <cli/cli.h>
#include <cli/cli_shell.h>
#include <cli/cli_shell_i.h>
#include <vuxo/core/memmgr.h>
#include <vuxo/core/record.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace {

using cli_test::Terminal;
using cli_test::Worker;

constexpr const char* kLeft = "\033[D";
constexpr const char* kRight = "\033[C";
constexpr const char* kUp = "\033[A";
constexpr const char* kDown = "\033[B";
constexpr const char* kHome = "\033[H";
constexpr const char* kEnd = "\033[F";
constexpr const char* kCtrlLeft = "\033[1;5D";
constexpr const char* kCtrlRight = "\033[1;5C";
constexpr const char* kShiftLeft = "\033[1;2D";
constexpr const char* kTab = "\t";
constexpr const char* kCtrlC = "\003";

// Test code is host code: firmware output goes through the thread's standard output.
void out(const std::string& text) {
    vuxo_thread_stdout_write(text.data(), text.size());
}

void motd(void* context) {
    (void)context;
    out("Welcome\r\n");
}

void command_echo(PipeSide* pipe, VuxoString* args, void* context) {
    (void)pipe;
    (void)context;
    out(std::string("[") + vuxo_string_get_cstr(args) + "]\r\n");
}

void command_where(PipeSide* pipe, VuxoString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    out(std::string("thread ") + vuxo_thread_get_name(vuxo_thread_get_current_id()));
}

void command_spin(PipeSide* pipe, VuxoString* args, void* context) {
    (void)args;
    (void)context;
    out("spinning\r\n");
    while(!cli_is_pipe_broken_or_is_etx_next_char(pipe)) vuxo_delay_ms(2);
    out("stopped");
}

void command_direct(PipeSide* pipe, VuxoString* args, void* context) {
    (void)args;
    (void)context;
    pipe_send(pipe, "direct", 6);
}

void ensure_loader_record() {
    static int loader_stub;
    if(!vuxo_record_exists("loader")) vuxo_record_create("loader", &loader_stub);
}

// One shell on a pipe; the test holds the terminal's end.
class Session {
public:
    explicit Session(CliRegistry* registry, const char* prompt = nullptr, size_t capacity = 1024) {
        ensure_loader_record();
        pipe_ = pipe_alloc(capacity, 1);
        shell = cli_shell_alloc(motd, nullptr, pipe_.alices_side, registry, nullptr);
        if(prompt) cli_shell_set_prompt(shell, prompt);
        cli_shell_free_pipe_on_exit(shell);
        cli_shell_start(shell);
        term = std::make_unique<Terminal>(pipe_.bobs_side);
    }
    ~Session() { end(); }

    // Hangs up (unless the shell already ended) and waits for the shell to finish.
    void end() {
        if(!shell) return;
        if(terminal_side_) pipe_free(terminal_side_);
        terminal_side_ = nullptr;
        cli_shell_join(shell);
        cli_shell_free(shell);
        shell = nullptr;
    }
    CliShell* shell = nullptr;
    std::unique_ptr<Terminal> term;

private:
    PipeSideBundle pipe_{};
    PipeSide*& terminal_side_ = pipe_.bobs_side;
};

class ShellTest : public testing::Test {
protected:
    void SetUp() override {
        registry = cli_registry_alloc();
        cli_registry_add_command(registry, "echo", CliCommandFlagDefault, command_echo, nullptr);
    }
    void TearDown() override { cli_registry_free(registry); }

    CliRegistry* registry = nullptr;
};

struct Step {
    std::string keys;
    std::string output;
};

void run_steps(Terminal& term, const std::vector<Step>& steps) {
    for(const Step& step : steps) {
        SCOPED_TRACE(testing::PrintToString(step.keys));
        term.send(step.keys);
        term.expect(step.output);
    }
}

TEST_F(ShellTest, GreetsThenEditsTheLineWithExactSequences) {
    Session s(registry);
    s.term->expect("Welcome\r\n>: ");
    run_steps(*s.term,
              {
                  {"a", "a"},
                  {"b", "b"},
                  {kLeft, "\033[1D"},
                  {"X", "\033[4hX\033[4l"}, // inserted inside the line
                  {kHome, "\033[4G"},
                  {kLeft, ""}, // already at 0: nothing, and the next key shows it
                  {kEnd, "\033[7G"},
                  {kRight, ""},
                  {"\x7f", "\033[1D\033[0K"}, // DEL at the end
                  {kHome, "\033[4G"},
                  {"\b", "\a"}, // Backspace at the start rings the bell
                  {kRight, "\033[1C"},
                  {"\b", "\033[1DX\033[0K\033[1D"}, // the rest is redrawn and stepped over
                  {"\f", "\033[2J\033[3J\033[1;1H>: X\033[4G"},
                  {kShiftLeft, ""}, // reads as Alt+Left, which nothing takes
                  {"\033x", ""},    // Alt+x is not typed
                  {"y", "\033[4hy\033[4l"},
              });
    EXPECT_EQ(s.term->screen.row(0), ">: yX");
    EXPECT_EQ(s.term->screen.cursor_column(), 5u);
    run_steps(*s.term, {{kCtrlC, "^C\r\n>: "}, {"q", "q"}});
    EXPECT_EQ(s.term->screen.row(1), ">: q");
}

TEST_F(ShellTest, WordRunsMoveTheCursorAndCtrlWDeletesThem) {
    Session s(registry);
    s.term->expect("Welcome\r\n>: ");
    run_steps(*s.term,
              {
                  {"ab cd  ", "ab cd  "},
                  {"\027", "\033[9G\033[0K\033[9G"}, // the two spaces only
                  {"\027", "\033[7G\033[0K\033[7G"}, // then the word
                  {kCtrlLeft, "\033[6G"},            // over the space
                  {kCtrlLeft, "\033[4G"},            // over "ab"
                  {kCtrlLeft, "\033[4G"},            // stays at 0
                  {kCtrlRight, "\033[6G"},
                  {"-+", "\033[4h-\033[4l\033[4h+\033[4l"},
                  {kCtrlLeft, "\033[6G"}, // "-+" is one run of "other" characters
              });
    EXPECT_EQ(s.term->screen.row(1), ">: ab-+");
}

TEST_F(ShellTest, HistoryKeepsNineDistinctLinesAndRecalledLinesAreNotEdited) {
    Session s(registry);
    s.term->expect("Welcome\r\n>: ");
    auto enter = [&](const std::string& line) {
        s.term->send(line + "\r");
        s.term->read_until("\r\n>: ");
    };
    enter("echo one");
    enter("echo two");
    enter("echo one"); // moves to the front, not doubled
    run_steps(*s.term,
              {
                  {kUp, "\033[1G>: echo one\033[0K"},
                  {kUp, "\033[1G>: echo two\033[0K"},
                  {kUp, ""}, // only two lines
                  {"!", "!"},
                  {kUp, "\033[1G>: echo one\033[0K"}, // entry 0 now holds the edit
                  {kDown, "\033[1G>: echo two!\033[0K"},
                  {kDown, ""},
              });
    s.term->send(std::string(kCtrlC));
    s.term->read_until(">: ");
    s.term->send(kUp);
    s.term->expect("\033[1G>: echo one\033[0K");
    s.term->send(kUp);
    s.term->expect("\033[1G>: echo two\033[0K"); // the recalled line kept its text
    s.term->send(kCtrlC);
    s.term->read_until(">: ");

    for(int i = 1; i <= 10; i++) enter("echo " + std::to_string(i));
    Terminal& t = *s.term;
    for(int i = 0; i < 12; i++) t.send(kUp);
    // Nine lines at most: the oldest still shown is "echo 2", also once every key is taken.
    t.drain_until([&] { return t.screen.row(t.screen.cursor_row()) == ">: echo 2"; });
    t.drain(100);
    EXPECT_EQ(t.screen.row(t.screen.cursor_row()), ">: echo 2");
}

TEST_F(ShellTest, RunsCommandsWithTheirArgumentsInThreadsNamedAfterThem) {
    cli_registry_add_command(registry, "where", CliCommandFlagDefault, command_where, nullptr);
    cli_registry_add_command(registry, "inshell", CliCommandFlagUseShellThread, command_where, nullptr);
    cli_registry_add_command(registry, "direct", CliCommandFlagDontAttachStdio, command_direct, nullptr);
    Session s(registry);
    s.term->expect("Welcome\r\n>: ");
    run_steps(*s.term,
              {
                  {"echo\r", "echo\r\n[]\r\n\r\n>: "},
                  {"echo \r", "echo \r\n[]\r\n\r\n>: "},
                  {"echo  x\r", "echo  x\r\n[ x]\r\n\r\n>: "}, // one of the two spaces goes with the name
                  {"  echo a b  \r", "  echo a b  \r\n[a b]\r\n\r\n>: "},
                  {"where\r", "where\r\nthread where\r\n>: "},
                  {"inshell\r", "inshell\r\nthread CliShell\r\n>: "},
                  {"direct\r", "direct\r\ndirect\r\n>: "},
                  {"nope x\r", "nope x\r\n\033[31mcould not find command `nope`, try `help`\033[0m\r\n>: "},
                  {"   \r", "   \r\n>: "},
              });
}

TEST_F(ShellTest, HelpListsGlobalThenBuiltinNamesAndAGlobalHelpTakesItsPlace) {
    Session s(registry, "matter");
    s.term->expect("Welcome\r\nmatter>: ");
    s.term->send("?\r");
    // One global name, then the three built-ins in dictionary order: four names, two rows.
    const std::string got = s.term->read_until("Find out more: " CLI_SHELL_DOCS_URL "\r\nmatter>: ");
    const std::string head = "?\r\nAvailable commands:\r\n\033[32mecho" + std::string(26, ' ');
    EXPECT_EQ(got.substr(0, head.size()), head);
    for(const char* name : {"help", "?", "exit"}) {
        EXPECT_NE(got.find(std::string(name) + std::string(30 - strlen(name), ' ')), std::string::npos) << name;
    }
    EXPECT_NE(got.find("\033[0m\r\nFind out more: "), std::string::npos);
    // The entered line, the title, one full row of three, the end of the list, the prompt.
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 5);
    run_steps(*s.term, {{kHome, "\033[10G"}}); // the prompt "matter>: " is 9 wide

    cli_registry_add_command(registry, "help", CliCommandFlagDefault, command_echo, nullptr);
    run_steps(*s.term, {{"\003help me\r", "^C\r\nmatter>: help me\r\n[me]\r\n\r\nmatter>: "}});
}

TEST_F(ShellTest, TabCompletesAUniqueNameAtOnceAndReportsNoCompletions) {
    Session s(registry);
    s.term->expect("Welcome\r\n>: ");
    run_steps(*s.term,
              {
                  {"he", "he"},
                  {kTab, "\033[4Ghelp\033[0K"}, // no menu is drawn, so none is closed
                  {" x", " x"},
                  {kTab, "\n\r\033[31mno completions\033[0m\033[0J\033[1A\033[10G"},
                  // With nothing to choose, any key closes the note and goes on to the line.
                  {kLeft, "\033[10G\033[0J\033[10G\033[1D"},
                  {kEnd, "\033[10G"},
                  {" zz", " zz"},
              });
    EXPECT_EQ(s.term->screen.row(1), ">: help x zz");
    EXPECT_EQ(s.term->screen.row(2), "");
    run_steps(*s.term,
              {
                  {"\003zz", "^C\r\n>: zz"},
                  {kTab, "\n\r\033[31mno completions\033[0m\033[0J\033[1A\033[6G"},
                  {kTab, "\033[6G\033[0J\033[6G"},
                  {kTab, "\n\r\033[31mno completions\033[0m\033[0J\033[1A\033[6G"},
                  {"\r", "\033[6G\033[0J\033[6G\r\n\033[31mcould not find command `zz`, try `help`\033[0m\r\n>: "},
              });
}

TEST_F(ShellTest, CompletionMenuIsAGridWalkedByArrowsAndTab) {
    // echo, help, ?, exit and three more: seven names in three columns of heights 3, 2, 2.
    for(const char* name : {"status", "storage", "stop"}) {
        cli_registry_add_command(registry, name, CliCommandFlagDefault, command_echo, nullptr);
    }
    Session s(registry);
    s.term->expect("Welcome\r\n>: ");
    s.term->send(kTab);
    s.term->read_until("\033[0J\033[3A\033[4G"); // rows = 7 / 3 + 1
    Terminal& t = *s.term;
    EXPECT_EQ(t.screen.cursor_row(), 1u);
    EXPECT_EQ(t.screen.reversed_at(), (std::pair<int, int>{2, 0}));

    // {keys, row, column of the highlighted name}
    struct Move {
        const char* keys;
        int row;
        int column;
    };
    const Move moves[] = {
        {kUp, 1, 2},                                   // from the top of column 0 to the last name of the last column
        {kDown, 0, 0},                                 // past the last column's end: name 0
        {kDown, 1, 0},  {kDown, 2, 0},  {kDown, 0, 1}, // to the top of the next column
        {kUp, 2, 0},                                   // from the top of column 1 to the end of column 0
        {kRight, 0, 0},                                // past the last name: name 0
        {kLeft, 2, 0},                                 // before name 0: the last name
        {kTab, 0, 0},   {kRight, 0, 1},
    };
    for(const Move& move : moves) {
        SCOPED_TRACE(testing::PrintToString(std::string(move.keys)));
        t.send(move.keys);
        const std::pair<int, int> at{move.row + 2, move.column * 30};
        t.drain_until([&] { return t.screen.reversed_at() == at && t.screen.cursor_column() == 4u; });
        EXPECT_EQ(t.screen.reversed_at(), at);
        EXPECT_EQ(t.screen.cursor_row(), 1u);
        EXPECT_EQ(t.screen.cursor_column(), 4u);
    }
    // The highlighted name (row 0, column 1) goes into the line and the menu is cleared.
    std::string name = t.screen.row(2).substr(30, 30);
    while(!name.empty() && name.back() == ' ') name.pop_back();
    t.send("\r");
    t.drain();
    EXPECT_EQ(t.screen.row(1), ">: " + name);
    EXPECT_EQ(t.screen.row(2), "");
    EXPECT_EQ(t.screen.cursor_column(), 4 + name.size());

    // A typed start narrows the menu; a lone ESC closes it after its time-out.
    run_steps(t, {{"\003st", "^C\r\n>: st"}});
    t.send(kTab);
    const std::string menu = t.read_until("\033[0J\033[2A\033[6G"); // three names: rows = 2
    for(const char* n : {"status", "storage", "stop"}) EXPECT_NE(menu.find(n), std::string::npos);
    EXPECT_EQ(menu.find("echo"), std::string::npos);
    t.send("\033");
    t.expect("\033[6G\033[0J\033[6G");
    EXPECT_EQ(t.screen.row(3), "");
}

TEST_F(ShellTest, NotificationsPrintAboveTheLineWhichIsRedrawn) {
    Session s(registry);
    s.term->expect("Welcome\r\n>: ");
    run_steps(*s.term, {{"ab", "ab"}, {kLeft, "\033[1D"}});
    VuxoString* text = vuxo_string_alloc_set_str("first\r\nsecond");
    Worker notifier([&] { cli_shell_notification_print(s.shell, text); });
    s.term->expect("\033[1G\033[96m[notification]\033[0m first\033[0m\033[0K\r\n"
                   "\033[96m[notification]\033[0m second\033[0m\033[0K\r\n"
                   "\033[1G>: ab\033[0K\033[5G");
    notifier.join();
    vuxo_string_free(text);
    EXPECT_EQ(s.term->screen.row(1), "[notification] first");
    EXPECT_EQ(s.term->screen.row(3), ">: ab");
    EXPECT_EQ(s.term->screen.cursor_column(), 5u);
}

TEST_F(ShellTest, LongCommandStopsOnCtrlCAndTheShellTakesKeysAgain) {
    cli_registry_add_command(registry, "spin", CliCommandFlagDefault, command_spin, nullptr);
    Session s(registry);
    s.term->expect("Welcome\r\n>: ");
    run_steps(*s.term, {{"spin\r", "spin\r\nspinning\r\n"}, {"zq", ""}});
    // Keys typed while the command runs are its own; Ctrl+C ends it.
    s.term->send(kCtrlC);
    s.term->expect("stopped\r\n>: ");
    run_steps(*s.term, {{"a", "a"}, {kLeft, "\033[1D"}});
}

TEST_F(ShellTest, LongCommandAndShellEndWhenTheConnectionCloses) {
    cli_registry_add_command(registry, "spin", CliCommandFlagDefault, command_spin, nullptr);
    Session s(registry);
    s.term->expect("Welcome\r\n>: ");
    run_steps(*s.term, {{"spin\r", "spin\r\nspinning\r\n"}});
    s.end(); // hangs up, then joins: the command saw the broken pipe and the shell ended
}

TEST_F(ShellTest, ExclusiveCommandIsRefusedInASecondShellWhileItRuns) {
    cli_registry_add_command(registry, "solo", CliCommandFlagExclusive, command_spin, nullptr);
    Session first(registry);
    Session second(registry);
    first.term->expect("Welcome\r\n>: ");
    second.term->expect("Welcome\r\n>: ");
    run_steps(*first.term, {{"solo\r", "solo\r\nspinning\r\n"}});
    run_steps(*second.term,
              {{"solo\r",
                "solo\r\n\033[31mcommand `solo` can only be run once, try closing other instances of the "
                "CLI shell\033[0m\r\n>: "}});
    first.term->send(kCtrlC);
    first.term->expect("stopped\r\n>: ");
    run_steps(*second.term, {{"solo\r", "solo\r\nspinning\r\n"}, {kCtrlC, "stopped\r\n>: "}});
}

TEST_F(ShellTest, ExitAndCtrlDEndTheShell) {
    {
        Session s(registry);
        s.term->expect("Welcome\r\n>: ");
        run_steps(*s.term, {{"exit\r", "exit\r\n"}});
        cli_shell_join(s.shell); // ended by itself, nothing more printed
        EXPECT_EQ(s.term->drain(20), "");
    }
    {
        Session s(registry);
        s.term->expect("Welcome\r\n>: ");
        run_steps(*s.term, {{"ab\004", "ab^D"}});
        cli_shell_join(s.shell);
    }
}

TEST_F(ShellTest, TypedLineIsCappedWithTheBell) {
    Session s(registry);
    s.term->expect("Welcome\r\n>: ");
    const size_t extra = 10;
    s.term->send(std::string(CLI_SHELL_LINE_LENGTH_MAX + extra, 'a'));
    s.term->expect(std::string(CLI_SHELL_LINE_LENGTH_MAX, 'a') + std::string(extra, '\a'));
    run_steps(*s.term, {{"\b", "\033[1D\033[0K"}, {"b", "b"}, {"c", "\a"}});
}

TEST_F(ShellTest, ShellOnAnAlreadyBrokenPipeEndsAtOnceAndFreesIt) {
    ensure_loader_record();
    const size_t before = memmgr_get_free_heap();
    PipeSideBundle pipe = pipe_alloc(64, 1);
    pipe_free(pipe.bobs_side);
    CliShell* shell = cli_shell_alloc(motd, nullptr, pipe.alices_side, registry, nullptr);
    cli_shell_free_pipe_on_exit(shell);
    cli_shell_start(shell);
    cli_shell_join(shell);
    cli_shell_free(shell);
    EXPECT_EQ(memmgr_get_free_heap(), before);
}

TEST_F(ShellTest, WholeSessionsGiveBackAllTheirMemory) {
    cli_registry_add_command(registry, "where", CliCommandFlagDefault, command_where, nullptr);
    ensure_loader_record();
    auto session = [&] {
        Session s(registry);
        s.term->read_until(">: ");
        s.term->send("echo hi\r");
        s.term->read_until("\r\n>: ");
        s.term->send("he\t\r");
        s.term->read_until("\r\n>: ");
        s.term->send("\t\033");
        s.term->drain();
        s.term->send("where\r");
        s.term->read_until("\r\n>: ");
    };
    session(); // the first run may set up lasting things (log, records)
    const size_t before = memmgr_get_free_heap();
    for(int i = 0; i < 3; i++) session();
    EXPECT_EQ(memmgr_get_free_heap(), before);
}

using ShellDeathTest = ShellTest;

TEST_F(ShellDeathTest, MisuseHalts) {
    PipeSideBundle pipe = pipe_alloc(64, 1);
    EXPECT_DEATH(cli_shell_alloc(nullptr, nullptr, pipe.alices_side, registry, nullptr), "vuxo_check failed");
    EXPECT_DEATH(cli_shell_alloc(motd, nullptr, nullptr, registry, nullptr), "vuxo_check failed");
    EXPECT_DEATH(cli_shell_alloc(motd, nullptr, pipe.alices_side, nullptr, nullptr), "vuxo_check failed");
    EXPECT_DEATH(
        {
            Session s(registry);
            s.term->read_until(">: ");
            cli_shell_set_prompt(s.shell, "late");
        },
        "vuxo_check failed");
    pipe_free(pipe.alices_side);
    pipe_free(pipe.bobs_side);
}

} // namespace
