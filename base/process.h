#pragma once
// Runs an external program without a shell and waits for it, with a time limit.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qb {

struct ProgramRun {
  // argv[0] is the program: a path when it holds "/", else looked up in the PATH of `env`
  // (or of this process when `env` is none).
  std::vector<std::string> argv;
  // The child's whole environment as "NAME=value" entries; none inherits ours.
  std::optional<std::vector<std::string>> env;
  // Past this the child and everything it started are killed.
  std::chrono::milliseconds timeout{10000};
};

struct ProgramResult {
  enum class Outcome { Exited, StartFailed, TimedOut, Signalled };
  Outcome outcome = Outcome::StartFailed;
  int exit_status = -1;     // Exited only
  std::string start_error;  // StartFailed only: the operating system's text
  std::string out;          // standard output as it came
  std::string err;          // standard error as it came

  bool succeeded() const { return outcome == Outcome::Exited && exit_status == 0; }
};

// Standard input is empty; both outputs are captured; no descriptor of ours leaks into the
// child. Blocks the calling thread until the child has ended or was killed.
ProgramResult run_program(const ProgramRun& run);

// Our environment as a list, with each named variable replaced (or added when missing).
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& overrides);

// The first "folder/name" along a PATH text that is a regular file (links followed).
std::optional<std::string> find_in_path(std::string_view name, std::string_view path);

// A one-line reason for a run that did not succeed: the start error, "timed out after N s",
// "killed by signal N" or "exit status N".
std::string describe_failure(const ProgramResult& result, const ProgramRun& run);

}  // namespace qb
