/*
 * Reads whole regular files within a size limit, and replaces a file by writing a temporary one
 * beside it and renaming that over the target. The temporary name carries the writer's process id,
 * which the cleanup parses back to tell leftovers of ended processes from writes still going on.
 * System errors are taken from errno, so the writing path saves it before the calls that tidy up.
 * The only state shared between calls is an atomic counter that keeps temporary names apart within
 * the process.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/fd.h"

namespace qb {
namespace {

// Appends what the descriptor gives until its end or until `out` holds `limit` bytes; false
// with errno set when a read fails.
bool read_up_to(int fd, size_t limit, std::string& out) {
  char buf[16384];
  while (out.size() < limit) {
    // The cap keeps the last read within the limit: with 20000 bytes allowed, a full first read of
    // 16384 leaves 3616 to ask for.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // A write may take only part of the data, so each round goes on from `done`.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// write_file_atomic spells this mark out itself; the two must stay the same, or the cleanup no
// longer recognises its files.
constexpr std::string_view kTempMark = ".tmp-";

// The writer's process id in a temporary file name of write_file_atomic; none for another name.
std::optional<pid_t> temp_file_writer(std::string_view name) {
  // The last mark counts, since the target's own name may hold one too. "a.json.tmp-41-7" gives
  // 41; the 7 is checked for its form only.
  const size_t mark = name.rfind(kTempMark);
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  std::string_view rest = name.substr(mark + kTempMark.size());
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view pid_text = rest.substr(0, dash);
  const std::string_view number = rest.substr(dash + 1);
  auto all_digits = [](std::string_view text) {
    // Ten digits hold any 32-bit number and keep std::stoll from overflowing.
    return !text.empty() && text.size() <= 10 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!all_digits(pid_text) || !all_digits(number)) return std::nullopt;
  const long long pid = std::stoll(std::string(pid_text));
  // kill takes 0 and negative ids as process groups, so only a positive id may reach process_runs.
  if (pid <= 0 || pid > INT32_MAX) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// False only when no process of this id runs (one of another user counts as running).
bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

}  // namespace

void remove_orphaned_temp_files(const std::string& folder) {
  DIR* listing = ::opendir(folder.c_str());
  if (!listing) return;
  // This descriptor belongs to `listing` and is closed with it.
  const int folder_fd = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    std::optional<pid_t> writer = temp_file_writer(entry->d_name);
    if (!writer || *writer == ::getpid() || process_runs(*writer)) continue;
    struct stat info;
    // A link is not followed and, not being a regular file itself, stays.
    if (::fstatat(folder_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    ::unlinkat(folder_fd, entry->d_name, 0);
  }
  ::closedir(listing);
}

bool make_folders(const std::string& path) {
  // "/a/b" makes "/a", then "/a/b". Starting at 1 keeps a leading slash from giving an empty
  // prefix.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos < path.size() && path[pos] != '/') continue;
    std::string prefix = path.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  // mkdir also reports EEXIST for a plain file, so the end result is checked. An empty path skips
  // the loop and fails here.
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return false;
  if (!S_ISDIR(info.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

std::string describe(const ReadFailure& failure) {
  switch (failure.kind) {
    case ReadFailure::Kind::Missing: return "missing";
    case ReadFailure::Kind::NotRegular: return "not a regular file";
    case ReadFailure::Kind::TooLarge: return "too large";
    case ReadFailure::Kind::Unreadable: break;
  }
  return std::strerror(failure.error);
}

Expected<std::string, ReadFailure> read_regular_file(const std::string& path, size_t max_bytes) {
  using Kind = ReadFailure::Kind;
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    const bool missing = errno == ENOENT || errno == ENOTDIR;
    return ReadFailure{missing ? Kind::Missing : Kind::Unreadable, errno};
  }
  struct stat info;
  // Asking the descriptor instead of the path means the file checked is the file read, even if the
  // path is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0) return ReadFailure{Kind::Unreadable, errno};
  if (!S_ISREG(info.st_mode)) return ReadFailure{Kind::NotRegular};
  if (static_cast<unsigned long long>(info.st_size) > max_bytes) return ReadFailure{Kind::TooLarge};
  // One byte past the limit tells a file that grew since fstat.
  std::string data;
  if (!read_up_to(fd.get(), max_bytes + 1, data)) return ReadFailure{Kind::Unreadable, errno};
  if (data.size() > max_bytes) return ReadFailure{Kind::TooLarge};
  return data;
}

std::optional<std::string> read_file(const std::string& path) {
  Expected<std::string, ReadFailure> text = read_regular_file(path, kSmallFileLimit);
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool write_file_atomic(const std::string& path, const std::string& data, mode_t mode) {
  static std::atomic<unsigned> counter{0};
  const std::string temp = path + ".tmp-" + std::to_string(::getpid()) + "-" +
                           std::to_string(counter.fetch_add(1));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // The data must be on disk before the rename, or a crash could leave the final name on
  // incomplete content.
  bool ok = write_all(fd, data) && ::fsync(fd) == 0;
  int saved = errno;
  ::close(fd);
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return true;
  // The rename failed, so its error replaces the older one before unlink can change errno.
  if (ok) saved = errno;
  ::unlink(temp.c_str());
  errno = saved;
  return false;
}

}  // namespace qb
