// Netkit's port on the core and the hardware layer: the clock is the kernel tick, random bytes
// come from the hardware generator, log lines go through the raw log output, the lock is a core
// mutex and the critical section the kernel's.
#include <netkit/nk_port.h>

#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/mutex.h>
#include <vuxo_hal/vuxo_hal_random.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

struct LevelStyle {
    const char* color;
    const char* letter;
};

LevelStyle style(int level) {
    switch(level) {
    case 1: return {"\033[0;31m", "E"};
    case 2: return {"\033[0;32m", "I"};
    case 3: return {"\033[0;34m", "D"};
    case 4: return {"\033[0;35m", "T"};
    default: return {"\033[0m", " "};
    }
}

static_assert(sizeof(__VuxoCriticalInfo) <= sizeof(NkPortCritical), "the kernel's saved state fits the port's");

} // namespace

extern "C" {

// The 32-bit tick, widened: netkit measures intervals as 32-bit differences, so the wrap after
// 49.7 days is harmless.
uint64_t nk_millis(void) {
    return vuxo_get_tick();
}

bool nk_random(void* buffer, size_t length) {
    if(length > 0) vuxo_hal_random_fill_buf(static_cast<uint8_t*>(buffer), static_cast<uint32_t>(length));
    return true;
}

void nk_log_prefix(int level, const char* file, int line) {
    const LevelStyle s = style(level);
    const char* base = file ? strrchr(file, '/') : nullptr;
    base = base ? base + 1 : (file ? file : "");
    char buf[160];
    snprintf(buf, sizeof(buf), "%lu %s[%s][%s] \033[0m%s:%u ", static_cast<unsigned long>(vuxo_get_tick()), s.color,
             s.letter, "Mongoose", base, static_cast<unsigned>(line));
    vuxo_log_puts(buf);
}

void nk_log(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    char small[192];
    va_list copy;
    va_copy(copy, ap);
    const int n = vsnprintf(small, sizeof(small) - 2, format, copy);
    va_end(copy);
    if(n >= 0 && size_t(n) < sizeof(small) - 2) {
        memcpy(small + n, "\r\n", 3);
        vuxo_log_puts(small);
    } else if(n >= 0) {
        char* big = static_cast<char*>(malloc(size_t(n) + 3));
        vsnprintf(big, size_t(n) + 1, format, ap);
        memcpy(big + n, "\r\n", 3);
        vuxo_log_puts(big);
        free(big);
    }
    va_end(ap);
}

// The port's mutex is the core's, under the port's name.
NkPortMutex* nk_port_mutex_alloc(void) {
    return reinterpret_cast<NkPortMutex*>(vuxo_mutex_alloc(VuxoMutexTypeNormal));
}

void nk_port_mutex_free(NkPortMutex* mutex) {
    vuxo_mutex_free(reinterpret_cast<VuxoMutex*>(mutex));
}

void nk_port_mutex_lock(NkPortMutex* mutex) {
    vuxo_check(vuxo_mutex_acquire(reinterpret_cast<VuxoMutex*>(mutex), VuxoWaitForever) == VuxoStatusOk);
}

void nk_port_mutex_unlock(NkPortMutex* mutex) {
    vuxo_check(vuxo_mutex_release(reinterpret_cast<VuxoMutex*>(mutex)) == VuxoStatusOk);
}

NkPortCritical nk_port_critical_enter(void) {
    const __VuxoCriticalInfo info = __vuxo_critical_enter();
    NkPortCritical saved{};
    memcpy(&saved, &info, sizeof(info));
    return saved;
}

void nk_port_critical_exit(NkPortCritical saved) {
    __VuxoCriticalInfo info;
    memcpy(&info, &saved, sizeof(info));
    __vuxo_critical_exit(info);
}

void nk_port_delay_ms(uint32_t ms) {
    vuxo_delay_ms(ms);
}

void nk_port_check_failed(void) {
    vuxo_crash(VUXO_CRASH_CODE_CHECK);
}

} // extern "C"
