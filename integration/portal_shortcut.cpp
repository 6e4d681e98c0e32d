/*
 * Binds the "toggle" shortcut through the GlobalShortcuts portal and turns its activations into
 * dictation commands. A resident thread creates a portal session, subscribes to "Activated", binds
 * the shortcut and then sits in a main loop until the bus connection closes. Both portal methods
 * answer in two steps: the D-Bus reply only accepts the request, and the outcome comes as a
 * "Response" signal that PortalRequest waits for. Signals are dispatched through a context private
 * to that thread, so subscribing, waiting and the loop must stay on it. Failures travel back as
 * optional text, where none means success.
 */
#include "integration/portal_shortcut.h"

#include <gio/gio.h>

#include "app/dialog_parent.h"
#include "app/dictation_command.h"
#include "app/i18n.h"
#include "base/lib.h"
#include "base/log.h"
#include "base/thread.h"
#include "integration/notifications.h"
#include "integration/settings_window.h"
#include "integration/shortcut.h"
#include "platform/portal/portal_helpers.h"

namespace qb {


namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kGlobalShortcuts = "org.freedesktop.portal.GlobalShortcuts";

// Owns a GLib reference of any kind.
template <class T, void (*Free)(T*)>
struct Ref {
  T* ptr = nullptr;
  Ref() = default;
  explicit Ref(T* p) : ptr(p) {}
  // A copy would release the same reference twice.
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (ptr) Free(ptr);
  }
  T* get() const { return ptr; }
  explicit operator bool() const { return ptr != nullptr; }
};
// g_object_unref takes an untyped pointer, so this wrapper gives it the signature that Ref's
// template parameter needs.
void unref_object(GDBusConnection* c) { g_object_unref(c); }
using Bus = Ref<GDBusConnection, unref_object>;
using Variant = Ref<GVariant, g_variant_unref>;
using Context = Ref<GMainContext, g_main_context_unref>;
using Loop = Ref<GMainLoop, g_main_loop_unref>;

// Consumes the error: the message is copied before the error is freed, and a null error still
// yields a text.
std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// A token unique per request and usable in an object path.
std::string fresh_token() {
  std::optional<std::string> random = random_token(8);
  std::string token = "quorbell";
  // An object path element may hold letters, digits and "_" but no "-"; a random part "a-b_9"
  // gives "quorbellaxbx9".
  for (char c : random.value_or("0")) token += (c == '-' || c == '_') ? 'x' : c;
  return token;
}

// The caller's part of the portal's request and session paths: the unique name without
// its ":" and with "." turned into "_".
std::string sender_part(GDBusConnection* bus) {
  std::string name = g_dbus_connection_get_unique_name(bus);
  // ":1.42" becomes "1_42", the form the portal uses in its own paths, so a path can be worked out
  // before the portal has named it.
  if (!name.empty() && name.front() == ':') name.erase(0, 1);
  for (char& c : name) {
    if (c == '.') c = '_';
  }
  return name;
}

// One portal request: the "Response" signal of its Request object, subscribed before the
// method is called so an early answer is not lost.
class PortalRequest {
 public:
  // `this` is the callback's user data, hence no copying. GLib delivers the signal in the context
  // that is the thread's default at this moment, which has to be the one wait() iterates.
  PortalRequest(GDBusConnection* bus, const std::string& path) : bus_(bus) {
    subscription_ = g_dbus_connection_signal_subscribe(
        bus, kPortal, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_response, this, nullptr);
  }
  ~PortalRequest() { g_dbus_connection_signal_unsubscribe(bus_, subscription_); }
  PortalRequest(const PortalRequest&) = delete;
  PortalRequest& operator=(const PortalRequest&) = delete;

  // Waits on the thread's context; none past the limit (no limit when none given).
  std::optional<std::string> wait(std::optional<std::chrono::milliseconds> limit) {
    std::optional<Clock::time_point> deadline;
    if (limit) deadline = Clock::now() + *limit;
    GMainContext* context = g_main_context_get_thread_default();
    while (!answered_) {
      if (deadline && Clock::now() >= *deadline) return "the portal did not answer";
      // A blocking iteration returns only once some source is ready, so this timer wakes it after
      // 100 ms to look at the deadline again. With a limit of 250 ms and nothing else arriving,
      // the wait ends at about 300 ms.
      GSource* timer = g_timeout_source_new(100);
      g_source_set_callback(timer, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
      g_source_attach(timer, context);
      g_main_context_iteration(context, TRUE);
      g_source_destroy(timer);
      g_source_unref(timer);
    }
    if (code_ == 0) return std::nullopt;
    return std::string("Portal request didn't succeed: ") + (code_ == 1 ? "Cancelled" : "Other");
  }
  GVariant* results() const { return results_.get(); }

 private:
  static void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* body, gpointer self_ptr) {
    auto* self = static_cast<PortalRequest*>(self_ptr);
    // The first well-formed answer counts. A body of another type would not fit the format string
    // below, so it is ignored and the wait goes on.
    if (self->answered_ || !g_variant_is_of_type(body, G_VARIANT_TYPE("(ua{sv})"))) return;
    GVariant* results = nullptr;
    // "@a{sv}" hands over a new reference, which results_ releases together with the request.
    g_variant_get(body, "(u@a{sv})", &self->code_, &results);
    self->results_.ptr = results;
    self->answered_ = true;
  }

  // Borrowed: the connection must outlive the request, whose destructor still unsubscribes on it.
  GDBusConnection* bus_;
  guint subscription_ = 0;
  bool answered_ = false;
  guint32 code_ = 2;
  Variant results_;
};

// Reports only whether the method call itself went through within the call limit. The request path
// in the reply is dropped, because the caller has already subscribed to the path worked out from
// its token.
std::optional<std::string> call(GDBusConnection* bus, const char* method, GVariant* args,
                                const PortalTimings& timings) {
  GError* error = nullptr;
  Variant reply(g_dbus_connection_call_sync(bus, kPortal, kPortalPath, kGlobalShortcuts, method, args,
                                            G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
                                            static_cast<int>(timings.call_limit.count()), nullptr, &error));
  if (!reply) return take_error(error);
  return std::nullopt;
}

void on_activated(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                  GVariant* body, gpointer) {
  if (!g_variant_is_of_type(body, G_VARIANT_TYPE("(osta{sv})"))) return;
  const gchar* id = nullptr;
  // Child 1 is the shortcut's id, after the session path. "&s" borrows the text from `body`, so it
  // is not freed here.
  g_variant_get_child(body, 1, "&s", &id);
  if (g_strcmp0(id, "toggle") == 0) send_dictation_command(DictationCommand::Toggle);
}

void on_closed(GDBusConnection*, gboolean, GError*, gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

// Uses two tokens, one for the request's path and one for the session's, and writes `*session`
// only once the portal has answered with success.
std::optional<std::string> create_session(GDBusConnection* bus, const std::string& sender,
                                          std::string* session, const PortalTimings& timings) {
  std::string token = fresh_token();
  std::string session_token = fresh_token();
  PortalRequest request(bus, std::string(kPortalPath) + "/request/" + sender + "/" + token);
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
  if (auto error = call(bus, "CreateSession", g_variant_new("(a{sv})", &options), timings)) return error;
  if (auto error = request.wait(timings.call_limit)) return error;

  *session = std::string(kPortalPath) + "/session/" + sender + "/" + session_token;
  const gchar* answered = nullptr;
  // The handle is accepted as a string or as an object path. `answered` points into the request's
  // results and is valid only while `request` lives.
  if (!request.results() || !(g_variant_lookup(request.results(), "session_handle", "&s", &answered) ||
                              g_variant_lookup(request.results(), "session_handle", "&o", &answered))) {
    return "the portal gave no session";
  }
  // bind_shortcuts is given the path computed here, so it must be the very session the portal
  // opened.
  if (*session != answered) return "the portal answered with another session";
  return std::nullopt;
}

std::optional<std::string> bind_shortcuts(GDBusConnection* bus, const std::string& sender,
                                          const std::string& session, const std::string& trigger,
                                          const PortalShortcutEnvironment& env) {
  std::string description = translate("desktop.launcher.toggle");
  std::string parent = env.parent_window();
  std::string token = fresh_token();
  PortalRequest request(bus, std::string(kPortalPath) + "/request/" + sender + "/" + token);

  // One entry: the id "toggle" with its description and preferred trigger. on_activated compares
  // against the same id, so the two must change together.
  GVariantBuilder shortcut;
  g_variant_builder_init(&shortcut, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&shortcut, "{sv}", "description", g_variant_new_string(description.c_str()));
  g_variant_builder_add(&shortcut, "{sv}", "preferred_trigger", g_variant_new_string(trigger.c_str()));
  GVariantBuilder shortcuts;
  g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
  g_variant_builder_add(&shortcuts, "(sa{sv})", "toggle", &shortcut);
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  // In order: session path, shortcut list, parent window, options. Building the tuple uses up both
  // builders, so neither can be added to afterwards.
  GVariant* args = g_variant_new("(oa(sa{sv})sa{sv})", session.c_str(), &shortcuts, parent.c_str(), &options);
  if (auto error = call(bus, "BindShortcuts", args, env.timings)) return error;
  return request.wait(std::nullopt);  // the desktop may ask the user first
}

}  // namespace

PortalShortcutEnvironment process_portal_shortcut_environment() {
  return {.register_host_app = [] { register_host_app(); }, .parent_window = dialog_parent_window};
}

// Blocks for as long as the shortcut is served. None comes back only after a successful binding
// whose connection has since closed; a text means the shortcut was never bound.
std::optional<std::string> portal_bind_shortcut(const PortalShortcutEnvironment& env, const std::string& trigger) {
  env.register_host_app();
  Context context(g_main_context_new());
  g_main_context_push_thread_default(context.get());
  // Declared after `context` and before `bus`, so every return releases the bus first, then pops
  // the context, then frees it.
  struct PopContext {
    GMainContext* context;
    ~PopContext() { g_main_context_pop_thread_default(context); }
  } pop{context.get()};

  GError* error = nullptr;
  Bus bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) return take_error(error);
  // By default GLib ends the process when a connection from g_bus_get_sync closes; here that
  // should only end the loop.
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
  std::string sender = sender_part(bus.get());

  std::string session;
  if (auto failure = create_session(bus.get(), sender, &session, env.timings)) return failure;
  // Subscribed before the binding, so a key pressed right after it is not missed.
  guint activated = g_dbus_connection_signal_subscribe(bus.get(), kPortal, kGlobalShortcuts, "Activated",
                                                       kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                       on_activated, nullptr, nullptr);
  if (auto failure = bind_shortcuts(bus.get(), sender, session, trigger, env)) {
    // The session connection is shared within the process, so dropping our reference would not
    // necessarily end the subscription.
    g_dbus_connection_signal_unsubscribe(bus.get(), activated);
    return failure;
  }
  // Listen for as long as the bus connection lives.
  Loop loop(g_main_loop_new(context.get(), FALSE));
  gulong closed = g_signal_connect(bus.get(), "closed", G_CALLBACK(on_closed), loop.get());
  // A connection that closed before the handler was attached will not signal it again, and the
  // loop would have nothing to end it.
  if (!g_dbus_connection_is_closed(bus.get())) g_main_loop_run(loop.get());
  g_signal_handler_disconnect(bus.get(), closed);
  g_dbus_connection_signal_unsubscribe(bus.get(), activated);
  return std::nullopt;
}

// The thread's body. A connection that closes after a successful binding ends it silently; only a
// failed binding is logged, shown to the user and followed by the dictation settings.
void portal_shortcut_task(const PortalShortcutEnvironment& env, const std::string& trigger) {
  std::optional<std::string> error = portal_bind_shortcut(env, trigger);
  if (!error) return;
  log_error("wayland shortcut", *error);
  show_notification(translate("desktop.notify.noShortcut.title"), translate("desktop.notify.noShortcut.text"));
  open_settings("dictation");
}

// The thread has to be a resident one because it stays in the portal's loop. The trigger is
// converted beforehand and captured by value, so nothing refers to the caller's string.
void start_portal_shortcut(const std::string& accelerator) {
  std::string trigger = portal_trigger(accelerator);
  spawn_resident_thread("wayland shortcut",
                        [trigger] { portal_shortcut_task(process_portal_shortcut_environment(), trigger); });
}

}  // namespace qb
