#pragma once
// The running application behind every AppHandle: the GTK application, the windows by
// label (made by the web-view module) and the program's handlers.
#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/shell.h"
#include "platform/shell/web_view.h"

namespace qb::shell::detail {

class Core final : public std::enable_shared_from_this<Core>, public WindowHost {
 public:
  explicit Core(ShellConfig config);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  RunResult run(const std::vector<std::string>& argv);

  // Main thread only from here on.
  Window* window(std::string_view label) const;
  Expected<Window*> create_window(const WindowConfig& config);
  void emit(std::string_view event, const Json& payload);
  void notify(const std::string& title, const std::string& body);
  // Asks the program's handler first when `code` is none (it may keep the program running).
  void request_exit(std::optional<int> code);

  // Called by the windows.
  // Takes the label by value: the window that owns the text is deleted here.
  void window_destroyed(std::string label) override;
  void invoke(Invocation& invocation) override;
  bool privileged(const std::string& label) const override;
  void close_window_later(std::string label) override;

  const ShellConfig& config() const { return config_; }
  AppHandle handle();

 private:
  static void on_startup(GApplication* app, gpointer self);
  static int on_command_line(GApplication* app, GApplicationCommandLine* command_line, gpointer self);
  void finish(int code);
  // Hands SIGTERM, SIGINT and SIGHUP to the program's handler through the event loop.
  void watch_end_signals();
  void stop_watching_end_signals();
  // Tells the program's handler; one that throws is logged and the shell goes on.
  void report_run_event(ExitRequested* exit, const WindowDestroyed* destroyed);
  void set_window_icon();

  ShellConfig config_;
  GtkApplication* app_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  bool started_ = false;
  bool gl_disabled_here_ = false;
  bool set_up_ = false;
  bool exiting_ = false;
  int exit_code_ = 0;
  std::vector<guint> end_signal_sources_;
  std::optional<std::string> setup_error_;
};

}  // namespace qb::shell::detail
