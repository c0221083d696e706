// The device's main: the core and the early hardware come up, then the Init thread completes the
// hardware, routes the log to the debug serial port, starts the services and reaps finished
// threads. With the boot mode Update the scheduler never runs: the update stage is started instead.
#include "boot_update.h"

#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/core.h>
#include <vuxo/core/log.h>
#include <vuxo/core/thread.h>
#include <vuxo_hal/vuxo_hal.h>
#include <vuxo_hal/vuxo_hal_debug.h>
#include <vuxo_hal/vuxo_hal_nvm.h>
#include <vuxo_hal/vuxo_hal_power.h>
#include <vuxo_hal/vuxo_hal_serial.h>
#include <zembrik_init.h>

namespace {

constexpr uint32_t kLogBaudRate = 230400;

// Host option: the lines logged before the debug port is attached (lost on the device).
void early_log_handler(const uint8_t* data, size_t size, void* context) {
    (void)context;
    vuxo_hal_debug_port_write(data, size);
}
constexpr VuxoLogHandler kEarlyLog = {early_log_handler, nullptr};

int32_t init_thread(void* context) {
    (void)context;
    vuxo_hal_init();
    if(vuxo_hal_debug_early_log()) vuxo_log_remove_handler(kEarlyLog);
    vuxo_hal_serial_control_set_logging_config(VuxoHalSerialIdUsart6, kLogBaudRate);
    zembrik_init();
    vuxo_background();
}

} // namespace

int main(void) {
    vuxo_init();
    if(vuxo_hal_debug_early_log()) vuxo_log_add_handler(kEarlyLog);
    vuxo_hal_init_early();
    VuxoThread* init = vuxo_thread_alloc_ex("Init", 4096, init_thread, nullptr);
    vuxo_thread_set_priority(init, VuxoThreadPriorityInit);
    if(vuxo_hal_nvm_get_boot_mode() != VuxoHalNvmBootModeUpdate) {
        vuxo_thread_start(init);
        vuxo_run();
        vuxo_crash("Kernel is Dead");
    }
    vuxo_delay_ms(200);
    // Cleared before the attempt: an update that fails is not tried again at the next start.
    vuxo_hal_nvm_set_boot_mode(VuxoHalNvmBootModeNormal);
    platform_boot_to_update();
    vuxo_hal_power_reset();
}

extern "C" void Reset_Handler(void) {
    // Data, zero-initialised data and static constructors are the host loader's work here.
    vuxo_hal_system_init();
    main();
    vuxo_crash("Kernel is Dead");
}
