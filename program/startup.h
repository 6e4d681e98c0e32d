#pragma once
// What the start prepares before the shell runs: which run this is, the settings with a
// device id, and the stored sign-in token.
#include <optional>
#include <string>
#include <vector>

#include "app/settings.h"
#include "base/expected.h"

namespace qb {

enum class RunKind { UninstallReport, MicFindTest, Ordinary };

// "--report-uninstall" anywhere wins; then "--mic-find-test" as the first argument.
RunKind choose_run(const std::vector<std::string>& args);

struct StartValues {
  Settings settings;
  std::optional<std::string> session;
};

// Loads settings.json (defaults on any error, see load_settings), replaces and saves a device
// id that is not 36 bytes long (in memory only when the run must leave the file alone),
// resets the paste method in memory and reads the sign-in token. Fails when the system's
// randomness does.
Expected<StartValues> load_start_values();

// The session file's text trimmed of white space; none when missing, unreadable, not
// UTF-8 or empty.
std::optional<std::string> read_session_token();

}  // namespace qb
