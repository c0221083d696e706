// Test programs run their tests inside a firmware thread, with the kernel running.
#include <test_support/boot.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

void run_all(void*) {
    int rc = RUN_ALL_TESTS();
    fflush(stdout);
    fflush(stderr);
    _exit(rc);
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // A forked child keeps only the forking thread; the re-executed child boots the whole kernel.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* log = getenv("TAZU_TEST_LOG");
    tazu_test_boot(run_all, nullptr, log && *log == '1');
}
