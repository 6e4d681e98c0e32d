/*
 * Wraps a GTK window around a WebKit view and carries messages between the page and the host. The
 * constructor installs scripts, message handler and navigation policy before it loads the first
 * page. A page message runs through on_message to handle_message, which answers through a
 * BridgeReply; events go the other way through emit, as a script run in the page. When GTK
 * destroys the window, on_destroy clears window_ and view_ and tells the host, so the public
 * methods test those pointers before they use GTK.
 */
#include "platform/shell/web_window.h"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <atomic>
#include <charconv>
#include <cmath>
#include <exception>

#include "base/json_parse.h"
#include "base/log.h"
#include "platform/shell/bridge_script.h"
#include "platform/shell/compact_json.h"
#include "platform/shell/invocation.h"
#include "platform/shell/monitor.h"

namespace qb::shell {

namespace detail {
namespace {

int to_pixels(double logical) { return static_cast<int>(std::lround(logical)); }

// The answer of one bridge call: an envelope text handed back to the page's promise on
// the main thread. A reply dropped without an answer tells the page so.
class BridgeReply final : public Reply {
 public:
  // Takes a reference on the reply and on the context, because the answer may come long after
  // WebKit's signal has returned. The one answer that gets through releases both.
  BridgeReply(WebKitScriptMessageReply* reply, JSCContext* context, MainLoopAccess main_loop)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        main_loop_(main_loop) {}
  // Dropping the last owner counts as an answer, which also releases the two references.
  ~BridgeReply() override {
    if (!answered_) error("the command gave no answer");
  }

  // The text is spliced in unparsed, so it must be valid JSON already: "null" gives
  // {"ok":true,"value":null}.
  void ok_text(std::string json) override { answer("{\"ok\":true,\"value\":" + json + "}"); }
  void error(std::string text) override { answer(compact(Json{{"ok", false}, {"error", std::move(text)}})); }

 private:
  void answer(std::string envelope) {
    // The atomic exchange lets the first answer win, from whichever thread; a second would release
    // the references twice.
    if (answered_.exchange(true)) return;
    // The lambda copies the pointers and not `this`, as the BridgeReply may be gone before the
    // main loop runs it.
    main_loop_.run_or_post([reply = reply_, context = context_, envelope = std::move(envelope)] {
      JSCValue* value = jsc_value_new_string(context, envelope.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  MainLoopAccess main_loop_;
  std::atomic<bool> answered_{false};
};

}  // namespace

bool is_own_uri(const char* uri) {
  if (!uri) return false;
  const char* scheme = g_uri_peek_scheme(uri);  // interned, lower case
  // Text without a scheme gives null here. As the scheme comes back in lower case, kScheme must be
  // lower case to match.
  return scheme && std::string_view(scheme) == kScheme;
}

WebWindow::WebWindow(WindowHost& host, MainLoopAccess main_loop, WebKitWebContext* web_context,
                     const WindowConfig& config)
    : host_(host),
      main_loop_(main_loop),
      label_(config.label),
      resizable_(config.resizable),
      size_{to_pixels(config.width), to_pixels(config.height)} {
  if (config.min_size) min_size_ = std::pair{to_pixels(config.min_size->first), to_pixels(config.min_size->second)};
  if (config.max_size) max_size_ = std::pair{to_pixels(config.max_size->first), to_pixels(config.max_size->second)};
  content_ = webkit_user_content_manager_new();
  WebKitUserContentManager* content = content_;
  auto add_script = [&](const char* source) {
    WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  add_script(kBridgeScript);
  for (const std::string& source : config.init_scripts) add_script(source.c_str());
  // Connected before the handler is registered, so no message can arrive with nobody listening.
  // The signal's detail must be the same name as the registered handler.
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kBridgeHandler).c_str(),
                   G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler, nullptr);

  // Both properties can be set only at construction, hence g_object_new. The view starts with a
  // floating reference that gtk_container_add takes over below, so view_ is borrowed from the
  // window.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                       content, nullptr));
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  // The shell keeps GDK from loading OpenGL: our few small pages are drawn in software.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, size_.first, size_.second);
  gtk_window_set_decorated(window, config.decorations);
  if (config.transparent) {
    // Transparency needs three things together: an RGBA visual, set before the window is realized,
    // a window GTK does not paint, and a clear view background. Without an RGBA visual the default
    // one stays.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) {
      gtk_widget_set_visual(window_, visual);
    }
    gtk_widget_set_app_paintable(window_, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_window_set_resizable(window, resizable_);
  apply_geometry();
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

  std::string uri = std::string(kScheme) + "://app/" + config.url;
  webkit_web_view_load_uri(view_, uri.c_str());
  gtk_widget_show_all(window_);
  // Must follow gtk_widget_show_all, which realizes the window; before that there is no GdkWindow
  // to export.
  export_for_dialogs();
}

void WebWindow::export_for_dialogs() {
#ifdef GDK_WINDOWING_WAYLAND
  // The compositor names the exported surface a moment later; until then there is no id.
  // The export lasts as long as the window, so the name stays good for every dialog.
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (!gdk_window || !GDK_IS_WAYLAND_WINDOW(gdk_window)) return;
  exported_ = gdk_wayland_window_export_handle(
      gdk_window,
      [](GdkWindow*, const char* handle, gpointer self) {
        if (handle) static_cast<WebWindow*>(self)->export_handle_ = handle;
      },
      this, nullptr);
#endif
}

WebWindow::~WebWindow() {
  // The content manager may outlive this window inside WebKit: no late message may reach it.
  g_signal_handlers_disconnect_by_data(content_, this);
  g_object_unref(content_);
  // Still set only when this object is deleted while its window is alive. The handlers go first,
  // or gtk_widget_destroy would call on_destroy, which has the host delete the object a second
  // time.
  if (window_) {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(window_, this);
#ifdef GDK_WINDOWING_WAYLAND
    // No late handle may reach this object.
    if (exported_) gdk_wayland_window_unexport_handle(gtk_widget_get_window(window_));
#endif
    gtk_widget_destroy(window_);
  }
}

void WebWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  g_signal_handlers_disconnect_by_data(window->view_, window);
  // Cleared before the host is told: the destructor then sees null and does not destroy the window
  // again. Nothing may touch `window` after the host call.
  window->window_ = nullptr;
  window->view_ = nullptr;
  window->host_.window_destroyed(window->label_);  // deletes the window
}

bool WebWindow::shows_own_page() const { return view_ && is_own_uri(webkit_web_view_get_uri(view_)); }

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
  // FALSE leaves the decision to WebKit; TRUE says it has been made here. New windows are refused
  // whatever their URI, even one of our own scheme.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (is_own_uri(uri)) return FALSE;
  // Query and fragment may hold anything: only where it led is logged.
  std::string target = uri ? uri : "(none)";
  // Without ? or # the search gives npos and the whole text stays; `page?q=1#top` is logged as
  // `page`.
  target = target.substr(0, target.find_first_of("?#"));
  log_error("shell", "refused to leave the program's pages for " + target);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean WebWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self) {
  static_cast<WebWindow*>(self)->handle_message(value, reply);
  return TRUE;
}

void WebWindow::handle_message(JSCValue* value, WebKitScriptMessageReply* raw_reply) {
  auto reply = std::make_shared<BridgeReply>(raw_reply, jsc_value_get_context(value), main_loop_);
  if (!shows_own_page()) {
    reply->error("only the program's own pages may use its bridge");
    return;
  }
  // A value that is not a string is read as empty text and ends as a malformed message.
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  // The envelope is one level around the arguments, which may nest as deep as any JSON we read.
  Expected<Json, JsonRefusal> parsed = parse_json(text ? text : "", kJsonDepthLimit + 1);
  g_free(text);
  if (!parsed && parsed.error() == JsonRefusal::TooDeep) {
    reply->error("the arguments of a command cannot be decoded: " + describe(JsonRefusal::TooDeep));
    return;
  }
  Json message = parsed ? std::move(*parsed) : Json();
  if (!message.is_object() || !message.contains("kind") || !message["kind"].is_string()) {
    reply->error("malformed bridge message");
    return;
  }
  const std::string kind = message["kind"];
  if (kind == "invoke") {
    if (!message.contains("command") || !message["command"].is_string()) {
      reply->error("malformed bridge message");
      return;
    }
    // A missing `args` counts as an empty object; one that is there but is, say, the number 5 is
    // refused.
    Json args = message.value("args", Json::object());
    if (!args.is_object()) {
      reply->error("the arguments of a command must be an object");
      return;
    }
    Invocation invocation{message["command"], std::move(args), label_, reply};
    host_.invoke(invocation);
    return;
  }
  // Past this point a window needs the host's privilege. Invocations went out above without it,
  // with label_ telling the host who calls.
  if (!host_.privileged(label_)) {
    reply->error("the window \"" + label_ + "\" may not use " + kind);
    return;
  }
  if (kind == "listen" && message.contains("event") && message["event"].is_string()) {
    // Names are only added, so an event asked for once keeps coming until the window is gone;
    // asking twice changes nothing.
    listened_.insert(message["event"].get<std::string>());
    reply->ok_text("null");
  } else if (kind == "close") {
    // Answered first: closing takes away the view whose page waits for this reply.
    reply->ok_text("null");
    host_.close_window_later(label_);
  } else if (kind == "start-dragging") {
    start_dragging();
    reply->ok_text("null");
  } else {
    reply->error("unknown bridge operation: " + kind);
  }
}

void WebWindow::emit(std::string_view event, const Json& payload) {
  if (!view_ || !listened_.contains(event)) return;
  // Both arguments go in as JSON, which reads as script literals: event tick with {"n":1} calls
  // the dispatch function with ("tick", {"n":1}). No callback is given, so the result and any
  // script error are not seen here.
  std::string script = std::string("window.") + kDispatchFunction + "(" + compact(Json(std::string(event))) + ", " +
                       compact(payload) + ");";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void WebWindow::start_dragging() {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(window_), GDK_BUTTON_PRIMARY, x, y, gtk_get_current_event_time());
}

void WebWindow::unminimize() {
  if (window_) gtk_window_deiconify(GTK_WINDOW(window_));
}

void WebWindow::show() {
  if (window_) gtk_widget_show(window_);
}

void WebWindow::focus() {
  if (window_) gtk_window_present(GTK_WINDOW(window_));
}

void WebWindow::center() {
  if (!window_) return;
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window)
                                   : gdk_display_get_primary_monitor(display);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  // The work area leaves out panels and need not start at 0: an 800 by 600 window in a 1920 by
  // 1050 area at (0, 30) goes to (560, 255).
  gtk_window_move(GTK_WINDOW(window_), area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

void WebWindow::close() {
  if (window_) gtk_window_close(GTK_WINDOW(window_));
}

void WebWindow::set_resizable(bool on) {
  resizable_ = on;
  if (!window_) return;
  gtk_window_set_resizable(GTK_WINDOW(window_), on);
  apply_geometry();
}

void WebWindow::set_size(double width, double height) {
  // size_ holds the last size asked for, not one the user dragged to. apply_geometry holds a fixed
  // window at it; the resize below changes a resizable one.
  size_ = {to_pixels(width), to_pixels(height)};
  if (!window_) return;
  apply_geometry();
  gtk_window_resize(GTK_WINDOW(window_), size_.first, size_.second);
}

void WebWindow::set_min_size(std::optional<std::pair<double, double>> size) {
  min_size_.reset();
  if (size) min_size_ = std::pair{to_pixels(size->first), to_pixels(size->second)};
  if (window_) apply_geometry();
}

void WebWindow::set_max_size(std::optional<std::pair<double, double>> size) {
  max_size_.reset();
  if (size) max_size_ = std::pair{to_pixels(size->first), to_pixels(size->second)};
  if (window_) apply_geometry();
}

// A window that may not be resized takes its content's size in GTK, so it is held at
// its set size by a size request; otherwise the bounds are geometry hints.
void WebWindow::apply_geometry() {
  if (resizable_) {
    // -1 withdraws an earlier request, which would otherwise stay as a lower limit.
    gtk_widget_set_size_request(window_, -1, -1);
  } else {
    gtk_widget_set_size_request(window_, size_.first, size_.second);
  }
  GdkGeometry geometry{};
  int hints = 0;
  if (min_size_) {
    geometry.min_width = min_size_->first;
    geometry.min_height = min_size_->second;
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (max_size_) {
    geometry.max_width = max_size_->first;
    geometry.max_height = max_size_->second;
    hints |= GDK_HINT_MAX_SIZE;
  }
  // Each call replaces the hints before it, so both bounds are built anew here. With only a
  // minimum set, the mask holds MIN_SIZE alone and the zero maximum is ignored.
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, static_cast<GdkWindowHints>(hints));
}

std::pair<double, double> WebWindow::inner_size() const {
  int width = size_.first, height = size_.second;
  if (window_) gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  return {width, height};
}

std::optional<Monitor> WebWindow::current_monitor() const {
  GdkWindow* gdk_window = window_ ? gtk_widget_get_window(window_) : nullptr;
  if (!gdk_window) return std::nullopt;
  return monitor_of(gdk_display_get_monitor_at_window(gtk_widget_get_display(window_), gdk_window));
}

std::string WebWindow::parent_window_id() const {
#ifdef GDK_WINDOWING_X11
  GdkWindow* gdk_window = window_ ? gtk_widget_get_window(window_) : nullptr;
  if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) {
    char digits[32];
    // Hexadecimal without a prefix: XID 0x3a00007 gives x11:3a00007. to_chars writes no
    // terminator, hence the string from a range; 32 characters hold any 64-bit id.
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, gdk_x11_window_get_xid(gdk_window), 16);
    return "x11:" + std::string(digits, end);
  }
#endif
  // While the compositor has not yet named the surface there is no id to give, so the result is
  // empty.
  if (!export_handle_.empty()) return "wayland:" + export_handle_;
  return "";
}

}  // namespace detail
}  // namespace qb::shell
