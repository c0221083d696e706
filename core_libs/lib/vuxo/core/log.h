/*
 * The system log: one per system. Text goes to every handler added, newest first, on the thread
 * that logs. A thread holds the log (a recursive mutex) while it writes, so a line made of
 * several writes is never split by another thread; the handlers run with the log held. A handler
 * that logs is called again from inside itself.
 *
 * Output from a thread waits without limit for the log once the scheduler runs (before that, it
 * does not wait). Where the kernel forbids a task to block (in a critical section, and for
 * formatted lines with interrupts masked) that wait crashes (kernel assertion) when another
 * thread holds the log. From an interrupt, or with interrupts masked once the scheduler runs,
 * raw output never waits: it is dropped while any thread holds the log (vuxo_log_tx_urgent
 * aside), and formatted lines are not written at all (see print_format).
 *
 * vuxo_log_init (run by vuxo_init) must come first: output from a thread before it crashes
 * (vuxo_check). Once a crash report has begun every byte also goes to the host's error stream.
 */
#pragma once

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VuxoLogLevelDefault = 0,
    VuxoLogLevelNone = 1,
    VuxoLogLevelError = 2,
    VuxoLogLevelWarn = 3,
    VuxoLogLevelInfo = 4,
    VuxoLogLevelDebug = 5,
    VuxoLogLevelTrace = 6,
} VuxoLogLevel;

/* `data` is valid only during the call and is not zero-terminated. */
typedef void (*VuxoLogHandlerCallback)(const uint8_t* data, size_t size, void* context);

typedef struct {
    VuxoLogHandlerCallback callback;
    void* context;
} VuxoLogHandler;

typedef struct {
    const char* str;
    VuxoLogLevel level;
} VuxoLogLevelDescription;

/* Every level with its lower-case name ("default", "none", "error" ... "trace"). */
extern const VuxoLogLevelDescription VUXO_LOG_LEVEL_DESCRIPTIONS[7];

/* Creates the log's mutex, sets the level to Info and drops every handler. Once, before any
 * thread logs. */
void vuxo_log_init(void);
/* A handler is its callback and context together; the log keeps a copy of the pair (in a block
 * of the system heap) and never frees the context. Adding a pair already there does nothing and
 * returns false. Crashes (vuxo_check) when the callback is NULL and in an interrupt. */
bool vuxo_log_add_handler(VuxoLogHandler handler);
/* Removes the pair; false when it was not there. Once it returns, the callback is not called
 * again by a thread. Crashes (vuxo_check) in an interrupt. */
bool vuxo_log_remove_handler(VuxoLogHandler handler);
/* Default means Info. Crashes (vuxo_check) above Trace. Level calls never block and work from
 * anywhere. */
void vuxo_log_set_level(VuxoLogLevel level);
VuxoLogLevel vuxo_log_get_level(void);
/* Name of a level and level of a name (exact, lower case); false, with *str or *level left as
 * they were, when there is none. */
bool vuxo_log_level_to_string(VuxoLogLevel level, const char** str);
bool vuxo_log_level_from_string(const char* str, VuxoLogLevel* level);

/* Writes "<tick> <colour>[<letter>][<tag>] <reset>", the message and "\r\n" as three writes,
 * holding the log across them, when `level` is at or below the current level. Formats into a
 * string of the system heap. Dropped without a word in an interrupt. With interrupts masked once
 * the scheduler runs it takes the log but its own writes then find the log held and are
 * dropped: the line is lost. */
void vuxo_log_print_format(VuxoLogLevel level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
/* Raw bytes to the handlers, under the rules above. */
void vuxo_log_tx(const uint8_t* data, size_t size);
/* Raw output of a clock failure's line: from an interrupt it reaches the handlers even while a
 * thread is in the middle of a line (which it may split), as the reset that mostly follows would
 * lose it for good. */
void vuxo_log_tx_urgent(const uint8_t* data, size_t size);
/* vuxo_log_tx of a zero-terminated text; crashes (vuxo_check) on NULL. */
void vuxo_log_puts(const char* str);
/* The value in decimal, and in lower-case hex without leading zeros, through vuxo_log_puts. */
void vuxo_log_putu32(uint32_t value);
void vuxo_log_puthex32(uint32_t value);

#define VUXO_LOG_E(tag, format, ...) vuxo_log_print_format(VuxoLogLevelError, tag, format, ##__VA_ARGS__)
#define VUXO_LOG_W(tag, format, ...) vuxo_log_print_format(VuxoLogLevelWarn, tag, format, ##__VA_ARGS__)
#define VUXO_LOG_I(tag, format, ...) vuxo_log_print_format(VuxoLogLevelInfo, tag, format, ##__VA_ARGS__)
#define VUXO_LOG_D(tag, format, ...) vuxo_log_print_format(VuxoLogLevelDebug, tag, format, ##__VA_ARGS__)
#define VUXO_LOG_T(tag, format, ...) vuxo_log_print_format(VuxoLogLevelTrace, tag, format, ##__VA_ARGS__)

#ifdef __cplusplus
}
#endif
