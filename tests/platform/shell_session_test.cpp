// The shell in a real WebKitGTK view on an Xvfb display with a private session bus:
// the page bridge, events, refused navigation, run events and the settings window.
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "app/embedded_assets.h"
#include "base/thread.h"
#include "integration/settings_window_view.h"
#include "platform/shell/invocation.h"
#include "platform/shell/shell.h"
#include "tests/support/shell_waits.h"

namespace qb::test {
extern const assets::AssetTable BRIDGE_PAGES;
}

namespace qb::shell {
namespace {

using ::testing::ElementsAre;

// Quotes, markup and a non-ASCII letter show whether the text reaches the page unchanged, without
// being cut, escaped twice or read as HTML.
const char* const kFailText = "Plain failure: \"quoted\" <b>text</b> \u00e9";

using test::arm_watchdog;
using test::when;

// The config keeps the address of pages, so the table must outlive the run. "settings" is the sole
// privileged window, which is why "other" is refused listen and close in the bridge test.
ShellConfig base_config(const char* identifier, const assets::AssetTable& pages) {
  ShellConfig config;
  config.context.identifier = identifier;
  config.context.assets = &pages;
  config.context.content_security_policy = CONTENT_SECURITY_POLICY;
  config.context.privileged_windows = {"settings"};
  return config;
}

// The URL opener starts the desktop's default https handler: here a fake browser (a
// launcher entry in the session's data folder) that writes the address it got to a file.
TEST(ShellSession, OpenUrlStartsTheDefaultBrowser) {
  const std::string data = g_get_user_data_dir(), config_dir = g_get_user_config_dir();
  const std::string seen = data + "/browser-saw";
  g_mkdir_with_parents((data + "/applications").c_str(), 0700);
  g_mkdir_with_parents(config_dir.c_str(), 0700);
  // The launcher puts the address in place of %u, and it becomes $1 because the word sh before it
  // fills $0. The text is written to a .part file and then renamed, so the wait below, which looks
  // for the file's existence, cannot find it half written.
  const std::string entry = "[Desktop Entry]\nType=Application\nName=Fake browser\n"
                            "Exec=/bin/sh -c 'printf %s \"$1\" > " + seen + ".part && mv " + seen + ".part " + seen +
                            "' sh %u\nMimeType=x-scheme-handler/https;\n";
  ASSERT_TRUE(g_file_set_contents((data + "/applications/fake-browser.desktop").c_str(), entry.c_str(), -1, nullptr));
  // This makes the entry the default for https; it is referred to by its file name in the
  // applications folder.
  ASSERT_TRUE(g_file_set_contents((config_dir + "/mimeapps.list").c_str(),
                                  "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n", -1, nullptr));

  AppHandle app;
  // Starts as a failure, so the check after the run also fails if setup never got as far as
  // open_url.
  Outcome opened = fail("not opened");
  std::string address;
  ShellConfig config = base_config("app.quorbell.test.browser", test::BRIDGE_PAGES);
  config.setup = [&](const AppHandle& handle) -> Outcome {
    app = handle;
    arm_watchdog(app);
    opened = app.open_url("https://quorbell.example/help?a=1&b=2");
    // The browser is a separate process and writes its file at some later time, so reading the
    // file and ending the run hang on that condition.
    when([&] { return g_file_test(seen.c_str(), G_FILE_TEST_EXISTS); }, [&] {
      gchar* text = nullptr;
      if (g_file_get_contents(seen.c_str(), &text, nullptr, nullptr)) address = text;
      g_free(text);
      app.exit(0);
    });
    return {};
  };
  RunResult result = run(config, {"shell_session_test"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(opened) << opened.error();
  // The & and ? would mean something to a shell; they arrive intact because the address is handed
  // over as a quoted argument and not as script text.
  EXPECT_EQ(address, "https://quorbell.example/help?a=1&b=2");
}

// The pages drive this test: they send commands to config.invoke and hand their findings to
// "report", which files them under name@window. The report from "other" closes that window. When
// "settings" is gone as well, an exit request without a code comes; it is held back and replaced
// by exit(7), which ends the run. The expectations then read what was gathered.
TEST(ShellSession, BridgeServesOwnPagesOnly) {
  AppHandle app;
  std::map<std::string, Json> reports;
  std::vector<std::string> run_events;
  ReplyPtr await_other;
  bool other_done = false;

  ShellConfig config = base_config("app.quorbell.test.bridge", test::BRIDGE_PAGES);
  config.invoke = [&](Invocation& call) {
    if (call.command == "echo") {
      call.reply->ok(call.args.value("value", Json()));
    } else if (call.command == "fail") {
      call.reply->error(kFailText);
    } else if (call.command == "later") {
      // Answered from a thread of its own; the shell carries the answer to the main thread.
      EXPECT_TRUE(spawn_thread("later", [reply = call.reply, n = call.args.value("n", 0)] { reply->ok(n + 1); }));
    } else if (call.command == "emit") {
      app.emit(call.args.value("event", ""), call.args.value("payload", Json()));
      call.reply->ok(nullptr);
    } else if (call.command == "await_other") {
      // The two pages load in no fixed order. If "other" has already reported, the answer goes out
      // at once; if not, the reply is kept, and the "report" branch answers it.
      if (other_done) {
        call.reply->ok(nullptr);
      } else {
        await_other = call.reply;
      }
    } else if (call.command == "report") {
      std::string name = call.args.value("name", "");
      reports[name + "@" + call.window_label] = call.args.value("value", Json());
      call.reply->ok(nullptr);
      if (name == "other") {
        other_done = true;
        // Closing is posted so that it runs after this command has returned, not in the middle of
        // a call that came from the window being closed. It is queued before the waiting settings
        // page is answered, in keeping with the expected order of "destroyed other" before
        // "destroyed settings".
        app.post_to_main([&] { app.window("other")->close(); });
        if (await_other) await_other->ok(nullptr);
      }
    } else {
      // False means the command is not known here; the page then gets the "unknown command:
      // no_such_command" error checked below.
      return false;
    }
    return true;
  };
  config.setup = [&](const AppHandle& handle) -> Outcome {
    app = handle;
    arm_watchdog(app);
    // The script sets a global that the page reads back, in its main document ("init") and in a
    // frame ("frame").
    WindowConfig settings{.label = "settings", .url = "bridge.html", .title = "bridge",
                          .init_scripts = {"globalThis.QRB_UI_LANG = \"pt-BR\";"}};
    WindowConfig other{.label = "other", .url = "other.html", .title = "other"};
    for (const WindowConfig& window : {settings, other}) {
      if (Expected<Window*> made = app.create_window(window); !made) return fail(made.error());
    }
    Expected<Window*> again = app.create_window(other);
    if (again) return fail("a second window with one label was made");
    EXPECT_EQ(again.error(), "a window labelled \"other\" already exists");
    // Window work from another thread is refused instead of racing GTK.
    std::thread([&] {
      // "settings" exists by now, so the null comes from asking on the wrong thread and not from a
      // missing window. The join right after the thread's start keeps the captured locals valid
      // and finishes these checks before setup goes on.
      EXPECT_EQ(app.window("settings"), nullptr);
      Expected<Window*> off_main = app.create_window(WindowConfig{.label = "third"});
      ASSERT_FALSE(off_main);
      EXPECT_EQ(off_main.error(), "windows are made on the main thread only");
    }).join();
    return {};
  };
  config.on_run_event = [&](ExitRequested* exit, const WindowDestroyed* destroyed) {
    // Either pointer may be null, so each is tested before use.
    if (destroyed) run_events.push_back("destroyed " + destroyed->label);
    if (exit) {
      run_events.push_back(exit->code ? "exit " + std::to_string(*exit->code) : "exit");
      exit->prevent = true;  // honoured only without a code
      // exit(7) raises this event again, now with a code. Without the test for a missing code,
      // each exit would post another one.
      if (!exit->code) app.post_to_main([&] { app.exit(7); });
    }
  };

  RunResult result = run(config, {"shell_session_test"});
  EXPECT_EQ(result.start_error, "");
  // On a wrong exit code the gathered reports are printed, which shows how far the pages got.
  ASSERT_EQ(result.exit_code, 7) << Json(reports).dump(2);

  // Looking up a missing key with [] yields a null Json, so this passes when no page error was
  // reported. It also inserts the key, which is why the check for an absent report further down
  // uses contains.
  EXPECT_EQ(reports["page-error@settings"], Json());
  EXPECT_EQ(reports["opened@settings"], true);
  // A command's outcome is reported as an object: "value" when it was answered with ok, "error"
  // and "type" when it failed.
  EXPECT_EQ(reports["echo@settings"], Json::parse(R"({"value": {"list": [1, "h\u00e9llo \u20ac"], "none": null}})"));
  EXPECT_EQ(reports["fail@settings"], (Json{{"error", kFailText}, {"type", "string"}}));
  EXPECT_EQ(reports["unknown@settings"], (Json{{"error", "unknown command: no_such_command"}, {"type", "string"}}));
  EXPECT_EQ(reports["not-object@settings"],
            (Json{{"error", "the arguments of a command must be an object"}, {"type", "string"}}));
  // The command answers n + 1, so 42 means that the page's 41 went to the other thread and back.
  EXPECT_EQ(reports["later@settings"], (Json{{"value", 42}}));
  EXPECT_EQ(reports["ping@settings"], (Json{{"n", 1}}));
  EXPECT_FALSE(reports.contains("twice-after-unlisten@settings"));
  EXPECT_EQ(reports["fetch@settings"], Json::parse(R"({
    "encoded": {"status": 200, "type": "text/plain", "policy": false, "text": "text below a folder\n"},
    "completed": {"status": 200, "type": "text/html", "policy": true},
    "missing": 500})"));
  EXPECT_EQ(reports["init@settings"], (Json{{"lang", "pt-BR"}, {"location", "quorbell://app/bridge.html"}}));
  EXPECT_EQ(reports["frame@settings"], (Json{{"lang", "pt-BR"}, {"bridge", "function"}}));
  EXPECT_EQ(reports["done@settings"], true);
  // The content security policy from base_config must stop an inline script, and the page names
  // the directive that was violated.
  EXPECT_EQ(reports["inline-script@settings"], (Json{{"ran", false}, {"violation", "script-src-elem"}}));
  // An unprivileged window may still use the program's own commands, as echo shows; what it is
  // refused are the shell's listen and close.
  EXPECT_EQ(reports["other@other"], Json::parse(R"({
    "listen": {"error": "the window \"other\" may not use listen"},
    "close": {"error": "the window \"other\" may not use close"},
    "echo": {"value": "other"}})"));
  // "exit" is the request held back after the last window closed, "exit 7" the one posted in its
  // place; prevent was set for both, but the coded one went through.
  EXPECT_THAT(run_events, ElementsAre("destroyed other", "destroyed settings", "exit", "exit 7"));
}

TEST(ShellSession, SettingsWindowOpensOnceAtItsFixedSize) {
  AppHandle app;
  std::vector<std::pair<double, double>> sizes;
  std::optional<Monitor> monitor;
  int windows_destroyed = 0;

  ShellConfig config = base_config("app.quorbell.test.settings", EMBEDDED_ASSETS);
  config.setup = [&](const AppHandle& handle) -> Outcome {
    app = handle;
    arm_watchdog(app);
    show_settings_window_in(app, "allow", "de");
    Window* window = app.window(SETTINGS_WINDOW_LABEL);
    if (!window) return fail("no settings window");
    // A second request moves the open window; it makes no other.
    show_settings_window_in(app, "microphone-check", "de");
    // The monitor may not be known right after the window is made, so measuring waits until there
    // is one.
    when([&] {
      Window* w = app.window(SETTINGS_WINDOW_LABEL);
      return w && w->current_monitor().has_value();
    }, [&] {
      Window* w = app.window(SETTINGS_WINDOW_LABEL);
      monitor = w->current_monitor();
      sizes.push_back(w->inner_size());
      // The size is not assumed to change at once: 660 is recorded before this call, and the
      // second size only when the height reads 500. The window is looked up by label in each
      // callback, so no pointer is kept between them.
      fix_settings_window_size(*w, 500);
      when([&] {
        Window* current = app.window(SETTINGS_WINDOW_LABEL);
        return current && current->inner_size().second == 500;
      }, [&] {
        sizes.push_back(app.window(SETTINGS_WINDOW_LABEL)->inner_size());
        app.exit(0);
      });
    });
    return {};
  };
  config.on_run_event = [&](ExitRequested*, const WindowDestroyed* destroyed) { windows_destroyed += destroyed != nullptr; };

  RunResult result = run(config, {"shell_session_test"});
  EXPECT_EQ(result.start_error, "");
  ASSERT_EQ(result.exit_code, 0);
  // Must end the test when it fails, since the next lines dereference the optional.
  ASSERT_TRUE(monitor);
  EXPECT_EQ(monitor->height_px, 800);  // the harness's Xvfb screen
  EXPECT_EQ(monitor->scale, 1);
  // 800 - 80 leaves room for the full 660.
  EXPECT_THAT(sizes, ElementsAre(std::pair{840.0, 660.0}, std::pair{840.0, 500.0}));
  EXPECT_EQ(windows_destroyed, 0);  // windows closed by the exit raise no run events
}

// A notification service of the test's own on the session bus: records each Notify.
class FakeNotificationService {
 public:
  // Calls to the registered object are delivered through the main context of the thread that
  // builds it. As the test builds it on the thread that calls run, on_notify runs inside the
  // shell's main loop and may end the run directly.
  explicit FakeNotificationService(std::function<void(const Json&)> on_notify) : on_notify_(std::move(on_notify)) {
    static const char* const kInterface = R"(<node><interface name="org.freedesktop.Notifications">
      <method name="Notify">
        <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
        <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
        <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
      </method>
      <method name="GetCapabilities"><arg type="as" direction="out"/></method>
      <method name="GetServerInformation">
        <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      </method>
    </interface></node>)";
    info_ = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    static const GDBusInterfaceVTable kVtable{call, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so a Notify sent as soon as the name
    // has an owner finds it. The last pointer before the nulls comes back to the static call as
    // self.
    g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications", info_->interfaces[0], &kVtable,
                                      this, nullptr, nullptr);
    // The synchronous call settles the name request before the constructor returns, and so before
    // the shell starts and notifies.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
  }
  ~FakeNotificationService() {
    g_dbus_node_info_unref(info_);
    // g_bus_get_sync gave a reference to the shared session connection; this drops that reference
    // and does not close the bus for others.
    g_object_unref(connection_);
  }

 private:
  static void call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
                   GDBusMethodInvocation* invocation, gpointer self) {
    std::string name = method;
    if (name == "Notify") {
      const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      // The numbers are the positions of Notify's arguments in the XML above. "&s" lends strings
      // that belong to parameters, so they are not freed here, and the Json copies them before the
      // call is answered.
      g_variant_get_child(parameters, 0, "&s", &app);
      g_variant_get_child(parameters, 1, "u", &replaces);
      g_variant_get_child(parameters, 2, "&s", &icon);
      g_variant_get_child(parameters, 3, "&s", &summary);
      g_variant_get_child(parameters, 4, "&s", &body);
      static_cast<FakeNotificationService*>(self)->on_notify_(Json{{"summary", summary}, {"body", body}});
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
    } else if (name == "GetCapabilities") {
      // "^as" takes a null-terminated array, so the terminator alone gives an empty list: the
      // service claims no capabilities, markup in the body among them.
      const char* none[] = {nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", none));
    } else {
      // GetServerInformation is what remains: GDBus itself refuses methods that the interface
      // description does not name.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "quorbell", "1", "1.2"));
    }
  }

  std::function<void(const Json&)> on_notify_;
  GDBusNodeInfo* info_ = nullptr;
  GDBusConnection* connection_ = nullptr;
};

TEST(ShellSession, FallbackNotificationReachesTheNotificationService) {
  AppHandle app;
  std::vector<Json> notices;
  // The handler uses app by reference. It is still empty here and is filled by setup, which runs
  // before the notification is sent.
  FakeNotificationService service([&](const Json& notice) {
    notices.push_back(notice);
    app.exit(0);
  });
  ShellConfig config = base_config("app.quorbell.test.notify", test::BRIDGE_PAGES);
  config.setup = [&](const AppHandle& handle) -> Outcome {
    app = handle;
    arm_watchdog(app);
    // From another thread, as the program's background work does.
    std::thread([handle] { handle.notify("Quorbell is still running", "Press Ctrl+Space <b>to</b> start"); }).join();
    return {};
  };
  RunResult result = run(config, {"shell_session_test"});
  EXPECT_EQ(result.exit_code, 0);
  // The tags must arrive as written, neither stripped nor escaped.
  EXPECT_THAT(notices, ElementsAre(Json{{"summary", "Quorbell is still running"},
                                        {"body", "Press Ctrl+Space <b>to</b> start"}}));
}

// An error from setup must come back word for word in start_error, with an exit code other than 0,
// and run must return without any call to exit.
TEST(ShellSession, SetupErrorEndsTheStart) {
  ShellConfig config = base_config("app.quorbell.test.failing", test::BRIDGE_PAGES);
  config.setup = [](const AppHandle&) -> Outcome { return fail("tray: no luck"); };
  RunResult result = run(config, {"shell_session_test"});
  EXPECT_EQ(result.start_error, "tray: no luck");
  EXPECT_NE(result.exit_code, 0);
}

}  // namespace
}  // namespace qb::shell
