/*
 * Hands out random numbers from the hardware generator, as single words or as a filled buffer. A
 * mutex lets one caller at a time use the generator, which is switched on just for that call.
 * vuxo_hal_random_init must come first, since it sets up the clock and the mutex.
 */
#include <vuxo_hal/vuxo_hal_random.h>

#include <chip/chip.h>
#include <string.h>
#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/mutex.h>
#include <vuxo_hal/vuxo_hal_bus.h>

namespace {

VuxoMutex* rng_mutex = nullptr;
constexpr uint32_t kDiscardAfterSeedError = 12;

struct Enabled {
    Enabled() { CHIP_RNG.control |= ChipRng::ControlEnable; }
    ~Enabled() { CHIP_RNG.control &= ~ChipRng::ControlEnable; }
};

} // namespace

void vuxo_hal_random_init(void) {
    vuxo_hal_bus_enable(VuxoHalBusRNG);
    {
        vuxo::CriticalSection critical;
        CHIP_RCC.kernel_clock2.modify(chip_mask(ChipRcc::Kernel2RngShift, 2),
                                      chip_field(ChipRcc::Kernel2RngHsi48, ChipRcc::Kernel2RngShift, 2));
    }
    rng_mutex = vuxo_mutex_alloc(VuxoMutexTypeNormal);
    chip_srand(vuxo_hal_random_get());
}

// Expects the generator to be enabled already, and loops without a time limit until a word is
// ready.
uint32_t vuxo_hal_random_read_rng(void) {
    for(;;) {
        const uint32_t status = CHIP_RNG.status;
        if(status & ChipRng::StatusReady) return CHIP_RNG.data;
        // The error flags clear when written as 0.
        if(status & ChipRng::StatusClockErrorFlag) CHIP_RNG.status = ~ChipRng::StatusClockErrorFlag;
        if(status & ChipRng::StatusSeedErrorFlag) {
            CHIP_RNG.status = ~ChipRng::StatusSeedErrorFlag;
            for(uint32_t i = 0; i < kDiscardAfterSeedError; i++) (void)CHIP_RNG.data.read();
        }
    }
}

uint32_t vuxo_hal_random_get(void) {
    vuxo::MutexGuard lock(rng_mutex);
    // Declared after the lock, so it is destroyed first: the generator is off before the next
    // caller gets the mutex.
    Enabled on;
    return vuxo_hal_random_read_rng();
}

void vuxo_hal_random_fill_buf(uint8_t* buf, uint32_t len) {
    vuxo_check(buf);
    vuxo_check(len >= 1);
    vuxo::MutexGuard lock(rng_mutex);
    Enabled on;
    for(uint32_t at = 0; at < len; at += 4) {
        const uint32_t word = vuxo_hal_random_read_rng();
        // The last word may be used in part: for a length of 6 the rounds copy 4 bytes and then 2.
        memcpy(buf + at, &word, len - at < 4 ? len - at : 4);
    }
}
