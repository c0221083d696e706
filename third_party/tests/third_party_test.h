// Shared by the IP stack and TLS library tests (host code).
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace third_party_test {

// The log text written since the last call.
std::string take_log();

} // namespace third_party_test
