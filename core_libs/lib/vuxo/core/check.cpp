/*
 * Turns a failed check into a report on the log and a halt. Interrupts are disabled and the kernel
 * frozen first, then the message and register slots are stored, and the report follows: where it
 * happened, the message, the registers, stack and heap figures. The replaceable handler runs after
 * those, just before the closing lines. A flag set on the first entry sends a second crash
 * straight to the halt.
 */
#include "check.h"

#include "log.h"
#include "memmgr.h"
#include "thread.h"

#include <atomic>
#include <kernel/kernel.h>
#include <string.h>
#include <vuxo_hal/vuxo_hal_debug.h>
#include <vuxo_hal/vuxo_hal_interrupt.h>
#include <vuxo_hal/vuxo_hal_memory.h>

extern "C" {
// Keeps the message as it was passed, so for the coded cases it holds the code and not the text
// printed.
const char* volatile __vuxo_check_message = nullptr;
// Slots 0 to 11 are printed as r0 to r11 and slot 12 as lr.
volatile uintptr_t __vuxo_check_registers[13] = {};
}

extern std::atomic<bool> vuxo_log_crash_mirror;

namespace {

void default_crash_handler() {
    vuxo_log_puts("No additional crash handler defined.\r\n");
}

volatile bool crash_in_progress = false;

// A register or address in hex: a word of the machine, so a 64-bit host's addresses stay whole.
void put_word(uintptr_t value) {
    // Widened to 64 bits first, because shifting a 32-bit word by 32 is undefined.
    const auto high = static_cast<uint32_t>(static_cast<uint64_t>(value) >> 32);
    const auto low = static_cast<uint32_t>(value);
    if(high == 0) {
        vuxo_log_puthex32(low);
        return;
    }
    vuxo_log_puthex32(high);
    // Writes all eight digits of the low half, since its leading zeros count once a high half
    // precedes it: a low half of 0xA becomes 0000000a.
    for(int shift = 28; shift >= 0; shift -= 4) {
        const char digit[2] = {"0123456789abcdef"[(low >> shift) & 0xF], '\0'};
        vuxo_log_puts(digit);
    }
}

} // namespace

void (*vuxo_crash_handler)(void) = default_crash_handler;

void __vuxo_crash_implementation(const char* message) {
    // Interrupts stay off for ever; every other thread stops at its next kernel call.
    krn_irq_disable();
    krn_freeze();
    if(crash_in_progress) {
        // A failure inside the report itself: no second report.
        vuxo_hal_debug_halt();
    }
    // Set before any output, so a crash in a later step, the handler included, ends in the halt
    // above.
    crash_in_progress = true;
    vuxo_log_crash_mirror = true;

    __vuxo_check_message = message;
    for(uint32_t i = 0; i < 12; i++) __vuxo_check_registers[i] = 0;
    // The return address points into the caller, which is where the check failed.
    __vuxo_check_registers[12] =
        reinterpret_cast<uintptr_t>(__builtin_extract_return_addr(__builtin_return_address(0)));

    // The codes are the pointer values 0, 1 and 2, not readable text, so they must be replaced
    // before the message is printed.
    if(message == VUXO_CRASH_CODE_FATAL) {
        message = "Fatal Error";
    } else if(message == VUXO_CRASH_CODE_ASSERT) {
        message = "vuxo_assert failed";
    } else if(message == VUXO_CRASH_CODE_CHECK) {
        message = "vuxo_check failed";
    }

    bool in_isr = krn_in_isr();
    vuxo_log_puts("\r\n\033[0;31m[CRASH]");
    if(in_isr) {
        uint32_t number = krn_isr_number();
        const char* name = vuxo_hal_interrupt_get_name(static_cast<uint8_t>(number));
        vuxo_log_puts("[ISR ");
        if(name) {
            vuxo_log_puts(name);
        } else {
            vuxo_log_putu32(number);
        }
        vuxo_log_puts("] ");
    } else if(KrnTask* task = krn_task_current()) {
        vuxo_log_puts("[");
        vuxo_log_puts(krn_task_name(task));
        vuxo_log_puts("] ");
    } else {
        vuxo_log_puts("[main] ");
    }
    vuxo_log_puts(message);

    for(uint32_t i = 0; i < 12; i++) {
        vuxo_log_puts("\r\n\tr");
        vuxo_log_putu32(i);
        vuxo_log_puts(" : ");
        put_word(__vuxo_check_registers[i]);
    }
    vuxo_log_puts("\r\n\tlr : ");
    put_word(__vuxo_check_registers[12]);

    // Left out in an interrupt, where the current task's stack says nothing about the code that
    // failed.
    if(!in_isr) {
        vuxo_log_puts("\r\n\tstack watermark: ");
        KrnTask* task = krn_task_current();
        // The kernel's figure is multiplied by 4 for the report: 100 is printed as 400. Without a
        // task it is 0.
        vuxo_log_putu32(task ? krn_task_stack_high_water(task) * 4 : 0);
    }
    vuxo_log_puts("\r\n\t     heap total: ");
    vuxo_log_putu32(static_cast<uint32_t>(memmgr_get_total_heap_or_zero()));
    vuxo_log_puts("\r\n\t      heap free: ");
    vuxo_log_putu32(static_cast<uint32_t>(memmgr_get_free_heap()));
    vuxo_log_puts("\r\n\t heap watermark: ");
    vuxo_log_putu32(static_cast<uint32_t>(memmgr_get_minimum_free_heap()));
    vuxo_log_puts("\r\n\n");

    if(vuxo_crash_handler) vuxo_crash_handler();

    vuxo_log_puts("\r\nSystem halted. Connect debugger for more info\r\n");
    vuxo_log_puts("\033[0m\r\n");

    vuxo_hal_debug_enable();
    vuxo_hal_debug_halt();
}
