#pragma once
// The background jobs a test started end before the next test begins, so no job of one
// test still runs while the next one changes the environment or the state.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/thread.h"
#include "tests/support/hang_limit.h"

namespace qb::test {

inline void wait_for_background_jobs(std::chrono::milliseconds limit = kHangLimit) {
  std::vector<std::string> running = thread_registry().wait_for_jobs(limit);
  EXPECT_TRUE(running.empty()) << "a background job outlived its test: " << running.front();
}

}  // namespace qb::test
