#pragma once
// Private folders that a process holds while it runs. The folder itself carries a lock that
// the system lets go of when its process ends, however it ends, so a later process can tell
// a folder left behind from one still in use, whatever became of the process id.
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "base/fd.h"

namespace qb {

class OwnedFolder {
 public:
  // First removes, in every one of `bases`, the folders named `prefix` and more that no
  // running process holds, then makes a folder (mode 0700) named `prefix` and six random
  // characters in the first of `bases` that allows it, and holds it until this process
  // ends. The system's error text when no base allows it.
  static Expected<OwnedFolder> make(const std::vector<std::string>& bases, std::string_view prefix);

  const std::string& path() const { return path_; }

  // Removes the files in the folder and the folder itself.
  void remove() const;

 private:
  OwnedFolder(std::string path, Fd lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  std::string path_;
  Fd lock_;  // the open folder, locked
};

}  // namespace qb
