#pragma once
// Helpers of the tests that run inside a private desktop session (tests/harness/session).
#include <chrono>
#include <string>
#include <vector>

namespace qb::testing {

// Runs a shell command line and gives its standard output; `status` gets the exit status.
std::string run_shell(const std::string& command, int* status = nullptr);

// Runs the command every 50 ms until its output equals `wanted`; false after 5 s.
bool eventually_outputs(const std::string& command, const std::string& wanted);

// A program started in the background with its standard output on a pipe.
class Child {
 private:
  bool fill(std::chrono::steady_clock::time_point deadline);

 public:
 public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child();  // ends the program (SIGTERM) and reaps it
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits up to `timeout_ms` for the next line of output; false at the end or on time-out.
  bool read_line(std::string& line, int timeout_ms);
  // Waits up to `timeout_ms` until the output so far (since the last match) contains
  // `wanted`; true when it does. The output up to the match is consumed.
  bool read_until(const std::string& wanted, int timeout_ms);
  // What was read but not consumed yet.
  const std::string& pending() const { return buffer_; }
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// Headless sway run as the user "nobody" (sway refuses root), with WAYLAND_DISPLAY set to
// its socket for this process and its children.
class HeadlessSway {
 public:
  HeadlessSway();
  ~HeadlessSway();

 private:
  std::string folder_;
  Child* sway_ = nullptr;
};

// The X window id of the visible window titled exactly `title` (xdotool search --sync);
// the window then gets the keyboard focus.
std::string focus_window(const std::string& title);

}  // namespace qb::testing
