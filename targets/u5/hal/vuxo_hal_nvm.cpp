#include <vuxo_hal/vuxo_hal_nvm.h>

// Until the backup domain is modelled the boot mode lives in memory: every boot is Normal.
namespace {
volatile VuxoHalNvmBootMode boot_mode = VuxoHalNvmBootModeNormal;
}

VuxoHalNvmBootMode vuxo_hal_nvm_get_boot_mode(void) {
    return boot_mode;
}

void vuxo_hal_nvm_set_boot_mode(VuxoHalNvmBootMode mode) {
    boot_mode = mode;
}
