/* The network service: the IP stack's thread, announced by the record "network". */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_NETWORK "network"

/* Start-up hook: starts the IP stack thread ("LwipWorker") and creates the record "network". */
void network_on_system_start(void);
/* Per-thread set-up and clean-up for the socket layer: before the first socket call of a thread,
 * and before it ends. */
void network_init_current_thread(void);
void network_deinit_current_thread(void);

#ifdef __cplusplus
}
#endif
