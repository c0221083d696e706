// Tests of the IP stack and TLS library ports: the hardware layer is brought up on the virtual
// board (the random generator, the clock), then the tests run in a firmware thread.
#include "third_party_test.h"

#include <board/host.h>
#include <hal_boot.h>
#include "hal_test_run.h"
#include <vuxo/core/log.h>

#include <cstdio>
#include <mutex>
#include <unistd.h>

namespace third_party_test {

namespace {
std::mutex log_mutex;
std::string log_text;

void capture(const uint8_t* data, size_t size, void*) {
    std::lock_guard<std::mutex> guard(log_mutex);
    log_text.append(reinterpret_cast<const char*>(data), size);
}

void before_early() {
    vuxo_log_add_handler({capture, nullptr});
}

} // namespace

std::string take_log() {
    std::lock_guard<std::mutex> guard(log_mutex);
    std::string text;
    text.swap(log_text);
    return text;
}

} // namespace third_party_test

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    board_power_on();
    static const TazuHalTestBoot boot = {third_party_test::before_early, nullptr, tazu_hal_test_run_all, nullptr};
    tazu_hal_test_boot(&boot);
}
