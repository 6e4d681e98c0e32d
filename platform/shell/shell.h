#pragma once
// The web-view application shell: one GTK application (single instance over the
// session bus), windows that show the embedded pages through the program's own
// URI scheme, the page bridge, broadcast events, run events and one-shot tasks on the
// main thread.
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace qb::assets {
struct AssetTable;
}

namespace qb::shell {

using Json = nlohmann::json;

// The program's own address scheme: pages load from "quorbell://app/<path>".
inline constexpr const char* kScheme = "quorbell";

// The one-shot answer of a page call. May be answered from any thread; the answer
// is carried to the main thread. Answering twice is ignored.
class Reply {
 public:
  virtual ~Reply() = default;
  // The value as compact JSON text, handed to the page as it stands: objects keep the key
  // order of the text. The text must be one well-formed JSON value.
  virtual void ok_text(std::string json) = 0;
  virtual void error(std::string text) = 0;
  // The value written compact, object keys in ascending byte order.
  void ok(const Json& value);
};
using ReplyPtr = std::shared_ptr<Reply>;

// One page call (platform/shell/invocation.h).
struct Invocation;
// Returns false when it does not know the command (the shell then answers with its own text).
using InvokeHandler = std::function<bool(Invocation&)>;

// Run events of the event loop.
struct ExitRequested {
  std::optional<int> code;  // none when the last window closed
  bool prevent = false;     // set by the handler; honoured only when there is no code
};
struct WindowDestroyed {
  std::string label;
};
using RunEventHandler = std::function<void(ExitRequested*, const WindowDestroyed*)>;

struct Monitor {
  double height_px = 0;  // physical pixels
  double scale = 1;
};

struct WindowConfig {
  std::string label;
  std::string url;  // relative to the program's own assets, e.g. "settings.html#account"
  std::string title;
  std::vector<std::string> init_scripts;  // run in every frame before the page's scripts
  double width = 800, height = 600;       // logical pixels (inner size)
  std::optional<std::pair<double, double>> min_size, max_size;  // logical pixels
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool center = false;
};

// A web-view window. Main thread only.
//
// Its pages reach the program through the global `__QRB__`: `invoke(command, args)`
// gives a promise of the command's JSON answer, or rejects with its plain error text;
// `listen(event, handler)` gives a promise of the function that stops listening;
// `window.close()` and `window.startDragging()` act on the page's own window. Listening,
// closing and dragging are for the windows named in `AppContext::privileged_windows`.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  // Sends the event to this window's page when it listens to it.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  virtual void unminimize() = 0;
  virtual void show() = 0;
  virtual void focus() = 0;
  virtual void center() = 0;
  virtual void close() = 0;
  virtual void set_resizable(bool on) = 0;
  virtual void set_size(double width, double height) = 0;
  virtual void set_min_size(std::optional<std::pair<double, double>> size) = 0;
  virtual void set_max_size(std::optional<std::pair<double, double>> size) = 0;
  virtual std::pair<double, double> inner_size() const = 0;  // logical pixels
  virtual std::optional<Monitor> current_monitor() const = 0;
  // "x11:<xid hex>" or "wayland:<handle>" parent id for portal dialogs; empty when none.
  virtual std::string parent_window_id() const = 0;
};

// What an AppHandle reaches: the running shell, or a test's stand-in for it. Each
// operation keeps the promise that the handle's own comment gives.
class AppBackend {
 public:
  virtual ~AppBackend() = default;
  virtual void run_on_main(std::function<void()> task) = 0;
  virtual void post_to_main(std::function<void()> task) = 0;
  virtual bool on_main_thread() const = 0;
  virtual void emit(std::string_view event, const Json& payload) = 0;
  virtual Window* window(std::string_view label) = 0;
  virtual Expected<Window*> create_window(const WindowConfig& config) = 0;
  virtual std::optional<Monitor> primary_monitor() const = 0;
  virtual void notify(std::string_view title, std::string_view body) = 0;
  virtual Outcome open_url(std::string_view url) = 0;
  virtual void exit(int code) = 0;
};

// The cheap handle that reaches the running application from any thread.
class AppHandle {
 public:
  // Runs the task on the main thread: at once when called there, else posted.
  void run_on_main(std::function<void()> task) const { backend_->run_on_main(std::move(task)); }
  // Always posts the task to the main loop, even from the main thread.
  void post_to_main(std::function<void()> task) const { backend_->post_to_main(std::move(task)); }
  bool on_main_thread() const { return backend_->on_main_thread(); }

  // Sends an event to the pages of every window that listen to it (a null payload for
  // none). Any thread.
  void emit(std::string_view event, const Json& payload) const { backend_->emit(event, payload); }

  // Main thread only; elsewhere they log, give nothing and make nothing.
  Window* window(std::string_view label) const { return backend_->window(label); }
  // The new window, never null; the error text on failure.
  Expected<Window*> create_window(const WindowConfig& config) const { return backend_->create_window(config); }
  std::optional<Monitor> primary_monitor() const { return backend_->primary_monitor(); }

  // The shell's fallback notification layer and URL opener. Any thread.
  void notify(std::string_view title, std::string_view body) const { backend_->notify(title, body); }
  Outcome open_url(std::string_view url) const { return backend_->open_url(url); }

  // Ends the event loop with this exit code. Any thread.
  void exit(int code) const { backend_->exit(code); }

  // Made by the shell (or a test); a default handle reaches no application and must not be used.
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppBackend> backend) : backend_(std::move(backend)) {}

 private:
  std::shared_ptr<AppBackend> backend_;
};

// The fixed description of the program that the shell runs.
struct AppContext {
  std::string product_name;
  std::string binary_name;
  std::string package_name;
  std::string version;
  std::string identifier;  // also the single-instance name on the session bus
  std::string description;
  // The default icon of the program's windows, a PNG; constant data.
  std::span<const unsigned char> window_icon_png;
  // The embedded page files served under `kScheme`; constant data, never null.
  const assets::AssetTable* assets = nullptr;
  // Sent with every page answer, its "script-src" extended by the script digests.
  std::string content_security_policy;
  // Labels of the windows whose pages may use the shell's own operations (listen to
  // events, close and drag their window). Every page of the program's own scheme may
  // call the program's commands, in any window.
  std::vector<std::string> privileged_windows;
};

// Called on the main thread with a second start's arguments (program path first) and
// working folder.
using SecondInstanceHandler = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;
// Runs once on the main thread as the event loop starts; an error text ends the start.
using SetupHandler = std::function<Outcome(const AppHandle& app)>;

// Called on the main thread, from the event loop (never inside a signal handler), when
// SIGTERM, SIGINT or SIGHUP asks the running instance to end; with the signal's number.
using EndSignalHandler = std::function<void(const AppHandle& app, int signal)>;

struct ShellConfig {
  AppContext context;
  InvokeHandler invoke;
  SetupHandler setup;
  RunEventHandler on_run_event;
  SecondInstanceHandler on_second_instance;
  // Without it those signals end the process at once, as they do by default.
  EndSignalHandler on_end_signal;
};

struct RunResult {
  int exit_code = 0;
  std::string start_error;  // empty when the start succeeded
};

// Builds the application from `argv` (program path first) and runs its event loop on the
// calling thread, which becomes the main thread. A second start hands its arguments to
// the running instance and returns exit code 0 at once; when that hand-over fails the
// result carries "failed to forward arguments to the running instance: {}".
RunResult run(ShellConfig config, const std::vector<std::string>& argv);

}  // namespace qb::shell
