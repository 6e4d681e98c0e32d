#pragma once
// The user's persisted choices and settings.json.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/expected.h"

namespace qb {

// A chosen microphone: its MicrophoneId ("host:device") and the label shown to the user.
struct MicChoice {
  std::string id;
  std::string label;
  bool operator==(const MicChoice&) const = default;
};

// Fields in the order of settings.json.
struct Settings {
  std::string device_id;
  std::string shortcut = "Ctrl+Space";
  std::string cancel_shortcut = "Escape";
  bool copy_to_clipboard = false;
  std::string language = "unknown";
  std::string paste_with = "shift_insert";
  bool paste_with_chosen = false;
  bool sounds = true;
  std::optional<std::string> account_email;
  std::optional<std::string> account_name;
  std::optional<std::string> account_picture;
  bool close_hint_shown = false;
  std::string low_time_warned;
  bool setup_done = false;
  bool start_at_login = true;
  bool start_at_login_applied = false;
  bool tray_shown = false;
  std::map<std::string, float> mic_gains;  // ordered by key in byte order
  std::optional<MicChoice> mic;

  bool operator==(const Settings&) const = default;
};

// Reads the record from its JSON object or array form; none when the text breaks any rule.
std::optional<Settings> parse_settings(std::string_view text);

// The indented form written to settings.json.
std::string settings_to_pretty_json(const Settings& settings);
// The compact form answered to the pages.
std::string settings_to_compact_json(const Settings& settings);

// Writes settings.json atomically (temporary file, flush, rename). False when it failed;
// the failure is also logged. False without writing, and without a line, for the whole run
// once load_settings left an unusable file in place.
bool save_settings(const Settings& settings);

// The record in the file at `path` as it stands, repairing nothing: the defaults when it is
// missing; why it cannot be used when it is not a regular file, larger than 1 MiB,
// unreadable or not valid settings. Never blocks on what is not a regular file.
Expected<Settings> read_stored_settings(const std::string& path);

// Reads settings.json; the defaults when it is missing. A file that cannot be used (not a
// regular file, larger than 1 MiB, unreadable, not valid settings) gives the defaults too,
// and is renamed to settings.json.bad first; when the rename fails, the file stays as it is
// and save_settings writes nothing for the rest of the run. Either case is logged.
Settings load_settings();

// Texts from the service that the settings keep (the account's e-mail address, name and
// picture address, the renewal date of a warning shown) are at most this many characters, so
// no answer can grow settings.json past what a start reads.
inline constexpr size_t kMaxKeptServiceText = 256;
// The text when it is at most kMaxKeptServiceText characters long; none otherwise.
std::optional<std::string> keepable_service_text(std::string_view text);

// The user's configuration folder: $XDG_CONFIG_HOME when it is an absolute path, else
// ".config" in the home folder; none without a home folder.
std::optional<std::string> user_config_dir();
// Its "quorbell-desktop" folder (under the working folder without one).
std::string app_config_dir();
std::string settings_path();
std::string session_path();

}  // namespace qb
