// The GTK application behind the shell: single instance over the session bus, the
// windows, run events and the handle that reaches it all from any thread.
#include <nlohmann/json.hpp>

#include <gio/gio.h>
#include <glib-unix.h>

#include <csignal>
#include <memory>
#include <string>

#include "base/log.h"
#include "base/thread.h"
#include "platform/shell/core.h"
#include "platform/shell/invocation.h"
#include "platform/shell/single_instance.h"
#include "platform/shell/main_loop.h"
#include "platform/shell/monitor.h"
#include "platform/shell/web_view_loader.h"

namespace qb::shell {
namespace detail {
namespace {

RunResult forwarding_failed(std::string_view reason) { return {1, forwarding_failed_text(reason)}; }

// The message of `error`, which is freed.
std::string take_message(GError* error) {
  std::string message = error->message;
  g_error_free(error);
  return message;
}

}  // namespace

Core::Core(ShellConfig config) : config_(std::move(config)) {}

Core::~Core() {
  if (app_) g_object_unref(app_);
}

RunResult Core::run(const std::vector<std::string>& argv) {
  if (!config_.context.assets) return {1, "the application context holds no page files"};
  set_main_thread();
  // GDK on X11 would load an OpenGL driver as it opens the display, only to rank visuals
  // for GL drawing that the tray never does: with a software driver that is over 50 MiB
  // resident for the life of the process. Our windows draw without GL (see the web-view
  // module). Set before any thread of GLib runs; taken back out once GDK has read it, so
  // programs we start do not inherit it. A value the user set is left alone.
  gl_disabled_here_ = !g_getenv("GDK_GL") && g_setenv("GDK_GL", "disable", FALSE);
  // Without the session bus GApplication would quietly run as an instance of its own, and
  // a start could not tell whether one already runs: the start ends here instead, before
  // anything is shown or grabbed. The connection is held so registering finds the same one.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return forwarding_failed(take_message(error));

  app_ = gtk_application_new(config_.context.identifier.c_str(), APPLICATION_FLAGS);
  g_signal_connect(app_, "startup", G_CALLBACK(on_startup), this);
  g_signal_connect(app_, "command-line", G_CALLBACK(on_command_line), this);

  // Registering finds out whether another instance holds our name; it fails when that
  // instance cannot be reached. Once the name is ours, others may ask us to end while
  // registering still sets up the display: an end signal from then on waits for the event
  // loop. A second start hands over and ends as signals end it by default.
  watch_end_signals();
  const bool registered = g_application_register(G_APPLICATION(app_), nullptr, &error);
  g_object_unref(bus);
  const bool remote = registered && g_application_get_is_remote(G_APPLICATION(app_));
  if (!registered || remote) stop_watching_end_signals();
  if (!registered) return forwarding_failed(take_message(error));

  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  int status = g_application_run(G_APPLICATION(app_), static_cast<int>(argv.size()), args.data());

  windows_.clear();
  if (remote) {
    // The running instance always answers 0; anything else means the hand-over failed.
    if (status == 0) return {0, ""};
    return forwarding_failed("exit status " + std::to_string(status));
  }
  if (setup_error_) return {1, *setup_error_};
  return {exit_code_, ""};
}

void Core::on_startup(GApplication* app, gpointer self) {
  auto* core = static_cast<Core*>(self);
  // The program lives in the tray: no window is no reason to end.
  g_application_hold(app);
  if (core->gl_disabled_here_) g_unsetenv("GDK_GL");  // read as GTK opened the display
  core->started_ = true;
  core->set_window_icon();
}

void Core::watch_end_signals() {
  if (!config_.on_end_signal) return;
  // In the running instance the sources stay for the life of the process: a signal that
  // comes before the event loop runs is handled once it does, and one that comes after it
  // has ended waits undispatched, so the end already under way runs to its close.
  struct Watch {
    std::weak_ptr<Core> core;
    int signal;
  };
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    end_signal_sources_.push_back(g_unix_signal_add_full(
        G_PRIORITY_HIGH, signal,
        +[](gpointer data) -> gboolean {
          const Watch& watch = *static_cast<Watch*>(data);
          if (std::shared_ptr<Core> core = watch.core.lock()) {
            (void)run_guarded("end signal", [&] { core->config_.on_end_signal(core->handle(), watch.signal); });
          }
          return G_SOURCE_CONTINUE;
        },
        new Watch{weak_from_this(), signal}, +[](gpointer data) { delete static_cast<Watch*>(data); }));
  }
}

void Core::stop_watching_end_signals() {
  // The last source of a signal gone, GLib gives it back its default action.
  for (guint source : end_signal_sources_) g_source_remove(source);
  end_signal_sources_.clear();
}

void Core::set_window_icon() {
  const auto& png = config_.context.window_icon_png;
  if (png.empty()) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GError* error = nullptr;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) &&
      gdk_pixbuf_loader_close(loader, &error)) {
    gtk_window_set_default_icon(gdk_pixbuf_loader_get_pixbuf(loader));
  } else {
    log_error("window icon", error->message);
    g_error_free(error);
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

int Core::on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer self) {
  auto* core = static_cast<Core*>(self);
  if (g_application_command_line_get_is_remote(command_line)) {
    int argc = 0;
    char** argv = g_application_command_line_get_arguments(command_line, &argc);
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    const char* cwd = g_application_command_line_get_cwd(command_line);
    if (core->config_.on_second_instance) {
      // Logged there; the second start has gone and awaits no answer.
      (void)run_guarded("second start", [&] { core->config_.on_second_instance(args, cwd ? cwd : ""); });
    }
    return 0;
  }
  if (core->set_up_) return 0;
  core->set_up_ = true;
  if (core->config_.setup) {
    Expected<Outcome> set_up = catch_failure([&] { return core->config_.setup(core->handle()); });
    if (!set_up) {
      core->setup_error_ = set_up.error();
    } else if (!*set_up) {
      core->setup_error_ = set_up->error();
    }
  }
  if (core->setup_error_) core->finish(1);
  return 0;
}

Window* Core::window(std::string_view label) const {
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second.get();
}

Expected<Window*> Core::create_window(const WindowConfig& config) {
  if (!started_ || exiting_) return fail("the application is not running");
  if (windows_.contains(config.label)) return fail("a window labelled \"" + config.label + "\" already exists");
  Expected<WebViewModule*> web_view = load_web_view(config_.context);
  if (!web_view) return fail(web_view.error());
  std::unique_ptr<Window> window = (*web_view)->create_window(*this, config);
  Window* made = window.get();
  windows_.emplace(config.label, std::move(window));
  return made;
}

void Core::emit(std::string_view event, const Json& payload) {
  for (auto& [label, window] : windows_) window->emit(event, payload);
}

void Core::notify(const std::string& title, const std::string& body) {
  if (!app_) return;
  GNotification* notification = g_notification_new(title.c_str());
  g_notification_set_body(notification, body.c_str());
  g_application_send_notification(G_APPLICATION(app_), nullptr, notification);
  g_object_unref(notification);
}

void Core::request_exit(std::optional<int> code) {
  if (exiting_ || !app_) return;
  ExitRequested request{code};
  report_run_event(&request, nullptr);
  if (!code && request.prevent) return;
  finish(code.value_or(0));
}

void Core::finish(int code) {
  if (exiting_) return;
  exiting_ = true;
  exit_code_ = code;
  windows_.clear();
  g_application_release(G_APPLICATION(app_));
  g_application_quit(G_APPLICATION(app_));
}

void Core::window_destroyed(std::string label) {
  auto found = windows_.find(label);
  if (found == windows_.end()) return;
  windows_.erase(found);
  if (exiting_) return;
  WindowDestroyed destroyed{std::move(label)};
  report_run_event(nullptr, &destroyed);
  if (windows_.empty()) request_exit(std::nullopt);
}

void Core::report_run_event(ExitRequested* exit, const WindowDestroyed* destroyed) {
  if (!config_.on_run_event) return;
  (void)run_guarded("run event", [&] { config_.on_run_event(exit, destroyed); });
}

void Core::invoke(Invocation& invocation) {
  Outcome handled = catch_failure([&] {
    if (config_.invoke && config_.invoke(invocation)) return;
    invocation.reply->error("unknown command: " + invocation.command);
  });
  if (!handled) invocation.reply->error(handled.error());
}

void Core::close_window_later(std::string label) {
  post_task([core = shared_from_this(), label = std::move(label)] {
    if (Window* window = core->window(label)) window->close();
  });
}

bool Core::privileged(const std::string& label) const {
  for (const std::string& allowed : config_.context.privileged_windows) {
    if (allowed == label) return true;
  }
  return false;
}

}  // namespace detail

namespace {

// GTK is not thread-safe: window work from another thread is refused, not attempted.
bool on_main_or_log(const char* what) {
  if (detail::is_main_thread()) return true;
  log_error("shell", std::string(what) + " called off the main thread");
  return false;
}

// The running application as the handles reach it.
class ShellBackend final : public AppBackend {
 public:
  explicit ShellBackend(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

  void run_on_main(std::function<void()> task) override { detail::run_or_post(std::move(task)); }

  void post_to_main(std::function<void()> task) override { detail::post_task(std::move(task)); }

  bool on_main_thread() const override { return detail::is_main_thread(); }

  void emit(std::string_view event, const Json& payload) override {
    detail::run_or_post([core = core_, event = std::string(event), payload] { core->emit(event, payload); });
  }

  Window* window(std::string_view label) override {
    return on_main_or_log("window lookup") ? core_->window(label) : nullptr;
  }

  Expected<Window*> create_window(const WindowConfig& config) override {
    if (!on_main_or_log("window creation")) return fail("windows are made on the main thread only");
    return core_->create_window(config);
  }

  std::optional<Monitor> primary_monitor() const override {
    if (!on_main_or_log("monitor query")) return std::nullopt;
    GdkDisplay* display = gdk_display_get_default();
    return display ? detail::monitor_of(gdk_display_get_primary_monitor(display)) : std::nullopt;
  }

  void notify(std::string_view title, std::string_view body) override {
    detail::run_or_post([core = core_, title = std::string(title), body = std::string(body)] {
      core->notify(title, body);
    });
  }

  Outcome open_url(std::string_view url) override {
    GError* failure = nullptr;
    if (g_app_info_launch_default_for_uri(std::string(url).c_str(), nullptr, &failure)) return {};
    Outcome refused = fail(failure->message);
    g_error_free(failure);
    return refused;
  }

  void exit(int code) override {
    detail::run_or_post([core = core_, code] { core->request_exit(code); });
  }

 private:
  std::shared_ptr<detail::Core> core_;
};

}  // namespace

AppHandle detail::Core::handle() { return AppHandle(std::make_shared<ShellBackend>(shared_from_this())); }

RunResult run(ShellConfig config, const std::vector<std::string>& argv) {
  auto core = std::make_shared<detail::Core>(std::move(config));
  return core->run(argv);
}

}  // namespace qb::shell
