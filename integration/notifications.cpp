/*
 * Shows notifications through the session bus, falling back to the application shell when the
 * service gives no answer, and builds the text that tells the user where to go next. Service calls
 * share one blocking helper that turns each failure into a null reply. The wording depends on
 * where the tray icon sits, which is worked out from the desktop's name and the GNOME extension
 * list.
 */
#include "integration/notifications.h"

#include <nlohmann/json.hpp>

#include <gio/gio.h>

#include <array>

#include "app/desktop_session.h"
#include "app/i18n.h"
#include "app/quota.h"
#include "app/state.h"
#include "base/lib.h"
#include "base/process.h"
#include "integration/settings_window.h"
#include "integration/shortcut/shortcut_text.h"

namespace qb {
namespace {

// Matched as parts of a lowercased list, so entries must be lowercase.
constexpr std::array<std::string_view, 6> kBottomPanelExtensions{
    "dash-to-panel", "zorin-taskbar", "panel-to-bottom", "bottom-panel", "bottompanel",
    "just-perfection"};

// Calls a method of the notification service on the session bus and waits for its reply;
// null when there is no bus or no answer in time. The arguments are consumed.
GVariant* call_service(const char* method, GVariant* args, const GVariantType* reply_type,
                       const NotificationTimings& timings) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) {
    // A new GVariant is floating and the bus call would have taken it over. Without a call, it has
    // to be sunk and released here or it would leak.
    g_variant_unref(g_variant_ref_sink(args));
    return nullptr;
  }
  // The shared connection must not end the program when the bus goes away.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  // A reply that does not fit reply_type also comes back as null; a null reply_type accepts every
  // reply.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", method, args, reply_type, G_DBUS_CALL_FLAGS_NONE,
      static_cast<int>(timings.call_limit.count()), nullptr, nullptr);
  g_object_unref(bus);
  return reply;
}

std::optional<NotificationId> notify_service(std::string_view title, std::string_view body,
                                             const NotificationTimings& timings) {
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("app.quorbell.desktop"));
  // The variant needs NUL-terminated strings, which a string_view does not promise, hence the
  // copies.
  std::string summary(title), text(body);
  // The 0 asks for a new notification instead of replacing one, and the null pointer stands for an
  // empty action list. Building the variant also finishes the hints builder, so it needs no
  // separate clean-up.
  GVariant* args = g_variant_new("(susssasa{sv}i)", "Quorbell", 0u, "quorbell", summary.c_str(),
                                 text.c_str(), nullptr, &hints, 10000);
  GVariant* reply = call_service("Notify", args, G_VARIANT_TYPE("(u)"), timings);
  if (!reply) return std::nullopt;
  NotificationId id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  return id;
}

}  // namespace

std::optional<NotificationId> show_notification(std::string_view title, std::string_view body,
                                                const NotificationTimings& timings) {
  if (std::optional<NotificationId> id = notify_service(title, body, timings)) return id;
  // Before the application handle is set there is no shell to fall back on, and the notification
  // is dropped.
  if (APP_HANDLE.is_set()) APP_HANDLE.get().notify(title, body);
  return std::nullopt;
}

void withdraw_notification(NotificationId id, const NotificationTimings& timings) {
  GVariant* reply = call_service("CloseNotification", g_variant_new("(u)", id), nullptr, timings);
  if (reply) g_variant_unref(reply);
}

std::string next_steps_text(std::string_view accelerator) {
  std::string keys;
  size_t start = 0;
  while (true) {
    // Splits at each plus sign: "Ctrl+Space" gives the pieces "Ctrl" and "Space", joined as "Ctrl
    // + Space" after each has been turned into its display name. The last piece runs to the end of
    // the text.
    size_t end = accelerator.find('+', start);
    if (start > 0) keys += " + ";
    keys += key_display_name(accelerator.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return translate(gnome_top_bar() ? "desktop.notify.nextSteps.topBar" : "desktop.notify.nextSteps.tray",
                   {{"keys", keys}});
}

bool names_bottom_panel(std::string_view enabled_extensions) {
  std::string list = ascii_lowercase(utf8_lossy(enabled_extensions));
  for (std::string_view name : kBottomPanelExtensions) {
    if (list.find(name) != std::string::npos) return true;
  }
  return false;
}

bool gnome_top_bar() {
  std::string desktop = ascii_lowercase(current_desktop());
  // The desktop text may hold several names: "ubuntu:gnome" passes, while "budgie:gnome" is turned
  // away although it mentions GNOME. Returning here also spares other desktops the gsettings
  // process.
  if (desktop.find("gnome") == std::string::npos || desktop.find("budgie") != std::string::npos ||
      desktop.find("zorin") != std::string::npos) {
    return false;
  }
  ProgramResult result =
      run_program({.argv = {"gsettings", "get", "org.gnome.shell", "enabled-extensions"}});
  // When gsettings fails, the answer is false and the text speaks of the tray.
  return result.succeeded() && !names_bottom_panel(result.out);
}

void notify_out_of_quota(const nlohmann::json& quota) {
  store_quota_state(quota);
  // The checks run in this order because reading a missing key from a const JSON object is not
  // allowed. Other shapes of quota count as not signed in.
  bool signed_in = quota.is_object() && quota.contains("state") &&
                   quota["state"] == "out_of_quota_signed_in";
  if (signed_in) {
    show_notification(translate("desktop.notify.outOfTime.title"), translate("desktop.notify.outOfTime.text"));
  } else {
    show_notification(translate("desktop.notify.outOfFree.title"), translate("desktop.notify.outOfFree.text"));
  }
  // Opened after the notification call, which may block for up to its call limit.
  open_settings("account");
}

}  // namespace qb
