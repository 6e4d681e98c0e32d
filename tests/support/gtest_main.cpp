// The main of every GoogleTest program: the program's texts are English unless the test
// asks for another interface language (the machine's locale does not choose it), and after
// the tests it waits for the background jobs they started, so that none is still at work
// while the program's statics are destroyed. A job still running past the limit fails the run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/thread_registry.h"

namespace {

constexpr std::chrono::seconds kJobLimit{10};

}  // namespace

int main(int argc, char** argv) {
  setenv("QUORBELL_LANG", "en", /*overwrite=*/0);
  testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  std::vector<std::string> running = qb::thread_registry().wait_for_jobs(kJobLimit);
  if (running.empty()) return result;
  for (const std::string& area : running) {
    std::fprintf(stderr, "job still running %lld s after the tests: %s\n", static_cast<long long>(kJobLimit.count()),
                 area.c_str());
  }
  return 1;
}
