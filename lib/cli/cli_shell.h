/*
 * Command shell: an interactive line editor with history, completion of command names and a few
 * built-in commands ("help", "?", "exit"), running in a thread of its own on one end of a pipe.
 * Whatever holds the other end carries the bytes to and from a terminal.
 */
#pragma once

#include "cli_registry.h"

#include <toolbox/pipe.h>
#include <vuxo/core/string.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CliShell CliShell;
/* Extra settings of a shell; the system passes none. */
typedef struct CliCommandExternalConfig CliCommandExternalConfig;

/* Called once when the shell starts, to print a banner. */
typedef void (*CliShellMotd)(void* context);

/* The shell thread "CliShell" with its stack. */
#define CLI_SHELL_STACK_SIZE 4096U

/* motd, pipe and registry (the global one, normally the record "cli") are required. */
CliShell* cli_shell_alloc(CliShellMotd motd, void* context, PipeSide* pipe, CliRegistry* registry,
                          const CliCommandExternalConfig* ext_config);
/* The thread must have ended. */
void cli_shell_free(CliShell* shell);
void cli_shell_start(CliShell* shell);
void cli_shell_join(CliShell* shell);

/* Only while the shell thread is stopped. The text must outlive the shell. */
void cli_shell_set_prompt(CliShell* shell, const char* prompt);
const char* cli_shell_get_prompt(CliShell* shell);
void cli_shell_free_pipe_on_exit(CliShell* shell);

/* Prints the text above the edited line, from another thread; blocks until it is printed. */
void cli_shell_notification_print(CliShell* shell, VuxoString* text);

#ifdef __cplusplus
}
#endif
