/* Test programs of the hardware layer: the device's bring-up on the virtual board, then the test
 * body in a firmware thread. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    void (*before_early)(void);     /* after the core's init, before the early hardware init */
    void (*before_scheduler)(void); /* after the early init, before the scheduler starts */
    void (*body)(void* context);    /* in the thread "TestRunner", after the late init */
    void* context;
} TazuHalTestBoot;

void tazu_hal_test_boot(const TazuHalTestBoot* boot) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif
