/*
 * Starts a helper program and keeps its process id for stop(), which ends and reaps it, and asks
 * gdbus to wait for a name on the session bus.
 */
#include "tests/support/child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "base/process.h"

extern char** environ;

namespace qb::test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  // A failed start leaves pid_ at -1, so running() is false and stop() does nothing.
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0) pid_ = pid;
}

ChildProcess::~ChildProcess() { stop(); }

void ChildProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool wait_for_bus_name(const std::string& name, std::chrono::seconds limit) {
  std::string seconds = std::to_string(limit.count());
  // The program gets twice gdbus's own limit, 120 s for 60, so gdbus normally times out first.
  ProgramResult result = run_program(
      {.argv = {"gdbus", "wait", "--session", "--timeout", seconds, name}, .timeout = limit + limit});
  return result.succeeded();
}

}  // namespace qb::test
