/*
 * Maps each bus id to a register group and a bit mask, and uses that pair to start, pulse-reset or
 * stop a peripheral through the RCC enable and reset registers. Early init puts the APB groups
 * into a known stopped state, and the later operations check that state before changing it, so
 * enable and disable must alternate for APB ids. AHB ids are switched without such checks. Changes
 * to the shared registers are made inside a critical section.
 */
#include <vuxo_hal/vuxo_hal_bus.h>

#include <chip/chip.h>
#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>

namespace {

constexpr uint32_t kAll = 0xFFFFFFFFu;
// The argument must stay below 32; a larger shift is undefined, and in a constant expression the
// compiler rejects it.
constexpr uint32_t bit(uint32_t n) {
    return 1u << n;
}
// Narrows the group to the byte the table stores. A mask of 0 marks an id with nothing to switch,
// and the operations below return early on it.
constexpr VuxoHalBusEntry e(ChipRccGroup group, uint32_t mask) {
    return {static_cast<uint8_t>(group), mask};
}

// Relies on the enumeration placing the APB groups after all AHB ones. A group inserted out of
// order would change which peripherals are checked.
bool is_apb(uint8_t group) {
    return group >= ChipRccGroupApb1a;
}

} // namespace

// The chip's enable and reset bit of every id; group ids of the APB1 and APB3 groups stand for
// the whole register.
const VuxoHalBusEntry vuxo_hal_bus[VuxoHalBusMAX] = {
    // AHB1
    e(ChipRccGroupAhb1, 0),
    e(ChipRccGroupAhb1, bit(0)),
    e(ChipRccGroupAhb1, bit(1)),
    e(ChipRccGroupAhb1, bit(2)),
    e(ChipRccGroupAhb1, bit(3)),
    e(ChipRccGroupAhb1, bit(8)),
    e(ChipRccGroupAhb1, bit(12)),
    e(ChipRccGroupAhb1, bit(16)),
    e(ChipRccGroupAhb1, bit(17)),
    e(ChipRccGroupAhb1, bit(18)),
    e(ChipRccGroupAhb1, bit(24)),
    e(ChipRccGroupAhb1, bit(28)),
    e(ChipRccGroupAhb1, bit(29)),
    e(ChipRccGroupAhb1, bit(30)),
    e(ChipRccGroupAhb1, bit(31)),
    // AHB2 group 1
    e(ChipRccGroupAhb2a, 0),
    e(ChipRccGroupAhb2a, bit(0)),
    e(ChipRccGroupAhb2a, bit(1)),
    e(ChipRccGroupAhb2a, bit(2)),
    e(ChipRccGroupAhb2a, bit(3)),
    e(ChipRccGroupAhb2a, bit(4)),
    e(ChipRccGroupAhb2a, bit(5)),
    e(ChipRccGroupAhb2a, bit(6)),
    e(ChipRccGroupAhb2a, bit(7)),
    e(ChipRccGroupAhb2a, bit(8)),
    e(ChipRccGroupAhb2a, bit(9)),
    e(ChipRccGroupAhb2a, bit(10)),
    e(ChipRccGroupAhb2a, bit(12)),
    e(ChipRccGroupAhb2a, bit(14)),
    e(ChipRccGroupAhb2a, bit(14)),
    e(ChipRccGroupAhb2a, bit(15)),
    e(ChipRccGroupAhb2a, bit(18)),
    e(ChipRccGroupAhb2a, 0),
    e(ChipRccGroupAhb2a, bit(21)),
    e(ChipRccGroupAhb2a, 0),
    e(ChipRccGroupAhb2a, bit(27)),
    e(ChipRccGroupAhb2a, bit(28)),
    e(ChipRccGroupAhb2a, bit(30)),
    e(ChipRccGroupAhb2a, bit(31)),
    // AHB3
    e(ChipRccGroupAhb3, 0),
    e(ChipRccGroupAhb3, bit(0)),
    e(ChipRccGroupAhb3, bit(2)),
    e(ChipRccGroupAhb3, bit(5)),
    e(ChipRccGroupAhb3, bit(6)),
    e(ChipRccGroupAhb3, bit(9)),
    e(ChipRccGroupAhb3, bit(10)),
    e(ChipRccGroupAhb3, bit(12)),
    e(ChipRccGroupAhb3, bit(31)),
    // AHB2 group 2
    e(ChipRccGroupAhb2b, 0),
    e(ChipRccGroupAhb2b, bit(0)),
    e(ChipRccGroupAhb2b, bit(4)),
    e(ChipRccGroupAhb2b, bit(8)),
    e(ChipRccGroupAhb2b, bit(12)),
    e(ChipRccGroupAhb2b, bit(31)),
    // APB1 group 1
    e(ChipRccGroupApb1a, kAll),
    e(ChipRccGroupApb1a, bit(0)),
    e(ChipRccGroupApb1a, bit(1)),
    e(ChipRccGroupApb1a, bit(2)),
    e(ChipRccGroupApb1a, bit(3)),
    e(ChipRccGroupApb1a, bit(4)),
    e(ChipRccGroupApb1a, bit(5)),
    e(ChipRccGroupApb1a, bit(11)),
    e(ChipRccGroupApb1a, bit(14)),
    e(ChipRccGroupApb1a, bit(17)),
    e(ChipRccGroupApb1a, bit(18)),
    e(ChipRccGroupApb1a, bit(19)),
    e(ChipRccGroupApb1a, bit(20)),
    e(ChipRccGroupApb1a, bit(21)),
    e(ChipRccGroupApb1a, bit(22)),
    e(ChipRccGroupApb1a, bit(24)),
    e(ChipRccGroupApb1a, bit(25)),
    // APB1 group 2
    e(ChipRccGroupApb1b, kAll),
    e(ChipRccGroupApb1b, bit(1)),
    e(ChipRccGroupApb1b, bit(5)),
    e(ChipRccGroupApb1b, bit(9)),
    e(ChipRccGroupApb1b, bit(23)),
    e(ChipRccGroupApb1b, bit(6)),
    e(ChipRccGroupApb1b, bit(7)),
    // APB2
    e(ChipRccGroupApb2, 0),
    e(ChipRccGroupApb2, bit(11)),
    e(ChipRccGroupApb2, bit(12)),
    e(ChipRccGroupApb2, bit(13)),
    e(ChipRccGroupApb2, bit(14)),
    e(ChipRccGroupApb2, bit(16)),
    e(ChipRccGroupApb2, bit(17)),
    e(ChipRccGroupApb2, bit(18)),
    e(ChipRccGroupApb2, bit(21)),
    e(ChipRccGroupApb2, bit(22)),
    // APB3
    e(ChipRccGroupApb3, kAll),
    e(ChipRccGroupApb3, bit(1)),
    e(ChipRccGroupApb3, bit(5)),
    e(ChipRccGroupApb3, bit(6)),
    e(ChipRccGroupApb3, bit(7)),
    e(ChipRccGroupApb3, bit(11)),
    e(ChipRccGroupApb3, bit(12)),
    e(ChipRccGroupApb3, bit(13)),
    e(ChipRccGroupApb3, bit(14)),
    e(ChipRccGroupApb3, bit(15)),
    e(ChipRccGroupApb3, bit(20)),
    e(ChipRccGroupApb3, bit(21)),
};

// Reset is asserted before the clocks stop, as in vuxo_hal_bus_disable. The loop covers APB1 group
// 1 to APB3 inclusive and leaves AHB untouched, since memories and other blocks in use may sit
// there.
void vuxo_hal_bus_init_early(void) {
    vuxo::CriticalSection critical;
    for(uint32_t g = ChipRccGroupApb1a; g <= ChipRccGroupApb3; g++) {
        CHIP_RCC.reset[g] = kAll;
        CHIP_RCC.enable[g] = 0;
    }
}

// Clocks come on before reset is released, the reverse of the early init. Afterwards the APB
// groups no longer meet require_stopped, so enabling an APB id would trip its check until early
// init runs again.
void vuxo_hal_bus_deinit_early(void) {
    vuxo::CriticalSection critical;
    for(uint32_t g = ChipRccGroupApb1a; g <= ChipRccGroupApb3; g++) {
        CHIP_RCC.enable[g] = kAll;
        CHIP_RCC.reset[g] = 0;
    }
}

// APB peripherals are checked for the state each operation starts from; AHB ones are not.
static void require_stopped(const VuxoHalBusEntry& entry) {
    if(!is_apb(entry.group)) return;
    // Stopped means that no clock bit of the mask is set and all its reset bits are. For a
    // whole-register id this takes in every peripheral of the group.
    vuxo_check((CHIP_RCC.enable[entry.group] & entry.mask) == 0);
    vuxo_check((CHIP_RCC.reset[entry.group] & entry.mask) == entry.mask);
}

// The mirror image of require_stopped: all clock bits set, no reset bit set. It catches a reset or
// disable of an APB peripheral that was never enabled.
static void require_running(const VuxoHalBusEntry& entry) {
    if(!is_apb(entry.group)) return;
    vuxo_check((CHIP_RCC.enable[entry.group] & entry.mask) == entry.mask);
    vuxo_check((CHIP_RCC.reset[entry.group] & entry.mask) == 0);
}

// Starts the clock, then lifts the reset. For the APB3 entry with bit 1 the mask is 0x2: enable
// gains 0x2, then reset loses it. A second call without a disable between fails the check.
void vuxo_hal_bus_enable(VuxoHalBus bus) {
    vuxo_check(static_cast<uint32_t>(bus) < VuxoHalBusMAX);
    const VuxoHalBusEntry entry = vuxo_hal_bus[bus];
    if(entry.mask == 0) return;
    // Peripherals of a group share one register, so an interrupt or thread switch inside the
    // read-modify-write could lose another caller's bit. The state check is covered too, so it
    // still holds when the write happens.
    vuxo::CriticalSection critical;
    require_stopped(entry);
    CHIP_RCC.enable[entry.group] |= entry.mask;
    (void)CHIP_RCC.enable[entry.group].read(); // the clock runs before the reset ends
    CHIP_RCC.reset[entry.group] &= ~entry.mask;
}

// Returns a running peripheral's registers to their defaults with a short reset pulse. The clock
// stays on, so it can be set up again at once.
void vuxo_hal_bus_reset(VuxoHalBus bus) {
    vuxo_check(static_cast<uint32_t>(bus) < VuxoHalBusMAX);
    const VuxoHalBusEntry entry = vuxo_hal_bus[bus];
    if(entry.mask == 0) return;
    vuxo::CriticalSection critical;
    require_running(entry);
    CHIP_RCC.reset[entry.group] |= entry.mask;
    CHIP_RCC.reset[entry.group] &= ~entry.mask;
}

// Reverses the enable order: reset first, while the clock still runs, then the clock off. The
// result is the state require_stopped expects, so the next enable passes.
void vuxo_hal_bus_disable(VuxoHalBus bus) {
    vuxo_check(static_cast<uint32_t>(bus) < VuxoHalBusMAX);
    const VuxoHalBusEntry entry = vuxo_hal_bus[bus];
    if(entry.mask == 0) return;
    vuxo::CriticalSection critical;
    require_running(entry);
    CHIP_RCC.reset[entry.group] |= entry.mask;
    CHIP_RCC.enable[entry.group] &= ~entry.mask;
}

// False for ids with a zero mask, and for a group id unless every bit of its register is set. Only
// the clock is looked at, not the reset.
bool vuxo_hal_bus_is_enabled(VuxoHalBus bus) {
    vuxo_check(static_cast<uint32_t>(bus) < VuxoHalBusMAX);
    const VuxoHalBusEntry entry = vuxo_hal_bus[bus];
    return entry.mask != 0 && (CHIP_RCC.enable[entry.group] & entry.mask) == entry.mask;
}
