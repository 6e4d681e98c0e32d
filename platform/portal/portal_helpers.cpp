/*
 * Tells the portal which application is calling and waits for a window to parent its dialogs. Both
 * registration overloads share one once-flag, so whichever comes first makes the only attempt, and
 * a failure is logged but not retried. Registration is skipped in a sandbox, an answer computed
 * once per process.
 */
#include "platform/portal/portal_helpers.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "platform/portal/glib_owned.h"

namespace qb {

bool sandbox_from(bool flatpak_info_exists, const std::string& cgroup, const char* gtk_use_portal) {
  if (flatpak_info_exists) return true;
  if (gtk_use_portal && std::strcmp(gtk_use_portal, "1") == 0) return true;
  // Lines are "id:controllers:path"; a snap runs in a scope named "snap.<app>...".
  std::istringstream lines(cgroup);
  for (std::string line; std::getline(lines, line);) {
    // "0::/user.slice/snap.foo.bar.scope" gives the path after the second colon, then
    // "snap.foo.bar.scope". Without a second colon, npos + 1 wraps to 0 and the whole line is
    // taken.
    std::string path = line.substr(line.find(':', line.find(':') + 1) + 1);
    std::string last = path.substr(path.rfind('/') + 1);
    if (last.rfind("snap.", 0) == 0) return true;
  }
  return false;
}

bool detect_sandbox() {
  static const bool sandboxed = [] {
    std::error_code error;
    auto cgroup = read_file("/proc/" + std::to_string(getpid()) + "/cgroup");
    return sandbox_from(std::filesystem::exists("/.flatpak-info", error), cgroup.value_or(""),
                        std::getenv("GTK_USE_PORTAL"));
  }();
  return sandboxed;
}

namespace {

// HOST_APP_REGISTERED: set when the first attempt ended, whatever its outcome.
std::once_flag HOST_APP_REGISTERED;

void register_on(GDBusConnection* connection) {
  if (detect_sandbox()) return;
  GError* error = nullptr;
  VariantRef reply(g_dbus_connection_call_sync(
      connection, PORTAL_SERVICE, PORTAL_OBJECT, "org.freedesktop.host.portal.Registry", "Register",
      g_variant_new("(sa{sv})", APP_ID, nullptr), nullptr, G_DBUS_CALL_FLAGS_NONE, kPortalCallTimeoutMs,
      nullptr, &error));
  if (!reply) log_error("portal app id", take_error(error));
}

}  // namespace

void register_host_app(GDBusConnection* connection) {
  std::call_once(HOST_APP_REGISTERED, [connection] { register_on(connection); });
}

void register_host_app() {
  // Calls register_on rather than the other overload, which would enter call_once on the same flag
  // from inside it and never return.
  std::call_once(HOST_APP_REGISTERED, [] {
    GError* error = nullptr;
    ConnectionRef connection(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!connection) {
      log_error("portal app id", take_error(error));
      return;
    }
    register_on(connection.get());
  });
}

// The default wait makes up to 31 lookups over about 3 seconds, blocking the calling thread; a
// window already there returns without sleeping.
std::optional<std::string> wait_for_parent_window(const std::function<std::string()>& lookup,
                                                  ParentWindowWait wait) {
  for (int check = 0; check < wait.checks; ++check) {
    if (std::string id = lookup(); !id.empty()) return id;
    std::this_thread::sleep_for(wait.interval);
  }
  // The window may have come during the last wait.
  std::string id = lookup();
  if (id.empty()) return std::nullopt;
  return id;
}

}  // namespace qb
