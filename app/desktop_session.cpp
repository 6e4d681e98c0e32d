/*
 * Answers questions about the desktop session from two environment variables, read anew at each
 * call.
 */
#include "app/desktop_session.h"

#include <algorithm>
#include <cstdlib>

#include "base/lib.h"

namespace qb {
namespace {

std::string utf8_variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !is_valid_utf8(value)) return "";
  return value;
}

}  // namespace

bool is_wayland() { return ascii_lowercase(utf8_variable("XDG_SESSION_TYPE")) == "wayland"; }

std::string current_desktop() { return utf8_variable("XDG_CURRENT_DESKTOP"); }

std::vector<std::string> desktop_names() {
  std::vector<std::string> names;
  // An unset variable gives no names, but a set and empty one gives a single empty name;
  // utf8_variable would hide that difference.
  const char* value = std::getenv("XDG_CURRENT_DESKTOP");
  if (!value || !is_valid_utf8(value)) return names;
  // The view points into the environment's own string, so the variable must not change while the
  // loop runs.
  std::string_view rest(value);
  while (true) {
    size_t end = rest.find(':');
    // "ubuntu:GNOME" gives "ubuntu" and "GNOME". Empty parts are kept, so "GNOME:" gives "GNOME"
    // and "".
    names.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) return names;
    rest.remove_prefix(end + 1);
  }
}

bool session_names_desktop(std::string_view desktop) {
  const std::string wanted = ascii_lowercase(desktop);
  std::vector<std::string> names = desktop_names();
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& name) { return ascii_lowercase(name) == wanted; });
}

}  // namespace qb
