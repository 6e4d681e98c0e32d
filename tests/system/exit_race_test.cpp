// The end of the process while jobs are at work: exit_race_probe ends while its jobs stream
// over wss to the test service's TLS front, by end_process, whose waiting and quick end
// leave no exit handler to tear the TLS library down under them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/process.h"
#include "tests/service/test_service.h"

namespace qb {
namespace {

using testing::TestAuthority;
using testing::TestService;

class ExitRace : public ::testing::Test {
 protected:
  ExitRace()
      : issued_(authority_.issue("localhost", "DNS:localhost,IP:127.0.0.1")),
        service_({.tls = std::pair(issued_.certificate, issued_.key)}) {}

  // One run of the probe with `streams` jobs, ended by a wait of at most `limit_ms`.
  ProgramResult probe(int streams, int limit_ms) const {
    std::string base = "https://localhost:" + std::to_string(service_.tls_port());
    return run_program({.argv = {QB_EXIT_RACE_PROBE, base, std::to_string(streams), std::to_string(limit_ms)},
                        .env = environment_with({{"SSL_CERT_FILE", authority_.certificate()}}),
                        .timeout = std::chrono::seconds(30)});
  }

  TestAuthority authority_;
  TestAuthority::Issued issued_;
  TestService service_;
};

// Ends at spread moments of the handshakes and streams (a process that left main by return
// crashed in about one run of three here).
TEST_F(ExitRace, EndingWhileStreamsOpenNeverCrashes) {
  for (int run = 0; run < 40; ++run) {
    ProgramResult result = probe(8, run * 3 % 61);
    ASSERT_TRUE(result.succeeded()) << "run " << run << ": " << describe_failure(result, {}) << "\n" << result.err;
  }
}

TEST_F(ExitRace, TheEndWaitsForTheJobsAndKeepsWhatTheyWrote) {
  ProgramResult result = probe(3, 20000);
  ASSERT_TRUE(result.succeeded()) << describe_failure(result, {}) << "\n" << result.err;
  EXPECT_EQ(result.out, "stream: ok\nstream: ok\nstream: ok\n");
  EXPECT_EQ(result.err.find("jobs still running"), std::string::npos) << result.err;
}

TEST_F(ExitRace, JobsPastTheLimitAreNamed) {
  ProgramResult result = probe(1, 0);
  ASSERT_TRUE(result.succeeded()) << describe_failure(result, {}) << "\n" << result.err;
  // The probe's job first, then those it started itself.
  EXPECT_NE(result.err.find("[quorbell] exit: jobs still running: probe stream"), std::string::npos) << result.err;
  EXPECT_EQ(result.out, "");
}

}  // namespace
}  // namespace qb
