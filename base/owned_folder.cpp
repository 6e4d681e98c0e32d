#include "base/owned_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qb {
namespace {

// Tries a fresh folder this many times in one base when a sweeping process took it first.
constexpr int kAttempts = 3;

Fd open_folder(int at, const char* name) {
  return Fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool lock(const Fd& folder) { return folder.get() >= 0 && ::flock(folder.get(), LOCK_EX | LOCK_NB) == 0; }

// Removes the entries of the open folder; subfolders are left (and so is the folder then).
void remove_files_in(const Fd& folder) {
  DIR* listing = ::fdopendir(::dup(folder.get()));
  if (!listing) return;
  while (const dirent* entry = ::readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      ::unlinkat(folder.get(), entry->d_name, 0);
    }
  }
  ::closedir(listing);
}

// Removes the folders in `base` named `prefix` and more that are ours and that no running
// process holds. A folder that cannot be locked is in use.
void remove_abandoned(const std::string& base, std::string_view prefix) {
  DIR* listing = ::opendir(base.c_str());
  if (!listing) return;
  const int base_fd = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    if (std::string_view(entry->d_name).substr(0, prefix.size()) != prefix) continue;
    Fd folder = open_folder(base_fd, entry->d_name);
    struct stat info;
    if (folder.get() < 0 || ::fstat(folder.get(), &info) != 0 || info.st_uid != ::getuid() || !lock(folder)) continue;
    remove_files_in(folder);
    ::unlinkat(base_fd, entry->d_name, AT_REMOVEDIR);
  }
  ::closedir(listing);
}

// True when `path` still names the folder open as `folder`: a sweeping process may have
// removed it between its making and its locking.
bool still_named(const Fd& folder, const std::string& path) {
  struct stat open_info, named_info;
  return ::fstat(folder.get(), &open_info) == 0 && ::lstat(path.c_str(), &named_info) == 0 &&
         open_info.st_dev == named_info.st_dev && open_info.st_ino == named_info.st_ino;
}

}  // namespace

Expected<OwnedFolder> OwnedFolder::make(const std::vector<std::string>& bases, std::string_view prefix) {
  for (const std::string& base : bases) remove_abandoned(base, prefix);
  int error = ENOENT;
  for (const std::string& base : bases) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      std::string path = base + "/" + std::string(prefix) + "XXXXXX";
      if (!::mkdtemp(path.data())) {
        error = errno;
        break;
      }
      Fd folder = open_folder(AT_FDCWD, path.c_str());
      if (folder.get() < 0) {
        error = errno;
        continue;
      }
      if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) {
        // Taken by a sweeping process, which removes it; a system that cannot lock here
        // leaves the folder unguarded, to be removed at the end only.
        if (errno == EWOULDBLOCK) continue;
        return OwnedFolder(std::move(path), std::move(folder));
      }
      if (still_named(folder, path)) return OwnedFolder(std::move(path), std::move(folder));
    }
  }
  return fail(std::strerror(error));
}

void OwnedFolder::remove() const {
  remove_files_in(lock_);
  ::rmdir(path_.c_str());
}

}  // namespace qb
