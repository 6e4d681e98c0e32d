/*
 * Finds the path the desktop should start and writes it in the form an Exec line takes. The
 * launcher path sits in one shared guarded slot and is only consulted when APPIMAGE gives nothing
 * usable, so set_launcher_path has to run before the lookups it should affect.
 */
#include "app/program_path.h"

#include <unistd.h>

#include <array>
#include <cstdlib>

#include "base/guarded.h"
#include "base/immortal.h"
#include "base/lib.h"

namespace qb {
namespace {

Guarded<std::optional<std::string>>& launcher_path() {
  static auto& path = make_immortal<Guarded<std::optional<std::string>>>();
  return path;
}

bool is_bare(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
         c == '.' || c == '_' || c == '-' || c == '+';
}

}  // namespace

void set_launcher_path(std::string path) { launcher_path().set(utf8_lossy(path)); }

std::optional<std::string> own_program_path() {
  const char* appimage = std::getenv("APPIMAGE");
  if (appimage && *appimage && is_valid_utf8(appimage)) return appimage;
  if (std::optional<std::string> launcher = launcher_path().get()) return launcher;
  std::array<char, 4096> path;
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  // readlink adds no terminator and cuts silently, so a result filling all 4096 bytes may be
  // truncated and counts as none.
  if (n > 0 && static_cast<size_t>(n) < path.size()) {
    return utf8_lossy(std::string_view(path.data(), static_cast<size_t>(n)));
  }
  return std::nullopt;
}

std::string launcher_program() { return own_program_path().value_or("quorbell"); }

std::string desktop_exec_program(std::string_view program) {
  // An empty program is not bare, so it comes out as a pair of quotes instead of vanishing from
  // the line.
  bool bare = !program.empty();
  for (char c : program) bare = bare && is_bare(c);
  if (bare) return std::string(program);
  // Quoted argument rules first (\" \` \$ \\), then the escapes of every string value
  // (\\ \n \t \r), so no character of the path can end the line or the argument.
  std::string out = "\"";
  for (char c : program) {
    switch (c) {
      case '"': out += "\\\\\""; break;
      case '`': out += "\\\\`"; break;
      // The string rules reduce the two backslashes to one, then the argument rules reduce that
      // one and the dollar sign to a plain dollar sign.
      case '$': out += "\\\\$"; break;
      case '\\': out += "\\\\\\\\"; break;
      // A single percent sign starts a field code in Exec, so a literal one is doubled.
      case '%': out += "%%"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

}  // namespace qb
