// Pictures of every page of the settings window as people see them: the program's own
// WebKitGTK view at the window's fixed size, on an Xvfb display, in the interface language
// (English unless QUORBELL_LANG asks for another), its commands
// answered from tests/ui/fixtures/screenshot-answers.json. The page walks through every
// entry of its own menu, so pages added later are pictured too. The pictures go to
// $QB_SCREENSHOT_DIR (the build folder in the test run; docs/screenshots through the
// "settings_screenshots" target).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/i18n.h"
#include "integration/settings_window_view.h"
#include "platform/shell/invocation.h"
#include "platform/shell/shell.h"
#include "tests/support/page_shell.h"
#include "tests/support/shell_waits.h"

namespace qb {
namespace {

using shell::AppHandle;
using shell::Json;

// Shows each page of the menu in turn and asks for its picture once the page has settled
// (its fonts loaded, its entrance animation over, its commands answered).
constexpr const char* kTourScript = R"JS(
  (() => {
    if (window !== window.top) return;
    const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    const shown = async (name) => {
      const root = document.documentElement;
      while (root.classList.contains('page-hidden') || document.getElementById(`page-${name}`).hidden) await pause(20);
    };
    const tour = async () => {
      const names = [...new Set(Array.from(document.querySelectorAll('a[data-page]'), (link) => link.dataset.page))];
      for (const name of names) {
        location.hash = name;
        await shown(name);
        await document.fonts.ready;
        await pause(800);
        await window.__QRB__.invoke('shot', { page: name });
      }
      return names;
    };
    window.addEventListener('load', () => {
      tour().then((pages) => window.__QRB__.invoke('done', { pages }),
        (error) => window.__QRB__.invoke('done', { error: String(error) }));
    });
  })();
)JS";

Json fixture_answers() {
  std::ifstream in(std::string(QB_SOURCE_DIR) + "/tests/ui/fixtures/screenshot-answers.json");
  return Json::parse(in);
}

std::filesystem::path picture_folder() {
  const char* folder = std::getenv("QB_SCREENSHOT_DIR");
  return folder && *folder ? folder : std::filesystem::path(QB_BINARY_DIR) / "screenshots";
}

// The window's X id from its portal parent id ("x11:<hex>").
std::string x_window(const shell::Window& window) {
  const std::string id = window.parent_window_id();
  return id.rfind("x11:", 0) == 0 ? "0x" + id.substr(4) : "";
}

// Width and height of a PNG picture, from its header.
std::pair<uint32_t, uint32_t> png_size(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  unsigned char header[24] = {};
  in.read(reinterpret_cast<char*>(header), sizeof header);
  const auto word = [&](int at) {
    return uint32_t(header[at]) << 24 | uint32_t(header[at + 1]) << 16 | uint32_t(header[at + 2]) << 8 | header[at + 3];
  };
  return {word(16), word(20)};
}

// Page names become file names: only plain words and dashes get through.
bool safe_name(const std::string& name) { return std::regex_match(name, std::regex("[a-z][a-z0-9-]*")); }

TEST(SettingsScreenshots, EveryMenuPageIsPictured) {
  const Json answers = fixture_answers();
  const std::filesystem::path folder = picture_folder();
  std::filesystem::create_directories(folder);

  AppHandle app;
  std::optional<Json> done;
  std::mutex taken_lock;
  std::vector<std::string> taken;
  std::vector<std::thread> cameras;

  shell::ShellConfig config = test::page_shell_config("app.quorbell.test.screenshots");
  config.invoke = [&](shell::Invocation& call) {
    if (call.command == "shot") {
      const std::string page = call.args.value("page", "");
      const std::string window = x_window(*app.window(SETTINGS_WINDOW_LABEL));
      if (!safe_name(page) || window.empty()) {
        call.reply->error("no picture for this page");
        return true;
      }
      const std::string file = (folder / ("settings-" + page + ".png")).string();
      // The camera runs off the main loop, so the window keeps drawing while it is pictured.
      cameras.emplace_back([&, page, window, file, reply = call.reply] {
        const bool ok = std::system(("import -window " + window + " '" + file + "'").c_str()) == 0;
        if (ok) {
          std::lock_guard lock(taken_lock);
          taken.push_back(page);
        }
        ok ? reply->ok(nullptr) : reply->error("import failed");
      });
      return true;
    }
    if (call.command == "done") {
      done = call.args;
      call.reply->ok(nullptr);
      app.exit(0);
      return true;
    }
    if (!answers.contains(call.command)) return false;
    const Json& answer = answers[call.command];
    if (answer.contains("error")) call.reply->error(answer["error"].get<std::string>());
    else call.reply->ok(answer["value"]);
    return true;
  };
  config.setup = [&](const AppHandle& handle) -> Outcome {
    app = handle;
    test::arm_watchdog(app);
    shell::WindowConfig window = settings_window_config("account", ui_language(), SETTINGS_WINDOW_MAX_HEIGHT);
    window.init_scripts.push_back(kTourScript);
    if (auto made = app.create_window(window); !made) return fail(made.error());
    return {};
  };
  config.on_run_event = [&](shell::ExitRequested* exit, const shell::WindowDestroyed*) {
    if (exit && !exit->code) exit->prevent = true;
  };

  shell::RunResult result = shell::run(config, {"settings_screenshots_test"});
  for (std::thread& camera : cameras) camera.join();
  ASSERT_EQ(result.start_error, "");
  ASSERT_EQ(result.exit_code, 0);
  ASSERT_TRUE(done.has_value());
  ASSERT_FALSE(done->contains("error")) << done->dump();
  const std::vector<std::string> pages = (*done)["pages"].get<std::vector<std::string>>();
  // Every page of the menu, the ones it has today among them.
  for (const char* page : {"account", "how-to", "language", "microphone", "shortcuts", "general", "startup", "feedback"}) {
    EXPECT_NE(std::find(pages.begin(), pages.end(), page), pages.end()) << page;
  }
  EXPECT_EQ(std::set<std::string>(taken.begin(), taken.end()), std::set<std::string>(pages.begin(), pages.end()));
  for (const std::string& page : pages) {
    const std::filesystem::path file = folder / ("settings-" + page + ".png");
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    EXPECT_EQ(png_size(file), std::pair(uint32_t(SETTINGS_WINDOW_WIDTH), uint32_t(SETTINGS_WINDOW_MAX_HEIGHT))) << file;
  }
}

}  // namespace
}  // namespace qb
