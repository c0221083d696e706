/* POSIX-style file calls on storage paths, for code written against open/read/write/lseek/fstat/
 * close, and the files behind the C library's fopen family in firmware code. Descriptors count
 * from 0 and are this layer's own (never the host's). Flags and whence are the C library's O_*
 * and SEEK_* values. Failures set errno. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The lowest free descriptor, or -1 when the file cannot be opened. */
int storage_posix_open(const char* path, int flags);
/* 0, or -1 for a descriptor that is not open. */
int storage_posix_close(int fd);
/* Bytes done, or -1 for a descriptor that is not open. */
int storage_posix_read(int fd, void* buffer, size_t count);
int storage_posix_write(int fd, const void* buffer, size_t count);
/* The new position, or -1 when the seek fails or the descriptor is not open. */
int32_t storage_posix_lseek(int fd, int32_t pos, int whence);
/* 0, or -1 for a descriptor that is not open. */
int storage_posix_fstat(int fd, struct stat* st);
int storage_posix_isatty(int fd);
/* 0, or -1: a file or an empty directory is removed. */
int storage_posix_unlink(const char* path);
/* 0, or -1: an existing file at new_path is replaced. */
int storage_posix_rename(const char* old_path, const char* new_path);

#ifdef __cplusplus
}
#endif
