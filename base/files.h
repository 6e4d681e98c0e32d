#pragma once
// File helpers: every descriptor close-on-exec, writes atomic.
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

#include "base/expected.h"

namespace qb {

// Creates the folder and its missing parents with mode 0777 (before the umask).
bool make_folders(const std::string& path);


// Why read_regular_file gave no text.
struct ReadFailure {
  enum class Kind {
    Missing,     // nothing at the path, or a folder on the way is not one
    NotRegular,  // a FIFO, a device, a socket, a folder (links are followed)
    TooLarge,    // more bytes than the caller allows
    Unreadable,  // the system refused: see `error`
  };
  Kind kind;
  int error = 0;  // errno of Unreadable
};

// A few words on the failure: "missing", "not a regular file", "too large", or the system's
// text of the error.
std::string describe(const ReadFailure& failure);

// The whole of a regular file of at most `max_bytes`. The open never waits (for a FIFO's
// writer, for a device) and the opened file is checked before anything is read, so a FIFO or
// a device at the path fails at once instead of blocking or reading without end.
Expected<std::string, ReadFailure> read_regular_file(const std::string& path, size_t max_bytes);

// The whole of a small regular file (1 MiB at most), read as read_regular_file reads it;
// none when it cannot be read so.
inline constexpr size_t kSmallFileLimit = 1 << 20;
std::optional<std::string> read_file(const std::string& path);

// Writes a temporary file beside `path` with `mode`, flushes it to disk and renames it
// over `path`, so a reader never sees half a file and the mode is always `mode`, whatever
// an old file had. False with errno set on failure; the temporary file is removed.
// The temporary file is named after `path`, ".tmp-", the writer's process id, "-" and a number.
bool write_file_atomic(const std::string& path, const std::string& data, mode_t mode);

// Removes the temporary files of write_file_atomic in `folder` whose writer no longer runs:
// left there when a process ended in the middle of a write. Files of a running process,
// this one's included, are left alone. Failures are ignored.
void remove_orphaned_temp_files(const std::string& folder);

}  // namespace qb
