/*
 * Command registry: a named table of shell commands. The system's global registry is the record
 * "cli"; every shell also keeps a private one for its built-in commands.
 *
 * All access goes through the registry's recursive mutex. Entries are copied out by value, so a
 * command may be deleted while it runs.
 */
#pragma once

#include <toolbox/pipe.h>
#include <vuxo/core/base.h>
#include <vuxo/core/semaphore.h>
#include <vuxo/core/string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_CLI "cli"

/* Stack of a command thread unless its registration says otherwise. */
#define CLI_COMMAND_STACK_SIZE_DEFAULT 4096U

typedef enum {
    CliCommandFlagDefault = 0, /* own thread, the pipe as standard input and output */
    CliCommandFlagParallelSafe = 1 << 0,
    CliCommandFlagInsomniaSafe = 1 << 1,
    CliCommandFlagDontAttachStdio = 1 << 2, /* own thread, the command uses the pipe directly */
    CliCommandFlagUseShellThread = 1 << 3,  /* runs in the shell's thread */
    CliCommandFlagExternal = 1 << 4,
    CliCommandFlagExclusive = 1 << 5, /* at most one run at a time across all shells */
} CliCommandFlag;

/* The command body: pipe is the shell's pipe, args the rest of the line after the name. */
typedef void (*CliCommandExecuteCallback)(PipeSide* pipe, VuxoString* args, void* context);

typedef struct {
    void* context;
    CliCommandExecuteCallback execute_callback;
    CliCommandFlag flags;
    size_t stack_depth;           /* bytes of stack of the command thread */
    VuxoSemaphore* run_semaphore; /* Exclusive only */
} CliRegistryCommand;

typedef struct CliRegistry CliRegistry;
/* Name -> command; unique names, hash-table order. */
typedef struct CliCommandDict CliCommandDict;

CliRegistry* cli_registry_alloc(void);
void cli_registry_free(CliRegistry* registry);

/* Halts on NULL arguments, a space in the name, or DontAttachStdio with UseShellThread.
 * Replaces an entry of the same name. */
void cli_registry_add_command_ex(CliRegistry* registry, const char* name, CliCommandFlag flags,
                                 CliCommandExecuteCallback callback, void* context, size_t stack_size);
void cli_registry_add_command(CliRegistry* registry, const char* name, CliCommandFlag flags,
                              CliCommandExecuteCallback callback, void* context);
/* The name is trimmed and inner spaces become '_' before the look-up. */
void cli_registry_delete_command(CliRegistry* registry, const char* name);
/* Exact, case-sensitive; copies the entry to out. */
bool cli_registry_get_command(CliRegistry* registry, const VuxoString* name, CliRegistryCommand* out);

/* Hold the lock while walking the dictionary. */
void cli_registry_lock(CliRegistry* registry);
void cli_registry_unlock(CliRegistry* registry);
CliCommandDict* cli_registry_get_commands(CliRegistry* registry);

/* ---- Running (used by the shell) ----
 * Begin looks the name up and, for an Exclusive entry, tries its run semaphore without waiting.
 * End gives it back; it must follow every begin that returned Ok. */
typedef enum {
    CliRegistryRunOk = 0,
    CliRegistryRunNotFound = 1,
    CliRegistryRunBusy = 2,
} CliRegistryRunStatus;

CliRegistryRunStatus cli_registry_command_run_begin(CliRegistry* registry, const VuxoString* name,
                                                    CliRegistryCommand* out);
void cli_registry_command_run_end(CliRegistry* registry, const CliRegistryCommand* command);

/* ---- Walking the dictionary (under cli_registry_lock) ---- */
typedef struct {
    CliCommandDict* dict;
    size_t bucket;
    void* node;
} CliCommandDictIterator;

size_t cli_command_dict_size(const CliCommandDict* dict);
void cli_command_dict_it(CliCommandDictIterator* it, CliCommandDict* dict);
bool cli_command_dict_end_p(const CliCommandDictIterator* it);
void cli_command_dict_next(CliCommandDictIterator* it);
const VuxoString* cli_command_dict_it_name(const CliCommandDictIterator* it);
const CliRegistryCommand* cli_command_dict_it_command(const CliCommandDictIterator* it);

#ifdef __cplusplus
}
#endif
