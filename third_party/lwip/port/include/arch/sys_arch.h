/* lwIP's operating-system types on the core runtime's objects. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Makes lwIP's semaphore, mutex, mailbox and thread handles plain pointers to the runtime's
   objects, which are only forward-declared, so no runtime header is pulled in here. A NULL handle
   is the invalid one: the valid macros test for it and the set_invalid macros store it. */
struct VuxoSemaphore;
struct VuxoMutex;
struct VuxoMessageQueue;
struct VuxoThread;

typedef struct VuxoSemaphore* sys_sem_t;
typedef struct VuxoMutex* sys_mutex_t;
typedef struct VuxoMessageQueue* sys_mbox_t;
typedef struct VuxoThread* sys_thread_t;
typedef int sys_prot_t;

/* Takes the handle's address; a NULL address counts as invalid too. `sem` is evaluated twice, so
   pass it no side effects. */
#define sys_sem_valid(sem) (((sem) != NULL) && (*(sem) != NULL))
#define sys_sem_set_invalid(sem)         \
    do {                                 \
        if((sem) != NULL) *(sem) = NULL; \
    } while(0)
#define sys_mutex_valid(mutex) (((mutex) != NULL) && (*(mutex) != NULL))
#define sys_mutex_set_invalid(mutex)         \
    do {                                     \
        if((mutex) != NULL) *(mutex) = NULL; \
    } while(0)
#define sys_mbox_valid(mbox) (((mbox) != NULL) && (*(mbox) != NULL))
#define sys_mbox_set_invalid(mbox)         \
    do {                                   \
        if((mbox) != NULL) *(mbox) = NULL; \
    } while(0)

/* The calling thread's netconn semaphore (thread-local slot 0). */
sys_sem_t* sys_arch_netconn_sem_get(void);
void sys_arch_netconn_sem_alloc(void);
void sys_arch_netconn_sem_free(void);

/* The IP stack's thread once it runs (NULL before). */
extern sys_thread_t lwip_tcpip_thread;

#ifdef __cplusplus
}
#endif
