/*
 * What netkit needs of the system under it. Netkit calls these and never the system's own
 * API; the program links one implementation (the firmware's sits with its other glue).
 * None is called from an interrupt.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Milliseconds from a monotonic clock; intervals are taken as 32-bit differences. Any thread. */
uint64_t nk_millis(void);
/* Fills `length` bytes with random ones; false when none could be had. Any thread. */
bool nk_random(void* buffer, size_t length);
/* One log line: the prefix (level 1 error .. 4 trace, the source's place), then the text, to
 * which the line end is added. Any thread; does not block on the network. */
void nk_log_prefix(int level, const char* file, int line);
void nk_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* A non-recursive lock. Alloc never fails; the caller frees it, unlocked. Lock blocks until
 * it is had; unlock is called by the thread that locked. */
typedef struct NkPortMutex NkPortMutex;
NkPortMutex* nk_port_mutex_alloc(void);
void nk_port_mutex_free(NkPortMutex* mutex);
void nk_port_mutex_lock(NkPortMutex* mutex);
void nk_port_mutex_unlock(NkPortMutex* mutex);

/* A short section no other thread enters, for a few reads and writes of shared tables: it
 * nests, and nothing inside may block or take a port mutex. Exit takes what enter gave. */
typedef struct {
    uint32_t saved[3];
} NkPortCritical;
NkPortCritical nk_port_critical_enter(void);
void nk_port_critical_exit(NkPortCritical saved);

/* Blocks the calling thread for at least `ms` milliseconds. */
void nk_port_delay_ms(uint32_t ms);

/* Halts the program: a caller broke one of netkit's contracts. Never returns. */
void nk_port_check_failed(void) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif
