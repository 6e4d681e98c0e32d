/*
 * Works out where the settings and session files live. Each call composes the path anew from the
 * environment or the password database; nothing is created on disk or cached.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "app/settings.h"

namespace qb {
namespace {

std::string join(const std::string& base, const char* name) {
  // Avoids a double slash, so a home of "/" gives "/.config".
  if (!base.empty() && base.back() == '/') return base + name;
  return base + "/" + name;
}

// "HOME" when set and not empty, else the password database's home of the real user.
std::string home_folder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  if (struct passwd* entry = getpwuid(getuid()); entry && entry->pw_dir && *entry->pw_dir) {
    return entry->pw_dir;
  }
  return "";
}

}  // namespace

std::optional<std::string> user_config_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored and the home folder is used instead.
  if (xdg && xdg[0] == '/') return xdg;
  if (std::string home = home_folder(); !home.empty()) return join(home, ".config");
  return std::nullopt;
}

// With no home known, the folder is "./quorbell-desktop", relative to the working directory.
std::string app_config_dir() { return join(user_config_dir().value_or("."), "quorbell-desktop"); }

std::string settings_path() { return join(app_config_dir(), "settings.json"); }
std::string session_path() { return join(app_config_dir(), "session"); }

}  // namespace qb
