/* Inner parts of the command shell, shared by its components and its tests. */
#pragma once

#include "cli_ansi.h"
#include "cli_shell.h"

#include <vuxo/core/event_loop.h>
#include <vuxo/core/message_queue.h>
#include <vuxo/core/api_lock.h>
#include <vuxo/core/thread.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CLI_SHELL_HISTORY_SIZE 10U
/* Typed characters beyond this ring the bell: a client that never sends CR cannot fill the heap. */
#define CLI_SHELL_LINE_LENGTH_MAX 1024U
/* A lone ESC is the Esc key once nothing followed it for this long. */
#define CLI_SHELL_ANSI_TIMEOUT_MS 10U
#define CLI_SHELL_API_QUEUE_SIZE 4U
#define CLI_SHELL_MENU_COLUMNS 3U
#define CLI_SHELL_MENU_COLUMN_WIDTH 30U
#define CLI_SHELL_DOCS_URL "https://docs.tazu-bar.example/cli"

typedef enum {
    CliShellRegistryIdGlobal = 0,
    CliShellRegistryIdBuiltinCommands = 1,
    CliShellRegistryIdCount,
} CliShellRegistryId;

typedef enum {
    CliShellComponentCompletions = 0,
    CliShellComponentLine = 1,
    CliShellComponentCount,
} CliShellComponent;

typedef enum {
    CliShellApiRequestTypeNotification = 0,
} CliShellApiRequestType;

typedef struct {
    CliShellApiRequestType type;
    VuxoApiLock api_lock;
    VuxoString* notification;
} CliShellApiRequest;

typedef struct CliShellLine CliShellLine;
typedef struct CliShellCompletions CliShellCompletions;

/* True: the key was handled and dispatch ends. */
typedef bool (*CliShellKeyComboAction)(CliKeyCombo combo, void* context);

typedef struct {
    CliKeyCombo combo;
    CliShellKeyComboAction action;
} CliShellKeyComboRecord;

typedef struct {
    CliShellKeyComboAction fallback;
    size_t count;
    const CliShellKeyComboRecord* records;
} CliShellKeyComboSet;

struct CliShell {
    CliShellMotd motd;
    void* callback_context;
    bool free_pipe_on_exit;
    CliRegistry* registries[CliShellRegistryIdCount];
    VuxoThread* thread;
    const char* prompt;
    VuxoMessageQueue* api_queue;
    VuxoEventLoop* event_loop;
    CliAnsiParser* ansi_parser;
    VuxoEventLoopTimer* ansi_parsing_timer;
    void* components[CliShellComponentCount];
    PipeSide* pipe;
    const CliCommandExternalConfig* ext_config;
};

/* Runs an entered line through the registries (in the shell thread). */
void cli_shell_execute_command(CliShell* shell, const char* line);
/* Hands one parser result to the completions and then to the line component. */
void cli_shell_process_parser_result(CliShell* shell, CliAnsiParserResult result);

/* ---- Line component ---- */
extern const CliShellKeyComboSet cli_shell_line_key_combo_set;
CliShellLine* cli_shell_line_alloc(CliShell* shell);
void cli_shell_line_free(CliShellLine* line);
/* "<prompt>>: " */
void cli_shell_line_format_prompt(CliShellLine* line, VuxoString* out);
size_t cli_shell_line_prompt_length(CliShellLine* line);
/* "\r\n" and the prompt. */
void cli_shell_line_prompt(CliShellLine* line);
/* The entry shown and the cursor in it. */
VuxoString* cli_shell_line_get_selected(CliShellLine* line);
size_t cli_shell_line_get_line_position(CliShellLine* line);
void cli_shell_line_set_line_position(CliShellLine* line, size_t position);
/* 1-based terminal column of the cursor. */
size_t cli_shell_line_cursor_column(CliShellLine* line);
/* Before any change: an older history entry on show is copied into entry 0, which is shown. */
void cli_shell_line_ensure_not_overwriting_history(CliShellLine* line);
void cli_shell_line_set_about_to_exit(CliShellLine* line);
bool cli_shell_line_is_about_to_exit(CliShellLine* line);
size_t cli_shell_line_history_entries(CliShellLine* line);
const VuxoString* cli_shell_line_history_entry(CliShellLine* line, size_t index);

/* ---- Completions component ---- */
extern const CliShellKeyComboSet cli_shell_completions_key_combo_set;
CliShellCompletions* cli_shell_completions_alloc(CliShell* shell, CliShellLine* line);
void cli_shell_completions_free(CliShellCompletions* completions);
bool cli_shell_completions_is_displaying(CliShellCompletions* completions);
/* Draws the open menu again below the line (after a notification). */
void cli_shell_completions_redraw(CliShellCompletions* completions);

#ifdef __cplusplus
}
#endif
