/*
 * Checks argument reading, the command registry and the helpers that commands call. The argument
 * table sends each text through one of three readers and compares the result, the word and what is
 * left. The registry tests add, replace, walk, run and delete commands; two of them compare the
 * free heap before and after, so everything allocated in between has to be freed before their last
 * line. Misuse is checked by death tests, and the helpers run over a real pipe with a Terminal on
 * the other end.
 */
#include "terminal.h"

#include <cli/cli.h>
#include <vuxo/core/memmgr.h>
#include <vuxo/core/semaphore.h>

#include "../../firmware_applications_u5/zembrik.h"

#include <set>
#include <string>
#include <type_traits>

// The generated command table carries the registry's own callback type.
static_assert(std::is_same_v<decltype(ZembrikInternalCommandApplication::callback), CliCommandExecuteCallback>);

namespace {

using cli_test::Worker;

void noop(PipeSide* pipe, VuxoString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
}

// Its address differs from noop's, which is how the tests tell a replaced entry from the old one.
void other(PipeSide* pipe, VuxoString* args, void* context) {
    noop(pipe, args, context);
}

std::string text(const VuxoString* s) {
    return vuxo_string_get_cstr(s);
}

struct ArgsCase {
    enum Kind { Word, Quoted, Int } kind;
    const char* args;
    bool result;
    std::string word; // the word read, or the number as text
    std::string rest;
};

TEST(CliArgsTest, ReadsWordsFromTheFront) {
    // In the successful cases the spaces after the word go with it. In the failing ones the text
    // stays exactly as it was, so a caller can try another reader on it. The number limits are
    // those of a 32-bit int, with one case on each side of both ends.
    const ArgsCase cases[] = {
        {ArgsCase::Word, "one two", true, "one", "two"},
        {ArgsCase::Word, "one   two \r\n", true, "one", "two"},
        {ArgsCase::Word, "only", true, "only", ""},
        {ArgsCase::Word, "", false, "", ""},
        {ArgsCase::Word, " lead", false, "", " lead"},
        {ArgsCase::Quoted, "\"a phrase\" next", true, "a phrase", "next"},
        {ArgsCase::Quoted, "\"\" next", true, "", "next"},
        {ArgsCase::Quoted, "\"unclosed phrase", false, "", "\"unclosed phrase"},
        {ArgsCase::Quoted, "plain word", true, "plain", "word"},
        {ArgsCase::Quoted, "\"", true, "\"", ""}, // a lone quote is a plain word
        {ArgsCase::Int, "42 rest", true, "42", "rest"},
        {ArgsCase::Int, "12abc rest", true, "12", "rest"}, // the whole word goes
        {ArgsCase::Int, "-2147483648", true, "-2147483648", ""},
        {ArgsCase::Int, "2147483647", true, "2147483647", ""},
        {ArgsCase::Int, "2147483648", false, "", "2147483648"},
        {ArgsCase::Int, "-2147483649", false, "", "-2147483649"},
        {ArgsCase::Int, "+7", true, "7", ""},
        {ArgsCase::Int, "--7", false, "", "--7"},
        {ArgsCase::Int, "abc", false, "", "abc"},
        {ArgsCase::Int, "0", true, "0", ""},
        {ArgsCase::Int, "0x10", true, "10", ""}, // the prefix is skipped, the digits read in base 10
        {ArgsCase::Int, "", false, "", ""},
        {ArgsCase::Int, " 5", false, "", " 5"},
    };
    for(const ArgsCase& c : cases) {
        SCOPED_TRACE(c.args);
        VuxoString* args = vuxo_string_alloc_set_str(c.args);
        VuxoString* word = vuxo_string_alloc();
        bool result = false;
        std::string got;
        if(c.kind == ArgsCase::Int) {
            int value = 0;
            result = args_read_int_and_trim(args, &value);
            // After a failure the number isn't looked at and got stays empty. The word readers are
            // stricter: their word is compared after a failure too and has to be empty.
            if(result) got = std::to_string(value);
        } else {
            result = c.kind == ArgsCase::Word ? args_read_string_and_trim(args, word)
                                              : args_read_probably_quoted_string_and_trim(args, word);
            got = text(word);
        }
        // These are EXPECT checks, so a failing case still reaches the frees below and the
        // remaining cases run.
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(got, c.word);
        EXPECT_EQ(text(args), c.rest);
        vuxo_string_free(word);
        vuxo_string_free(args);
    }
    VuxoString* args = vuxo_string_alloc_set_str("first second");
    // The space in "first second" is at index 5; without a space the whole length, 7, counts.
    EXPECT_EQ(args_get_first_word_length(args), 5u);
    vuxo_string_set_str(args, "nospace");
    EXPECT_EQ(args_get_first_word_length(args), 7u);
    vuxo_string_free(args);
}

TEST(CliRegistryTest, AddsReplacesFindsAndDeletesCommands) {
    CliRegistry* registry = cli_registry_alloc();
    // Only the address matters: it shows that the pointer is handed back unchanged.
    int context = 0;
    cli_registry_add_command(registry, "status", CliCommandFlagParallelSafe, noop, &context);
    cli_registry_add_command_ex(registry, "big_job", CliCommandFlagDefault, noop, nullptr, 8192);

    VuxoString* name = vuxo_string_alloc_set_str("status");
    CliRegistryCommand command;
    // ASSERT, because command is uninitialised until a lookup succeeds and the checks below read
    // it.
    ASSERT_TRUE(cli_registry_get_command(registry, name, &command));
    EXPECT_EQ(command.execute_callback, noop);
    EXPECT_EQ(command.context, &context);
    EXPECT_EQ(command.flags, CliCommandFlagParallelSafe);
    // The plain add function takes no stack size, so this is its default; the _ex form above
    // passes its own 8192.
    EXPECT_EQ(command.stack_depth, 4096u);
    // Only an exclusive command gets a semaphore, and this one was added without that flag.
    EXPECT_EQ(command.run_semaphore, nullptr);

    // Same name: the entry is replaced, not doubled.
    cli_registry_add_command(registry, "status", CliCommandFlagDefault, other, nullptr);
    ASSERT_TRUE(cli_registry_get_command(registry, name, &command));
    EXPECT_EQ(command.execute_callback, other);
    EXPECT_EQ(cli_command_dict_size(cli_registry_get_commands(registry)), 2u);

    vuxo_string_set_str(name, "Status");
    EXPECT_FALSE(cli_registry_get_command(registry, name, &command)); // case-sensitive

    // Trimmed, and the inner space read as '_'.
    cli_registry_delete_command(registry, "  big job \r\n");
    vuxo_string_set_str(name, "big_job");
    EXPECT_FALSE(cli_registry_get_command(registry, name, &command));
    // Deleting an unknown name is allowed and changes nothing: of the two entries only "status" is
    // left.
    cli_registry_delete_command(registry, "never_there");
    EXPECT_EQ(cli_command_dict_size(cli_registry_get_commands(registry)), 1u);

    vuxo_string_free(name);
    cli_registry_free(registry);
}

TEST(CliRegistryTest, DictionaryGrowsAndShrinksAndEveryNameIsWalkedOnce) {
    // Taken before the registry exists, so the comparison at the end covers the registry itself,
    // its entries and the growth of the dictionary.
    const size_t before = memmgr_get_free_heap();
    CliRegistry* registry = cli_registry_alloc();
    for(int i = 0; i < 100; i++) {
        // The name is a temporary that dies with this statement, so the walk below finds it only
        // if the registry keeps its own copy.
        cli_registry_add_command(registry, ("cmd" + std::to_string(i)).c_str(), CliCommandFlagDefault, noop, nullptr);
    }
    std::set<std::string> seen;
    // The iterator reads the dictionary directly, so the lock is held for the whole walk and
    // released before the deletes.
    cli_registry_lock(registry);
    CliCommandDictIterator it;
    for(cli_command_dict_it(&it, cli_registry_get_commands(registry)); !cli_command_dict_end_p(&it);
        cli_command_dict_next(&it)) {
        // insert() reports false for a name seen before. Together with the count of 100 below,
        // this shows that no name is repeated or left out.
        EXPECT_TRUE(seen.insert(text(cli_command_dict_it_name(&it))).second);
        EXPECT_EQ(cli_command_dict_it_command(&it)->execute_callback, noop);
    }
    cli_registry_unlock(registry);
    EXPECT_EQ(seen.size(), 100u);
    // Removes cmd0 to cmd96, which leaves cmd97, cmd98 and cmd99. Looking up cmd98 shows that a
    // survivor can still be found after so many removals.
    for(int i = 0; i < 97; i++) cli_registry_delete_command(registry, ("cmd" + std::to_string(i)).c_str());
    VuxoString* name = vuxo_string_alloc_set_str("cmd98");
    CliRegistryCommand command;
    EXPECT_TRUE(cli_registry_get_command(registry, name, &command));
    vuxo_string_free(name);
    EXPECT_EQ(cli_command_dict_size(cli_registry_get_commands(registry)), 3u);
    cli_registry_free(registry);
    EXPECT_EQ(memmgr_get_free_heap(), before);
}

TEST(CliRegistryTest, ExclusiveCommandRunsOnceAndSurvivesRemovalWhileRunning) {
    const size_t before = memmgr_get_free_heap();
    CliRegistry* registry = cli_registry_alloc();
    cli_registry_add_command(registry, "solo", CliCommandFlagExclusive, noop, nullptr);
    VuxoString* name = vuxo_string_alloc_set_str("solo");

    CliRegistryCommand first;
    CliRegistryCommand second;
    ASSERT_EQ(cli_registry_command_run_begin(registry, name, &first), CliRegistryRunOk);
    ASSERT_NE(first.run_semaphore, nullptr);
    // A busy command is refused at once rather than waited for, and a refused start must not be
    // paired with a run_end.
    EXPECT_EQ(cli_registry_command_run_begin(registry, name, &second), CliRegistryRunBusy);
    // Ending the run gives the semaphore back, which is why the next start succeeds.
    cli_registry_command_run_end(registry, &first);
    ASSERT_EQ(cli_registry_command_run_begin(registry, name, &first), CliRegistryRunOk);

    // Replaced and then deleted while the first run holds its semaphore: the run still ends
    // cleanly, and the semaphore goes with it.
    cli_registry_add_command(registry, "solo", CliCommandFlagExclusive, other, nullptr);
    // The replacement has a semaphore of its own, so it can start while the run of the old entry
    // is still open. From here two runs are open, each with its own copy of the command.
    ASSERT_EQ(cli_registry_command_run_begin(registry, name, &second), CliRegistryRunOk);
    cli_registry_delete_command(registry, "solo");
    // A failed lookup has to leave second as the earlier start filled it, since the run_end below
    // still needs its semaphore.
    EXPECT_EQ(cli_registry_command_run_begin(registry, name, &second), CliRegistryRunNotFound);
    // Ending a run works from the copy, not from the name, so it succeeds although the entry is
    // gone. The heap check at the end shows that both semaphores were freed.
    cli_registry_command_run_end(registry, &first);
    cli_registry_command_run_end(registry, &second);

    vuxo_string_set_str(name, "missing");
    EXPECT_EQ(cli_registry_command_run_begin(registry, name, &second), CliRegistryRunNotFound);
    vuxo_string_free(name);
    cli_registry_free(registry);
    EXPECT_EQ(memmgr_get_free_heap(), before);
}

TEST(CliRegistryDeathTest, RegistrationMistakesHalt) {
    // The statement of a death test runs in a child process, so the registry allocated inside it
    // needs no free here. The second argument is matched against what the child writes to its
    // error output.
    EXPECT_DEATH(cli_registry_add_command(cli_registry_alloc(), "two words", CliCommandFlagDefault, noop, nullptr),
                 "vuxo_check failed");
    // It is the pair of flags that halts; the name and the callback are valid.
    EXPECT_DEATH(cli_registry_add_command(
                     cli_registry_alloc(), "x",
                     static_cast<CliCommandFlag>(CliCommandFlagDontAttachStdio | CliCommandFlagUseShellThread), noop,
                     nullptr),
                 "vuxo_check failed");
    EXPECT_DEATH(cli_registry_add_command(cli_registry_alloc(), "x", CliCommandFlagDefault, nullptr, nullptr),
                 "vuxo_check failed");
    EXPECT_DEATH(cli_registry_add_command(cli_registry_alloc(), nullptr, CliCommandFlagDefault, noop, nullptr),
                 "vuxo_check failed");
    EXPECT_DEATH(cli_print_usage("cmd", nullptr, "x"), "vuxo_check failed");
}

TEST(CliCommandHelpersTest, UsageTextAndStopTest) {
    // The usage text is 60 bytes long, so it fits into the 64-byte pipe.
    PipeSideBundle pipe = pipe_alloc(64, 1);
    std::vector<bool> stops;
    // The worker redirects its own standard output to the pipe, which leaves the test thread free
    // to read the other end.
    Worker command([&] {
        pipe_install_as_stdio(pipe.bobs_side);
        cli_print_usage("sysctl debug", "<1|0>", "7");
        vuxo_thread_stdout_flush();
        stops.push_back(cli_is_pipe_broken_or_is_etx_next_char(pipe.bobs_side)); // nothing waiting
    });
    cli_test::Terminal terminal(pipe.alices_side);
    terminal.expect("sysctl debug: illegal option -- 7\r\nusage: sysctl debug <1|0>");
    // Both threads append to stops, so the worker must have finished before the test thread goes
    // on adding to it.
    command.join();

    terminal.send("a\003");
    // Each call takes at most one byte: 'a' gives false, Ctrl+C gives true, and then the pipe is
    // empty and gives false again.
    stops.push_back(cli_is_pipe_broken_or_is_etx_next_char(pipe.bobs_side)); // 'a' is consumed
    stops.push_back(cli_is_pipe_broken_or_is_etx_next_char(pipe.bobs_side)); // Ctrl+C
    stops.push_back(cli_is_pipe_broken_or_is_etx_next_char(pipe.bobs_side));
    // Closes the terminal's end, so terminal must not be used after this. The next call returns
    // true with no byte waiting, because the pipe is broken.
    pipe_free(pipe.alices_side);
    stops.push_back(cli_is_pipe_broken_or_is_etx_next_char(pipe.bobs_side)); // closed connection
    EXPECT_EQ(stops, (std::vector<bool>{false, false, true, false, true}));
    pipe_free(pipe.bobs_side);
}

} // namespace
