// lwIP's operating-system layer on the core runtime: its protection is a recursive mutex (so
// lwIP's "protected" sections are never entered from interrupts), its semaphores, mutexes and
// mailboxes are the core's objects, and its threads are core threads.
#include <lwip/opt.h>

#include <lwip/mem.h>
#include <lwip/netif.h>
#include <lwip/stats.h>
#include <lwip/sys.h>
#include <lwip/tcpip.h>

#include <tazu_lwip_hooks.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>
#include <vuxo/core/message_queue.h>
#include <vuxo/core/mutex.h>
#include <vuxo/core/semaphore.h>
#include <vuxo/core/thread.h>
#include <vuxo_hal/vuxo_hal_random.h>

namespace {

constexpr const char* kTag = "LwipGlue";
constexpr uint32_t kNetconnSemSlot = 0;

VuxoMutex* lwip_protect_mutex = nullptr;

struct ThreadStart {
    lwip_thread_fn function;
    void* argument;
};

int32_t thread_body(void* context) {
    auto* start = static_cast<ThreadStart*>(context);
    start->function(start->argument);
    return 0;
}

// The loop taker and the loop lists the stack's thread has a poll of to come (by interface
// number), under the core lock.
tazu_lwip_loop_taker g_loop_taker = nullptr;
void* g_loop_taker_context = nullptr;
bool g_poll_queued[256];
bool g_handing_on = false;

void poll_in_stack(void* arg) {
    auto* netif = static_cast<struct netif*>(arg);
    g_poll_queued[netif->num] = false;
    netif_poll(netif);
}

// Before the core lock goes: each waiting loop list is delivered here when the taker takes it,
// or goes to the stack's thread, as lwIP's own loopback would send it at each output. A list
// the stack's thread will poll keeps what is added to it, in order. A delivery may loop output
// on another interface: the round repeats until none is taken.
void hand_on_loopback() {
    if(g_handing_on) return;
    g_handing_on = true;
    bool delivered;
    do {
        delivered = false;
        struct netif* netif;
        NETIF_FOREACH(netif) {
            if(!netif->loop_first || g_poll_queued[netif->num]) continue;
            if(g_loop_taker && g_loop_taker(netif->loop_first, g_loop_taker_context)) {
                netif_poll(netif);
                delivered = true;
            } else if(tcpip_try_callback(poll_in_stack, netif) == ERR_OK) {
                g_poll_queued[netif->num] = true;
            } // the mailbox is full: the next release tries again
        }
    } while(delivered);
    g_handing_on = false;
}

// A thread whose function returned is freed by the reaper.
void thread_state(VuxoThread* thread, VuxoThreadState state, void* context) {
    if(state != VuxoThreadStateStopped) return;
    free(context);
    vuxo_thread_free(thread);
}

} // namespace

extern "C" {

sys_thread_t lwip_tcpip_thread = nullptr;

void sys_init(void) {
    vuxo_check(lwip_protect_mutex == nullptr);
    lwip_protect_mutex = vuxo_mutex_alloc(VuxoMutexTypeRecursive);
    vuxo_check(lwip_protect_mutex);
}

u32_t sys_now(void) {
    return vuxo_get_tick();
}

sys_prot_t sys_arch_protect(void) {
    vuxo_check(vuxo_mutex_acquire(lwip_protect_mutex, VuxoWaitForever) == VuxoStatusOk);
    return 1;
}

void sys_arch_unprotect(sys_prot_t pval) {
    (void)pval;
    vuxo_check(vuxo_mutex_release(lwip_protect_mutex) == VuxoStatusOk);
}

// ---- Mutexes ----

err_t sys_mutex_new(sys_mutex_t* mutex) {
    vuxo_check(mutex && *mutex == nullptr);
    *mutex = vuxo_mutex_alloc(VuxoMutexTypeNormal);
    vuxo_check(*mutex);
    SYS_STATS_INC_USED(mutex);
    return ERR_OK;
}

void sys_mutex_lock(sys_mutex_t* mutex) {
    vuxo_check(mutex && *mutex);
    vuxo_check(vuxo_mutex_acquire(*mutex, VuxoWaitForever) == VuxoStatusOk);
}

void sys_mutex_unlock(sys_mutex_t* mutex) {
    vuxo_check(mutex && *mutex);
    vuxo_check(vuxo_mutex_release(*mutex) == VuxoStatusOk);
}

void sys_mutex_free(sys_mutex_t* mutex) {
    vuxo_check(mutex && *mutex);
    vuxo_mutex_free(*mutex);
    *mutex = nullptr;
    SYS_STATS_DEC(mutex.used);
}

// ---- Semaphores ----

err_t sys_sem_new(sys_sem_t* sem, u8_t count) {
    vuxo_check(sem && count <= 1);
    *sem = vuxo_semaphore_alloc(1, count);
    vuxo_check(*sem);
    SYS_STATS_INC_USED(sem);
    return ERR_OK;
}

void sys_sem_signal(sys_sem_t* sem) {
    vuxo_check(sem && *sem);
    // A binary semaphore that is already given stays given (lwIP signals at most once per wait).
    (void)vuxo_semaphore_release(*sem);
}

u32_t sys_arch_sem_wait(sys_sem_t* sem, u32_t timeout) {
    vuxo_check(sem && *sem);
    if(timeout == 0) {
        vuxo_check(vuxo_semaphore_acquire(*sem, VuxoWaitForever) == VuxoStatusOk);
        return 1;
    }
    const VuxoStatus status = vuxo_semaphore_acquire(*sem, timeout);
    if(status == VuxoStatusErrorTimeout) return SYS_ARCH_TIMEOUT;
    vuxo_check(status == VuxoStatusOk);
    return 1;
}

void sys_sem_free(sys_sem_t* sem) {
    vuxo_check(sem && *sem);
    vuxo_semaphore_free(*sem);
    *sem = nullptr;
    SYS_STATS_DEC(sem.used);
}

// ---- Mailboxes: queues of message pointers ----

err_t sys_mbox_new(sys_mbox_t* mbox, int size) {
    vuxo_check(mbox && size > 0);
    *mbox = vuxo_message_queue_alloc(static_cast<uint32_t>(size), sizeof(void*));
    vuxo_check(*mbox);
    SYS_STATS_INC_USED(mbox);
    return ERR_OK;
}

void sys_mbox_post(sys_mbox_t* mbox, void* msg) {
    vuxo_check(mbox && *mbox);
    vuxo_check(vuxo_message_queue_put(*mbox, &msg, VuxoWaitForever) == VuxoStatusOk);
}

err_t sys_mbox_trypost(sys_mbox_t* mbox, void* msg) {
    vuxo_check(mbox && *mbox);
    if(vuxo_message_queue_put(*mbox, &msg, 0) == VuxoStatusOk) return ERR_OK;
    SYS_STATS_INC(mbox.err);
    return ERR_MEM;
}

err_t sys_mbox_trypost_fromisr(sys_mbox_t* mbox, void* msg) {
    return sys_mbox_trypost(mbox, msg);
}

u32_t sys_arch_mbox_fetch(sys_mbox_t* mbox, void** msg, u32_t timeout) {
    vuxo_check(mbox && *mbox);
    void* taken = nullptr;
    const VuxoStatus status = vuxo_message_queue_get(*mbox, &taken, timeout == 0 ? VuxoWaitForever : timeout);
    if(status == VuxoStatusErrorTimeout && timeout != 0) {
        if(msg) *msg = nullptr;
        return SYS_ARCH_TIMEOUT;
    }
    vuxo_check(status == VuxoStatusOk);
    if(msg) *msg = taken;
    return 1;
}

u32_t sys_arch_mbox_tryfetch(sys_mbox_t* mbox, void** msg) {
    vuxo_check(mbox && *mbox);
    void* taken = nullptr;
    if(vuxo_message_queue_get(*mbox, &taken, 0) == VuxoStatusOk) {
        if(msg) *msg = taken;
        return 0;
    }
    if(msg) *msg = nullptr;
    return SYS_MBOX_EMPTY;
}

void sys_mbox_free(sys_mbox_t* mbox) {
    vuxo_check(mbox && *mbox);
    vuxo_message_queue_free(*mbox);
    *mbox = nullptr;
    SYS_STATS_DEC(mbox.used);
}

// ---- Threads ----

sys_thread_t sys_thread_new(const char* name, lwip_thread_fn thread, void* arg, int stacksize, int prio) {
    (void)prio;
    vuxo_check(name && thread && stacksize > 0);
    auto* start = static_cast<ThreadStart*>(malloc(sizeof(ThreadStart)));
    start->function = thread;
    start->argument = arg;
    VuxoThread* t = vuxo_thread_alloc_ex(name, static_cast<uint32_t>(stacksize), thread_body, start);
    vuxo_thread_set_state_callback(t, thread_state);
    vuxo_thread_set_state_context(t, start);
    vuxo_thread_start(t);
    return t;
}

// ---- Per-thread netconn semaphore ----

sys_sem_t* sys_arch_netconn_sem_get(void) {
    return static_cast<sys_sem_t*>(vuxo_thread_local_storage_pointer_get(nullptr, kNetconnSemSlot));
}

void sys_arch_netconn_sem_alloc(void) {
    if(sys_arch_netconn_sem_get()) return;
    auto* sem = static_cast<sys_sem_t*>(mem_malloc(sizeof(sys_sem_t)));
    vuxo_check(sem);
    *sem = nullptr;
    vuxo_check(sys_sem_new(sem, 0) == ERR_OK);
    vuxo_thread_local_storage_pointer_set(nullptr, kNetconnSemSlot, sem);
}

void sys_arch_netconn_sem_free(void) {
    sys_sem_t* sem = sys_arch_netconn_sem_get();
    if(!sem) return;
    if(sys_sem_valid(sem)) sys_sem_free(sem);
    mem_free(sem);
    vuxo_thread_local_storage_pointer_set(nullptr, kNetconnSemSlot, nullptr);
}

// ---- Core locking ----

void sys_mark_tcpip_thread(void) {
    lwip_tcpip_thread = vuxo_thread_get_current();
}

void sys_lock_tcpip_core(void) {
    sys_mutex_lock(&lock_tcpip_core);
}

void sys_unlock_tcpip_core(void) {
    hand_on_loopback();
    sys_mutex_unlock(&lock_tcpip_core);
}

void tazu_lwip_set_loop_taker(tazu_lwip_loop_taker taker, void* context) {
    g_loop_taker = taker;
    g_loop_taker_context = context;
}

void sys_check_core_locking(void) {
    if(vuxo_kernel_is_irq_or_masked()) vuxo_crash("Function called from an ISR");
    if(lwip_tcpip_thread != nullptr && vuxo_mutex_get_owner(lock_tcpip_core) != vuxo_thread_get_current_id()) {
        vuxo_crash("Function called without core lock");
    }
}

// ---- Diagnostics and randomness ----

void lwip_glue_log(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if(length < 0) return;
    size_t end = strnlen(text, sizeof text);
    size_t start = 0;
    while(start < end && (text[start] == '\r' || text[start] == '\n')) start++;
    while(end > start && (text[end - 1] == '\r' || text[end - 1] == '\n')) end--;
    if(end == start) return;
    text[end] = '\0';
    VUXO_LOG_D(kTag, "%s", text + start);
}

void lwip_glue_assert(const char* message, const char* file, int line) {
    VUXO_LOG_E(kTag, "Assertion \"%s\" failed at %s:%d", message, file, line);
    vuxo_crash(message);
}

unsigned int lwip_glue_random(void) {
    return vuxo_hal_random_get();
}

} // extern "C"
