/*
 * Runs an interactive command shell on its own thread, around an event loop. Pipe bytes go through
 * the ANSI parser to key combinations, which are offered to the completions and then to the line
 * editor. cli_shell_execute_command finds a command and runs it in the shell's thread or in a new
 * one that has the pipe to itself meanwhile. Other threads send notifications through a message
 * queue and wait until the shell lets them go. Options are set while the thread is stopped; then
 * come start, join and free.
 */
#include "cli_shell_i.h"

#include "cli.h"

#include <vuxo/core/check.h>
#include <vuxo/core/log.h>
#include <vuxo/core/record.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define TAG "CliShell"

namespace {

constexpr const char* kRecordLoader = "loader";

// The component slots are filled and cleared by shell_thread and are null outside its session.
CliShellLine* line_of(CliShell* shell) {
    return static_cast<CliShellLine*>(shell->components[CliShellComponentLine]);
}

CliShellCompletions* completions_of(CliShell* shell) {
    return static_cast<CliShellCompletions*>(shell->components[CliShellComponentCompletions]);
}

void flush_output() {
    fflush(stdout);
}

/* ---- Input ---- */

void on_data_arrived(PipeSide* pipe, void* context) {
    (void)pipe;
    auto* shell = static_cast<CliShell*>(context);
    // Restarted by each byte, so the timeout measures the silence after the last one. If it fires
    // with no sequence open, the parser reports nothing done and the result is ignored.
    vuxo_event_loop_timer_start(shell->ansi_parsing_timer, CLI_SHELL_ANSI_TIMEOUT_MS);
    char byte = 0;
    vuxo_check(vuxo_thread_stdin_read(&byte, 1, VuxoWaitForever) == 1);
    cli_shell_process_parser_result(shell, cli_ansi_parser_feed(shell->ansi_parser, byte));
    flush_output();
}

// Input sent before the other end closed is still processed, as the loop stops only once the pipe
// is empty.
void on_pipe_broken(PipeSide* pipe, void* context) {
    auto* shell = static_cast<CliShell*>(context);
    // Level-triggered: called again each cycle while bytes are still to be read.
    if(pipe_bytes_available(pipe) == 0) vuxo_event_loop_stop(shell->event_loop);
}

void on_ansi_timeout(void* context) {
    auto* shell = static_cast<CliShell*>(context);
    // A byte is already waiting: the escape was not alone, its data callback comes next.
    if(pipe_bytes_available(shell->pipe) > 0) return;
    cli_shell_process_parser_result(shell, cli_ansi_parser_feed_timeout(shell->ansi_parser));
    flush_output();
}

// Needs shell->event_loop and must run on the shell's thread, whose standard input and output it
// redirects. Pairs with uninstall_pipe, both for the whole session and around each command thread.
void install_pipe(CliShell* shell) {
    pipe_install_as_stdio(shell->pipe);
    pipe_attach_to_event_loop(shell->pipe, shell->event_loop);
    pipe_set_callback_context(shell->pipe, shell);
    pipe_set_data_arrived_callback(shell->pipe, on_data_arrived, static_cast<VuxoEventLoopEvent>(0));
    pipe_set_broken_callback(shell->pipe, on_pipe_broken, static_cast<VuxoEventLoopEvent>(0));
}

void uninstall_pipe(CliShell* shell) {
    pipe_detach_from_event_loop(shell->pipe);
    // Setting the hooks flushes what is buffered into the pipe first.
    vuxo_thread_set_stdout_callback(nullptr, nullptr);
    vuxo_thread_set_stdin_callback(nullptr, nullptr);
}

/* ---- Notifications ---- */

void print_notification(CliShell* shell, const VuxoString* text) {
    const char* label = shell->prompt ? shell->prompt : "notification";
    printf("\033[1G");
    const char* at = vuxo_string_get_cstr(text);
    for(;;) {
        const char* end = strstr(at, "\r\n");
        const int length = end ? static_cast<int>(end - at) : static_cast<int>(strlen(at));
        printf("\033[96m[%s]\033[0m %.*s\033[0m\033[0K\r\n", label, length, at);
        if(!end) break;
        at = end + 2;
    }
    CliShellLine* line = line_of(shell);
    printf("\033[1G");
    VuxoString* prompt = vuxo_string_alloc();
    cli_shell_line_format_prompt(line, prompt);
    printf("%s%s\033[0K\033[%zuG", vuxo_string_get_cstr(prompt),
           vuxo_string_get_cstr(cli_shell_line_get_selected(line)), cli_shell_line_cursor_column(line));
    vuxo_string_free(prompt);
    cli_shell_completions_redraw(completions_of(shell));
    flush_output();
}

void on_api_request(void* object, void* context) {
    auto* shell = static_cast<CliShell*>(context);
    CliShellApiRequest request;
    if(vuxo_message_queue_get(static_cast<VuxoMessageQueue*>(object), &request, 0) != VuxoStatusOk) return;
    switch(request.type) {
    case CliShellApiRequestTypeNotification: print_notification(shell, request.notification); break;
    default: vuxo_crash(VUXO_CRASH_CODE_FATAL);
    }
    // Has to come last: the text belongs to the waiting caller, who may free it once let go.
    api_lock_unlock(request.api_lock);
}

// Callers still waiting when the shell ends are let go without their text printed.
void release_pending_requests(CliShell* shell) {
    CliShellApiRequest request;
    while(vuxo_message_queue_get(shell->api_queue, &request, 0) == VuxoStatusOk) api_lock_unlock(request.api_lock);
}

/* ---- Built-in commands ---- */

void print_names(CliRegistry* registry, size_t* printed) {
    cli_registry_lock(registry);
    CliCommandDictIterator it;
    for(cli_command_dict_it(&it, cli_registry_get_commands(registry)); !cli_command_dict_end_p(&it);
        cli_command_dict_next(&it)) {
        printf("%-30s", vuxo_string_get_cstr(cli_command_dict_it_name(&it)));
        if(++*printed % CLI_SHELL_MENU_COLUMNS == 0) printf("\r\n");
    }
    cli_registry_unlock(registry);
}

void command_help(PipeSide* pipe, VuxoString* args, void* context) {
    (void)pipe;
    (void)args;
    auto* shell = static_cast<CliShell*>(context);
    printf("Available commands:\r\n\033[32m");
    size_t printed = 0;
    print_names(shell->registries[CliShellRegistryIdGlobal], &printed);
    print_names(shell->registries[CliShellRegistryIdBuiltinCommands], &printed);
    printf("\033[0m\r\nFind out more: %s", CLI_SHELL_DOCS_URL);
}

void command_exit(PipeSide* pipe, VuxoString* args, void* context) {
    (void)pipe;
    (void)args;
    auto* shell = static_cast<CliShell*>(context);
    cli_shell_line_set_about_to_exit(line_of(shell));
    vuxo_event_loop_stop(shell->event_loop);
}

/* ---- Running a command ---- */

struct CommandRun {
    CliRegistryCommand command;
    PipeSide* pipe;
    VuxoString* args;
};

int32_t command_thread(void* context) {
    auto* run = static_cast<CommandRun*>(context);
    // Standard input and output are set per thread, so the shell's own redirection does not serve
    // this one.
    if(!(run->command.flags & CliCommandFlagDontAttachStdio)) pipe_install_as_stdio(run->pipe);
    run->command.execute_callback(run->pipe, run->args, run->command.context);
    // Output still buffered has to leave before the shell prints again.
    vuxo_thread_stdout_flush();
    return 0;
}

void run_in_own_thread(CliShell* shell, const VuxoString* name, CommandRun* run) {
    // The command owns the pipe until it ends; the shell reads no keys meanwhile.
    uninstall_pipe(shell);
    VuxoThread* thread = vuxo_thread_alloc_ex(vuxo_string_get_cstr(name),
                                              static_cast<uint32_t>(run->command.stack_depth), command_thread, run);
    vuxo_thread_start(thread);
    vuxo_thread_join(thread);
    vuxo_thread_free(thread);
    // Keys typed during the run that the command did not read reach the shell's parser after this.
    install_pipe(shell);
}

int32_t shell_thread(void* context) {
    auto* shell = static_cast<CliShell*>(context);
    // Checked before the session's objects are allocated, so this path has only the pipe to deal
    // with.
    if(pipe_state(shell->pipe) == PipeStateBroken) {
        // Nobody is left to talk to; the pipe is still ours to free.
        if(shell->free_pipe_on_exit) {
            pipe_free(shell->pipe);
            shell->pipe = nullptr;
        }
        return 0;
    }

    CliRegistry* builtins = cli_registry_alloc();
    // The built-ins change the shell's line and event loop without a lock, so they must run in its
    // thread.
    const auto flags = static_cast<CliCommandFlag>(CliCommandFlagParallelSafe | CliCommandFlagUseShellThread);
    cli_registry_add_command(builtins, "help", flags, command_help, shell);
    cli_registry_add_command(builtins, "?", flags, command_help, shell);
    cli_registry_add_command(builtins, "exit", flags, command_exit, shell);
    shell->registries[CliShellRegistryIdBuiltinCommands] = builtins;

    CliShellLine* line = cli_shell_line_alloc(shell);
    shell->components[CliShellComponentLine] = line;
    // Completions are given the line, so the line is created before them and freed after them.
    shell->components[CliShellComponentCompletions] = cli_shell_completions_alloc(shell, line);
    shell->ansi_parser = cli_ansi_parser_alloc();
    shell->event_loop = vuxo_event_loop_alloc();
    shell->ansi_parsing_timer =
        vuxo_event_loop_timer_alloc(shell->event_loop, on_ansi_timeout, VuxoEventLoopTimerTypeOnce, shell);
    vuxo_event_loop_subscribe_message_queue(shell->event_loop, shell->api_queue, VuxoEventLoopEventIn, on_api_request,
                                            shell);
    // Comes after the parser, the timer and the components because on_data_arrived uses them.
    install_pipe(shell);

    VUXO_LOG_D(TAG, "Started");
    shell->motd(shell->callback_context);
    VuxoString* prompt = vuxo_string_alloc();
    cli_shell_line_format_prompt(line, prompt);
    printf("%s", vuxo_string_get_cstr(prompt));
    vuxo_string_free(prompt);
    flush_output();

    vuxo_event_loop_run(shell->event_loop);
    flush_output();
    VUXO_LOG_D(TAG, "Stopped");

    // The pipe, the queue and the timer leave the event loop before it is freed.
    uninstall_pipe(shell);
    vuxo_event_loop_unsubscribe(shell->event_loop, shell->api_queue);
    // on_api_request no longer runs after the unsubscribe, so callers left in the queue would wait
    // forever without this.
    release_pending_requests(shell);
    vuxo_event_loop_timer_free(shell->ansi_parsing_timer);
    shell->ansi_parsing_timer = nullptr;
    vuxo_event_loop_free(shell->event_loop);
    shell->event_loop = nullptr;
    cli_ansi_parser_free(shell->ansi_parser);
    shell->ansi_parser = nullptr;
    cli_shell_completions_free(completions_of(shell));
    cli_shell_line_free(line);
    shell->components[CliShellComponentCompletions] = nullptr;
    shell->components[CliShellComponentLine] = nullptr;
    shell->registries[CliShellRegistryIdBuiltinCommands] = nullptr;
    cli_registry_free(builtins);
    if(shell->free_pipe_on_exit) {
        pipe_free(shell->pipe);
        shell->pipe = nullptr;
    }
    return 0;
}

bool check_stopped(const CliShell* shell) {
    return vuxo_thread_get_state(shell->thread) == VuxoThreadStateStopped;
}

bool combo_equal(CliKeyCombo a, CliKeyCombo b) {
    return a.modifiers == b.modifiers && a.key == b.key;
}

} // namespace

void cli_shell_process_parser_result(CliShell* shell, CliAnsiParserResult result) {
    vuxo_check(shell);
    if(!result.is_done || result.result.key == CliKeyUnrecognized) return;
    // A set's place here is also its component's index into shell->components, so this order and
    // the component ids must agree. Completions come first and can keep a key from the line
    // editor.
    static const CliShellKeyComboSet* const component_key_combo_sets[CliShellComponentCount] = {
        &cli_shell_completions_key_combo_set,
        &cli_shell_line_key_combo_set,
    };
    for(size_t component = 0; component < CliShellComponentCount; component++) {
        const CliShellKeyComboSet* set = component_key_combo_sets[component];
        void* context = shell->components[component];
        for(size_t i = 0; i < set->count; i++) {
            // An action that returns false passes the key on: to later records, then to the set's
            // fallback, then to the next component.
            if(combo_equal(set->records[i].combo, result.result) && set->records[i].action(result.result, context)) {
                return;
            }
        }
        if(set->fallback && set->fallback(result.result, context)) return;
    }
}

void cli_shell_execute_command(CliShell* shell, const char* line) {
    vuxo_check(shell);
    vuxo_check(line);
    VuxoString* name = vuxo_string_alloc_set_str(line);
    VuxoString* args = vuxo_string_alloc();
    // Splits at the first space: "led  r 255" gives the name "led" and the arguments " r 255",
    // whose extra space stays. Without a space the arguments are empty.
    const size_t space = vuxo_string_search_char(name, ' ', 0);
    if(space != VUXO_STRING_FAILURE) {
        vuxo_string_set_n(args, name, space + 1, vuxo_string_size(name));
        vuxo_string_left(name, space);
    }

    vuxo_record_open(kRecordLoader);
    CliRegistryCommand command = {};
    CliRegistry* found_in = nullptr;
    CliRegistryRunStatus status = CliRegistryRunNotFound;
    // Stops at the first registry that knows the name, even if it answers Busy, so the same name
    // in a later registry is not tried.
    for(size_t r = 0; r < CliShellRegistryIdCount && status == CliRegistryRunNotFound; r++) {
        status = cli_registry_command_run_begin(shell->registries[r], name, &command);
        if(status != CliRegistryRunNotFound) found_in = shell->registries[r];
    }

    if(status == CliRegistryRunNotFound) {
        printf("\033[31mcould not find command `%s`, try `help`\033[0m", vuxo_string_get_cstr(name));
    } else if(status == CliRegistryRunBusy) {
        printf("\033[31mcommand `%s` can only be run once, try closing other instances of the CLI shell\033[0m",
               vuxo_string_get_cstr(name));
    } else {
        if(command.flags & CliCommandFlagUseShellThread) {
            command.execute_callback(shell->pipe, args, command.context);
        } else {
            CommandRun run = {command, shell->pipe, args};
            run_in_own_thread(shell, name, &run);
        }
        // Must go to the registry that began the run, whose lock and retired list cover the
        // semaphore. The command has ended by now in both cases.
        cli_registry_command_run_end(found_in, &command);
    }

    vuxo_string_free(args);
    vuxo_string_free(name);
    vuxo_record_close(kRecordLoader);
}

// pipe, registry and ext_config stay the caller's, and ext_config is stored without a check. The
// thread is created here but runs only from cli_shell_start.
CliShell* cli_shell_alloc(CliShellMotd motd, void* context, PipeSide* pipe, CliRegistry* registry,
                          const CliCommandExternalConfig* ext_config) {
    vuxo_check(motd);
    vuxo_check(pipe);
    vuxo_check(registry);
    auto* shell = static_cast<CliShell*>(calloc(1, sizeof(CliShell)));
    shell->motd = motd;
    shell->callback_context = context;
    shell->pipe = pipe;
    shell->registries[CliShellRegistryIdGlobal] = registry;
    shell->ext_config = ext_config;
    shell->api_queue = vuxo_message_queue_alloc(CLI_SHELL_API_QUEUE_SIZE, sizeof(CliShellApiRequest));
    shell->thread = vuxo_thread_alloc_ex("CliShell", CLI_SHELL_STACK_SIZE, shell_thread, shell);
    return shell;
}

// shell_thread frees what it created, so the queue, the thread and the struct are what is left.
void cli_shell_free(CliShell* shell) {
    vuxo_check(shell);
    vuxo_check(check_stopped(shell));
    vuxo_message_queue_free(shell->api_queue);
    vuxo_thread_free(shell->thread);
    free(shell);
}

void cli_shell_start(CliShell* shell) {
    vuxo_check(shell);
    vuxo_thread_start(shell->thread);
}

void cli_shell_join(CliShell* shell) {
    vuxo_check(shell);
    vuxo_thread_join(shell->thread);
}

// Keeps the pointer, not a copy, so the string must outlive its use by the shell. The shell's
// thread reads it without a lock, hence the check that it is stopped.
void cli_shell_set_prompt(CliShell* shell, const char* prompt) {
    vuxo_check(shell);
    vuxo_check(check_stopped(shell));
    shell->prompt = prompt;
}

const char* cli_shell_get_prompt(CliShell* shell) {
    vuxo_check(shell);
    return shell->prompt;
}

// Hands the pipe over to the shell: once its thread has ended, the caller must not touch the pipe.
void cli_shell_free_pipe_on_exit(CliShell* shell) {
    vuxo_check(shell);
    vuxo_check(check_stopped(shell));
    shell->free_pipe_on_exit = true;
}

// Blocks until the shell's thread has handled the request, so a call from that thread, or from a
// command this shell is running, would never return. During a command in its own thread, the text
// waits for that command's end.
void cli_shell_notification_print(CliShell* shell, VuxoString* text) {
    vuxo_check(shell);
    vuxo_check(text);
    CliShellApiRequest request = {CliShellApiRequestTypeNotification, api_lock_alloc_locked(), text};
    // Does not wait for room: a full queue fails the check.
    vuxo_check(vuxo_message_queue_put(shell->api_queue, &request, 0) == VuxoStatusOk);
    api_lock_wait_unlock_and_free(request.api_lock);
}
