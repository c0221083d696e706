// Test programs of the kernel run their tests in a task: most kernel calls need one.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kernel/kernel.h"

namespace {

KrnTaskBuffer runner_tcb;
uint32_t runner_stack[2048];

void runner(void*) { std::exit(RUN_ALL_TESTS()); }

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // A forked child keeps only the forking thread: no tick, no timer task. Re-run instead.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    krn_task_create_static(&runner_tcb, runner, "tests", 2048, nullptr, 16, runner_stack);
    krn_start();
}
