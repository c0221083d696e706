/* Netkit's file table over the storage service (paths as the storage client API takes them,
 * aliases included). */
#pragma once

#include <netkit/netkit.h>

#ifdef __cplusplus
extern "C" {
#endif

const NkFs* nk_fs_storage(void);

#ifdef __cplusplus
}
#endif
