#pragma once
// File helpers: every descriptor close-on-exec, writes atomic.
#include <string>
#include <optional>
#include <sys/types.h>

namespace qb {

// Creates the folder and its missing parents with mode 0777 (before the umask).
bool make_folders(const std::string& path);

// The whole file; none with errno set when it cannot be read (ENOENT when missing).
std::optional<std::string> read_file(const std::string& path);

// Writes a temporary file beside `path` with `mode`, flushes it to disk and renames it
// over `path`, so a reader never sees half a file and the mode is always `mode`, whatever
// an old file had. False with errno set on failure; the temporary file is removed.
bool write_file_atomic(const std::string& path, const std::string& data, mode_t mode);

}  // namespace qb
