#pragma once
// Requests to the desktop portal: a method that replies at once with the path of a Request
// object and answers later through that object's Response signal, once the desktop (or the
// user, in its dialog) has decided.
#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/expected.h"
#include "platform/portal/glib_owned.h"
#include "platform/portal/portal_helpers.h"

namespace qb {

// "/org/freedesktop/portal/desktop/{kind}/{sender}/{token}": the object the portal makes for
// the request or session ("request", "session") that `token` names on this connection.
std::string portal_object_path(GDBusConnection* connection, const char* kind, const std::string& token);

// "quorbell_" and 10 random letters and digits: a handle token fit for an object path.
std::string fresh_handle_token();

// A new GMainContext, the calling thread's default while this lives: the Response signals of
// the thread's portal requests are dispatched to it.
class ThreadMainContext {
 public:
  ThreadMainContext();
  ~ThreadMainContext();
  ThreadMainContext(const ThreadMainContext&) = delete;
  ThreadMainContext& operator=(const ThreadMainContext&) = delete;
  GMainContext* get() const { return context_.get(); }

 private:
  MainContextRef context_;
};

struct PortalMethod {
  const char* interface = nullptr;  // "org.freedesktop.portal.RemoteDesktop"
  const char* name = nullptr;
  GVariant* arguments = nullptr;  // floating; its options hold "handle_token"
  std::string handle_token;
};

struct PortalRequestLimits {
  int call_ms = kPortalCallTimeoutMs;  // the method's reply
  // The Response, from the reply on; none for requests whose dialog the user answers.
  std::optional<std::chrono::milliseconds> answer;
};

// Calls the method and waits for its Response on the thread-default GMainContext (see
// ThreadMainContext). The Response is subscribed to before the call, so an answer sent
// before the method's own reply is not lost. Gives the results (a{sv}); else the call's
// error, "the portal did not answer" past the limit, or the text of the Response code.
Expected<VariantRef> portal_request(GDBusConnection* connection, const PortalMethod& method,
                                    const PortalRequestLimits& limits = {});

}  // namespace qb
