/*
 * Starts a child program with posix_spawn, collects its two outputs and reports how it ended.
 * run_program finds the program, connects the pipes and spawns the child; drain then reads until
 * both pipes close, and exits_before waits for the child itself, both against one deadline.
 * wait_for collects the child's status on the timed-out path as well as the finished one, so no
 * zombie stays behind. describe_failure turns the result into text and needs the same ProgramRun,
 * because the time limit is stored only there.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/fd.h"

extern char** environ;

namespace qb {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  Fd read, write;
};

std::optional<Pipe> make_pipe() {
  int fds[2];
  // Close-on-exec is set as the pipe is made, so a program that another thread starts at that
  // moment cannot inherit a write end and keep the reader from seeing end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

std::string_view env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& entry : env) {
    // The "=" must follow the name directly, so PATH does not match "PATHS=/x"; the size test
    // makes that index valid. The view returned points into `env`.
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
        entry[name.size()] == '=') {
      return std::string_view(entry).substr(name.size() + 1);
    }
  }
  return {};
}

// A name with a slash is returned unchecked, so a wrong path shows up only as an error from
// posix_spawn. An `env` without PATH leaves `path` empty, and find_in_path then looks in the
// current folder alone.
std::optional<std::string> resolve_program(const ProgramRun& run) {
  const std::string& program = run.argv.front();
  if (program.find('/') != std::string::npos) return program;
  std::string_view path;
  if (run.env) {
    path = env_value(*run.env, "PATH");
  } else if (const char* ours = std::getenv("PATH")) {
    path = ours;
  }
  return find_in_path(program, path);
}

// The pointers borrow from `texts`, which must stay alive and unchanged while they are used. The
// null at the end is how the child's argv and environment are terminated.
std::vector<char*> c_strings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const std::string& text : texts) out.push_back(const_cast<char*>(text.c_str()));
  out.push_back(nullptr);
  return out;
}

// Reads what is ready on the two pipes until both have closed or the deadline passed.
bool drain(Fd& out_fd, Fd& err_fd, ProgramResult& result, Clock::time_point deadline) {
  std::array<char, 8192> buffer;
  while (out_fd.get() >= 0 || err_fd.get() >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // poll skips negative descriptors, so a closed pipe keeps its slot and index 0 stays standard
    // output.
    std::array<pollfd, 2> fds{pollfd{out_fd.get(), POLLIN, 0}, pollfd{err_fd.get(), POLLIN, 0}};
    // With 2500 ms left the waits are 1000, 1000 and about 500 ms. The cap also keeps a very long
    // time limit within an int.
    int wait_ms = static_cast<int>(std::min<long long>(left.count(), 1000));
    int ready = ::poll(fds.data(), fds.size(), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      // Any event leads to a read, not just POLLIN: a hang-up without data has to reach the read
      // that returns 0 and closes the pipe here.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      Fd& fd = i == 0 ? out_fd : err_fd;
      std::string& sink = i == 0 ? result.out : result.err;
      ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n > 0) {
        sink.append(buffer.data(), static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fd.reset();
      }
    }
  }
  return true;
}

// Returns -1 when the wait itself fails, which run_program tells apart from a real status by its
// sign.
int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// True when the child ended before the deadline (a child may close its outputs and
// still run on).
bool exits_before(pid_t pid, Clock::time_point deadline) {
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() < 0) return true;  // no pidfd: wait without a limit
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{pidfd.get(), POLLIN, 0};
    int ready = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    // The pidfd turns readable when the child ends, but polling does not reap it, so the status is
    // still there for wait_for.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;
  }
}

std::string number_text(long long value) {
  std::array<char, 24> text;
  auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), value);
  return std::string(text.data(), end);
}

}  // namespace

std::optional<std::string> find_in_path(std::string_view name, std::string_view path) {
  if (name.empty()) return std::nullopt;
  size_t start = 0;
  // The "<=" lets an empty last entry count: "/bin:" tries /bin and then ".", and an empty `path`
  // tries "." alone. After the last entry `start` is one past the size, which ends the loop.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string folder(path.substr(start, end - start));
    if (folder.empty()) folder = ".";
    std::string candidate = folder + "/" + std::string(name);
    struct stat info;
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// Inherited entries whose name is overridden are left out and the overrides go at the end. A name
// given twice in `overrides` appears twice in the result.
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [key, value] : overrides) replaced = replaced || key == name;
    if (!replaced) env.emplace_back(text);
  }
  for (const auto& [key, value] : overrides) env.push_back(key + "=" + value);
  return env;
}

ProgramResult run_program(const ProgramRun& run) {
  ProgramResult result;
  if (run.argv.empty()) {
    // The outcome is StartFailed by default, so the early returns fill in the text alone.
    result.start_error = std::strerror(EINVAL);
    return result;
  }
  std::optional<std::string> program = resolve_program(run);
  if (!program) {
    result.start_error = std::strerror(ENOENT);
    return result;
  }
  auto out = make_pipe();
  auto err = make_pipe();
  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!out || !err || null_in.get() < 0) {
    result.start_error = std::strerror(errno);
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves its copy without close-on-exec, so descriptors 0 to 2 survive into the program
  // while the originals do not.
  posix_spawn_file_actions_adddup2(&actions, null_in.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err->write.get(), STDERR_FILENO);
  // Also whatever a library opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // Its own process group, so a time-out ends whatever it started too; default signal
  // dispositions and an empty mask, whatever this thread blocks or ignores.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Zero makes the child's pid its group id, which kill(-pid) below relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv = c_strings(run.argv);
  std::vector<char*> envp = run.env ? c_strings(*run.env) : std::vector<char*>{};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(),
                         run.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Our write ends must be closed before drain: while one is open the pipe never reports end of
  // file, and a child that had finished would count as timed out.
  out->write.reset();
  err->write.reset();
  if (rc != 0) {
    result.start_error = std::strerror(rc);
    return result;
  }

  // One deadline covers both steps: with a limit of 10 s and outputs closed after 7 s, the child
  // has 3 s left to exit. A process it started that still holds an output keeps drain waiting too.
  Clock::time_point deadline = Clock::now() + run.timeout;
  bool finished = drain(out->read, err->read, result, deadline) && exits_before(pid, deadline);
  if (!finished) {
    ::kill(-pid, SIGKILL);
    wait_for(pid);
    // Output read before the time-out stays in the result.
    result.outcome = ProgramResult::Outcome::TimedOut;
    return result;
  }
  int status = wait_for(pid);
  if (status >= 0 && WIFEXITED(status)) {
    result.outcome = ProgramResult::Outcome::Exited;
    result.exit_status = WEXITSTATUS(status);
  } else {
    result.outcome = ProgramResult::Outcome::Signalled;
    // Here exit_status carries the signal number, such as 9 for SIGKILL, or -1 when no status
    // could be had.
    result.exit_status = status >= 0 && WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }
  return result;
}

std::string describe_failure(const ProgramResult& result, const ProgramRun& run) {
  switch (result.outcome) {
    case ProgramResult::Outcome::StartFailed:
      return result.start_error;
    case ProgramResult::Outcome::TimedOut: {
      // Fractional seconds keep short limits readable: 1500 ms gives "1.5" and 10000 ms gives
      // "10".
      auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(run.timeout);
      std::array<char, 32> text;
      auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), seconds.count());
      return "timed out after " + std::string(text.data(), end) + " s";
    }
    case ProgramResult::Outcome::Signalled:
      return "killed by signal " + number_text(result.exit_status);
    case ProgramResult::Outcome::Exited:
      break;
  }
  return "exit status " + number_text(result.exit_status);
}

}  // namespace qb
