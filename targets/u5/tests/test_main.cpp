// The hardware layer's test program: the device's bring-up on the virtual board, with what the
// tests look at recorded on the way, then the tests in a firmware thread.
#include "hal_test.h"
#include "hal_test_run.h"

#include <board/host.h>
#include <board/test.h>
#include <vuxo/core/log.h>
#include <vuxo_hal/vuxo_hal_interrupt.h>

#include <atomic>
#include <cstdio>
#include <unistd.h>

extern std::atomic<bool> vuxo_log_crash_mirror;

namespace hal_test {

std::vector<std::string> log_lines;
std::vector<board_test::Write> bring_up;
uint32_t usart2_level_before_scheduler = 99;

namespace {

std::string partial;

// Also to the error stream, where death tests read the debug port's text (fault blocks come
// before the crash report's own mirror starts).
void capture(const uint8_t* data, size_t size, void*) {
    if(!vuxo_log_crash_mirror) fwrite(data, 1, size, stderr); // the crash report mirrors itself

    partial.append(reinterpret_cast<const char*>(data), size);
    size_t end;
    while((end = partial.find("\r\n")) != std::string::npos) {
        log_lines.push_back(partial.substr(0, end));
        partial.erase(0, end + 2);
    }
}

void nop_isr(void*) {}

void before_early() {
    board_test::register_journal_start();
    vuxo_log_add_handler({capture, nullptr});
}

void before_scheduler() {
    vuxo_hal_interrupt_set_isr(VuxoHalInterruptIdUsart2, nop_isr, nullptr);
    usart2_level_before_scheduler = board_test::nvic_level(62);
    vuxo_hal_interrupt_set_isr(VuxoHalInterruptIdUsart2, nullptr, nullptr);
}

void run_all(void*) {
    bring_up = board_test::register_journal_take();
    tazu_hal_test_run_all();
}

} // namespace
} // namespace hal_test

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    board_power_on();
    static const TazuHalTestBoot boot = {hal_test::before_early, hal_test::before_scheduler, hal_test::run_all,
                                         nullptr};
    tazu_hal_test_boot(&boot);
}
