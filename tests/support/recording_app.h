#pragma once
// A stand-in for the running shell, for tests of the modules that reach the application:
// main-thread work runs at once on the calling thread, and what the program asked of the
// shell (notifications, windows) is recorded.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "base/guarded.h"
#include "platform/shell/shell.h"

namespace qb::test {

class RecordingApp final : public shell::AppBackend {
 public:
  RecordingApp();

  // Title and body of each notification of the shell's own layer.
  Receiver<std::pair<std::string, std::string>> notifications;
  // The address of each window made. No window stays open, so every opening makes one.
  Receiver<std::string> opened_windows;
  // Name and payload of each event broadcast to the pages.
  Receiver<std::pair<std::string, shell::Json>> events;

  void run_on_main(std::function<void()> task) override { task(); }
  void post_to_main(std::function<void()> task) override { task(); }
  bool on_main_thread() const override { return true; }
  void emit(std::string_view event, const shell::Json& payload) override;
  shell::Window* window(std::string_view) override { return nullptr; }
  Expected<shell::Window*> create_window(const shell::WindowConfig& config) override;
  std::optional<shell::Monitor> primary_monitor() const override { return std::nullopt; }
  void notify(std::string_view title, std::string_view body) override;
  Outcome open_url(std::string_view url) override;
  void exit(int) override {}

 private:
  Sender<std::pair<std::string, std::string>> notification_sender_;
  Sender<std::string> window_sender_;
  Sender<std::pair<std::string, shell::Json>> event_sender_;
  Guarded<std::vector<std::unique_ptr<shell::Window>>> windows_;
};

}  // namespace qb::test
