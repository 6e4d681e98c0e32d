/*
 * Turns calls on the application backend into messages a test can read: broadcasts, notifications
 * and window openings each go into a channel whose receiving end is public and whose sending end
 * stays private. The constructor makes the three channels, so recording works from the moment the
 * object exists. Windows are inert objects that the app owns until it is destroyed, while callers
 * get plain pointers to them.
 */
#include "tests/support/recording_app.h"

namespace qb::test {
namespace {

// A window that shows nothing: it keeps its label and size, and ignores the rest.
class BlankWindow final : public shell::Window {
 public:
  explicit BlankWindow(const shell::WindowConfig& config)
      : label_(config.label), size_(config.width, config.height) {}
  const std::string& label() const override { return label_; }
  void emit(std::string_view, const shell::Json&) override {}
  void unminimize() override {}
  void show() override {}
  void focus() override {}
  void center() override {}
  void close() override {}
  void set_resizable(bool) override {}
  // Kept, so inner_size() gives the last size asked for rather than the configured one.
  void set_size(double width, double height) override { size_ = {width, height}; }
  void set_min_size(std::optional<std::pair<double, double>>) override {}
  void set_max_size(std::optional<std::pair<double, double>>) override {}
  std::pair<double, double> inner_size() const override { return size_; }
  std::optional<shell::Monitor> current_monitor() const override { return std::nullopt; }
  std::string parent_window_id() const override { return ""; }

 private:
  std::string label_;
  std::pair<double, double> size_;
};

}  // namespace

RecordingApp::RecordingApp() {
  auto [notification_tx, notification_rx] = make_channel<std::pair<std::string, std::string>>();
  notification_sender_ = notification_tx;
  notifications = std::move(notification_rx);
  auto [window_tx, window_rx] = make_channel<std::string>();
  window_sender_ = window_tx;
  opened_windows = std::move(window_rx);
  auto [event_tx, event_rx] = make_channel<std::pair<std::string, shell::Json>>();
  event_sender_ = event_tx;
  events = std::move(event_rx);
}

void RecordingApp::emit(std::string_view event, const shell::Json& payload) {
  event_sender_.send({std::string(event), payload});
}

Expected<shell::Window*> RecordingApp::create_window(const shell::WindowConfig& config) {
  auto window = std::make_unique<BlankWindow>(config);
  // Taken before the move below, which leaves `window` empty.
  shell::Window* made = window.get();
  // Growth of the vector moves the owners, not the windows, so pointers given out earlier stay
  // valid.
  windows_.with([&](std::vector<std::unique_ptr<shell::Window>>& windows) { windows.push_back(std::move(window)); });
  window_sender_.send(config.url);
  return made;
}

void RecordingApp::notify(std::string_view title, std::string_view body) {
  notification_sender_.send({std::string(title), std::string(body)});
}

// Refuses every address with an error and records nothing.
Outcome RecordingApp::open_url(std::string_view) { return fail("no desktop to open addresses in tests"); }

}  // namespace qb::test
