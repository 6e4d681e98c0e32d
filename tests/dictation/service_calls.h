#pragma once
// The dictation's calls to qb-test-service. The program reads the service base once per
// process, so every test of the process shares one service.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "tests/service/test_service.h"
#include "tests/support/test_state.h"

namespace qb::test {

inline testing::TestService& shared_service() {
  static testing::TestService service;
  static const bool pointed = setenv("QUORBELL_API_BASE", service.base().c_str(), 1) == 0;
  EXPECT_TRUE(pointed);
  return service;
}

class ServiceCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    install_test_state();
    service.reset();
  }

  std::vector<std::string> targets() {
    const Json log = service.log();
    std::vector<std::string> seen;
    for (const Json& request : log["requests"]) seen.push_back(request["target"]);
    return seen;
  }

  testing::TestService& service = shared_service();
  const std::vector<uint8_t> webm{0x1A, 0x45, 0xDF, 0xA3, 0x00};
};

}  // namespace qb::test
