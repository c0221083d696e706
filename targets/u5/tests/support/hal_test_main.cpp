// A gtest program on the booted hardware layer: for tests of modules that reach the chip (the
// secret store's random generator and reserved flash page) but need no hooks of their own.
#include "hal_boot.h"
#include "hal_test_run.h"

#include <board/host.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

namespace {} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    board_power_on();
    static const TazuHalTestBoot boot = {nullptr, nullptr, tazu_hal_test_run_all, nullptr};
    tazu_hal_test_boot(&boot);
}
