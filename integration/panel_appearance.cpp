/*
 * Decides whether the desktop's panel is light, so that a picture drawn on it can contrast. The
 * desktop's name picks the source: GNOME and Unity count as dark, KDE is read from its
 * configuration files, Cinnamon from gsettings, and others from the desktop portal's colour
 * scheme. When a source gives nothing usable, a fixed default applies instead of an error. A
 * portal signal later repeats the detection on its own thread and asks for a redraw if the answer
 * differs from LIGHT_PANEL.
 */
#include "integration/panel_appearance.h"

#include <gio/gio.h>

#include <cstdlib>
#include <sstream>
#include <vector>

#include "app/desktop_session.h"
#include "base/files.h"
#include "base/lib.h"
#include "base/process.h"
#include "base/thread.h"
#include "platform/portal/glib_owned.h"
#include "platform/portal/portal_helpers.h"

namespace qb {

// False stands for a dark panel. Detection returns its answer without storing it here; the watcher
// compares against this value, possibly from several threads, hence the atomic.
std::atomic<bool> LIGHT_PANEL{false};

namespace {

// The colour-scheme read at start-up must not hold the first picture up for long.
constexpr std::chrono::milliseconds kFirstPortalRead{1000};
// Limit for the portal reads after the first one.
constexpr std::chrono::milliseconds kPortalRead{10000};
constexpr std::chrono::milliseconds kThemeNameLimit{10000};
constexpr char kPortalSettings[] = "org.freedesktop.portal.Settings";

std::string trimmed(std::string_view text) {
  const char* blanks = " \t\r\n\f\v";
  size_t start = text.find_first_not_of(blanks);
  // Needed for blank text: substr would throw when started at npos.
  if (start == std::string_view::npos) return "";
  return std::string(text.substr(start, text.find_last_not_of(blanks) - start + 1));
}

// A ":"-separated list from the environment, its empty entries left out; `fallback` when
// the variable is unset, empty or not text.
std::vector<std::string> folder_list(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  // The fallback replaces the whole variable, not single entries: "/a::/b" gives /a and /b, while
  // ":" gives an empty list.
  std::string list = value && *value && is_valid_utf8(value) ? value : fallback;
  std::vector<std::string> folders;
  std::stringstream parts(list);
  for (std::string part; std::getline(parts, part, ':');) {
    if (!part.empty()) folders.push_back(part);
  }
  return folders;
}

// An empty folder gives the bare file name, not a path at the root.
std::string path_in(const std::string& folder, const std::string& file) {
  return folder.empty() ? file : folder + "/" + file;
}

std::vector<std::string> kde_config_folders() {
  std::string user;
  if (const char* config = std::getenv("XDG_CONFIG_HOME")) {
    user = config;
  } else if (const char* home = std::getenv("HOME")) {
    user = std::string(home) + "/.config";
  }
  // The order is the precedence, as kde_config_lookup takes the first hit: the user's own files,
  // then the kdedefaults folder beside them, then the system folders.
  std::vector<std::string> folders = {user, path_in(user, "kdedefaults")};
  for (std::string& folder : folder_list("XDG_CONFIG_DIRS", "/etc/xdg")) folders.push_back(std::move(folder));
  return folders;
}

std::optional<bool> by_name(const std::string& name) {
  std::string lower = ascii_lowercase(name);
  // Dark is tested first, so a name holding both words counts as dark. A name with neither, such
  // as "default", leaves the decision to the caller.
  if (lower.find("dark") != std::string::npos) return false;
  if (lower.find("light") != std::string::npos) return true;
  return std::nullopt;
}

// The theme set by name wins. Otherwise the look-and-feel package's defaults file is searched for
// in each data folder, and the first one naming a theme is used.
std::optional<std::string> plasma_theme_name() {
  if (auto name = kde_config_lookup("plasmarc", "Theme", "name")) return name;
  std::optional<std::string> package = kde_config_lookup("kdeglobals", "KDE", "LookAndFeelPackage");
  if (!package) return std::nullopt;
  for (const std::string& data : folder_list("XDG_DATA_DIRS", "/usr/local/share:/usr/share")) {
    std::string defaults = data + "/plasma/look-and-feel/" + *package + "/contents/defaults";
    // kde_config_value adds the outer brackets, so this odd section name matches the nested header
    // [plasmarc][Theme].
    if (auto name = kde_config_value(defaults, "plasmarc][Theme", "name")) return name;
  }
  return std::nullopt;
}

// Light when the luminance of the first three numbers of "r,g,b" exceeds 128.
std::optional<bool> by_colour(const std::string& colour) {
  std::vector<float> numbers;
  std::stringstream parts(colour);
  for (std::string part; std::getline(parts, part, ',');) {
    std::string piece = trimmed(part);
    char* end = nullptr;
    float number = std::strtof(piece.c_str(), &end);
    // A piece counts when the number fills it completely; others are left out, and fewer than
    // three numbers give no answer.
    if (!piece.empty() && end == piece.c_str() + piece.size()) numbers.push_back(number);
  }
  if (numbers.size() < 3) return std::nullopt;
  // "239,240,241" comes to about 240 and is light; "49,54,59" comes to about 53 and is dark.
  return 0.2126f * numbers[0] + 0.7152f * numbers[1] + 0.0722f * numbers[2] > 128.0f;
}

// Goes from the most telling source to the least: the theme's name, the header or window
// background colour, then the colour scheme's name. A header colour that cannot be parsed leads
// straight to the scheme name, as the window colour is read when the header entry is absent. With
// no information at all the panel counts as light.
bool kde_panel_is_light() {
  if (std::optional<std::string> theme = plasma_theme_name()) {
    if (std::optional<bool> light = by_name(*theme)) return *light;
  }
  std::optional<std::string> colour = kde_config_lookup("kdeglobals", "Colors:Header", "BackgroundNormal");
  if (!colour) colour = kde_config_lookup("kdeglobals", "Colors:Window", "BackgroundNormal");
  if (colour) {
    if (std::optional<bool> light = by_colour(*colour)) return *light;
  }
  std::string scheme = ascii_lowercase(kde_config_lookup("kdeglobals", "General", "ColorScheme").value_or(""));
  return scheme.find("dark") == std::string::npos;
}

bool cinnamon_panel_is_light() {
  ProgramResult run = run_program({.argv = {"gsettings", "get", "org.cinnamon.theme", "name"}, .timeout = kThemeNameLimit});
  std::string theme = ascii_lowercase(utf8_lossy(run.out));
  if (std::optional<bool> light = by_name(theme)) return *light;
  // Reached when the name says neither light nor dark: "mint-l" is light, while "mint-y" or empty
  // output from gsettings is dark.
  return theme.find("mint-l") != std::string::npos;
}

// 1 prefer dark, 2 prefer light, anything else no preference.
bool variant_prefers_light(GVariant* reply) {
  VariantRef outer(g_variant_get_child_value(reply, 0));
  VariantRef value(g_variant_get_variant(outer.get()));
  // The portal's Read may wrap the value in a second variant, as in (<<uint32 2>>,); one extra
  // layer is removed here. The type is checked before reading, since the getter requires a uint32.
  if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_VARIANT)) value = VariantRef(g_variant_get_variant(value.get()));
  return g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(value.get()) == 2;
}

// Cleared by exchange, so exactly one read gets the short limit even when detections run on
// several threads.
std::atomic<bool> FIRST_PORTAL_READ{true};

}  // namespace

// Reads one entry of an INI-like file, giving nothing when the file is unreadable or not UTF-8. An
// entry with an empty value is returned as an empty string, which ends the search in
// kde_config_lookup.
std::optional<std::string> kde_config_value(const std::string& path, const std::string& section,
                                            const std::string& key) {
  std::optional<std::string> text = read_file(path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  const std::string header = "[" + section + "]";
  bool in_section = false;
  std::stringstream lines(*text);
  for (std::string raw; std::getline(lines, raw);) {
    std::string line = trimmed(raw);
    if (!line.empty() && line.front() == '[') {
      // A header counts when the whole line matches, so [Theme][Sub] does not open the section
      // Theme.
      in_section = line == header;
      continue;
    }
    if (!in_section) continue;
    size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    // The line is split at its first equals sign, so "a=b=c" has the value "b=c". The key must
    // match exactly; a translated entry such as name[de] is not taken for name.
    if (trimmed(std::string_view(line).substr(0, equals)) == key) return trimmed(std::string_view(line).substr(equals + 1));
  }
  return std::nullopt;
}

std::optional<std::string> kde_config_lookup(const std::string& file, const std::string& section,
                                             const std::string& key) {
  for (const std::string& folder : kde_config_folders()) {
    if (auto value = kde_config_value(path_in(folder, file), section, key)) return value;
  }
  return std::nullopt;
}

// Without a bus, or without an answer within the limit, the panel counts as dark.
bool portal_prefers_light(std::chrono::milliseconds limit) {
  GError* error = nullptr;
  ConnectionRef bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  VariantRef reply(g_dbus_connection_call_sync(
      bus.get(), PORTAL_SERVICE, PORTAL_OBJECT, kPortalSettings, "Read",
      g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, static_cast<int>(limit.count()), nullptr, &error));
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  return variant_prefers_light(reply.get());
}

// May wait on child processes or the bus, so it should not run on a thread that must stay
// responsive.
bool detect_light_panel() {
  const std::string desktop = ascii_lowercase(current_desktop());
  if (desktop.find("gnome") != std::string::npos || desktop.find("unity") != std::string::npos) return false;
  if (desktop.find("kde") != std::string::npos) return kde_panel_is_light();
  if (desktop.find("cinnamon") != std::string::npos) return cinnamon_panel_is_light();
  return portal_prefers_light(FIRST_PORTAL_READ.exchange(false) ? kFirstPortalRead : kPortalRead);
}

// Without a session bus no watch is set up and redraw is never called. Otherwise redraw runs on a
// worker thread, not on the caller's, and must cope with that.
void watch_appearance(std::function<void()> redraw) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return;
  }
  struct Watch {
    ConnectionRef bus;
    std::function<void()> redraw;
  };
  // Lives as long as the subscription, that is as long as the process.
  auto* watch = new Watch{ConnectionRef(bus), std::move(redraw)};
  // No filter on the first argument is given, so a change of every portal setting triggers a
  // detection, not just the colour scheme.
  g_dbus_connection_signal_subscribe(
      bus, PORTAL_SERVICE, kPortalSettings, "SettingChanged", PORTAL_OBJECT, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*, gpointer data) {
        auto* watching = static_cast<Watch*>(data);
        // Detection can block for seconds, so it leaves the signal callback at once. The thread
        // takes its own copy of redraw.
        spawn_thread("panel appearance", [redraw = watching->redraw] {
          std::optional<bool> light;
          if (!run_guarded("panel appearance", [&] { light = detect_light_panel(); })) light.reset();
          // A failed detection is treated as dark: it asks for a redraw if the panel was light and
          // does nothing if it was dark already.
          if (light ? *light != LIGHT_PANEL.load() : LIGHT_PANEL.load()) redraw();
        });
      },
      watch, nullptr);
}

}  // namespace qb
