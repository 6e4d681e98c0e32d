#include "insertion/remote_desktop.h"

#include <thread>

#include "base/lib.h"
#include "platform/portal/portal_helpers.h"

namespace qb {
namespace {

constexpr char kRemoteDesktop[] = "org.freedesktop.portal.RemoteDesktop";

// "quorbell_" and 10 random letters and digits.
std::string fresh_token() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  uint8_t bytes[10];
  random_bytes(bytes);
  std::string token = "quorbell_";
  for (uint8_t byte : bytes) token.push_back(kAlphabet[byte % 62]);
  return token;
}

std::string take_error(GError* error) {
  std::string text = error->message;
  g_error_free(error);
  return text;
}

// The answer of one portal request: the Response signal of its request object.
struct Response {
  bool arrived = false;
  uint32_t code = 0;
  GVariant* results = nullptr;  // a{sv}, owned
};

void on_response(GDBusConnection*, const char*, const char*, const char*, const char*,
                 GVariant* parameters, gpointer data) {
  auto* response = static_cast<Response*>(data);
  if (response->arrived || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
  g_variant_get(parameters, "(u@a{sv})", &response->code, &response->results);
  response->arrived = true;
}

// Subscribes to the request's Response before calling, so that an answer sent before the
// method's own reply is not missed, then waits for it without a time limit (the user may
// be looking at a dialog). Success gives the results.
Expected<GVariant*> request(GDBusConnection* connection, const char* method, GVariant* arguments,
                            const std::string& handle_token) {
  std::string request_path = portal_object_path(connection, "request", handle_token);
  Response response;
  guint subscription = g_dbus_connection_signal_subscribe(
      connection, PORTAL_SERVICE, "org.freedesktop.portal.Request", "Response", request_path.c_str(),
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, &response, nullptr);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, PORTAL_SERVICE, PORTAL_OBJECT, kRemoteDesktop,
                                                method, arguments, G_VARIANT_TYPE("(o)"),
                                                G_DBUS_CALL_FLAGS_NONE, kPortalCallTimeoutMs, nullptr, &error);
  if (!reply) {
    g_dbus_connection_signal_unsubscribe(connection, subscription);
    return fail(take_error(error));
  }
  g_variant_unref(reply);
  GMainContext* context = g_main_context_get_thread_default();
  while (!response.arrived) g_main_context_iteration(context, TRUE);
  g_dbus_connection_signal_unsubscribe(connection, subscription);
  if (response.code != 0) {
    g_variant_unref(response.results);
    if (response.code == 1) return fail("Portal request didn't succeed: Cancelled");
    if (response.code == 2) return fail("Portal request didn't succeed: Other");
    return fail("Portal request didn't succeed: response " + std::to_string(response.code));
  }
  return response.results;
}

std::optional<std::string> string_result(GVariant* results, const char* key) {
  const char* value = nullptr;
  if (!g_variant_lookup(results, key, "&s", &value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string portal_object_path(GDBusConnection* connection, const char* kind, const std::string& token) {
  std::string sender = g_dbus_connection_get_unique_name(connection);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return std::string(PORTAL_OBJECT) + "/" + kind + "/" + sender + "/" + token;
}

Expected<KeyboardSession> open_keyboard_session(GDBusConnection* connection,
                                                const SessionOpening& opening) {
  register_host_app(connection);

  std::string session_token = fresh_token(), token = fresh_token();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
  auto created = request(connection, "CreateSession", g_variant_new("(a{sv})", &options), token);
  if (!created) return fail(created.error());
  std::optional<std::string> handle = string_result(*created, "session_handle");
  g_variant_unref(*created);
  std::string expected = portal_object_path(connection, "session", session_token);
  if (handle != expected) {
    return fail("the portal answered the session " + handle.value_or("(none)") + " instead of " + expected);
  }
  KeyboardSession session{connection, expected};

  token = fresh_token();
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(1));
  if (opening.restore_token) {
    g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(opening.restore_token->c_str()));
  }
  g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(2));
  auto selected = request(connection, "SelectDevices",
                          g_variant_new("(oa{sv})", session.session_handle.c_str(), &options), token);
  if (!selected) return fail(selected.error());
  g_variant_unref(*selected);

  std::string parent = opening.parent_window ? opening.parent_window() : std::string();
  token = fresh_token();
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  auto started = request(connection, "Start",
                         g_variant_new("(osa{sv})", session.session_handle.c_str(), parent.c_str(), &options),
                         token);
  if (!started) return fail(started.error());
  std::optional<std::string> restore_token = string_result(*started, "restore_token");
  g_variant_unref(*started);
  if (restore_token && opening.save) opening.save(*restore_token);
  return session;
}

Outcome notify_keysyms(const KeyboardSession& session, const std::vector<KeyEvent>& events,
                       std::chrono::milliseconds gap) {
  for (const KeyEvent& event : events) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        session.connection, PORTAL_SERVICE, PORTAL_OBJECT, kRemoteDesktop, "NotifyKeyboardKeysym",
        g_variant_new("(oa{sv}iu)", session.session_handle.c_str(), nullptr, event.keysym,
                      event.pressed ? 1u : 0u),
        nullptr, G_DBUS_CALL_FLAGS_NONE, kPortalCallTimeoutMs, nullptr, &error);
    if (!reply) return fail(take_error(error));
    g_variant_unref(reply);
    std::this_thread::sleep_for(gap);
  }
  return {};
}

void close_keyboard_session(const KeyboardSession& session) {
  GVariant* reply = g_dbus_connection_call_sync(
      session.connection, PORTAL_SERVICE, session.session_handle.c_str(), "org.freedesktop.portal.Session",
      "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, kPortalCallTimeoutMs, nullptr, nullptr);
  if (reply) g_variant_unref(reply);
}

}  // namespace qb
