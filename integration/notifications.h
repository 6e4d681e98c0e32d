#pragma once
// Desktop notifications, and the texts of the notifications that point the user onwards.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qb {

struct NotificationTimings {
  // How long the notification service may take to answer before the shell's layer is used.
  std::chrono::milliseconds call_limit{10000};
};

// The notification service's name for one notification it shows.
using NotificationId = uint32_t;

// Shows one notification through the freedesktop notification service, else through the
// shell's notification layer. Never fails; blocks until the service answered. Gives the
// service's id, by which the notification can be withdrawn; none when the shell's layer
// showed it.
std::optional<NotificationId> show_notification(std::string_view title, std::string_view body,
                                                const NotificationTimings& timings = {});

// Takes a notification that the service showed off the screen, when the service still shows
// it. Failures are dropped; blocks until the service answered.
void withdraw_notification(NotificationId id, const NotificationTimings& timings = {});

// "Press Ctrl + Space in any app to dictate. ..." for the shortcut text given.
// Runs gsettings on GNOME: call it off the main thread.
std::string next_steps_text(std::string_view accelerator);

// True when the desktop is GNOME (not Budgie or Zorin) and no extension moves its top bar
// to the bottom, so the tray icon sits in the top bar. Runs gsettings on GNOME.
bool gnome_top_bar();

// Whether a GNOME Shell extension list (gsettings' printout) names a bottom-panel extension.
bool names_bottom_panel(std::string_view enabled_extensions);

// The account has no dictation time left: remembers the quota state, tells the user, and
// opens the settings window on the account page.
void notify_out_of_quota(const nlohmann::json& quota);

}  // namespace qb
