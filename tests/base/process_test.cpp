/*
 * Runs real programs through run_program and checks what comes back: the outcome, the exit status
 * and both outputs. The scripts provoke the cases where a caller could hang or be misled, such as
 * a child that leaves a pipe open, closes its outputs early or cannot be started. Further tests
 * cover the search for a program on PATH and the building of an environment list.
 */
#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace qb {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The default limit turns a hung script into a failed test instead of a stalled run.
ProgramResult sh(const std::string& script, std::chrono::milliseconds timeout = 10s) {
  return run_program({.argv = {"sh", "-c", script}, .timeout = timeout});
}

TEST(RunProgram, CapturesBothOutputsAndTheExitStatus) {
  ProgramResult result = sh("printf 'out\\n'; printf 'err' >&2; exit 3");
  EXPECT_EQ(result.outcome, ProgramResult::Outcome::Exited);
  EXPECT_EQ(result.exit_status, 3);
  EXPECT_EQ(result.out, "out\n");
  EXPECT_EQ(result.err, "err");
  EXPECT_FALSE(result.succeeded());
  EXPECT_TRUE(sh("true").succeeded());
}

TEST(RunProgram, PassesArgumentsUnchangedWithoutAShell) {
  // printf repeats its format for each argument, so the bars show where one ends; the empty last
  // argument gives the final double bar. A shell would have expanded $HOME and dropped the quotes.
  ProgramResult result = run_program({.argv = {"printf", "%s|", "a b", "$HOME", "'q'", ""}});
  EXPECT_TRUE(result.succeeded());
  EXPECT_EQ(result.out, "a b|$HOME|'q'||");
}

TEST(RunProgram, StandardInputIsEmpty) {
  // cat ends only at the end of its input, so a success shows that there was nothing to wait for.
  ProgramResult result = run_program({.argv = {"cat"}});
  EXPECT_TRUE(result.succeeded());
  EXPECT_EQ(result.out, "");
}

TEST(RunProgram, MissingProgramIsAStartError) {
  ProgramResult result = run_program({.argv = {"qb-no-such-program"}});
  // A program that cannot be executed has its own outcome and is not mistaken for one that ran and
  // failed.
  EXPECT_EQ(result.outcome, ProgramResult::Outcome::StartFailed);
  EXPECT_EQ(result.start_error, "No such file or directory");
  EXPECT_EQ(describe_failure(result, {}), "No such file or directory");
  EXPECT_EQ(run_program({.argv = {"/nonexistent/prog"}}).outcome,
            ProgramResult::Outcome::StartFailed);
}

TEST(RunProgram, TimeOutKillsTheChildAndWhatItStarted) {
  auto start = std::chrono::steady_clock::now();
  // The background sleep keeps the output pipe open after its parent is gone.
  ProgramRun run{.argv = {"sh", "-c", "sleep 30 & exec sleep 30"}, .timeout = 200ms};
  ProgramResult result = run_program(run);
  EXPECT_EQ(result.outcome, ProgramResult::Outcome::TimedOut);
  // Both sleeps last 30 s, so waiting for either, or for the pipe they hold, would break this
  // bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(describe_failure(result, run), "timed out after 0.2 s");
}

TEST(RunProgram, AChildThatClosesItsOutputsStillHasItsTimeLimit) {
  // Both pipes reach their end at once while the shell lives on, so the end of output must not be
  // taken for the end of the child.
  ProgramResult result = sh("exec >&- 2>&-; sleep 30", 200ms);
  EXPECT_EQ(result.outcome, ProgramResult::Outcome::TimedOut);
}

TEST(RunProgram, EnvironmentIsTheGivenList) {
  // Named by its full path because the given list has no PATH. Nothing inherited may appear in the
  // output.
  ProgramResult result = run_program({.argv = {"/usr/bin/env"}, .env = std::vector<std::string>{"A=1", "B=two"}});
  EXPECT_TRUE(result.succeeded());
  EXPECT_EQ(result.out, "A=1\nB=two\n");
}

TEST(RunProgram, ProgramIsFoundOnThePathOfTheGivenEnvironment) {
  fs::path dir = fs::path(testing::TempDir()) / "qb-process-path";
  fs::create_directories(dir);
  {
    // The inner block closes the script before it is run: its text must be flushed, and Linux
    // refuses to execute a file that is open for writing.
    std::ofstream script(dir / "qb-fake-tool");
    script << "#!/bin/sh\necho fake \"$1\"\n";
  }
  fs::permissions(dir / "qb-fake-tool", fs::perms::owner_all);
  ProgramResult result = run_program(
      {.argv = {"qb-fake-tool", "x"}, .env = environment_with({{"PATH", dir.string() + ":/usr/bin:/bin"}})});
  EXPECT_TRUE(result.succeeded()) << result.start_error << result.err;
  EXPECT_EQ(result.out, "fake x\n");
  // An entry that does not exist is passed over and the search goes on.
  EXPECT_EQ(find_in_path("qb-fake-tool", "/nonexistent:" + dir.string()),
            (dir / "qb-fake-tool").string());
  EXPECT_EQ(find_in_path("qb-fake-tool", "/nonexistent"), std::nullopt);
  EXPECT_EQ(find_in_path("qb-process-path", testing::TempDir()), std::nullopt)
      << "a folder is not a program";
  fs::remove_all(dir);
}

TEST(RunProgram, NoDescriptorOfOursLeaksIntoTheChild) {
  // It takes a free number in this process, so a child that inherited it would list one more entry
  // than the four expected.
  int leaked = ::open("/dev/null", O_RDONLY);  // opened without close-on-exec on purpose
  ASSERT_GE(leaked, 0);
  ProgramResult result = run_program({.argv = {"ls", "/proc/self/fd"}});
  ::close(leaked);
  EXPECT_TRUE(result.succeeded());
  // 0, 1, 2 and the folder that ls reads.
  EXPECT_EQ(result.out, "0\n1\n2\n3\n");
}

TEST(EnvironmentWith, ReplacesAndAdds) {
  std::vector<std::string> env = environment_with({{"LC_ALL", "C"}, {"QB_NEW_VAR", "1"}});
  EXPECT_EQ(std::count(env.begin(), env.end(), "LC_ALL=C"), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "QB_NEW_VAR=1"), 1);
  // Counts by name, so an inherited LC_ALL with another value would be noticed beside the new one.
  EXPECT_EQ(std::count_if(env.begin(), env.end(),
                          [](const std::string& e) { return e.rfind("LC_ALL=", 0) == 0; }),
            1);
}

}  // namespace
}  // namespace qb
