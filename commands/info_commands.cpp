/*
 * Tells the pages about the program and its desktop, and opens pages outside the program. The
 * facts come from environment variables, the os-release file, extension folders, a gdbus query and
 * the stored settings, and setup_info gathers them into one JSON object. The file probes take the
 * root folder as a parameter, so they can be pointed at another tree. Commands that only mean
 * something on other systems give constant answers.
 */
#include "commands/info_commands.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <utility>

#include "app/build_config.h"
#include "app/desktop_session.h"
#include "app/state.h"
#include "base/files.h"
#include "base/lib.h"
#include "base/process.h"
#include "client/api.h"
#include "integration/browser_opener.h"
#include "integration/notifications.h"
#include "integration/shortcut/backend_choice.h"

namespace qb {
namespace {

constexpr size_t kMaxOsReleaseBytes = 64u << 10;

// The probes of setup_info look at the system the program runs on.
const std::filesystem::path kSystemRoot = "/";

// The two GNOME Shell extensions that show status-notifier icons: upstream's and Ubuntu's.
constexpr std::array<std::string_view, 2> kTrayExtensions = {"appindicatorsupport@rgcjonas.gmail.com",
                                                             "ubuntu-appindicators@ubuntu.com"};

// XDG_SESSION_TYPE as it stands; "" when unset or not UTF-8.
std::string session_type() {
  const char* value = std::getenv("XDG_SESSION_TYPE");
  // Only UTF-8 gets through, as the text goes into the JSON answers of app_info and setup_info.
  if (!value || !is_valid_utf8(value)) return "";
  return value;
}

// lstat does not follow links, so a symbolic link counts as present even when its target is gone.
// Any error, such as a folder that may not be searched, reads as absent.
bool path_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::string home_folder() {
  const char* home = std::getenv("HOME");
  // With HOME unset, the path built from this begins at /.local, so the user's extension folder is
  // looked for there.
  return home ? home : "";
}

// The family from the text of an os-release file.
std::string distro_family(std::string_view os_release) {
  // Lower-casing the whole text first makes both keys and values match in any case, so ID=Fedora
  // is found as id=fedora.
  const std::string lowered = ascii_lowercase(os_release);
  std::string ids;
  size_t start = 0;
  while (start <= lowered.size()) {
    size_t end = lowered.find('\n', start);
    // A last line without a newline ends with the text; start then becomes size() + 1, which stops
    // the loop.
    if (end == std::string::npos) end = lowered.size();
    std::string_view line(lowered.data() + start, end - start);
    // The key must open the line, so VERSION_ID= is skipped. The line is kept whole, quotes
    // included, because the search below only needs a word somewhere in it.
    if (line.starts_with("id=") || line.starts_with("id_like=")) {
      if (!ids.empty()) ids += ' ';
      ids += line;
    }
    start = end + 1;
  }
  // The order of this table decides, not the order in the file. ID=centos with ID_LIKE="rhel
  // fedora" meets fedora first; ID=ubuntu with ID_LIKE=debian meets debian before ubuntu, with the
  // same family either way. Words match inside longer ones, so opensuse is found through suse.
  const std::pair<std::string_view, std::string_view> kFamilies[] = {
      {"fedora", "fedora"}, {"rhel", "fedora"}, {"debian", "debian"},
      {"ubuntu", "debian"}, {"arch", "arch"},   {"suse", "suse"}};
  for (const auto& [word, family] : kFamilies) {
    if (ids.find(word) != std::string::npos) return std::string(family);
  }
  return "";
}

}  // namespace

std::string desktop_word(std::string_view current_desktop) {
  const std::string lowered = ascii_lowercase(current_desktop);
  // The order of this list decides, not the order in the text: "Budgie:GNOME" gives budgie,
  // because it is tried before gnome, and "ubuntu:GNOME" gives gnome.
  for (std::string_view word : {"budgie", "cinnamon", "xfce", "mate", "gnome", "kde"}) {
    if (lowered.find(word) != std::string::npos) return std::string(word);
  }
  return "other";
}

std::string os_release_family(const std::filesystem::path& root) {
  Expected<std::string, ReadFailure> text = read_regular_file(root / "etc/os-release", kMaxOsReleaseBytes);
  return distro_family(text ? *text : "");
}

bool tray_watcher_present() {
  ProgramResult run = run_program({.argv = {"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                                            "--object-path", "/org/freedesktop/DBus", "--method",
                                            "org.freedesktop.DBus.NameHasOwner", "org.kde.StatusNotifierWatcher"}});
  if (run.outcome == ProgramResult::Outcome::StartFailed) return true;
  // gdbus prints the reply as (true,) or (false,), so looking for the word is enough. A run that
  // started but failed without such output counts as no watcher.
  return utf8_lossy(run.out).find("true") != std::string::npos;
}

bool tray_extension_installed(const std::filesystem::path& root, std::string_view home) {
  for (std::string_view extension : kTrayExtensions) {
    const std::string name(extension);
    // Only the first path lies under root; home is used as given. The folder's presence is the
    // whole test, so an extension that is installed but switched off still counts.
    if (path_exists(root / "usr/share/gnome-shell/extensions" / name) ||
        path_exists(std::string(home) + "/.local/share/gnome-shell/extensions/" + name)) {
      return true;
    }
  }
  return false;
}

// The page sends a short word and the address comes from this fixed list, so a page cannot have an
// address of its own choosing opened this way. The words must match exactly.
std::optional<std::string> system_settings_address(std::string_view which) {
  if (which == "mac-microphone") return "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
  if (which == "mac-accessibility") {
    return "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
  }
  if (which == "windows-taskbar") return "ms-settings:taskbar";
  if (which == "windows-microphone") return "ms-settings:privacy-microphone";
  return std::nullopt;
}

CommandResult app_info(const CommandCall&) {
  // Read once, so at most one of the two shortcut flags below is true; both are false for any
  // other backend.
  const ShortcutBackend backend = shortcut_backend();
  return json_answer({{"api", api_base()},
                      {"gnome_shortcut", backend == ShortcutBackend::Gnome},
                      {"kde_shortcut", backend == ShortcutBackend::Kde},
                      {"session", session_type()},
                      {"system", "Linux"},
                      {"version", APP_VERSION}});
}

CommandResult setup_info(const CommandCall&) {
  State& state = app_state();
  // One copy serves all the settings fields below, so they belong to the same moment. The session
  // is read separately and may already be newer.
  const Settings settings = state.settings.get();
  const bool signed_in = state.session.get().has_value();
  const ShortcutBackend backend = shortcut_backend();
  // A text that is not set becomes JSON null, which the page can tell from an empty one.
  auto optional_text = [](const std::optional<std::string>& text) { return text ? shell::Json(*text) : shell::Json(); };
  // The tray and tray_pending entries are separate probes, one for a watcher on the bus now and
  // one for an extension folder on disk, so both can be true together.
  return json_answer({{"desktop", desktop_word(current_desktop())},
                      {"distro", os_release_family(kSystemRoot)},
                      {"done", settings.setup_done},
                      {"email", optional_text(settings.account_email)},
                      {"gnome_shortcut", backend == ShortcutBackend::Gnome},
                      {"kde_shortcut", backend == ShortcutBackend::Kde},
                      {"language", settings.language},
                      {"mac_major", 0},
                      {"mac_trusted", true},
                      {"name", optional_text(settings.account_name)},
                      {"packaged", false},
                      {"picture", optional_text(settings.account_picture)},
                      {"session", session_type()},
                      {"shortcut", settings.shortcut},
                      {"signed_in", signed_in},
                      {"system", "Linux"},
                      {"top_bar", gnome_top_bar()},
                      {"tray", tray_watcher_present()},
                      {"tray_pending", tray_extension_installed(kSystemRoot, home_folder())},
                      {"tray_shown", settings.tray_shown}});
}

CommandResult open_system_settings(const CommandCall& call) {
  CommandArgs args = call.read_args();
  std::string which = args.string("which");
  if (!args) return args.failure();
  std::optional<std::string> address = system_settings_address(which);
  if (!address) return fail("Unknown settings page.");
  // Not a web address: the shell's URL opener hands it to whatever the system has for it.
  if (Outcome opened = APP_HANDLE.get().open_url(*address); !opened) return fail(opened.error());
  return null_answer();
}

CommandResult open_help(const CommandCall&) {
  (void)open_page(APP_HANDLE.get(), HELP_URL);  // open_page logs its own failures
  // The answer is null even when the page did not open, so the caller learns of a failure only
  // through the log.
  return null_answer();
}

CommandResult open_admin(const CommandCall&) {
  (void)open_page(APP_HANDLE.get(), api_url(api_base(), "/admin"));
  return null_answer();
}

// Neither of these two asks the system anything, so they can be answered on the calling thread.
CommandResult system_mic_status(const CommandCall&) { return json_answer(3); }
CommandResult system_mic_request(const CommandCall&) { return json_answer(true); }

CommandResult mac_access(const CommandCall& call) {
  CommandArgs args = call.read_args();
  (void)args.boolean("prompt");  // required, but nothing asks for access on Linux
  if (!args) return args.failure();
  return json_answer(true);
}

CommandResult mac_front_app(const CommandCall&) { return json_answer(""); }
CommandResult mac_front_setup(const CommandCall&) { return null_answer(); }

}  // namespace qb
