/*
 * Gives the dictation toggle and cancel shortcuts to KDE by writing desktop launchers that carry
 * the key in their X-KDE-Shortcuts line. Publishing the toggle launcher follows a fixed order:
 * write the file, rebuild KDE's service cache with kbuildsycoca, then register the key with
 * kglobalaccel through gdbus. Failures of that last step are dropped, so success is judged by
 * polling the key kglobalaccel reports. Start-up accepts a key KDE already holds, while a change
 * in our settings replaces it. The cancel launcher exists while the cancel key is armed and shares
 * the same file and cache helpers. Most of this blocks on child processes or sleeps.
 */
#include "integration/kde.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "app/i18n.h"
#include "app/state.h"
#include "base/files.h"
#include "base/lib.h"
#include "base/log.h"
#include "base/process.h"
#include "integration/gnome.h"
#include "integration/shortcut.h"

namespace qb {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kNotRegistered = "KDE did not register the shortcut.";
// Returned when KDE does report a key after a change, but not the one asked for.
constexpr std::string_view kKeepsItsKey =
    "KDE keeps the key set in its System Settings: change it there, in Shortcuts, Quorbell dictation.";

std::string cant_use_on_kde(std::string_view key) { return translate(key, {{"desktop", "KDE"}}); }

std::string toggle_launcher_text(std::string_view kde_key) {
  return launcher_text("Quorbell dictation", translate("desktop.launcher.toggle"), "--toggle", kde_key);
}

// kglobalaccel's name of the launcher's action: component, action, and their names as
// System Settings shows them.
constexpr std::string_view kLauncherAction =
    "['app.quorbell.toggle.desktop', '_launch', 'Quorbell dictation', 'Quorbell dictation']";
// setShortcut flags: the action is present; NoAutoloading sets the key even when KDE holds one.
constexpr std::string_view kSetPresent = "2";
// 6 is the present flag 2 plus 4 for NoAutoloading, so the action is still marked present.
constexpr std::string_view kSetPresentReplacing = "6";

// Each argument is one GVariant in text form, as gdbus parses it from its command line: a string
// list for the action, "[123]" for a list holding one key code. Blocks for up to gdbus_limit per
// call.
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
void register_launcher_key(std::string_view accelerator, bool replace, const KdeTimings& timings) {
  // An accelerator without a Qt key code ends here silently; the caller notices because no key
  // turns up while it polls.
  std::optional<int64_t> code = qt_key_from_accelerator(accelerator);
  if (!code) return;
  // The action must exist in kglobalaccel before a key can be set on it, so doRegister goes first.
  call_kglobalaccel("doRegister", {std::string(kLauncherAction)}, timings);
  call_kglobalaccel("setShortcut",
                    {std::string(kLauncherAction), "[" + std::to_string(*code) + "]",
                     std::string(replace ? kSetPresentReplacing : kSetPresent)},
                    timings);
}

// Writes the toggle launcher, has KDE's service cache take it in and kglobalaccel its key.
Outcome publish_toggle_launcher(std::string_view accelerator, bool replace, const KdeTimings& timings) {
  // Each step builds on the one before: the cache is rebuilt from the written file, and the key is
  // registered for a launcher the cache knows. Success here means the steps ran, not that KDE took
  // the key; the callers poll for that.
  if (Outcome written = write_toggle_launcher(accelerator); !written) return written;
  if (Outcome rebuilt = run_kbuildsycoca(timings); !rebuilt) return rebuilt;
  register_launcher_key(accelerator, replace, timings);
  return {};
}

// Characters that can stand in an Exec line without quotes. The list is deliberately ASCII: a
// space, a "%" or a byte of a non-ASCII letter sends the whole path through quoting.
bool is_bare(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
         c == '.' || c == '_' || c == '-' || c == '+';
}

}  // namespace

// An empty XDG_DATA_HOME counts as unset. With HOME=/home/user and no XDG_DATA_HOME, "x.desktop"
// becomes /home/user/.local/share/applications/x.desktop; with neither variable there is no path.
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
  // The applications folder may not exist yet for a new user, so it is made first. The message is
  // read from errno, so no other call may come between the failing helper and strerror.
  if (!make_folders(fs::path(*path).parent_path().string()) ||
      !write_file_atomic(*path, std::string(text), 0644)) {
    return fail(std::strerror(errno));
  }
  return {};
}

// True means a launcher was there and is gone now, false that there was none to remove; callers
// use this to decide whether the service cache needs a rebuild. An error is returned when the file
// exists but cannot be deleted.
Expected<bool> remove_launcher(std::string_view file_name) {
  std::optional<std::string> path = applications_dir(file_name);
  struct stat info;
  if (!path || ::stat(path->c_str(), &info) != 0) return false;
  std::error_code failure;
  // fs::remove gives false without an error when the file vanished after the stat; that still
  // counts as removed.
  if (!fs::remove(*path, failure) && failure) return fail(failure.message());
  return true;
}

Outcome remove_launchers(const KdeTimings& timings) {
  bool removed = false;
  for (std::string_view name : {TOGGLE_LAUNCHER, CANCEL_LAUNCHER}) {
    Expected<bool> gone = remove_launcher(name);
    if (!gone) return fail(gone.error());
    // *gone stands on the left, and the loop has already called remove_launcher, so a removal of
    // the first launcher is remembered while the second is tried. One cache rebuild then covers
    // both.
    removed = *gone || removed;
  }
  if (removed) return run_kbuildsycoca(timings);
  return {};
}

// Turns a program path into the first word of an Exec line. A path of plain characters stays as it
// is; an empty one becomes a pair of quotes.
std::string desktop_exec_program(std::string_view program) {
  bool bare = !program.empty();
  for (char c : program) bare = bare && is_bare(c);
  if (bare) return std::string(program);
  // Quoted argument rules first (\" \` \$ \\), then the escapes of every string value
  // (\\ \n \t \r), so no character of the path can end the line or the argument.
  std::string out = "\"";
  for (char c : program) {
    switch (c) {
      // Two layers of escaping add up: the file gets \\" for a quote, which the string rules read
      // as \" and the argument rules as a plain quote. A backslash is written as four for the same
      // reason.
      case '"': out += "\\\\\""; break;
      case '`': out += "\\\\`"; break;
      case '$': out += "\\\\$"; break;
      case '\\': out += "\\\\\\\\"; break;
      // A single % would start a field code such as %f in an Exec line; %% stands for the
      // character itself.
      case '%': out += "%%"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// The name, comment, argument and key go in unescaped, so each must be a single line; the program
// path is the one part that is quoted. The text is the same for the same input, which
// kde_arm_cancel_key relies on to spot an unchanged launcher.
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

// Fails before touching the disk when the accelerator has no KDE form, so an existing launcher
// stays as it was.
Outcome write_toggle_launcher(std::string_view accelerator) {
  std::optional<std::string> key = kde_key_from_accelerator(accelerator);
  if (!key) return fail(cant_use_on_kde("desktop.shortcut.cantUse"));
  return write_launcher(TOGGLE_LAUNCHER, toggle_launcher_text(*key));
}

bool program_in_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  return path && find_in_path(name, path).has_value();
}

// The newer program is preferred when both are installed.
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
  // Failures to start or finish in time get a detailed text. A signal or a non-zero exit code
  // leaves the switch and is caught by the success check below it.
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

// Picks our launcher's first key out of the printed reply. Without the action, without a bracketed
// list after it, or with an empty list, the answer is "no key".
std::optional<std::string> parse_kglobalaccel_answer(std::string_view printout) {
  size_t launch = printout.find("'_launch'");
  if (launch == std::string_view::npos) return std::nullopt;
  // Searching from '_launch' onwards skips brackets that the printout opens before the action's
  // entry.
  size_t open = printout.find('[', launch);
  if (open == std::string_view::npos) return std::nullopt;
  size_t close = printout.find(']', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view keys = printout.substr(open + 1, close - open - 1);
  // The first non-blank piece decides: "12, 34" gives 12 and the rest is ignored. Blank pieces are
  // passed over, but a piece that is not wholly a number ends the search with no key.
  while (!keys.empty()) {
    size_t comma = keys.find(',');
    std::string piece(keys.substr(0, comma));
    keys = comma == std::string_view::npos ? std::string_view() : keys.substr(comma + 1);
    piece.erase(0, piece.find_first_not_of(" \t\n"));
    piece.erase(piece.find_last_not_of(" \t\n") + 1);
    if (piece.empty()) continue;
    // from_chars does not accept a leading plus sign, so it is stepped over; a lone "+" is then
    // rejected because begin equals end.
    const char* begin = piece.data() + (piece[0] == '+' ? 1 : 0);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(begin, piece.data() + piece.size(), value);
    if (ec != std::errc() || end != piece.data() + piece.size() || begin == end) return std::nullopt;
    return accelerator_from_qt_key(value);
  }
  return std::nullopt;
}

// The object path is the launcher's component name with its dots turned into underscores, so it
// must change together with kLauncherAction. A failed call looks the same as no key.
std::optional<std::string> kglobalaccel_shortcut(const KdeTimings& timings) {
  ProgramResult result = run_program(
      {.argv = {"gdbus", "call", "--session", "--dest", "org.kde.kglobalaccel", "--object-path",
                "/component/app_quorbell_toggle_desktop", "--method",
                "org.kde.kglobalaccel.Component.allShortcutInfos"},
       .timeout = timings.gdbus_limit});
  if (!result.succeeded()) return std::nullopt;
  return parse_kglobalaccel_answer(utf8_lossy(result.out));
}

// Polls until a key is there (present) or gone (not present), and gives the last answer, so a
// caller waiting for a key sees a timeout as an empty result. The time is checked after each
// query: even a zero limit asks once, and a slow query can overrun the limit.
std::optional<std::string> wait_for_kglobalaccel(bool present, std::chrono::milliseconds limit,
                                                 const KdeTimings& timings) {
  Clock::time_point deadline = Clock::now() + limit;
  while (true) {
    std::optional<std::string> key = kglobalaccel_shortcut(timings);
    if (key.has_value() == present || Clock::now() >= deadline) return key;
    std::this_thread::sleep_for(timings.poll_interval);
  }
}

// Gives the key KDE really holds, which may differ from the one passed in: the launcher is
// published without replacing, so a key chosen in System Settings wins.
Expected<std::string> kde_startup_shortcut(const std::string& shortcut, const KdeTimings& timings) {
  (void)remove_launcher(CANCEL_LAUNCHER);  // left over from an earlier run; best effort
  if (kglobalaccel_shortcut(timings)) {
    (void)remove_launchers(timings);  // best effort: the toggle launcher is written anew below
    // Without this wait the poll below could stop at once on the earlier registration's key. A
    // timeout here is ignored and publishing goes ahead.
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

// The accelerator is checked before the old launchers are removed, so an unusable choice leaves
// the working shortcut in place.
Outcome kde_set_shortcut(std::string_view accelerator, const KdeTimings& timings) {
  if (!kde_key_from_accelerator(accelerator)) return fail(cant_use_on_kde("desktop.shortcut.cantUse"));
  (void)remove_launchers(timings);  // best effort: the toggle launcher is written anew below
  wait_for_kglobalaccel(false, timings.old_key_gone, timings);
  // The user's new choice in our settings wins over the key KDE holds.
  if (Outcome published = publish_toggle_launcher(accelerator, true, timings); !published) return published;
  std::optional<std::string> key = wait_for_kglobalaccel(true, timings.change_registration, timings);
  if (!key) return fail(std::string(kNotRegistered));
  // The comparison is of text, so the accelerator has to be spelled the way
  // accelerator_from_qt_key spells it.
  if (*key != accelerator) return fail(std::string(kKeepsItsKey));
  return {};
}

// Arming writes the cancel launcher, disarming deletes it, and the cache is rebuilt when the file
// changed. Errors end in the log, since the caller gets no result.
void kde_arm_cancel_key(bool armed, const KdeTimings& timings) {
  std::string cancel = app_state().settings.with([](const Settings& s) { return s.cancel_shortcut; });
  Outcome done;
  if (armed) {
    std::optional<std::string> key = kde_key_from_accelerator(cancel);
    if (!key) {
      done = fail(cant_use_on_kde("desktop.shortcut.cantUseCancel"));
    } else {
      std::string text = launcher_text("Quorbell cancel", translate("desktop.launcher.cancel"), "--cancel", *key);
      std::optional<std::string> path = applications_dir(CANCEL_LAUNCHER);
      // Rewriting an identical launcher would cost a needless cache rebuild on every arming; a
      // missing or differing file is written anew.
      if (!path || read_file(*path) != text) {
        done = write_launcher(CANCEL_LAUNCHER, text);
        if (done) done = run_kbuildsycoca(timings);
      }
    }
  } else {
    Expected<bool> removed = remove_launcher(CANCEL_LAUNCHER);
    if (!removed) {
      done = fail(removed.error());
    } else if (*removed) {
      done = run_kbuildsycoca(timings);
    }
  }
  if (!done) log_error("kde cancel key", done.error());
}

}  // namespace qb
