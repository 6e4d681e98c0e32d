/*
 * Binds one global shortcut with the id "toggle" through a desktop portal session and turns its
 * activations into Toggle commands. start_portal_shortcut runs portal_shortcut_task on a resident
 * thread, and that calls portal_bind_shortcut, which blocks there while it listens. The steps
 * depend on each other: the bus connection carries the session, the session path goes into the
 * bind, and the main loop starts once the bind has succeeded. A failing step returns its error
 * text up to the task, where it is logged and shown to the user.
 */
#include "integration/shortcut/portal_shortcut.h"

#include <gio/gio.h>

#include "app/dialog_parent.h"
#include "app/dictation_command.h"
#include "app/i18n.h"
#include "base/immortal.h"
#include "base/log.h"
#include "base/thread.h"
#include "integration/notifications.h"
#include "integration/settings_window.h"
#include "integration/shortcut/shortcut_text.h"
#include "platform/portal/portal_helpers.h"
#include "platform/portal/portal_request.h"

namespace qb {
namespace {

constexpr const char* kGlobalShortcuts = "org.freedesktop.portal.GlobalShortcuts";

// Holds no state and binds nothing itself: the binding is made by start_portal_shortcut, so a
// change request is answered with a translated message.
class PortalShortcut final : public DictationShortcut {
 public:
  ShortcutBackend backend() const override { return ShortcutBackend::Portal; }
  void arm_cancel(bool) override {}
  Outcome change_shortcut(std::string_view, std::string_view) override {
    return fail(translate("desktop.shortcut.wayland"));
  }
};

void on_activated(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                  GVariant* body, gpointer) {
  // The type check comes first because reading a child with a format that does not match the body
  // is a programming error in GLib. Child 1 is the shortcut id, after the session path at 0; it is
  // borrowed from the body.
  if (!g_variant_is_of_type(body, G_VARIANT_TYPE("(osta{sv})"))) return;
  const gchar* id = nullptr;
  g_variant_get_child(body, 1, "&s", &id);
  if (g_strcmp0(id, "toggle") == 0) send_dictation_command(DictationCommand::Toggle);
}

// Ends the g_main_loop_run in portal_bind_shortcut, which passes its own loop as the user data.
void on_closed(GDBusConnection*, gboolean, GError*, gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

// The object path of the new session.
Expected<std::string> create_session(GDBusConnection* bus, const PortalTimings& timings) {
  // Two tokens with two uses: the first identifies the request whose answer is awaited, the second
  // becomes part of the session's object path.
  std::string token = fresh_handle_token();
  std::string session_token = fresh_handle_token();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
  Expected<VariantRef> results = portal_request(bus,
                                                {.interface = kGlobalShortcuts,
                                                 .name = "CreateSession",
                                                 .arguments = g_variant_new("(a{sv})", &options),
                                                 .handle_token = token},
                                                {.call_ms = static_cast<int>(timings.call_limit.count()),
                                                 .answer = timings.call_limit});
  if (!results) return fail(results.error());

  // The path is worked out from our own token and then compared with the answer, so the caller
  // gets a session that was made for this request.
  std::string session = portal_object_path(bus, "session", session_token);
  const gchar* answered = nullptr;
  // g_variant_lookup fails when the value has another type, so the handle is tried as a plain
  // string and then as an object path. Either way the text is borrowed from the results.
  if (!(g_variant_lookup(results->get(), "session_handle", "&s", &answered) ||
        g_variant_lookup(results->get(), "session_handle", "&o", &answered))) {
    return fail("the portal gave no session");
  }
  if (session != answered) return fail("the portal answered with another session");
  return session;
}

// Whether BindShortcuts' results hold the "toggle" shortcut: a desktop may answer success
// and bind nothing.
bool binds_toggle(GVariant* results) {
  GVariant* bound = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
  if (!bound) return false;
  bool found = false;
  GVariantIter iter;
  g_variant_iter_init(&iter, bound);
  const gchar* id = nullptr;
  GVariant* properties = nullptr;
  // The loop runs to its end even after a match: g_variant_iter_loop releases the properties of
  // the previous entry on its next call, so leaving early would leak them.
  while (g_variant_iter_loop(&iter, "(&s@a{sv})", &id, &properties)) {
    found = found || g_strcmp0(id, "toggle") == 0;
  }
  g_variant_unref(bound);
  return found;
}

// The trigger is sent as a preference, so the desktop may assign other keys. Success therefore
// rests on the id "toggle" in the answer and not on the keys.
Outcome bind_shortcuts(GDBusConnection* bus, const std::string& session, const std::string& trigger,
                       const PortalShortcutEnvironment& env) {
  std::string description = translate("desktop.launcher.toggle");
  std::string parent = env.parent_window();
  std::string token = fresh_handle_token();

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
  // g_variant_new takes over the contents of both builders, so neither needs clearing afterwards.
  GVariant* args = g_variant_new("(oa(sa{sv})sa{sv})", session.c_str(), &shortcuts, parent.c_str(), &options);
  // The desktop may ask the user first: no limit on the answer.
  Expected<VariantRef> results = portal_request(
      bus, {.interface = kGlobalShortcuts, .name = "BindShortcuts", .arguments = args, .handle_token = token},
      {.call_ms = static_cast<int>(env.timings.call_limit.count()), .answer = std::nullopt});
  if (!results) return fail(results.error());
  if (!binds_toggle(results->get())) return fail("the desktop bound no shortcut");
  return {};
}

}  // namespace

DictationShortcut& portal_shortcut() {
  static PortalShortcut& backend = make_immortal<PortalShortcut>();
  return backend;
}

// The timings keep their default of 10000 ms. The parent window is passed as a function, so it is
// asked for when the bind is made.
PortalShortcutEnvironment process_portal_shortcut_environment() {
  return {.register_host_app = [] { register_host_app(); }, .parent_window = dialog_parent_window};
}

Outcome portal_bind_shortcut(const PortalShortcutEnvironment& env, const std::string& trigger) {
  env.register_host_app();
  // Set up before subscribing, since GLib delivers a subscription's callbacks in the context that
  // is the thread's default at that moment; the loop below runs this same context.
  ThreadMainContext context;

  GError* error = nullptr;
  ConnectionRef bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) return fail(take_error(error));
  // GIO's default for a shared bus connection is to end the process when the bus goes away. With
  // FALSE the loop ends instead.
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);

  Expected<std::string> session = create_session(bus.get(), env.timings);
  if (!session) return fail(session.error());
  // Subscribed before the bind, so an activation that follows it at once is not missed.
  guint activated = g_dbus_connection_signal_subscribe(bus.get(), PORTAL_SERVICE, kGlobalShortcuts, "Activated",
                                                       PORTAL_OBJECT, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                       on_activated, nullptr, nullptr);
  if (Outcome bound = bind_shortcuts(bus.get(), *session, trigger, env); !bound) {
    // The connection is shared within the process and may outlive this call, so the subscription
    // has to be removed by hand.
    g_dbus_connection_signal_unsubscribe(bus.get(), activated);
    return bound;
  }
  // Listen for as long as the bus connection lives.
  MainLoopRef loop(g_main_loop_new(context.get(), FALSE));
  gulong closed = g_signal_connect(bus.get(), "closed", G_CALLBACK(on_closed), loop.get());
  // A connection that closed before the handler was attached has already sent its signal, and the
  // loop would then wait forever.
  if (!g_dbus_connection_is_closed(bus.get())) g_main_loop_run(loop.get());
  g_signal_handler_disconnect(bus.get(), closed);
  g_dbus_connection_signal_unsubscribe(bus.get(), activated);
  return {};
}

void portal_shortcut_task(const PortalShortcutEnvironment& env, const std::string& trigger) {
  Outcome listened = portal_bind_shortcut(env, trigger);
  // Success means that the shortcut was bound and that listening has since ended, so there is
  // nothing to report.
  if (listened) return;
  log_error("wayland shortcut", listened.error());
  show_notification(translate("desktop.notify.noShortcut.title"), translate("desktop.notify.noShortcut.text"));
  open_settings("dictation");
}

void start_portal_shortcut(const std::string& accelerator) {
  // Converted before the thread starts and captured by value, because the caller's string may be
  // gone when the thread runs.
  std::string trigger = portal_trigger(accelerator);
  spawn_resident_thread("wayland shortcut",
                        [trigger] { portal_shortcut_task(process_portal_shortcut_environment(), trigger); });
}

}  // namespace qb
