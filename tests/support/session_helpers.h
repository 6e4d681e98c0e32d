#pragma once
// Helpers of the tests that run inside a private desktop session (tests/harness/session).
#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "tests/support/hang_limit.h"

struct _XDisplay;  // Xlib's display; its header stays out (its macros clash with GoogleTest)

namespace qb::testing {

// Runs a shell command line and gives its standard output; `status` gets the exit status.
std::string run_shell(const std::string& command, int* status = nullptr);

// Runs the command every 50 ms until its output equals `wanted`; false once that hangs.
bool eventually_outputs(const std::string& command, const std::string& wanted);

// Writes `bytes` to the file `name` in the session's folder; gives its path.
std::string write_session_file(const std::string& name, std::span<const uint8_t> bytes);

// A program started in the background with its standard output on a pipe.
class Child {
 private:
  bool fill(std::chrono::steady_clock::time_point deadline);

 public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child();  // ends the program (SIGTERM) and reaps it
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits for the next line of output; false at the end or on time-out.
  bool read_line(std::string& line, std::chrono::milliseconds limit = qb::test::kHangLimit);
  // Waits until the output so far (since the last match) contains `wanted`; true when it
  // does. The output up to the match is consumed.
  bool read_until(const std::string& wanted, std::chrono::milliseconds limit = qb::test::kHangLimit);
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

// A client of the X display that owns CLIPBOARD and PRIMARY and never answers a request,
// like a program stopped in a debugger. The selections are free again once it is destroyed.
class SilentX11Owner {
 public:
  SilentX11Owner();
  ~SilentX11Owner();
  SilentX11Owner(const SilentX11Owner&) = delete;
  SilentX11Owner& operator=(const SilentX11Owner&) = delete;

 private:
  _XDisplay* display_ = nullptr;
};

// The same on Wayland: wl-copy takes the clipboard and the primary selection, then is
// stopped (SIGSTOP) and never writes what it is asked for. Continued and ended when destroyed.
class SilentWaylandOwner {
 public:
  SilentWaylandOwner();
  ~SilentWaylandOwner();

 private:
  Child clipboard_{{"wl-copy", "--foreground", "silent owner"}};
  Child primary_{{"wl-copy", "--foreground", "--primary", "silent owner"}};
};

}  // namespace qb::testing
