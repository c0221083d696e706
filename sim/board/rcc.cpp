// Clock tree, resets and the register files of power, flash access, cache and system set-up.
#include "rcc.h"

#include "board.h"
#include "control.h"

namespace board {

namespace {
constexpr uint32_t kControl = BOARD_OFF(ChipRcc, control);
constexpr uint32_t kConfig1 = BOARD_OFF(ChipRcc, config1);
constexpr uint32_t kConfig2 = BOARD_OFF(ChipRcc, config2);
constexpr uint32_t kConfig3 = BOARD_OFF(ChipRcc, config3);
constexpr uint32_t kPllConfig = BOARD_OFF(ChipRcc, pll1_config);
constexpr uint32_t kPllDividers = BOARD_OFF(ChipRcc, pll1_dividers);
constexpr uint32_t kFlags = BOARD_OFF(ChipRcc, interrupt_flags);
constexpr uint32_t kFlagsClear = BOARD_OFF(ChipRcc, interrupt_clear);
constexpr uint32_t kKernel1 = BOARD_OFF(ChipRcc, kernel_clock1);
constexpr uint32_t kBackup = BOARD_OFF(ChipRcc, backup_control);

// Start-up time of every oscillator and of the PLL lock (our choice: short, so boot is quick).
constexpr uint64_t kStartupNs = 20000;
// Fixed rates: MSIS counts as 4 MHz throughout, as no range setting is looked at here.
constexpr uint32_t kMsisHz = 4000000, kHsiHz = 16000000, kLseHz = 32768;

// An unknown bit gives 0, which changes nothing when used as a mask.
uint32_t ready_bit(uint32_t on_bit) {
    switch(on_bit) {
    case ChipRcc::ControlMsisOn: return ChipRcc::ControlMsisReady;
    case ChipRcc::ControlMsikOn: return ChipRcc::ControlMsikReady;
    case ChipRcc::ControlHsiOn: return ChipRcc::ControlHsiReady;
    case ChipRcc::ControlHsi48On: return ChipRcc::ControlHsi48Ready;
    case ChipRcc::ControlHseOn: return ChipRcc::ControlHseReady;
    case ChipRcc::ControlPll1On: return ChipRcc::ControlPll1Ready;
    }
    return 0;
}

constexpr uint32_t kOscillators[] = {ChipRcc::ControlMsisOn,  ChipRcc::ControlMsikOn, ChipRcc::ControlHsiOn,
                                     ChipRcc::ControlHsi48On, ChipRcc::ControlHseOn,  ChipRcc::ControlPll1On};

uint32_t ahb_divider(uint32_t v) {
    static constexpr uint32_t table[8] = {2, 4, 8, 16, 64, 128, 256, 512};
    // Values below 8 do not divide. The steps skip 32 (11 gives 16, 12 gives 64), so a table is
    // used and not a shift.
    return v < 8 ? 1 : table[v - 8];
}

uint32_t apb_divider(uint32_t v) {
    // Values 0-3 do not divide; 4 gives 2 and 7 gives 16.
    return v < 4 ? 1 : 1u << (v - 3);
}

} // namespace

Rcc::Rcc() {
    // Reset: the 4 MHz MSIS runs and clocks the system.
    at(kControl) = ChipRcc::ControlMsisOn;
    // On since time 0, so MSIS becomes ready once the model clock has passed the start-up time.
    on_since_[ChipRcc::ControlMsisOn] = 0;
    last_sysclk_ = kMsisHz;
    last_hclk_ = kMsisHz;
}

bool Rcc::ready(uint32_t on_bit) {
    if(!(at(kControl) & on_bit)) return false;
    // Once settled an oscillator stays ready until it is switched off: no clock read for it again
    // (the tick's period asks for HCLK on every deadline).
    if(!(settled_ & on_bit)) {
        auto it = on_since_.find(on_bit);
        if(it == on_since_.end() || now_ns() - it->second < kStartupNs) return false;
        settled_ |= on_bit;
    }
    // Asked anew each time, even for a settled PLL: it stops being ready as soon as its source is
    // switched off, and with no source selected it never is.
    if(on_bit == ChipRcc::ControlPll1On) {
        switch(chip_get(at(kPllConfig), ChipRcc::Pll1SourceShift, 2)) {
        case 1: return ready(ChipRcc::ControlMsisOn);
        case 2: return ready(ChipRcc::ControlHsiOn);
        case 3: return ready(ChipRcc::ControlHseOn);
        default: return false;
        }
    }
    return true;
}

void Rcc::update_switch() {
    const uint32_t wanted = chip_get(at(kConfig1), ChipRcc::Config1SwitchShift, 2);
    static constexpr uint32_t source_on[4] = {ChipRcc::ControlMsisOn, ChipRcc::ControlHsiOn, ChipRcc::ControlHseOn,
                                              ChipRcc::ControlPll1On};
    // Until the wanted source is ready the status field keeps the old one, and the system goes on
    // at that clock. The change is tried again on the next read of config1 or write to a clock
    // register.
    if(ready(source_on[wanted])) {
        at(kConfig1) = (at(kConfig1) & ~chip_mask(ChipRcc::Config1SwitchStatusShift, 2)) |
            chip_field(wanted, ChipRcc::Config1SwitchStatusShift, 2);
    }
    // Called even when the switch did not move, because a divider or PLL factor may have changed
    // the rates.
    clocks_changed();
}

void Rcc::clocks_changed() {
    const uint32_t s = sysclk(), h = hclk();
    // Many register writes leave both rates alone; then neither the cycle counter nor SysTick is
    // disturbed.
    if(s == last_sysclk_ && h == last_hclk_) return;
    // The cycle counter counts up to now at the old rate, then at the new one.
    the().dwt.rebase();
    last_sysclk_ = s;
    last_hclk_ = h;
    // SysTick's deadline was worked out from the old rate.
    the().systick.reschedule();
}

uint32_t Rcc::read(uint32_t offset) {
    if(offset == kControl) {
        uint32_t value = at(kControl);
        // Ready bits are worked out at each read, never taken from the stored value, so the
        // passing of time alone makes them appear to a polling loop.
        for(uint32_t on : kOscillators) value = (value & ~ready_bit(on)) | (ready(on) ? ready_bit(on) : 0);
        return value;
    }
    if(offset == kConfig1) {
        // A loop that polls the switch status completes the switch by its own reads.
        update_switch();
        return at(kConfig1);
    }
    if(offset == kBackup) {
        uint32_t value = at(kBackup) & ~(ChipRcc::BackupLseReady | ChipRcc::BackupLseSystemReady);
        const bool lse = lse_running();
        if(lse) value |= ChipRcc::BackupLseReady;
        // The system copy of the ready bit needs both a running LSE and its enable bit.
        if(lse && (value & ChipRcc::BackupLseSystemEnable)) value |= ChipRcc::BackupLseSystemReady;
        return value;
    }
    return RegisterFile::read(offset);
}

void Rcc::write(uint32_t offset, uint32_t value) {
    if(offset == kControl) {
        const uint32_t before = at(kControl);
        for(uint32_t on : kOscillators) {
            // Ready bits in the written value are dropped: software cannot set them.
            value &= ~ready_bit(on);
            // Only a change from off to on starts the start-up time; writing the bit again while
            // it is set does not make a running oscillator unready.
            if((value & on) && !(before & on)) {
                on_since_[on] = now_ns();
                settled_ &= ~on;
            }
        }
        at(kControl) = value;
        update_switch();
        return;
    }
    if(offset == kFlagsClear) {
        // Each 1 written clears its flag; zeros leave theirs alone.
        at(kFlags) &= ~value;
        return;
    }
    if(offset == kFlags) return; // read only
    if(offset == kBackup) {
        // In the backup domain: writable only without the PWR's write protection.
        if(!the().backup.write_access()) return;
        // Brings the RTC up to now before the settings that clock it change.
        the().rtc.advance(now_ns());
        // Acts on the rising edge only. The other bits written with it are lost, as the register
        // then holds the reset bit alone.
        if((value & ChipRcc::BackupDomainReset) && !(at(kBackup) & ChipRcc::BackupDomainReset)) {
            the().backup.domain_reset();
            at(kBackup) = ChipRcc::BackupDomainReset;
            lse_failed_ = false;
            the().rtc.save();
            return;
        }
        if(at(kBackup) & ChipRcc::BackupDomainReset) {
            // Held in reset: only the release counts.
            at(kBackup) = value & ChipRcc::BackupDomainReset;
            the().rtc.save();
            return;
        }
        const uint32_t before = at(kBackup);
        // A failed LSE comes back only by being switched off and on again, or by a domain reset,
        // and then needs its start-up time anew.
        if((value & ChipRcc::BackupLseOn) && !(before & ChipRcc::BackupLseOn)) {
            lse_on_since_ = now_ns();
            lse_failed_ = false;
        }
        // Switching the security system off clears its failure flag (our choice).
        if(!(value & ChipRcc::BackupLseCssOn))
            value &= ~ChipRcc::BackupLseCssFailed;
        else
            value = (value & ~ChipRcc::BackupLseCssFailed) | (before & ChipRcc::BackupLseCssFailed);
        // The ready bits are left out, as read() works them out.
        at(kBackup) = value & ~(ChipRcc::BackupLseReady | ChipRcc::BackupLseSystemReady);
        the().rtc.save();
        return;
    }
    for(uint32_t g = 0; g < ChipRccGroups; g++) {
        if(offset == reset_off(g)) {
            // Only bits going from 0 to 1 reset their peripherals: with 0x5 held, writing 0x7
            // resets just the one at 0x2.
            const uint32_t rising = value & ~at(offset);
            at(offset) = value;
            if(rising) reset_peripherals(g, rising);
            return;
        }
    }
    RegisterFile::write(offset, value);
    // These feed the clock tree, so the switch and the rates are looked at again after the value
    // is stored.
    if(offset == kConfig1 || offset == kConfig2 || offset == kConfig3 || offset == kPllConfig ||
       offset == kPllDividers) {
        update_switch();
    }
}

uint32_t Rcc::pll1_input() {
    switch(chip_get(at(kPllConfig), ChipRcc::Pll1SourceShift, 2)) {
    case 1: return kMsisHz;
    case 2: return kHsiHz;
    case 3: return hse_hz();
    default: return 0;
    }
}

uint32_t Rcc::pll1_vco() {
    const uint32_t m = chip_get(at(kPllConfig), ChipRcc::Pll1MShift, 4) + 1;
    const uint32_t n = chip_get(at(kPllDividers), ChipRcc::Pll1NShift, ChipRcc::Pll1NWidth) + 1;
    // The fields hold one less than the factor. With MSIS, M 0 and N 79 give 4 MHz / 1 x 80 = 320
    // MHz. The product is taken in 64 bits so it cannot wrap before the final conversion.
    return static_cast<uint32_t>(static_cast<uint64_t>(pll1_input()) / m * n);
}

uint32_t Rcc::pll1_p() {
    // 0 stands for an output that is switched off or a PLL that is not ready.
    if(!(at(kPllConfig) & ChipRcc::Pll1PEnable) || !ready(ChipRcc::ControlPll1On)) return 0;
    return pll1_vco() / (chip_get(at(kPllDividers), ChipRcc::Pll1PShift, ChipRcc::Pll1PWidth) + 1);
}

uint32_t Rcc::pll1_r() {
    if(!(at(kPllConfig) & ChipRcc::Pll1REnable) || !ready(ChipRcc::ControlPll1On)) return 0;
    // With the VCO at 320 MHz a field of 1 divides by 2, giving 160 MHz.
    return pll1_vco() / (chip_get(at(kPllDividers), ChipRcc::Pll1RShift, ChipRcc::Pll1RWidth) + 1);
}

uint32_t Rcc::sysclk() {
    // Reads the status field, not the requested source, so the old rate holds until the switch has
    // happened.
    switch(chip_get(at(kConfig1), ChipRcc::Config1SwitchStatusShift, 2)) {
    case ChipRcc::ClockHsi16: return kHsiHz;
    case ChipRcc::ClockHse: return hse_hz();
    case ChipRcc::ClockPll1: return pll1_r();
    default: return kMsisHz;
    }
}

uint32_t Rcc::hclk() {
    return sysclk() / ahb_divider(chip_get(at(kConfig2), ChipRcc::Config2AhbShift, 4));
}

uint32_t Rcc::pclk(int bus) {
    // An unknown bus keeps 0 and so gets HCLK undivided.
    uint32_t v = 0;
    if(bus == 1) v = chip_get(at(kConfig2), ChipRcc::Config2Apb1Shift, 3);
    if(bus == 2) v = chip_get(at(kConfig2), ChipRcc::Config2Apb2Shift, 3);
    if(bus == 3) v = chip_get(at(kConfig3), ChipRcc::Config3Apb3Shift, 3);
    return hclk() / apb_divider(v);
}

uint32_t Rcc::usart_kernel_clock(uint32_t index) {
    static constexpr uint32_t shifts[6] = {ChipRcc::Kernel1Usart1Shift, ChipRcc::Kernel1Usart2Shift,
                                           ChipRcc::Kernel1Usart3Shift, ChipRcc::Kernel1Uart4Shift,
                                           ChipRcc::Kernel1Uart5Shift,  ChipRcc::Kernel1Usart6Shift};
    // The index runs from 0 to 5 and must stay within the table. Index 0 is USART1, on APB2 by
    // default; the others are on APB1.
    switch(chip_get(at(kKernel1), shifts[index], 2)) {
    case ChipRcc::KernelSysclk: return sysclk();
    case ChipRcc::KernelHsi16: return ready(ChipRcc::ControlHsiOn) ? kHsiHz : 0;
    case ChipRcc::KernelLse: return kLseHz;
    default: return pclk(index == 0 ? 2 : 1);
    }
}

uint32_t Rcc::i2c1_kernel_clock() {
    switch(chip_get(at(kKernel1), ChipRcc::Kernel1I2c1Shift, 2)) {
    case ChipRcc::KernelSysclk: return sysclk();
    case ChipRcc::KernelHsi16: return kHsiHz;
    // Choice 3 is MSIK, taken as 48 MHz and giving 0 until it is ready.
    case 3: return ready(ChipRcc::ControlMsikOn) ? 48000000 : 0;
    default: return pclk(1);
    }
}

uint32_t Rcc::spi1_kernel_clock() {
    switch(chip_get(at(kKernel1), ChipRcc::Kernel1Spi1Shift, 2)) {
    case ChipRcc::KernelSysclk: return sysclk();
    case ChipRcc::KernelHsi16: return kHsiHz;
    case 3: return ready(ChipRcc::ControlMsikOn) ? 48000000 : 0;
    default: return pclk(2);
    }
}

// The injections stand for the clock-security events. The HSE one does not ask whether its
// security system was switched on (the Parts never switch it on); LSE failures are detected only
// while LSE's is on.
void Rcc::inject_hse_css() {
    // The flag is set before the NMI is made pending, so the handler finds its cause.
    at(kFlags) |= ChipRcc::InterruptHseCss;
    the().nvic.pend_exception(ChipExceptionNmi);
}

bool Rcc::lse_running() {
    // A failure holds the LSE stopped however long it has been on.
    return (at(kBackup) & ChipRcc::BackupLseOn) && !lse_failed_ && now_ns() - lse_on_since_ >= kStartupNs;
}

void Rcc::restore_backup_control(uint32_t value) {
    at(kBackup) = value & ~(ChipRcc::BackupLseReady | ChipRcc::BackupLseSystemReady | ChipRcc::BackupDomainReset);
    // The LSE counts as on since time 0, so a restored one need not start up again from the moment
    // of the restore.
    lse_on_since_ = 0;
    lse_failed_ = false;
}

void Rcc::inject_lse_css(bool lse_stops) {
    the().rtc.advance(now_ns());
    // After the advance, so the RTC is first brought up to the moment of the failure.
    if(lse_stops) lse_failed_ = true;
    // Without the security system the LSE can still stop, but no flag or interrupt tells of it.
    if(!(at(kBackup) & ChipRcc::BackupLseCssOn)) return;
    at(kBackup) |= ChipRcc::BackupLseCssFailed;
    the().nvic.pend_line(4); // TAMP carries the LSE security event
}

uint32_t Pwr::read(uint32_t offset) {
    if(offset == BOARD_OFF(ChipPwr, voltage_scaling)) {
        // The regulator settles at once.
        return at(offset) | ChipPwr::ScalingReady;
    }
    return RegisterFile::read(offset);
}

void Pwr::write(uint32_t offset, uint32_t value) {
    RegisterFile::write(offset, value);
    // This bit decides whether Rcc::write() accepts a change of the backup control register.
    if(offset == BOARD_OFF(ChipPwr, backup_protection))
        the().backup.set_write_access(value & ChipPwr::BackupWriteAccess);
}

void Icache::write(uint32_t offset, uint32_t value) {
    if(offset == BOARD_OFF(ChipIcache, control)) {
        // Invalidation ends within the write: the end flag is set at once and the command bit is
        // not stored, so it reads back as 0.
        if(value & ChipIcache::ControlInvalidate) at(BOARD_OFF(ChipIcache, status)) |= ChipIcache::StatusBusyEnd;
        at(offset) = value & ~ChipIcache::ControlInvalidate;
        return;
    }
    if(offset == BOARD_OFF(ChipIcache, flag_clear)) {
        // Each 1 written clears its status flag.
        at(BOARD_OFF(ChipIcache, status)) &= ~value;
        return;
    }
    RegisterFile::write(offset, value);
}

// ---- Control commands ----

namespace {

std::string clocks(Board& b, const sim_json::Object&, sim_json::Object& reply) {
    reply.set("sysclk", b.rcc.sysclk()).set("hclk", b.rcc.hclk());
    reply.set("pclk1", b.rcc.pclk(1)).set("pclk2", b.rcc.pclk(2)).set("pclk3", b.rcc.pclk(3));
    reply.set("systick_hz", b.systick.rate_hz()).set("debug_baud", b.usart[5]->baud());
    return "";
}

constexpr ControlCommand kCommands[] = {{"clocks", {}, clocks}};

// "lse_css" reports a failure while the LSE runs on, and "lse_stop" stops it as well; the report
// needs the LSE's security system to be on.
constexpr ControlFault kFaults[] = {
    {"hse_css", [](Board& b) { b.rcc.inject_hse_css(); }},
    {"lse_css", [](Board& b) { b.rcc.inject_lse_css(false); }},
    {"lse_stop", [](Board& b) { b.rcc.inject_lse_css(true); }},
};

} // namespace

std::span<const ControlCommand> rcc_control_commands() {
    return kCommands;
}

std::span<const ControlFault> rcc_control_faults() {
    return kFaults;
}

} // namespace board
