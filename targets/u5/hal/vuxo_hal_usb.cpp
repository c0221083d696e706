/*
 * Brings up the high-speed USB controller and its PHY in dependency order, from clock source and
 * pins through bus clocks and supplies to the VBUS override, and lets the USB stack install its
 * interrupt handler separately.
 */
#include <vuxo_hal/vuxo_hal_usb.h>

#include <chip/chip.h>
#include <vuxo/core/kernel.h>
#include <vuxo_hal/vuxo_hal_bus.h>
#include <vuxo_hal/vuxo_hal_resources.h>

void vuxo_hal_usb_init(void) {
    {
        // The register also holds other clock selections, so the read and the write must not be
        // split by an interrupt.
        vuxo::CriticalSection critical;
        CHIP_RCC.kernel_clock2.modify(chip_mask(ChipRcc::Kernel2UsbPhyShift, 2),
                                      chip_field(ChipRcc::Kernel2UsbPhyHse, ChipRcc::Kernel2UsbPhyShift, 2));
    }
    CHIP_SYSCFG.usb_phy_control.modify(
        chip_mask(ChipSyscfg::UsbPhyReferenceShift, 4),
        chip_field(ChipSyscfg::UsbPhyReference16MHz, ChipSyscfg::UsbPhyReferenceShift, 4));
    vuxo_hal_gpio_init_ex(&gpio_usb_dm, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh, 10);
    vuxo_hal_gpio_init_ex(&gpio_usb_dp, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh, 10);
    // The controller's clock must run before its core_config register is written at the end.
    vuxo_hal_bus_enable(VuxoHalBusOTG_HS);
    vuxo_hal_bus_enable(VuxoHalBusUSBPHY);
    CHIP_PWR.supply_monitoring |= ChipPwr::MonitorUsbValid;
    CHIP_PWR.voltage_scaling |= ChipPwr::ScalingUsbPower | ChipPwr::ScalingUsbBooster;
    CHIP_SYSCFG.usb_phy_control |= ChipSyscfg::UsbPhyEnable;
    // USB presence is the charger's to judge: the controller always sees a valid VBUS.
    CHIP_OTG.core_config &= ~ChipOtg::ConfigVbusDetect;
    // With detection off, the override supplies the value the controller sees, so plugging and
    // unplugging do not show here.
    CHIP_OTG.core_config |= ChipOtg::ConfigVbusOverrideEnable | ChipOtg::ConfigVbusOverrideValue;
}

void vuxo_hal_usb_set_irq(VuxoHalInterruptISR isr, void* context) {
    vuxo_hal_interrupt_set_isr_ex(VuxoHalInterruptIdUSBHS, VuxoHalInterruptPriorityNormal, isr, context);
}
