// The page commands from a real page: the program's dispatcher behind the shell's bridge in a
// WebKitGTK view on an Xvfb display.
#include <X11/keysym.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <utility>
#include <memory>
#include <string>

#include "app/app_context.h"
#include "app/settings.h"
#include "app/state.h"
#include "app/i18n.h"
#include "commands/dispatcher.h"
#include "integration/shortcut/x11_shortcut.h"
#include "platform/hotkeys/x11_hotkeys.h"
#include "platform/shell/invocation.h"
#include "platform/shell/shell.h"

namespace qb::test {
// Runs the shell's event loop once around a page and judges the run by what the page sends back.
// The invoke hook keeps each "report" call in a map and passes other commands to the dispatcher,
// so the checks see the answers as the page got them. State is installed first, the setup hook
// then takes the hotkeys and opens the window, and the loop runs until a report named "done" or
// "page-error", or the watchdog, ends it. The expectations come after the loop has returned, and
// some also read the program's state and probe the display's key grabs.
extern const assets::AssetTable BRIDGE_PAGES;
}

namespace qb {
namespace {

using shell::Json;

// Not zero, so a page that never reports its end fails the exit code check instead of hanging the
// run.
constexpr int kWatchdogExit = 99;

TEST(CommandsBridge, APageCallsTheProgramsCommands) {
  auto state = std::make_unique<State>();
  Settings settings;
  settings.device_id = "00000000-0000-4000-8000-000000000000";
  settings.shortcut = "Ctrl+Alt+KeyH";
  state->settings.set(settings);
  // Comes before the loop starts: the commands the page calls, and the checks at the end, work on
  // this state.
  install_state(std::move(state));

  std::map<std::string, Json> reports;
  // Lives outside the hook because the timer writes through its address long after the invoke call
  // has returned.
  std::optional<std::pair<double, double>> final_size;
  shell::ShellConfig config;
  config.context.identifier = "app.quorbell.test.commands";
  config.context.assets = &test::BRIDGE_PAGES;
  config.context.content_security_policy = CONTENT_SECURITY_POLICY;
  config.context.privileged_windows = {"settings"};
  config.invoke = [&](shell::Invocation& call) {
    // The dispatcher's own result goes back untouched, so an unknown name is refused just as in
    // the program.
    if (call.command != "report") return invoke_handler(call);
    const std::string name = call.args.value("name", "");
    // A missing value is stored as null, and a second report of the same name replaces the first.
    reports[name] = call.args.value("value", Json());
    call.reply->ok(nullptr);
    if (name == "done" || name == "page-error") {
      // The window system applies a new size in its own time: wait for it (or the watchdog).
      g_timeout_add(10, [](gpointer data) -> gboolean {
        auto* size = static_cast<std::optional<std::pair<double, double>>*>(data);
        shell::Window* window = APP_HANDLE.get().window("settings");
        // Written on each poll, so after a wait cut short by the watchdog it still holds the last
        // size seen. With the window gone the loop ends at once.
        if (window) *size = window->inner_size();
        if (window && *size != std::pair{840.0, 660.0}) return G_SOURCE_CONTINUE;
        APP_HANDLE.get().exit(0);
        return G_SOURCE_REMOVE;
      }, &final_size);
    }
    return true;
  };
  // Another program on the display holds Ctrl+Alt+J.
  std::unique_ptr<hotkeys::X11HotKeys> other;
  const hotkeys::HotKey held_elsewhere{.id = 7, .keysym = XK_j, .modifiers = hotkeys::kCtrl | hotkeys::kAlt};
  // The order matters: the timers reach the app through APP_HANDLE, and both keys must be held
  // before the window loads a page that asks for a new shortcut.
  config.setup = [&](const shell::AppHandle& app) -> Outcome {
    APP_HANDLE.set(app);
    register_x11_shortcut("Ctrl+Alt+KeyH");
    Expected<std::unique_ptr<hotkeys::X11HotKeys>> opened = hotkeys::X11HotKeys::open([](uint32_t, bool) {});
    if (!opened) return fail(opened.error());
    // Moved out of the hook so that the connection, and with it the grab on Ctrl+Alt+J, lasts
    // through the page's run.
    other = std::move(*opened);
    if (Outcome held = other->register_key(held_elsewhere); !held) return fail(held.error());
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
  // On failure the dump of the reports shows how far the page came.
  ASSERT_EQ(result.exit_code, 0) << Json(reports).dump(2);
  EXPECT_FALSE(reports.contains("page-error")) << reports["page-error"];

  // Compared as an array because a parsed JSON object sorts its keys and would lose the order the
  // page saw.
  const Json field_order = {"device_id", "shortcut", "cancel_shortcut", "copy_to_clipboard", "language",
                            "paste_with", "paste_with_chosen", "sounds", "account_email", "account_name",
                            "account_picture", "close_hint_shown", "low_time_warned", "setup_done",
                            "start_at_login", "start_at_login_applied", "tray_shown", "mic_gains", "mic"};
  EXPECT_EQ(reports["settings_get"]["keys"], field_order);
  EXPECT_EQ(reports["settings_get"]["value"]["language"], "unknown");

  const Json& changes = reports["settings_set"];
  // Must stop the test here: indexing a constant JSON array past its end is undefined.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0]["keys"], field_order);
  EXPECT_EQ(changes[0]["value"]["sounds"], false);
  EXPECT_EQ(changes[0]["value"]["language"], "de");
  EXPECT_EQ(changes[1]["value"]["language"], "fr");
  // The second patch changed the language to "fr"; sounds stays false from the first, so a patch
  // leaves the other fields alone.
  EXPECT_EQ(changes[1]["value"]["sounds"], false);
  EXPECT_EQ(app_state().settings.get().language, "fr");

  EXPECT_EQ(reports["settings_set_refused"], (Json{{"error", "Unknown language."}, {"type", "string"}}));
  EXPECT_EQ(reports["settings_set_without_patch"],
            (Json{{"error", "settings_set: the argument \"patch\" is missing"}, {"type", "string"}}));

  // The swap ran on the main thread while the command waited on its own: the refused key left
  // the old one registered, the free one replaced it.
  const Json taken = reports["shortcut_taken"];
  ASSERT_TRUE(taken.contains("error")) << taken;
  // The marker stands in for the system's error text, which differs by machine. With the marker at
  // index 10, the answer must begin with the pattern's first 10 characters and end with what
  // follows from index 11.
  const std::string pattern = translate("desktop.shortcut.taken", {{"error", "\x01"}});
  const std::string text = taken["error"];
  const size_t cut = pattern.find('\x01');
  ASSERT_NE(cut, std::string::npos);
  EXPECT_TRUE(text.starts_with(pattern.substr(0, cut)) && text.ends_with(pattern.substr(cut + 1))) << text;
  EXPECT_EQ(reports["shortcut_changed"]["value"]["shortcut"], "Ctrl+Alt+KeyK");
  EXPECT_EQ(app_state().settings.get().shortcut, "Ctrl+Alt+KeyK");
  // A separate connection, since X refuses a grab on a key combination that another client already
  // holds. K must therefore fail and H must succeed.
  Expected<std::unique_ptr<hotkeys::X11HotKeys>> probe = hotkeys::X11HotKeys::open([](uint32_t, bool) {});
  ASSERT_TRUE(probe);
  EXPECT_FALSE((*probe)->register_key({.id = 1, .keysym = XK_k, .modifiers = hotkeys::kCtrl | hotkeys::kAlt}))
      << "the new shortcut is held by the program";
  EXPECT_TRUE((*probe)->register_key({.id = 2, .keysym = XK_h, .modifiers = hotkeys::kCtrl | hotkeys::kAlt}))
      << "the old shortcut was let go";

  EXPECT_EQ(reports["app_info"]["keys"], (Json{"api", "gnome_shortcut", "kde_shortcut", "session", "system", "version"}));
  EXPECT_EQ(reports["app_info"]["value"]["system"], "Linux");

  const Json& setup = reports["setup_info"];
  EXPECT_EQ(setup["value"]["language"], "fr");
  EXPECT_EQ(setup["value"]["signed_in"], false);
  EXPECT_EQ(setup["keys"].size(), 20u);

  // The harness's screen is 800 pixels high: room for the full 660.
  EXPECT_EQ(reports["window_mode"], (Json{{"keys", nullptr}, {"value", nullptr}}));
  // An empty optional differs from any pair, so this also fails when no size was ever read.
  EXPECT_EQ(final_size, (std::pair{840.0, 660.0}));

  EXPECT_TRUE(reports["mic_list"]["value"].is_array()) << reports["mic_list"];
  EXPECT_EQ(reports["unknown"], (Json{{"error", "unknown command: settings_gets"}, {"type", "string"}}));

  // 64 is the deepest nesting accepted and 65 the first refused; 100000 shows that far deeper
  // input gets the same plain error.
  const Json& deep = reports["deep"];
  EXPECT_EQ(deep["64"]["ok"], true) << deep["64"];
  for (const char* levels : {"65", "100000"}) {
    EXPECT_EQ(deep[levels]["ok"], false) << levels;
    EXPECT_EQ(deep[levels]["error"], "the arguments of a command cannot be decoded: nested deeper than 64 levels");
  }
  // The call made after each attempt still gets its answer, so a refused one does not break the
  // bridge.
  for (const char* levels : {"64", "65", "100000"}) {
    EXPECT_EQ(deep[levels]["next"]["value"]["system"], "Linux") << levels;
  }
}

}  // namespace
}  // namespace qb
