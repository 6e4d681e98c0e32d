/*
 * Makes a portal call and turns its later Response signal into a plain return value.
 * portal_request works out the request's object path from the handle token, subscribes there,
 * makes the call, then runs the thread's main context until on_response fills the Response on its
 * stack. The token must be the same one given in the method's options, or the signal arrives on
 * another path.
 */
#include "platform/portal/portal_request.h"

#include "base/lib.h"

namespace qb {
namespace {

// The Response of one request, written by its signal handler.
struct Response {
  bool arrived = false;
  uint32_t code = 0;
  VariantRef results;  // a{sv}
};

void on_response(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* body,
                 gpointer data) {
  auto* response = static_cast<Response*>(data);
  // Only the first well-formed Response counts; the type check must come before g_variant_get,
  // which requires a matching format.
  if (response->arrived || !g_variant_is_of_type(body, G_VARIANT_TYPE("(ua{sv})"))) return;
  GVariant* results = nullptr;
  // The "@" hands out a new reference to the dictionary, which VariantRef then owns.
  g_variant_get(body, "(u@a{sv})", &response->code, &results);
  response->results = VariantRef(results);
  response->arrived = true;
}

std::string response_error(uint32_t code) {
  std::string text = "Portal request didn't succeed: ";
  if (code == 1) return text + "Cancelled";
  if (code == 2) return text + "Other";
  return text + "response " + std::to_string(code);
}

// Runs the thread-default context until the Response arrived or the limit passed; false then.
bool wait_for(const Response& response, std::optional<std::chrono::milliseconds> limit) {
  GMainContext* context = g_main_context_get_thread_default();
  bool timed_out = false;
  GSource* timer = nullptr;
  if (limit) {
    timer = g_timeout_source_new(static_cast<guint>(limit->count()));
    g_source_set_callback(
        timer,
        [](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &timed_out, nullptr);
    g_source_attach(timer, context);
  }
  while (!response.arrived && !timed_out) g_main_context_iteration(context, TRUE);
  if (timer) {
    // The context holds its own reference to an attached source, so unref alone would leave the
    // timer live with a pointer to this function's `timed_out`.
    g_source_destroy(timer);
    g_source_unref(timer);
  }
  // A Response dispatched in the same iteration as the timeout still counts as an answer.
  return response.arrived;
}

}  // namespace

std::string portal_object_path(GDBusConnection* connection, const char* kind, const std::string& token) {
  std::string sender = g_dbus_connection_get_unique_name(connection);
  // The unique name ":1.42" becomes "1_42", since an object path element allows neither colons nor
  // dots.
  if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return std::string(PORTAL_OBJECT) + "/" + kind + "/" + sender + "/" + token;
}

std::string fresh_handle_token() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  uint8_t bytes[10] = {};
  random_bytes(bytes);
  std::string token = "quorbell_";
  // The remainder is 0 to 61, which covers the 62 characters and never reaches the terminating
  // zero.
  for (uint8_t byte : bytes) token.push_back(kAlphabet[byte % 62]);
  return token;
}

ThreadMainContext::ThreadMainContext() : context_(g_main_context_new()) {
  g_main_context_push_thread_default(context_.get());
}

ThreadMainContext::~ThreadMainContext() { g_main_context_pop_thread_default(context_.get()); }

Expected<VariantRef> portal_request(GDBusConnection* connection, const PortalMethod& method,
                                    const PortalRequestLimits& limits) {
  std::string request_path = portal_object_path(connection, "request", method.handle_token);
  Response response;
  guint subscription = g_dbus_connection_signal_subscribe(
      connection, PORTAL_SERVICE, "org.freedesktop.portal.Request", "Response", request_path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_response, &response, nullptr);
  // Declared after `response`, so it is destroyed first: on every return the subscription ends
  // before the memory its handler writes to.
  struct Unsubscribe {
    GDBusConnection* connection;
    guint subscription;
    ~Unsubscribe() { g_dbus_connection_signal_unsubscribe(connection, subscription); }
  } unsubscribe{connection, subscription};

  GError* error = nullptr;
  // The call consumes the floating `method.arguments`, so a PortalMethod serves one request. The
  // reply's path is not read; the subscription relies on the path built from the token.
  VariantRef reply(g_dbus_connection_call_sync(connection, PORTAL_SERVICE, PORTAL_OBJECT, method.interface,
                                               method.name, method.arguments, G_VARIANT_TYPE("(o)"),
                                               G_DBUS_CALL_FLAGS_NONE, limits.call_ms, nullptr, &error));
  if (!reply) return fail(take_error(error));
  if (!wait_for(response, limits.answer)) return fail("the portal did not answer");
  if (response.code != 0) return fail(response_error(response.code));
  return std::move(response.results);
}

}  // namespace qb
