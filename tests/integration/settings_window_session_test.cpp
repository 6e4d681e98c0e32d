// open_settings on a running shell with the program's state: the first-run switch from
// "account" to "setup", the language handed to the page, and "navigate" to the open window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "app/app_context.h"
#include "app/i18n.h"
#include "app/state.h"
#include "integration/settings_window.h"
#include "platform/shell/invocation.h"

namespace qb::test {
extern const assets::AssetTable BRIDGE_PAGES;
}

namespace qb {
namespace {

using ::testing::ElementsAre;
using shell::Json;

TEST(SettingsWindowSession, AccountShowsSetupUntilSetupIsDoneThenNavigates) {
  install_state(std::make_unique<State>());
  std::vector<Json> seen;
  int settings_windows_seen = 0;

  shell::ShellConfig config;
  config.context = build_app_context(test::BRIDGE_PAGES);
  config.context.identifier = "app.quorbell.test.open-settings";
  config.invoke = [&](shell::Invocation& call) {
    if (call.command != "report") return false;
    std::string name = call.args.value("name", "");
    seen.push_back(Json{{name, call.args.value("value", Json())}});
    call.reply->ok(nullptr);
    if (name == "listening") {
      app_state().settings.with([](Settings& settings) { settings.setup_done = true; });
      open_settings("account");  // on the main thread: done before it returns
      open_settings("allow");
      settings_windows_seen += settings_window() != nullptr;
    } else if (name == "navigate" && call.args.value("value", "") == "allow") {
      APP_HANDLE.get().exit(0);
    }
    return true;
  };
  config.setup = [](const shell::AppHandle& app) -> Outcome {
    APP_HANDLE.set(app);
    // From another thread, as the tray and the dictation engine call it: posted.
    std::thread([] { open_settings("account"); }).join();
    return {};
  };
  config.on_run_event = [](shell::ExitRequested* exit, const shell::WindowDestroyed*) {
    if (exit && !exit->code) exit->prevent = true;
  };

  shell::RunResult result = shell::run(config, {"settings_window_session_test"});
  EXPECT_EQ(result.start_error, "");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_THAT(seen, ElementsAre(Json{{"opened", {{"hash", "#setup"}, {"lang", ui_language()}}}},
                                Json{{"listening", true}}, Json{{"navigate", "account"}}, Json{{"navigate", "allow"}}));
  EXPECT_EQ(settings_windows_seen, 1);
}

}  // namespace
}  // namespace qb
