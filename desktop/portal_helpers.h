#pragma once
// What every portal session begins with: registering the application with the portal's
// host registry (once per process) and naming the settings window as the parent of the
// desktop's dialogs.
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
// The settings window's portal parent id ("x11:1a2b" or "wayland:..."), looking for the
// window 30 times, 100 ms apart; "" when there is none. Blocks the calling thread, never
// the main thread, which it asks for the window.
std::string parent_window();
// The same wait over `lookup`, which gives the window's parent id or "" while there is none.
std::optional<std::string> wait_for_parent_window(const std::function<std::string()>& lookup,
                                                  ParentWindowWait wait);

}  // namespace qb
