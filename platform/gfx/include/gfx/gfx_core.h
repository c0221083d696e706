/* gfx: start-up, the OS port, the lock, the tick and the log. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    GFX_THREAD_PRIO_LOWEST = 0,
    GFX_THREAD_PRIO_LOW = 1,
    GFX_THREAD_PRIO_MID = 2,
    GFX_THREAD_PRIO_HIGH = 3,
    GFX_THREAD_PRIO_HIGHEST = 4,
} gfx_thread_prio_t;

typedef struct {
    void* (*thread_create)(const char* name, gfx_thread_prio_t prio, uint32_t stack_size, void (*body)(void*),
                           void* user_data);
    void (*thread_delete)(void* thread);
    void* (*mutex_create)(void);
    void (*mutex_delete)(void* mutex);
    bool (*mutex_lock)(void* mutex);
    bool (*mutex_lock_timeout)(void* mutex, uint32_t ms);
    bool (*mutex_unlock)(void* mutex);
    /* One waiter: a signal before the wait is kept. */
    void* (*sync_create)(void);
    bool (*sync_wait)(void* sync);
    bool (*sync_signal)(void* sync);
    void (*sync_delete)(void* sync);
    uint32_t (*tick_get)(void);
    void (*delay_ms)(uint32_t ms);
} gfx_os_port_t;

/* The port on the core runtime: kernel threads, mutexes, thread flags, the ms tick. */
const gfx_os_port_t* gfx_os_port_vuxo(void);

typedef enum {
    GFX_LOG_LEVEL_TRACE = 0,
    GFX_LOG_LEVEL_INFO = 1,
    GFX_LOG_LEVEL_WARN = 2,
    GFX_LOG_LEVEL_ERROR = 3,
    GFX_LOG_LEVEL_USER = 4,
} gfx_log_level_t;
/* Each text ends with a newline. */
typedef void (*gfx_log_print_cb_t)(gfx_log_level_t level, const char* text);
void gfx_log_register_print_cb(gfx_log_print_cb_t cb);
void gfx_log(gfx_log_level_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

/* Starts the library (once; later calls do nothing) with its render thread "swdraw" (NULL port:
 * the core's; a port without thread_create renders on the refreshing thread). */
void gfx_init(const gfx_os_port_t* port);
bool gfx_is_initialized(void);
void gfx_lock(void);
bool gfx_lock_timeout(uint32_t ms);
void gfx_unlock(void);
uint32_t gfx_tick_get(void);
uint32_t gfx_tick_elaps(uint32_t prev);
void gfx_delay_ms(uint32_t ms);

#ifdef __cplusplus
}
#endif
