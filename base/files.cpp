#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/fd.h"

namespace qb {
namespace {

// Appends what the descriptor gives until its end or until `out` holds `limit` bytes; false
// with errno set when a read fails.
bool read_up_to(int fd, size_t limit, std::string& out) {
  char buf[16384];
  while (out.size() < limit) {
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
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool make_folders(const std::string& path) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos < path.size() && path[pos] != '/') continue;
    std::string prefix = path.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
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
  bool ok = write_all(fd, data) && ::fsync(fd) == 0;
  int saved = errno;
  ::close(fd);
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return true;
  if (ok) saved = errno;
  ::unlink(temp.c_str());
  errno = saved;
  return false;
}

}  // namespace qb
