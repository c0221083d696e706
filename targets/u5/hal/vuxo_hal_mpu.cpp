#include <vuxo_hal/vuxo_hal_mpu.h>

#include <chip/chip.h>
#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>

namespace {

constexpr uint32_t kNullRegionSize = 0x100000; // 1 MiB
constexpr uint32_t kStackGuard = 32;
constexpr uint32_t kAttributeDevice = 0x00; // device memory, attribute 0

void program(VuxoHalMpuRegion region, uint32_t address, uint32_t size, uint32_t base_bits) {
    vuxo_check(address % 32 == 0 && size % 32 == 0 && size != 0);
    // Masked: the switch-in hook reprograms the stack guard, and one that came between these
    // writes would move the region number under us and leave the MPU off.
    vuxo::CriticalSection critical;
    const bool enabled = CHIP_MPU.control & ChipMpu::ControlEnable;
    vuxo_hal_mpu_disable();
    CHIP_MPU.region_number = region;
    CHIP_MPU.region_base = (address & ~31u) | base_bits;
    CHIP_MPU.region_limit = ((address + size - 1) & ~31u) | (0u << ChipMpu::LimitAttributeShift) | ChipMpu::LimitEnable;
    if(enabled) vuxo_hal_mpu_enable();
}

} // namespace

void vuxo_hal_mpu_init(void) {
    CHIP_MPU.attributes0.modify(0xFF, kAttributeDevice);
    // Calls and writes through NULL and small pointers fault.
    vuxo_hal_mpu_protect_no_access(VuxoHalMpuRegionNull, 0, kNullRegionSize);
    vuxo_hal_mpu_enable();
    VUXO_LOG_I("MPU", "Initialization successful");
}

void vuxo_hal_mpu_enable(void) {
    chip_dsb();
    CHIP_MPU.control = ChipMpu::ControlEnable | ChipMpu::ControlPrivilegedDefault;
    chip_dsb();
    chip_isb();
}

void vuxo_hal_mpu_disable(void) {
    chip_dsb();
    CHIP_MPU.control = 0;
    chip_dsb();
    chip_isb();
}

void vuxo_hal_mpu_protect_no_access(VuxoHalMpuRegion region, uint32_t address, uint32_t size) {
    program(region, address, size, ChipMpu::BaseExecuteNever | ChipMpu::BaseAccessPrivilegedReadOnly);
}

void vuxo_hal_mpu_protect_read_only(VuxoHalMpuRegion region, uint32_t address, uint32_t size) {
    program(region, address, size, ChipMpu::BaseAccessReadOnly);
}

void vuxo_hal_mpu_set_stack_protection(uint32_t* stack) {
    const uint32_t bottom = (chip_bus_address(stack) + 31u) & ~31u;
    vuxo_hal_mpu_protect_read_only(VuxoHalMpuRegionStack, bottom, kStackGuard);
}
