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

typedef void (*VuxoLogHandlerCallback)(const uint8_t* data, size_t size, void* context);

typedef struct {
    VuxoLogHandlerCallback callback;
    void* context;
} VuxoLogHandler;

typedef struct {
    const char* str;
    VuxoLogLevel level;
} VuxoLogLevelDescription;

extern const VuxoLogLevelDescription VUXO_LOG_LEVEL_DESCRIPTIONS[7];

void vuxo_log_init(void);
bool vuxo_log_add_handler(VuxoLogHandler handler);
bool vuxo_log_remove_handler(VuxoLogHandler handler);
void vuxo_log_set_level(VuxoLogLevel level);
VuxoLogLevel vuxo_log_get_level(void);
bool vuxo_log_level_to_string(VuxoLogLevel level, const char** str);
bool vuxo_log_level_from_string(const char* str, VuxoLogLevel* level);

void vuxo_log_print_format(VuxoLogLevel level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void vuxo_log_tx(const uint8_t* data, size_t size);
/* Raw output of a clock failure's line: from an interrupt it reaches the handlers even while a
 * thread is in the middle of a line (which it may split), as the reset that mostly follows would
 * lose it for good. */
void vuxo_log_tx_urgent(const uint8_t* data, size_t size);
void vuxo_log_puts(const char* str);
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
