/*
 * Opens a keyboard session on the desktop portal, sends key events through it and closes it.
 * Opening is three requests in a fixed order, CreateSession, SelectDevices and Start, each waiting
 * for its answer before the next is made, and the first failure ends the opening. The session's
 * object path, checked after the first request, ties everything together: the later requests and
 * the key events name it as an argument, and closing calls the object at that path.
 */
#include "insertion/remote_desktop.h"

#include <thread>

#include "platform/portal/portal_helpers.h"
#include "platform/portal/portal_request.h"

namespace qb {
namespace {

constexpr char kRemoteDesktop[] = "org.freedesktop.portal.RemoteDesktop";

// A RemoteDesktop request, answered without a time limit: the user may be looking at the
// desktop's dialog.
Expected<VariantRef> request(GDBusConnection* connection, const char* method, GVariant* arguments,
                             const std::string& handle_token) {
  return portal_request(connection, {.interface = kRemoteDesktop,
                                     .name = method,
                                     .arguments = arguments,
                                     .handle_token = handle_token});
}

// Gives nothing when the key is missing or its value is not a string. The "&s" format lends a
// pointer into `results`, so the text is copied before that can be released.
std::optional<std::string> string_result(const VariantRef& results, const char* key) {
  const char* value = nullptr;
  if (!g_variant_lookup(results.get(), key, "&s", &value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

Expected<KeyboardSession> open_keyboard_session(GDBusConnection* connection,
                                                const SessionOpening& opening) {
  // Comes before the first request, so that the application is registered by the time the session
  // is created.
  register_host_app(connection);

  // Two separate tokens: one names the request, the other the session that the request creates.
  std::string session_token = fresh_handle_token(), token = fresh_handle_token();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
  // g_variant_new consumes the builder's contents, which is why the same `options` variable can be
  // initialised again for each of the next requests.
  auto created = request(connection, "CreateSession", g_variant_new("(a{sv})", &options), token);
  if (!created) return fail(created.error());
  std::optional<std::string> handle = string_result(*created, "session_handle");
  std::string expected = portal_object_path(connection, "session", session_token);
  // An absent handle compares unequal to any string, so a reply without "session_handle" fails
  // here too, reported as "(none)".
  if (handle != expected) {
    return fail("the portal answered the session " + handle.value_or("(none)") + " instead of " + expected);
  }
  KeyboardSession session{connection, expected};

  // Each request gets a token of its own, given both in the options and to request(), and the two
  // must be the same one.
  token = fresh_handle_token();
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  // Device types are a bit mask in this interface and 1 is the keyboard alone, so no pointer or
  // touchscreen is asked for.
  g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(1));
  if (opening.restore_token) {
    g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(opening.restore_token->c_str()));
  }
  // Mode 2 asks that the permission last until the user revokes it; without it there would be no
  // restore token to save after Start.
  g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(2));
  auto selected = request(connection, "SelectDevices",
                          g_variant_new("(oa{sv})", session.session_handle.c_str(), &options), token);
  if (!selected) return fail(selected.error());

  // The parent window is asked for only now, because Start is the request that names a parent for
  // the dialog. Without a callback the id is empty.
  std::string parent = opening.parent_window ? opening.parent_window() : std::string();
  token = fresh_handle_token();
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  auto started = request(connection, "Start",
                         g_variant_new("(osa{sv})", session.session_handle.c_str(), parent.c_str(), &options),
                         token);
  if (!started) return fail(started.error());
  std::optional<std::string> restore_token = string_result(*started, "restore_token");
  // Portal restore tokens are single use, so the one returned here has to replace the one handed
  // in above.
  if (restore_token && opening.save) opening.save(*restore_token);
  return session;
}

Outcome notify_keysyms(const KeyboardSession& session, const std::vector<KeyEvent>& events,
                       std::chrono::milliseconds gap) {
  for (const KeyEvent& event : events) {
    GError* error = nullptr;
    // The null in the place of "a{sv}" stands for an empty options dictionary. The last argument
    // is the key state, 1 for pressed and 0 for released. The call is synchronous, so no event is
    // sent before the previous one has been answered.
    VariantRef reply(g_dbus_connection_call_sync(
        session.connection, PORTAL_SERVICE, PORTAL_OBJECT, kRemoteDesktop, "NotifyKeyboardKeysym",
        g_variant_new("(oa{sv}iu)", session.session_handle.c_str(), nullptr, event.keysym,
                      event.pressed ? 1u : 0u),
        nullptr, G_DBUS_CALL_FLAGS_NONE, kPortalCallTimeoutMs, nullptr, &error));
    if (!reply) return fail(take_error(error));
    std::this_thread::sleep_for(gap);
  }
  return {};
}

// The portal's answer and any error are dropped, so a session that has already ended is no problem
// for the caller. The call still blocks until the reply or the time limit.
void close_keyboard_session(const KeyboardSession& session) {
  VariantRef reply(g_dbus_connection_call_sync(
      session.connection, PORTAL_SERVICE, session.session_handle.c_str(), "org.freedesktop.portal.Session",
      "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, kPortalCallTimeoutMs, nullptr, nullptr));
}

}  // namespace qb
