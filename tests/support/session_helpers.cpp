/*
 * Gives tests real processes and display clients to work against: shell commands run to their end,
 * background programs read through a pipe against a deadline, a private sway, and clients that
 * hold the selections without answering. Classes set up in their constructors and undo it in their
 * destructors, so an object's lifetime bounds its effect on the session. Failed set-up throws,
 * while the waits that poll for output return false when time runs out.
 */
#include "tests/support/session_helpers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace qb::testing {
namespace {

// Xvfb resets when its last client leaves, and refuses connections while it does: one
// connection held for the whole test program keeps it up between tests.
struct HoldDisplay {
  HoldDisplay() {
    if (std::getenv("DISPLAY")) display = XOpenDisplay(nullptr);
  }
  Display* display = nullptr;
};
// Made before main runs and never closed by hand; the connection ends with the process.
const HoldDisplay hold_display;

}  // namespace

std::string run_shell(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("popen failed: " + command);
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int result = pclose(pipe);
  // A shell ended by a signal has no exit status and gives -1; `exit 3` gives 3.
  if (status) *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
  return out;
}

bool eventually_outputs(const std::string& command, const std::string& wanted) {
  auto deadline = std::chrono::steady_clock::now() + qb::test::kHangLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    // The whole output must match, trailing newline included: `echo a` gives "a\n", not "a".
    if (run_shell(command) == wanted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string write_session_file(const std::string& name, std::span<const uint8_t> bytes) {
  std::string path = std::string(std::getenv("QB_SESSION_DIR")) + "/" + name;
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Flushed here so that a write error shows, and so that another program finds all the bytes once
  // it has the path.
  if (!file.flush()) throw std::runtime_error("cannot write " + path);
  return path;
}

Child::Child(const std::vector<std::string>& argv) {
  int fds[2];
  // Close-on-exec keeps both ends out of programs started later; one holding the write end would
  // hide the end of this child's output. The copy dup2 makes lacks the flag, so standard output
  // survives the exec.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only if the exec failed. _exit skips the exit handlers and buffered output the fork
    // copied from the test program.
    _exit(127);
  }
  // With the parent's own write end open, read would never report the end of the output.
  close(fds[1]);
  out_ = fds[0];
}

Child::~Child() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

// Reads what is there, waiting until the deadline for more; false at the end or on time-out.
bool Child::fill(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                  deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) return false;
  pollfd fd{out_, POLLIN, 0};
  // True here does not mean data came: the caller searches again, and the next call returns false
  // if the deadline has passed or waits out the rest after a signal.
  if (poll(&fd, 1, static_cast<int>(left)) <= 0) return true;
  char chunk[4096];
  ssize_t n = read(out_, chunk, sizeof chunk);
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<size_t>(n));
  return true;
}

bool Child::read_line(std::string& line, std::chrono::milliseconds limit) {
  // One deadline covers every fill, so output that trickles in cannot stretch the limit.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto end = buffer_.find('\n'); end != std::string::npos) {
      // The line comes without its newline; whatever follows stays buffered for the next call. A
      // last line with no newline is never returned and remains in pending().
      line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return true;
    }
    if (!fill(deadline)) return false;
  }
}

bool Child::read_until(const std::string& wanted, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Searches the whole buffer, not the newest chunk, because a match may straddle two reads.
    if (auto at = buffer_.find(wanted); at != std::string::npos) {
      buffer_.erase(0, at + wanted.size());
      return true;
    }
    if (!fill(deadline)) return false;
  }
}

HeadlessSway::HeadlessSway() {
  char pattern[] = "/tmp/qb-sway.XXXXXX";
  folder_ = mkdtemp(pattern);
  // mkdtemp makes the folder for its owner alone; "nobody" must pass through it to reach the
  // config and the run folder.
  chmod(folder_.c_str(), 0755);
  std::string run = folder_ + "/run";
  mkdir(run.c_str(), 0700);
  if (chown(run.c_str(), 65534, 65534) != 0) throw std::runtime_error("cannot hand the folder to nobody");
  std::ofstream(folder_ + "/config") << "";
  chmod((folder_ + "/config").c_str(), 0644);
  // Ended with the test also when the test crashes: a sway left behind would keep the test's
  // output open, and CTest would wait for it without end.
  sway_ = new Child({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--pdeathsig", "TERM", "env", "-i",
                     "PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + run, "WLR_BACKENDS=headless",
                     "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman", "sway", "-c", folder_ + "/config"});
  std::string socket = run + "/wayland-1";
  // The socket's appearance marks sway as ready; 200 checks 25 ms apart allow about 5 seconds.
  for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (!std::filesystem::exists(socket)) throw std::runtime_error("sway did not start");
  setenv("WAYLAND_DISPLAY", socket.c_str(), 1);
}

HeadlessSway::~HeadlessSway() {
  // Ends and reaps sway before the folder it uses is removed.
  delete sway_;
  unsetenv("WAYLAND_DISPLAY");
  std::filesystem::remove_all(folder_);
}

std::string focus_window(const std::string& title) {
  // The title lands inside a regular expression in single quotes, so special characters in it act
  // as pattern or shell syntax.
  std::string id = run_shell("xdotool search --sync --onlyvisible --name '^" + title + "$' | head -n1");
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  if (id.empty()) throw std::runtime_error("no window titled " + title);
  int status = 0;
  run_shell("xdotool windowfocus --sync " + id, &status);
  if (status != 0) throw std::runtime_error("cannot focus window " + id);
  return id;
}

SilentX11Owner::SilentX11Owner() : display_(XOpenDisplay(nullptr)) {
  if (!display_) throw std::runtime_error("cannot open the display");
  // A selection must belong to a window; this one is never mapped, so nothing appears.
  Window window = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(display_, XInternAtom(display_, "CLIPBOARD", False), window, CurrentTime);
  XSetSelectionOwner(display_, XA_PRIMARY, window, CurrentTime);
  // Owns both once the server has the requests; its events are never read.
  XSync(display_, False);
}

// Closing the connection destroys the window, and the server then frees its selections.
SilentX11Owner::~SilentX11Owner() { XCloseDisplay(display_); }

SilentWaylandOwner::SilentWaylandOwner() {
  // Each answered once, so each selection is its own when it stops.
  for (const char* paste : {"wl-paste --no-newline", "wl-paste --primary --no-newline"}) {
    if (!eventually_outputs(paste, "silent owner")) throw std::runtime_error("wl-copy took no selection");
  }
  // Both programs were started by the member initialisers; SIGSTOP cannot be caught or ignored.
  kill(clipboard_.pid(), SIGSTOP);
  kill(primary_.pid(), SIGSTOP);
}

// This body runs before the members' destructors, so both programs are running again when ~Child
// sends SIGTERM and waits for them.
SilentWaylandOwner::~SilentWaylandOwner() {
  // A stopped program would keep the SIGTERM that ends it pending.
  kill(clipboard_.pid(), SIGCONT);
  kill(primary_.pid(), SIGCONT);
}

}  // namespace qb::testing
