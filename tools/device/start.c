// The device image's start-up for the build check: what the loader does on the host (data,
// zero-initialised data, static constructors) before the firmware's own reset entry, and the
// four system calls that newlib's string streams reach (cJSON prints numbers through sscanf):
// nothing calls them with a file. Any other system call (files, processes) fails to link.
// The firmware fills its own vector table in SRAM, so the flash table holds only the first stack
// and this entry.
#include <errno.h>
#include <stdint.h>
#include <string.h>

extern uint32_t _estack, _sidata, _sdata, _edata, _sbss, _ebss;
extern void (*__preinit_array_start[])(void), (*__preinit_array_end[])(void);
extern void (*__init_array_start[])(void), (*__init_array_end[])(void);
extern void Reset_Handler(void);
void device_start(void);

__attribute__((section(".isr_vector"), used)) const uintptr_t device_vectors[2] = {
    (uintptr_t)&_estack,
    (uintptr_t)&device_start,
};

// Static destructors register against it; the device never returns from main.
void* __dso_handle = &__dso_handle;

__attribute__((noreturn)) static void halt(void) {
    for(;;) __asm__ volatile("udf #0");
}

void device_start(void) {
    memcpy(&_sdata, &_sidata, (size_t)((char*)&_edata - (char*)&_sdata));
    memset(&_sbss, 0, (size_t)((char*)&_ebss - (char*)&_sbss));
    for(void (**f)(void) = __preinit_array_start; f < __preinit_array_end; f++) (*f)();
    for(void (**f)(void) = __init_array_start; f < __init_array_end; f++) (*f)();
    Reset_Handler();
    halt();
}

// newlib's system layer under its streams: no file on the device.
int _close(int fd);
int _lseek(int fd, int offset, int whence);
int _read(int fd, char* buf, int len);
int _write(int fd, const char* buf, int len);

static int unsupported(void) {
    errno = ENOSYS;
    return -1;
}

int _close(int fd) {
    (void)fd;
    return unsupported();
}
int _lseek(int fd, int offset, int whence) {
    (void)fd;
    (void)offset;
    (void)whence;
    return unsupported();
}
int _read(int fd, char* buf, int len) {
    (void)fd;
    (void)buf;
    (void)len;
    return unsupported();
}
int _write(int fd, const char* buf, int len) {
    (void)fd;
    (void)buf;
    (void)len;
    return unsupported();
}
