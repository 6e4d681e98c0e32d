// The page commands from a real page: the program's dispatcher behind the shell's bridge in a
// WebKitGTK view on an Xvfb display.
#include <glib.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "app/app_context.h"
#include "app/settings.h"
#include "app/state.h"
#include "commands/dispatcher.h"
#include "platform/shell/shell.h"

namespace qb::test {
extern const assets::AssetTable BRIDGE_PAGES;
}

namespace qb {
namespace {

using shell::Json;

constexpr int kWatchdogExit = 99;

TEST(CommandsBridge, APageCallsTheProgramsCommands) {
  auto state = std::make_unique<State>();
  Settings settings;
  settings.device_id = "00000000-0000-4000-8000-000000000000";
  state->settings.set(settings);
  install_state(std::move(state));

  std::map<std::string, Json> reports;
  shell::ShellConfig config;
  config.context.identifier = "app.quorbell.test.commands";
  config.context.assets = &test::BRIDGE_PAGES;
  config.context.content_security_policy = CONTENT_SECURITY_POLICY;
  config.context.privileged_windows = {"settings"};
  config.invoke = [&](shell::Invocation& call) {
    if (call.command != "report") return invoke_handler(call);
    const std::string name = call.args.value("name", "");
    reports[name] = call.args.value("value", Json());
    call.reply->ok(nullptr);
    if (name == "done" || name == "page-error") APP_HANDLE.get().exit(0);
    return true;
  };
  config.setup = [](const shell::AppHandle& app) -> Outcome {
    APP_HANDLE.set(app);
    g_timeout_add_seconds(60, [](gpointer) {
      APP_HANDLE.get().exit(kWatchdogExit);
      return G_SOURCE_REMOVE;
    }, nullptr);
    Expected<shell::Window*> made = app.create_window({.label = "settings", .url = "commands.html", .title = "commands"});
    if (!made) return fail(made.error());
    return {};
  };
  shell::RunResult result = shell::run(config, {"commands_bridge_test"});
  ASSERT_EQ(result.start_error, "");
  ASSERT_EQ(result.exit_code, 0) << Json(reports).dump(2);
  EXPECT_FALSE(reports.contains("page-error")) << reports["page-error"];

  const Json field_order = {"device_id", "shortcut", "cancel_shortcut", "copy_to_clipboard", "language",
                            "paste_with", "paste_with_chosen", "sounds", "account_email", "account_name",
                            "account_picture", "close_hint_shown", "low_time_warned", "setup_done",
                            "start_at_login", "start_at_login_applied", "tray_shown", "mic_gains", "mic"};
  EXPECT_EQ(reports["settings_get"]["keys"], field_order);
  EXPECT_EQ(reports["settings_get"]["value"]["language"], "unknown");

  const Json& changes = reports["settings_set"];
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0]["keys"], field_order);
  EXPECT_EQ(changes[0]["value"]["sounds"], false);
  EXPECT_EQ(changes[0]["value"]["language"], "de");
  EXPECT_EQ(changes[1]["value"]["language"], "fr");
  EXPECT_EQ(changes[1]["value"]["sounds"], false);
  EXPECT_EQ(app_state().settings.get().language, "fr");

  EXPECT_EQ(reports["settings_set_refused"], (Json{{"error", "Unknown language."}, {"type", "string"}}));
  EXPECT_EQ(reports["settings_set_without_patch"],
            (Json{{"error", "settings_set: the argument \"patch\" is missing"}, {"type", "string"}}));

  EXPECT_EQ(reports["app_info"]["keys"], (Json{"api", "gnome_shortcut", "kde_shortcut", "session", "system", "version"}));
  EXPECT_EQ(reports["app_info"]["value"]["system"], "Linux");

  const Json& setup = reports["setup_info"];
  EXPECT_EQ(setup["value"]["language"], "fr");
  EXPECT_EQ(setup["value"]["signed_in"], false);
  EXPECT_EQ(setup["keys"].size(), 20u);

  EXPECT_TRUE(reports["mic_list"]["value"].is_array()) << reports["mic_list"];
  EXPECT_EQ(reports["unknown"], (Json{{"error", "unknown command: settings_gets"}, {"type", "string"}}));
}

}  // namespace
}  // namespace qb
