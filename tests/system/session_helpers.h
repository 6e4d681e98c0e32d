#pragma once
// Helpers of the tests that run inside a private desktop session (tests/harness/session).
#include <string>
#include <vector>

namespace qb::testing {

// Runs a shell command line and gives its standard output; `status` gets the exit status.
std::string run_shell(const std::string& command, int* status = nullptr);

// A program started in the background with its standard output on a pipe.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child();  // ends the program (SIGTERM) and reaps it
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits up to `timeout_ms` for the next line of output; false at the end or on time-out.
  bool read_line(std::string& line, int timeout_ms);
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// The X window id of the visible window titled exactly `title` (xdotool search --sync);
// the window then gets the keyboard focus.
std::string focus_window(const std::string& title);

}  // namespace qb::testing
