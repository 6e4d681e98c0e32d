// The shell in a real WebKitGTK view on an Xvfb display with a private session bus:
// the page bridge, events, refused navigation, run events and the settings window.
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "desktop/app_context.h"
#include "desktop/embedded_assets.h"
#include "desktop/settings_window_view.h"
#include "platform/shell/job_pool.h"
#include "platform/shell/shell.h"

namespace qb::test {
extern const assets::AssetTable BRIDGE_PAGES;
}

namespace qb::shell {
namespace {

using ::testing::ElementsAre;

// Differs from the codes the tests end with, 0 and 7, so a run ended by the watchdog fails their
// exit code check.
constexpr int kWatchdogExit = 99;
// Holds quotes, markup and a non-ASCII letter, so the "fail" report shows that an error text
// reaches the page unchanged.
const char* const kFailText = "Plain failure: \"quoted\" <b>text</b> \u00e9";

// Ends a stuck run after a generous limit, so a broken page fails the test instead of hanging it.
void arm_watchdog(const AppHandle& app) {
  // The timer owns a heap copy of the handle, since it outlives this call. The destroy function
  // frees the copy when the source goes, whether or not the timer fired.
  g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, 60, [](gpointer data) {
    static_cast<AppHandle*>(data)->exit(kWatchdogExit);
    return G_SOURCE_REMOVE;
  }, new AppHandle(app), [](gpointer data) { delete static_cast<AppHandle*>(data); });
}

// The configuration keeps the address of `pages`, so the table must outlive the run. Only the
// label "settings" is privileged, which is why the window "other" is refused listen and close.
ShellConfig base_config(const char* identifier, const assets::AssetTable& pages) {
  ShellConfig config;
  config.context.identifier = identifier;
  config.context.assets = &pages;
  config.context.content_security_policy = CONTENT_SECURITY_POLICY;
  config.context.privileged_windows = {"settings"};
  return config;
}

// The pages drive this test: they call the commands below and send what they saw through "report".
// run() blocks until the application exits, so the locals captured by reference outlive their
// callbacks and are checked afterwards.
TEST(ShellSession, BridgeServesOwnPagesOnly) {
  AppHandle app;
  std::map<std::string, Json> reports;
  std::vector<std::string> run_events;
  ReplyPtr await_other;
  bool other_done = false;

  ShellConfig config = base_config("app.quorbell.test.bridge", test::BRIDGE_PAGES);
  // Returning true means the command was taken, even when its answer comes later. Returning false
  // makes the shell answer with its "unknown command" error.
  config.invoke = [&](Invocation& call) {
    if (call.command == "echo") {
      call.reply->ok(call.args.value("value", Json()));
    } else if (call.command == "fail") {
      call.reply->error(kFailText);
    } else if (call.command == "later") {
      // Answered from a pool thread; the shell carries the answer to the main thread.
      app.jobs().spawn([reply = call.reply, n = call.args.value("n", 0)] { reply->ok(n + 1); });
    } else if (call.command == "emit") {
      app.emit(call.args.value("event", ""), call.args.value("payload", Json()));
      call.reply->ok(nullptr);
    } else if (call.command == "await_other") {
      // The two windows load in either order. If "other" has already reported, the answer is given
      // at once; otherwise the reply is kept and the "report" branch gives it.
      if (other_done) {
        call.reply->ok(nullptr);
      } else {
        await_other = call.reply;
      }
    } else if (call.command == "report") {
      std::string name = call.args.value("name", "");
      // The key joins report and window, as in "echo@settings", so the same report name from two
      // windows stays apart.
      reports[name + "@" + call.window_label] = call.args.value("value", Json());
      call.reply->ok(nullptr);
      if (name == "other") {
        other_done = true;
        // The close is posted instead of being made inside the window's own call, whose reply has
        // already been given.
        app.post_to_main([&] { app.window("other")->close(); });
        if (await_other) await_other->ok(nullptr);
      }
    } else {
      return false;
    }
    return true;
  };
  // A returned text ends the start and becomes start_error; nullopt lets the run go on.
  config.setup = [&](const AppHandle& handle) -> std::optional<std::string> {
    app = handle;
    arm_watchdog(app);
    WindowConfig settings{.label = "settings", .url = "bridge.html", .title = "bridge",
                          .init_scripts = {"globalThis.QRB_UI_LANG = \"pt-BR\";"}};
    WindowConfig other{.label = "other", .url = "other.html", .title = "other"};
    std::string error;
    if (!app.create_window(settings, &error) || !app.create_window(other, &error)) return error;
    // The label is already taken here, so success is the failure case. The refusal fills `error`,
    // which the next line checks.
    if (app.create_window(other, &error)) return std::string("a second window with one label was made");
    EXPECT_EQ(error, "a window labelled \"other\" already exists");
    return std::nullopt;
  };
  // Closing the last window asks for an exit without a code. That one is prevented, and the posted
  // exit(7) then raises a second request with code 7, which `prevent` cannot stop.
  config.on_run_event = [&](ExitRequested* exit, const WindowDestroyed* destroyed) {
    if (destroyed) run_events.push_back("destroyed " + destroyed->label);
    if (exit) {
      run_events.push_back(exit->code ? "exit " + std::to_string(*exit->code) : "exit");
      exit->prevent = true;  // honoured only without a code
      if (!exit->code) app.post_to_main([&] { app.exit(7); });
    }
  };

  RunResult result = run(config, {"shell_session_test"});
  EXPECT_EQ(result.start_error, "");
  ASSERT_EQ(result.exit_code, 7) << Json(reports).dump(2);

  // A name never reported reads as null from the map, so this holds when the page sent no error.
  EXPECT_EQ(reports["page-error@settings"], Json());
  EXPECT_EQ(reports["opened@settings"], true);
  EXPECT_EQ(reports["echo@settings"], Json::parse(R"({"value": {"list": [1, "h\u00e9llo \u20ac"], "none": null}})"));
  EXPECT_EQ(reports["fail@settings"], (Json{{"error", kFailText}, {"type", "string"}}));
  EXPECT_EQ(reports["unknown@settings"], (Json{{"error", "unknown command: no_such_command"}, {"type", "string"}}));
  // The pool job answers n + 1, so 42 means that the 41 sent by the page came through.
  EXPECT_EQ(reports["later@settings"], (Json{{"value", 42}}));
  EXPECT_EQ(reports["ping@settings"], (Json{{"n", 1}}));
  EXPECT_FALSE(reports.contains("twice-after-unlisten@settings"));
  EXPECT_EQ(reports["init@settings"], (Json{{"lang", "pt-BR"}, {"location", "quorbell://app/bridge.html"}}));
  // The init script and the bridge are present in a frame as well as in the top page.
  EXPECT_EQ(reports["frame@settings"], (Json{{"lang", "pt-BR"}, {"bridge", "function"}}));
  EXPECT_EQ(reports["done@settings"], true);
  // The content security policy must block the inline script and name the directive that did so.
  EXPECT_EQ(reports["inline-script@settings"], (Json{{"ran", false}, {"violation", "script-src-elem"}}));
  // An unprivileged window is refused the shell's own operations, yet still reaches the
  // application's commands such as echo.
  EXPECT_EQ(reports["other@other"], Json::parse(R"({
    "listen": {"error": "the window \"other\" may not use listen"},
    "close": {"error": "the window \"other\" may not use close"},
    "echo": {"value": "other"}})"));
  EXPECT_THAT(run_events, ElementsAre("destroyed other", "destroyed settings", "exit", "exit 7"));
}

// Runs `then` once `check` holds, checking on the main loop between window-system
// events (which arrive asynchronously) until the watchdog ends the run.
void when(std::function<bool()> check, std::function<void()> then) {
  // Lives on the heap because when() returns before the first check; the timer's destroy function
  // deletes it.
  struct Wait {
    std::function<bool()> check;
    std::function<void()> then;
  };
  // The low priority lets pending window events go first, and the 5 ms interval keeps the loop
  // free between checks.
  g_timeout_add_full(G_PRIORITY_LOW, 5, [](gpointer data) -> gboolean {
    auto* wait = static_cast<Wait*>(data);
    if (!wait->check()) return G_SOURCE_CONTINUE;
    // Runs once, as the source is removed right after it. It may call when() again to wait for a
    // next step, as the settings test does.
    wait->then();
    return G_SOURCE_REMOVE;
  }, new Wait{std::move(check), std::move(then)}, [](gpointer data) { delete static_cast<Wait*>(data); });
}

TEST(ShellSession, SettingsWindowOpensOnceAtItsFixedSize) {
  AppHandle app;
  std::vector<std::pair<double, double>> sizes;
  std::optional<Monitor> monitor;
  int windows_destroyed = 0;

  ShellConfig config = base_config("app.quorbell.test.settings", EMBEDDED_ASSETS);
  config.setup = [&](const AppHandle& handle) -> std::optional<std::string> {
    app = handle;
    arm_watchdog(app);
    show_settings_window_in(app, "allow", "de");
    Window* window = app.window(SETTINGS_WINDOW_LABEL);
    // The window must exist as soon as the call returns; only its monitor and size are waited for.
    if (!window) return std::string("no settings window");
    // A second request moves the open window; it makes no other.
    show_settings_window_in(app, "microphone-check", "de");
    when([&] {
      Window* w = app.window(SETTINGS_WINDOW_LABEL);
      // The monitor is unknown until the window system has placed the window, so the opening size
      // is not read before then.
      return w && w->current_monitor().has_value();
    }, [&] {
      Window* w = app.window(SETTINGS_WINDOW_LABEL);
      monitor = w->current_monitor();
      sizes.push_back(w->inner_size());
      // The new height arrives later through the window system. The nested wait holds back the
      // second size until it reads 500.
      fix_settings_window_size(*w, 500);
      when([&] {
        // The window is looked up by label at each check, so no pointer to it is kept between
        // turns of the loop.
        Window* w = app.window(SETTINGS_WINDOW_LABEL);
        return w && w->inner_size().second == 500;
      }, [&] {
        sizes.push_back(app.window(SETTINGS_WINDOW_LABEL)->inner_size());
        app.exit(0);
      });
    });
    return std::nullopt;
  };
  // Adds 1 for a destroyed window and 0 for an exit request, where `destroyed` is null.
  config.on_run_event = [&](ExitRequested*, const WindowDestroyed* destroyed) { windows_destroyed += destroyed != nullptr; };

  RunResult result = run(config, {"shell_session_test"});
  EXPECT_EQ(result.start_error, "");
  ASSERT_EQ(result.exit_code, 0);
  ASSERT_TRUE(monitor);
  EXPECT_EQ(monitor->height_px, 800);  // the harness's Xvfb screen
  EXPECT_EQ(monitor->scale, 1);
  // 800 - 80 leaves room for the full 660.
  EXPECT_THAT(sizes, ElementsAre(std::pair{840.0, 660.0}, std::pair{840.0, 500.0}));
  EXPECT_EQ(windows_destroyed, 0);  // windows closed by the exit raise no run events
}

// An error from setup must come back unchanged in start_error, together with a nonzero exit code.
TEST(ShellSession, SetupErrorEndsTheStart) {
  ShellConfig config = base_config("app.quorbell.test.failing", test::BRIDGE_PAGES);
  config.setup = [](const AppHandle&) -> std::optional<std::string> { return std::string("tray: no luck"); };
  RunResult result = run(config, {"shell_session_test"});
  EXPECT_EQ(result.start_error, "tray: no luck");
  EXPECT_NE(result.exit_code, 0);
}

}  // namespace
}  // namespace qb::shell
