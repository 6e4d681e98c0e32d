// The settings window's parent id for portal dialogs on a Wayland session: the window is
// exported through the compositor's xdg-foreign, and the id names the exported surface.
// Headless sway is the compositor.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "app/app_context.h"
#include "app/dialog_parent.h"
#include "app/state.h"
#include "integration/settings_window.h"
#include "tests/support/session_helpers.h"

namespace qb::test {
extern const assets::AssetTable BRIDGE_PAGES;
}

namespace qb {
namespace {

TEST(ParentWindowOnWayland, TheSettingsWindowIsNamedByItsExportedSurface) {
  testing::HeadlessSway sway;
  ::setenv("GDK_BACKEND", "wayland", 1);
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  install_state(std::make_unique<State>());
  std::string parent;

  shell::ShellConfig config;
  config.context = build_app_context(test::BRIDGE_PAGES);
  config.context.identifier = "app.quorbell.test.parent-window";
  config.invoke = [](shell::Invocation&) { return false; };
  config.setup = [&](const shell::AppHandle& app) -> Outcome {
    APP_HANDLE.set(app);
    open_settings("account");
    // Asked from another thread, as the portal sessions ask.
    std::thread([&parent, app] {
      parent = dialog_parent_window();
      app.exit(0);
    }).detach();
    return {};
  };
  config.on_run_event = [](shell::ExitRequested* exit, const shell::WindowDestroyed*) {
    if (exit && !exit->code) exit->prevent = true;
  };

  shell::RunResult result = shell::run(config, {"parent_window_wayland_test"});
  EXPECT_EQ(result.start_error, "");
  ASSERT_TRUE(parent.starts_with("wayland:")) << parent;
  EXPECT_GT(parent.size(), std::string("wayland:").size());
}

}  // namespace
}  // namespace qb
