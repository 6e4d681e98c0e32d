// The program's own pages in the real settings window (WebKitGTK on an Xvfb display) through
// the real bridge: the texts come from the catalogue under the page policy, and real pointer
// input drags the window from an empty spot and closes it with the frame's close button.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "integration/settings_window_view.h"
#include "platform/shell/invocation.h"
#include "platform/shell/shell.h"
#include "tests/support/page_shell.h"
#include "tests/support/shell_waits.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>

namespace qb {
namespace {

using shell::AppHandle;
using shell::Json;

// Reports the page once it is shown: its texts, its frame and any refused content.
constexpr const char* kProbeScript = R"JS(
  (() => {
    if (window !== window.top) return;
    const refused = [];
    document.addEventListener('securitypolicyviolation', (event) => refused.push(event.violatedDirective));
    const report = () => {
      const root = document.documentElement;
      if (root.classList.contains('page-hidden')) return setTimeout(report, 20);
      const close = document.getElementById('win-close').getBoundingClientRect();
      window.__QRB__.invoke('report', {
        label: document.querySelector('.brand-name').textContent,
        close: document.getElementById('win-close').title,
        closeCentre: [close.left + close.width / 2, close.top + close.height / 2],
        rounded: root.classList.contains('rounded'),
        refused,
      });
    };
    window.addEventListener('load', report);
  })();
)JS";

using test::arm_watchdog;
using test::when;

// Where the window's top-left corner is on the screen.
std::optional<std::pair<int, int>> screen_position(const std::string& parent_window_id) {
  if (parent_window_id.rfind("x11:", 0) != 0) return std::nullopt;
  const ::Window window = std::stoul(parent_window_id.substr(4), nullptr, 16);
  Display* display = XOpenDisplay(nullptr);
  if (!display) return std::nullopt;
  int x = 0, y = 0;
  ::Window child = 0;
  const bool ok = XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
  XCloseDisplay(display);
  if (!ok) return std::nullopt;
  return std::pair{x, y};
}

// Real pointer input through the X server, off the main loop so the window keeps answering;
// `done` is set once the input was sent.
std::thread pointer(const std::string& steps, std::atomic<bool>* done = nullptr) {
  return std::thread([steps, done] {
    EXPECT_EQ(std::system(("xdotool " + steps).c_str()), 0) << steps;
    if (done) *done = true;
  });
}

TEST(PageView, SettingsPageShowsItsTextsMovesAndCloses) {
  AppHandle app;
  std::optional<Json> report;
  std::optional<std::pair<int, int>> start, moved;
  std::atomic<bool> dragged = false;
  std::vector<std::thread> input;
  bool destroyed = false;

  shell::ShellConfig config = test::page_shell_config("app.quorbell.test.pageview");
  config.invoke = [&](shell::Invocation& call) {
    if (call.command != "report") return false;
    report = call.args;
    call.reply->ok(nullptr);
    return true;
  };
  config.setup = [&](const AppHandle& handle) -> Outcome {
    app = handle;
    arm_watchdog(app);
    shell::WindowConfig window = settings_window_config("microphone", "en", 660);
    window.init_scripts.push_back(kProbeScript);
    if (auto made = app.create_window(window); !made) return fail(made.error());
    auto position = [&] { return screen_position(app.window(SETTINGS_WINDOW_LABEL)->parent_window_id()); };
    when([&] { return report.has_value(); }, [&, position] {
      start = position();
      if (!start) return app.exit(1);
      // Press on an empty spot of the page and move past the threshold; once the page has had
      // time to ask for the move (generous: the machine may be busy), move on in small steps.
      const int x = start->first + 400, y = start->second + 400;
      std::string steps = "mousemove " + std::to_string(x) + " " + std::to_string(y) + " sleep 0.3 mousedown 1" +
                          " sleep 0.3 mousemove " + std::to_string(x + 10) + " " + std::to_string(y + 10) + " sleep 2";
      for (int step = 1; step <= 5; ++step) {
        steps += " mousemove " + std::to_string(x + 10 + 10 * step) + " " + std::to_string(y + 10 + 6 * step) +
                 " sleep 0.2";
      }
      input.push_back(pointer(steps + " sleep 0.5 mouseup 1", &dragged));
      // The X server places the window a little after the last motion.
      auto settled = std::make_shared<int>(0);
      when([&, position, settled] {
        if (!dragged) return false;
        const auto now = position();
        return (now && *now != *start) || ++*settled > 400;
      }, [&, position] {
        moved = position();
        if (!moved) return app.exit(1);
        const auto& centre = (*report)["closeCentre"];
        const int cx = moved->first + centre[0].get<int>(), cy = moved->second + centre[1].get<int>();
        input.push_back(pointer("mousemove " + std::to_string(cx) + " " + std::to_string(cy) + " sleep 0.2 click 1"));
      });
    });
    return {};
  };
  config.on_run_event = [&](shell::ExitRequested* exit, const shell::WindowDestroyed* gone) {
    if (gone && gone->label == SETTINGS_WINDOW_LABEL) {
      destroyed = true;
      app.exit(0);
    }
    if (exit && !exit->code) exit->prevent = true;
  };

  shell::RunResult result = shell::run(config, {"page_view_test"});
  for (std::thread& sender : input) sender.join();
  ASSERT_EQ(result.start_error, "");
  EXPECT_EQ(result.exit_code, 0);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ((*report)["label"], "Settings");
  EXPECT_EQ((*report)["close"], "Close");
  EXPECT_EQ((*report)["rounded"], true);
  EXPECT_EQ((*report)["refused"], Json::array());
  ASSERT_TRUE(start && moved);
  EXPECT_EQ(moved->first - start->first, 50);
  EXPECT_EQ(moved->second - start->second, 30);
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace qb
