#include "integration/shortcut/kde_shortcut.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "app/i18n.h"
#include "app/program_path.h"
#include "app/state.h"
#include "base/files.h"
#include "base/immortal.h"
#include "base/lib.h"
#include "base/log.h"
#include "base/process.h"
#include "integration/shortcut/desktop_tool_shortcut.h"
#include "integration/shortcut/shortcut_text.h"

namespace qb {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kNotRegistered = "KDE did not register the shortcut.";
constexpr std::string_view kKeepsItsKey =
    "KDE keeps the key set in its System Settings: change it there, in Shortcuts, Quorbell dictation.";
constexpr std::string_view kCancelNotRegistered = "KDE did not register the cancel key.";

std::string cant_use_on_kde(std::string_view key) { return translate(key, {{"desktop", "KDE"}}); }

// The names System Settings shows for the launchers' actions.
constexpr std::string_view kToggleName = "Quorbell dictation";
constexpr std::string_view kCancelName = "Quorbell cancel";
// setShortcut flags: the action is present; NoAutoloading sets the key even when KDE holds one.
constexpr std::string_view kSetPresent = "2";
constexpr std::string_view kSetPresentReplacing = "6";

// kglobalaccel's name of a launcher's action: component, action, and their names as System
// Settings shows them.
std::string launcher_action(std::string_view launcher, std::string_view name) {
  std::string action = "['";
  action.append(launcher).append("', '_launch', '").append(name).append("', '").append(name).append("']");
  return action;
}

void call_kglobalaccel(std::string_view method, std::vector<std::string> arguments, const KdeTimings& timings) {
  std::vector<std::string> argv = {"gdbus", "call", "--session", "--dest", "org.kde.kglobalaccel",
                                   "--object-path", "/kglobalaccel", "--method",
                                   "org.kde.KGlobalAccel." + std::string(method)};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // A failure shows in the key kglobalaccel reports afterwards.
  (void)run_program({.argv = std::move(argv), .timeout = timings.gdbus_limit});
}

// KDE gives a launcher the key of its "X-KDE-Shortcuts" only once kglobalaccel's own
// configuration holds an entry for the launcher, which a new launcher lacks: the entry is
// made here over kglobalaccel's bus interface. Without `replace` a key the user chose in
// System Settings stays.
void register_launcher_key(std::string_view launcher, std::string_view name, std::string_view accelerator,
                           bool replace, const KdeTimings& timings) {
  std::optional<int64_t> code = qt_key_from_accelerator(accelerator);
  if (!code) return;
  std::string action = launcher_action(launcher, name);
  call_kglobalaccel("doRegister", {action}, timings);
  call_kglobalaccel("setShortcut",
                    {action, "[" + std::to_string(*code) + "]",
                     std::string(replace ? kSetPresentReplacing : kSetPresent)},
                    timings);
}

// Writes the toggle launcher, has KDE's service cache take it in and kglobalaccel its key.
// Without `replace` a key kglobalaccel holds stays; "no key" it keeps as a choice too, and
// that is what our quit leaves: then the key is set all the same.
Outcome publish_toggle_launcher(std::string_view accelerator, bool replace, const KdeTimings& timings) {
  if (Outcome written = write_toggle_launcher(accelerator); !written) return written;
  if (Outcome rebuilt = run_kbuildsycoca(timings); !rebuilt) return rebuilt;
  register_launcher_key(TOGGLE_LAUNCHER, kToggleName, accelerator, replace, timings);
  if (!replace && !kglobalaccel_shortcut(timings)) {
    register_launcher_key(TOGGLE_LAUNCHER, kToggleName, accelerator, true, timings);
  }
  return {};
}

// Whether kglobalaccel holds the cancel key for the cancel launcher now.
bool cancel_key_registered(std::string_view cancel, const KdeTimings& timings) {
  std::optional<std::string> registered = kglobalaccel_key(CANCEL_LAUNCHER, timings);
  return registered && qt_key_from_accelerator(*registered) == qt_key_from_accelerator(cancel);
}

// The cancel launcher with the stored cancel key, and that key taken by kglobalaccel; a key
// an earlier arming registered is replaced.
Outcome arm_cancel_launcher(const std::string& cancel, const KdeTimings& timings) {
  std::optional<std::string> key = kde_key_from_accelerator(cancel);
  if (!key) return fail(cant_use_on_kde("desktop.shortcut.cantUseCancel"));
  std::string text = launcher_text(kCancelName, translate("desktop.launcher.cancel"), "--cancel", *key);
  std::optional<std::string> path = applications_dir(CANCEL_LAUNCHER);
  if (path && read_file(*path) == text) {
    if (cancel_key_registered(cancel, timings)) return {};
  } else {
    if (Outcome written = write_launcher(CANCEL_LAUNCHER, text); !written) return written;
    if (Outcome rebuilt = run_kbuildsycoca(timings); !rebuilt) return rebuilt;
  }
  register_launcher_key(CANCEL_LAUNCHER, kCancelName, cancel, true, timings);
  if (!cancel_key_registered(cancel, timings)) return fail(std::string(kCancelNotRegistered));
  return {};
}

// kglobalaccel keeps a launcher's key after the launcher is gone, and the key still starts
// the launcher's command: a key is taken back before its launcher goes. The action stays,
// without a key: KWin 5.27 crashes when an action is unregistered while the launch its key
// started is under way, as it is when Escape has just cancelled, or has just started us.
void withdraw_key(std::string_view launcher, std::string_view name, const KdeTimings& timings) {
  call_kglobalaccel("setShortcut",
                    {launcher_action(launcher, name), "@ai []", std::string(kSetPresentReplacing)}, timings);
}

// Removes both launchers, rebuilding KDE's service cache when one was there. Their keys
// stay with kglobalaccel.
Outcome remove_launcher_files(const KdeTimings& timings) {
  bool removed = false;
  for (std::string_view name : {TOGGLE_LAUNCHER, CANCEL_LAUNCHER}) {
    Expected<bool> gone = remove_launcher(name);
    if (!gone) return fail(gone.error());
    removed = *gone || removed;
  }
  if (removed) return run_kbuildsycoca(timings);
  return {};
}

Outcome disarm_cancel_launcher(const KdeTimings& timings) {
  withdraw_key(CANCEL_LAUNCHER, kCancelName, timings);
  Expected<bool> removed = remove_launcher(CANCEL_LAUNCHER);
  if (!removed) return fail(removed.error());
  if (*removed) return run_kbuildsycoca(timings);
  return {};
}

}  // namespace

std::optional<std::string> applications_dir(std::string_view file_name) {
  std::string base;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (data_home && *data_home) {
    base = data_home;
  } else if (home && *home) {
    base = (fs::path(home) / ".local/share").string();
  } else {
    return std::nullopt;
  }
  return (fs::path(base) / "applications" / file_name).string();
}

Outcome write_launcher(std::string_view file_name, std::string_view text) {
  std::optional<std::string> path = applications_dir(file_name);
  if (!path) return fail("No home folder.");
  if (!make_folders(fs::path(*path).parent_path().string()) ||
      !write_file_atomic(*path, std::string(text), 0644)) {
    return fail(std::strerror(errno));
  }
  return {};
}

Expected<bool> remove_launcher(std::string_view file_name) {
  std::optional<std::string> path = applications_dir(file_name);
  struct stat info;
  if (!path || ::stat(path->c_str(), &info) != 0) return false;
  std::error_code failure;
  if (!fs::remove(*path, failure) && failure) return fail(failure.message());
  return true;
}

Outcome remove_launchers(const KdeTimings& timings) {
  withdraw_key(TOGGLE_LAUNCHER, kToggleName, timings);
  withdraw_key(CANCEL_LAUNCHER, kCancelName, timings);
  return remove_launcher_files(timings);
}

std::string launcher_text(std::string_view name, std::string_view comment, std::string_view argument,
                          std::string_view kde_key) {
  std::string text = "[Desktop Entry]\nType=Application\n";
  text.append("Name=").append(name).append("\n");
  text.append("Comment=").append(comment).append("\n");
  text.append("Exec=").append(desktop_exec_program(launcher_program())).append(" ").append(argument).append("\n");
  text += "Icon=quorbell\nTerminal=false\nNoDisplay=true\nStartupNotify=false\nX-KDE-StartupNotify=false\n";
  text.append("X-KDE-Shortcuts=").append(kde_key).append("\n");
  return text;
}

Outcome write_toggle_launcher(std::string_view accelerator) {
  std::optional<std::string> key = kde_key_from_accelerator(accelerator);
  if (!key) return fail(cant_use_on_kde("desktop.shortcut.cantUse"));
  return write_launcher(TOGGLE_LAUNCHER,
                        launcher_text(kToggleName, translate("desktop.launcher.toggle"), "--toggle", *key));
}

bool program_in_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  return path && find_in_path(name, path).has_value();
}

std::optional<std::string> find_kbuildsycoca() {
  for (const char* name : {"kbuildsycoca6", "kbuildsycoca5"}) {
    if (program_in_path(name)) return name;
  }
  return std::nullopt;
}

Outcome run_kbuildsycoca(const KdeTimings& timings) {
  std::optional<std::string> program = find_kbuildsycoca();
  if (!program) return fail("KDE's kbuildsycoca is missing.");
  ProgramRun run{.argv = {*program}, .timeout = timings.kbuildsycoca_limit};
  ProgramResult result = run_program(run);
  switch (result.outcome) {
    case ProgramResult::Outcome::StartFailed:
    case ProgramResult::Outcome::TimedOut:
      return fail(*program + ": " + describe_failure(result, run));
    case ProgramResult::Outcome::Signalled:
    case ProgramResult::Outcome::Exited:
      break;
  }
  if (!result.succeeded()) return fail(*program + " failed");
  return {};
}

std::optional<std::string> parse_kglobalaccel_answer(std::string_view printout) {
  size_t launch = printout.find("'_launch'");
  if (launch == std::string_view::npos) return std::nullopt;
  size_t open = printout.find('[', launch);
  if (open == std::string_view::npos) return std::nullopt;
  size_t close = printout.find(']', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view keys = printout.substr(open + 1, close - open - 1);
  while (!keys.empty()) {
    size_t comma = keys.find(',');
    std::string piece(keys.substr(0, comma));
    keys = comma == std::string_view::npos ? std::string_view() : keys.substr(comma + 1);
    piece.erase(0, piece.find_first_not_of(" \t\n"));
    piece.erase(piece.find_last_not_of(" \t\n") + 1);
    if (piece.empty()) continue;
    const char* begin = piece.data() + (piece[0] == '+' ? 1 : 0);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(begin, piece.data() + piece.size(), value);
    if (ec != std::errc() || end != piece.data() + piece.size() || begin == end) return std::nullopt;
    return accelerator_from_qt_key(value);
  }
  return std::nullopt;
}

std::optional<std::string> kglobalaccel_key(std::string_view launcher, const KdeTimings& timings) {
  // kglobalaccel names a launcher's component after its file.
  std::string component = "/component/" + std::string(launcher);
  std::replace(component.begin(), component.end(), '.', '_');
  ProgramResult result = run_program({.argv = {"gdbus", "call", "--session", "--dest", "org.kde.kglobalaccel",
                                               "--object-path", component, "--method",
                                               "org.kde.kglobalaccel.Component.allShortcutInfos"},
                                      .timeout = timings.gdbus_limit});
  if (!result.succeeded()) return std::nullopt;
  return parse_kglobalaccel_answer(utf8_lossy(result.out));
}

std::optional<std::string> kglobalaccel_shortcut(const KdeTimings& timings) {
  return kglobalaccel_key(TOGGLE_LAUNCHER, timings);
}

std::optional<std::string> wait_for_kglobalaccel(bool present, std::chrono::milliseconds limit,
                                                 const KdeTimings& timings) {
  Clock::time_point deadline = Clock::now() + limit;
  while (true) {
    std::optional<std::string> key = kglobalaccel_shortcut(timings);
    if (key.has_value() == present || Clock::now() >= deadline) return key;
    std::this_thread::sleep_for(timings.poll_interval);
  }
}

Expected<std::string> kde_startup_shortcut(const std::string& shortcut, const KdeTimings& timings) {
  // Left over from an earlier run; best effort.
  withdraw_key(CANCEL_LAUNCHER, kCancelName, timings);
  (void)remove_launcher(CANCEL_LAUNCHER);
  if (kglobalaccel_shortcut(timings)) {
    // Best effort: the toggle launcher is written anew below. A key the user chose in
    // System Settings stays.
    (void)remove_launcher_files(timings);
    wait_for_kglobalaccel(false, timings.old_key_gone, timings);
  }
  if (Outcome published = publish_toggle_launcher(shortcut, false, timings); !published) {
    return fail(published.error());
  }
  std::optional<std::string> key = wait_for_kglobalaccel(true, timings.startup_registration, timings);
  if (key) return *key;
  (void)remove_launchers(timings);  // best effort: the failure to report is KDE's registration
  return fail(std::string(kNotRegistered));
}

Outcome kde_set_shortcut(std::string_view accelerator, const KdeTimings& timings) {
  if (!kde_key_from_accelerator(accelerator)) return fail(cant_use_on_kde("desktop.shortcut.cantUse"));
  // Best effort: the toggle launcher is written anew below. The old key works until the new
  // one replaces it.
  (void)remove_launcher_files(timings);
  wait_for_kglobalaccel(false, timings.old_key_gone, timings);
  // The user's new choice in our settings wins over the key KDE holds.
  if (Outcome published = publish_toggle_launcher(accelerator, true, timings); !published) return published;
  std::optional<std::string> key = wait_for_kglobalaccel(true, timings.change_registration, timings);
  if (!key) return fail(std::string(kNotRegistered));
  if (*key != accelerator) return fail(std::string(kKeepsItsKey));
  return {};
}

void kde_arm_cancel_key(bool armed, const KdeTimings& timings) {
  std::string cancel = app_state().settings.with([](const Settings& s) { return s.cancel_shortcut; });
  Outcome done = armed ? arm_cancel_launcher(cancel, timings) : disarm_cancel_launcher(timings);
  if (!done) log_error("kde cancel key", done.error());
}

DesktopToolShortcut& kde_shortcut() {
  static DesktopToolShortcut& backend = make_immortal<DesktopToolShortcut>(
      DesktopToolShortcut::Tools{.backend = ShortcutBackend::Kde,
       .arm_thread = "kde cancel key",
       .arm_cancel_key = [](bool armed) { kde_arm_cancel_key(armed); },
       .set_shortcut = [](std::string_view accelerator) { return kde_set_shortcut(accelerator); }});
  return backend;
}

}  // namespace qb
