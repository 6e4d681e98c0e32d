#pragma once
// KDE global shortcuts: a hidden launcher whose "X-KDE-Shortcuts" names the key, KDE's
// service cache rebuilt with kbuildsycoca, and kglobalaccel asked (through gdbus) which key
// it really registered. Every call here runs desktop tools and waits: call them off the
// main thread.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace qb {

class DesktopToolShortcut;

inline constexpr std::string_view TOGGLE_LAUNCHER = "app.quorbell.toggle.desktop";
inline constexpr std::string_view CANCEL_LAUNCHER = "app.quorbell.cancel.desktop";

struct KdeTimings {
  std::chrono::milliseconds poll_interval{100};
  std::chrono::milliseconds old_key_gone{2000};
  std::chrono::milliseconds startup_registration{10000};
  std::chrono::milliseconds change_registration{4000};
  std::chrono::milliseconds kbuildsycoca_limit{30000};
  std::chrono::milliseconds gdbus_limit{10000};
};

// $XDG_DATA_HOME/applications/<name>, else under $HOME/.local/share; none without either.
std::optional<std::string> applications_dir(std::string_view file_name);

// Writes a launcher into the applications folder.
Outcome write_launcher(std::string_view file_name, std::string_view text);
// Whether a file was there and is gone now.
Expected<bool> remove_launcher(std::string_view file_name);
// Takes both keys back from kglobalaccel, which would otherwise keep them and start us on
// their press, and removes both launchers, rebuilding KDE's service cache when one was
// there: KDE is left with nothing of ours.
Outcome remove_launchers(const KdeTimings& timings = {});

std::string launcher_text(std::string_view name, std::string_view comment, std::string_view argument,
                          std::string_view kde_key);
Outcome write_toggle_launcher(std::string_view accelerator);

// "kbuildsycoca6" or "kbuildsycoca5" when on PATH.
std::optional<std::string> find_kbuildsycoca();
// A regular file of that name in one of the PATH folders.
bool program_in_path(std::string_view name);
Outcome run_kbuildsycoca(const KdeTimings& timings = {});

// The shortcut text of the key in kglobalaccel's answer for a launcher.
std::optional<std::string> parse_kglobalaccel_answer(std::string_view printout);
// The key kglobalaccel holds for a launcher's action; kglobalaccel_shortcut is the toggle
// launcher's.
std::optional<std::string> kglobalaccel_key(std::string_view launcher, const KdeTimings& timings = {});
std::optional<std::string> kglobalaccel_shortcut(const KdeTimings& timings = {});
// Asks until the presence of a key equals `present` or the time is up; the last answer.
std::optional<std::string> wait_for_kglobalaccel(bool present, std::chrono::milliseconds limit,
                                                 const KdeTimings& timings = {});

// Start-up: clears what an earlier run left (a cancel key too), writes the toggle launcher
// and waits for kglobalaccel to register it. The key KDE registered, which is the user's own
// when KDE holds one, and the shortcut when it holds none; else the error text (the
// launchers and their keys taken away again when KDE registered nothing).
Expected<std::string> kde_startup_shortcut(const std::string& shortcut, const KdeTimings& timings = {});
// The settings command's change of the dictation shortcut.
Outcome kde_set_shortcut(std::string_view accelerator, const KdeTimings& timings = {});
// Armed: writes the cancel launcher for the stored cancel key and has kglobalaccel take that
// key, replacing the one an earlier arming registered. Disarmed: gives the key back to the
// other programs and removes the launcher. KDE's service cache is rebuilt when a launcher
// changed.
void kde_arm_cancel_key(bool armed, const KdeTimings& timings = {});

// The KDE backend of the dictation shortcut: the cancel key and a changed shortcut go to the
// launchers above. Never destroyed: threads may reach it until the process ends.
DesktopToolShortcut& kde_shortcut();

}  // namespace qb
