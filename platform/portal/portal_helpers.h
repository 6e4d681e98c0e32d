#pragma once
// What every portal session begins with: registering the application with the portal's
// host registry (once per process) and finding the window that parents the desktop's
// dialogs.
#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace qb {

inline constexpr char APP_ID[] = "app.quorbell.desktop";
inline constexpr char PORTAL_SERVICE[] = "org.freedesktop.portal.Desktop";
inline constexpr char PORTAL_OBJECT[] = "/org/freedesktop/portal/desktop";
// Portal method calls that answer at once get this long (user dialogs answer by signal).
inline constexpr int kPortalCallTimeoutMs = 10000;

// Registers APP_ID with the host registry unless sandboxed. The first call does the work
// (a failure is written once as "[quorbell] portal app id: {}"); concurrent callers wait
// for it; later calls return at once.
void register_host_app(GDBusConnection* connection);
// The same on the process's shared session-bus connection.
void register_host_app();

// A Flatpak (/.flatpak-info), a snap scope in our cgroup, or GTK_USE_PORTAL=1. Cached.
bool detect_sandbox();
// The sandbox test on given facts, for tests.
bool sandbox_from(bool flatpak_info_exists, const std::string& cgroup, const char* gtk_use_portal);

struct ParentWindowWait {
  int checks = 30;
  std::chrono::milliseconds interval{100};
};
// Looks for a window's parent id through `lookup`, which gives it or "" while there is
// none: `wait.checks` times, `wait.interval` apart, then once more.
std::optional<std::string> wait_for_parent_window(const std::function<std::string()>& lookup,
                                                  ParentWindowWait wait);

}  // namespace qb
