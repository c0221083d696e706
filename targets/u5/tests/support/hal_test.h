// Shared by the hardware layer's tests (host code).
#pragma once

#include "hal_boot.h"

#include <board/test.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hal_test {

extern std::vector<std::string> log_lines;      // every log line since the core came up
extern std::vector<board_test::Write> bring_up; // register writes of the whole bring-up
extern uint32_t usart2_level_before_scheduler;

} // namespace hal_test

#if defined(TAZU_SANITIZE)
#define HAL_TEST_SKIP_UNDER_SANITIZERS() GTEST_SKIP() << "the sanitizers own the fault signals"
#else
#define HAL_TEST_SKIP_UNDER_SANITIZERS() (void)0
#endif
