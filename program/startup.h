#pragma once
// What the start prepares before the shell runs: the settings with a device id, and the
// stored sign-in token.
#include <optional>
#include <string>

#include "app/settings.h"
#include "base/expected.h"

namespace qb {

struct StartValues {
  Settings settings;
  std::optional<std::string> session;
};

// Removes the temporary files that ended runs left in the configuration folder (settings,
// session, keyboard permission), loads settings.json (defaults on any error, see
// load_settings), replaces and saves a device id that is not 36 bytes long (in memory only
// when the run must leave the file alone), resets the paste method in memory and reads the
// sign-in token. Fails when the system's randomness does.
Expected<StartValues> load_start_values();

// The session file's text trimmed of white space; none when missing, not a regular file,
// larger than a token can be, unreadable, not UTF-8, empty, or a token no request can carry.
// Never blocks on what is not a regular file.
std::optional<std::string> read_session_token();

}  // namespace qb
