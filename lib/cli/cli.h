/* What shell commands use: the registry, the argument helpers, the usage text and the stop test. */
#pragma once

#include "cli_args.h"
#include "cli_registry.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Prints "<cmd>: illegal option -- <arg>", a line break and "usage: <cmd> <usage>". */
void cli_print_usage(const char* cmd, const char* usage, const char* arg);

/* True when the pipe is broken or the next waiting byte is ETX (Ctrl+C). A waiting byte that is
 * not ETX is consumed. Long-running commands call it in their loops. */
bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* pipe);

#ifdef __cplusplus
}
#endif
