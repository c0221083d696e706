/* In-memory stand-in for the storage service in unit tests: a file tree on the firmware heap behind
 * the storage client calls, with write counting and simulated power cuts. */
#pragma once

#include <services/storage/storage.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the record "storage" (once) and empties the tree: only "/ext" and "/bkp" remain. */
void storage_double_init(void);
/* Creates or replaces a file, making its parent directories. */
void storage_double_put(const char* path, const void* data, size_t size);
/* The content of a file (NULL when there is none); valid until the next change. */
const uint8_t* storage_double_peek(const char* path, size_t* size);
/* storage_file_write calls that wrote something, since init. */
uint32_t storage_double_write_count(void);
/* Handles open now. */
uint32_t storage_double_open_count(void);
/* After `operations` more changing operations (create, truncate, write, remove, mkdir) the power
 * goes: the operation in progress does half of its work (a write stores half its bytes) and every
 * later change fails. -1 restores the power. */
void storage_double_set_power_cut(int32_t operations);
/* Reads of the file's bytes from `offset` on fail (FSE_INTERNAL) as on a card with a bad spot
 * there; a read across it gives the bytes before it. Until the file is replaced. */
void storage_double_set_unreadable(const char* path, uint64_t offset);
/* storage_common_shutdown calls since the process started. */
uint32_t storage_double_shutdown_count(void);
/* Number of entries (files and directories) below a path, the path itself excluded. */
uint32_t storage_double_count_below(const char* path);

#ifdef __cplusplus
}
#endif
