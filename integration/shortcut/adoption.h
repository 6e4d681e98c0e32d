#pragma once
// Taking over the dictation shortcut that the desktop reports (the user's own GNOME binding,
// the key KDE registered) as the stored shortcut.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

struct Settings;

// Shows a shortcut text beside the tray's toggle item.
using ShowAccelerator = std::function<void(std::string_view accelerator)>;

// What taking over the desktop's shortcut reaches beyond the application state. Tests record
// what is asked of theirs.
struct AdoptionEnvironment {
  std::function<bool(const Settings&)> save_settings;
  // None where no tray item is to follow the stored shortcut (the quit step).
  ShowAccelerator show_tray_accelerator;
};
// The process's own: settings.json, and the tray's item through `show_tray_accelerator`.
AdoptionEnvironment process_adoption_environment(ShowAccelerator show_tray_accelerator);

// Takes over the dictation shortcut the desktop reports when it differs from `current` and
// parses: stores and saves it, then shows it on the tray's toggle item.
void adopt_shortcut(const AdoptionEnvironment& env, const std::optional<std::string>& reported,
                    std::string_view current);

}  // namespace qb
