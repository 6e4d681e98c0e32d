#pragma once
// The web-view part of the shell lives in a module of its own (a shared library with
// WebKitGTK), loaded when the first window is made: a program that shows no window never
// maps WebKit. This is the whole interface between the shell and that module; it names
// neither GTK nor WebKit.
#include <functional>
#include <memory>
#include <string>

#include "platform/shell/shell.h"

namespace qb::shell::detail {

// What the module's windows need of the shell. Main thread only.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // The window's GTK window is gone; the host deletes the window here.
  virtual void window_destroyed(std::string label) = 0;
  virtual void invoke(Invocation& invocation) = 0;
  virtual bool privileged(const std::string& label) const = 0;
  // Closes the window once the current main-loop task is done.
  virtual void close_window_later(std::string label) = 0;
};

// The shell's main loop as the module reaches it; alive for the whole process.
struct MainLoopAccess {
  void (*run_or_post)(std::function<void()> task);  // at once on the main thread, else queued
};

// The module: made once, by its entry point, and kept to the end of the process.
class WebViewModule {
 public:
  virtual ~WebViewModule() = default;
  // A new window showing `config.url` of the program's pages. Main thread only.
  virtual std::unique_ptr<Window> create_window(WindowHost& host, const WindowConfig& config) = 0;
};

// The module's one exported function: builds the module's web context for the program's
// pages (`context` need not outlive the call; its assets are constant data).
using WebViewEntry = WebViewModule* (*)(const AppContext& context, MainLoopAccess main_loop);
inline constexpr const char* kWebViewEntryName = "quorbell_web_view_module";

}  // namespace qb::shell::detail
