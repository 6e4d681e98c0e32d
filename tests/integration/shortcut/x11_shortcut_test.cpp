// The X11 backend for real: an Xvfb display, xdotool presses, another client holding keys,
// and python3-dbusmock as the notification service on a private bus.
#include "integration/shortcut/x11_shortcut.h"

#include <X11/keysym.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/state.h"
#include "base/process.h"
#include "integration/shortcut/backend_choice.h"
#include "integration/tray.h"
#include "platform/hotkeys/x11_hotkeys.h"
#include "tests/support/child_process.h"
#include "tests/support/expected_checks.h"
#include "tests/support/main_loop.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_state.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::failure_of;
using test::value_of;

// xdotool sends both the press and the release of the combination, so a test has to account for
// two events. The assertion leaves only this function; the calling test goes on.
void press(const std::string& keys) {
  ProgramResult result = run_program({.argv = {"xdotool", "key", "--clearmodifiers", keys}});
  ASSERT_TRUE(result.succeeded()) << result.err;
}

// Polls the command queue while the main loop runs, instead of blocking on it. An empty result
// means none came, and it then fails the caller's comparison.
std::optional<DictationCommand> next_command() {
  std::optional<DictationCommand> command;
  test::pump_until([&] { return (command = test::sent_commands().try_recv()).has_value(); });
  return command;
}

// Nothing more arrives: a key press sent after the others has come back through the server.
bool no_more_commands() {
  // Declared before marker_keys, so it is still alive when the connection that writes to it is
  // destroyed.
  bool marker = false;
  auto marker_keys = value_of(hotkeys::X11HotKeys::open([&](uint32_t, bool) { marker = true; }));
  if (!marker_keys) return false;
  // The marker has a client of its own, so its id 1 cannot be confused with the app's ids.
  // Ctrl+Shift+F12 is a combination that no test here stores as a shortcut.
  EXPECT_EQ(failure_of(marker_keys->register_key(
                {.id = 1, .keysym = XK_F12, .modifiers = hotkeys::kCtrl | hotkeys::kShift})),
            std::nullopt);
  press("ctrl+shift+F12");
  test::pump_until([&] { return marker; });
  return !test::sent_commands().try_recv();
}

// A key held by another X client.
std::unique_ptr<hotkeys::X11HotKeys> take_key(uint32_t keysym) {
  // The grab lasts as long as the returned object, so a caller must keep it in a variable. X gives
  // a key combination to one client at a time, which is what makes the app's later attempt fail.
  auto other = value_of(hotkeys::X11HotKeys::open([](uint32_t, bool) {}));
  if (other) {
    EXPECT_EQ(failure_of(other->register_key({.id = 7, .keysym = keysym, .modifiers = hotkeys::kCtrl | hotkeys::kAlt})),
              std::nullopt);
  }
  return other;
}

std::vector<std::string> notify_titles_and_bodies() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.DBus.Mock", "GetMethodCalls", g_variant_new("(s)", "Notify"), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  std::vector<std::string> out;
  if (!reply) return out;
  GVariant* calls = g_variant_get_child_value(reply, 0);
  for (gsize i = 0; i < g_variant_n_children(calls); ++i) {
    GVariant* args;
    // Each record is a time and the argument list; the time is skipped, and the list comes with a
    // reference to drop below.
    g_variant_get_child(calls, i, "(t@av)", nullptr, &args);
    // Notify's arguments 3 and 4 are the summary and the body, so each call adds two strings to
    // the result.
    for (gsize k : {3u, 4u}) {
      GVariant* boxed = g_variant_get_child_value(args, k);
      GVariant* text = g_variant_get_variant(boxed);
      // Copies the text, which belongs to the variant released on the next line.
      out.emplace_back(g_variant_get_string(text, nullptr));
      g_variant_unref(text);
      g_variant_unref(boxed);
    }
    g_variant_unref(args);
  }
  g_variant_unref(calls);
  g_variant_unref(reply);
  return out;
}

// The notifications shown since `before` calls, once `count` more arrived (title, body, ...).
std::vector<std::string> shown_after(size_t before, size_t count) {
  // The value of before is the length of the earlier list, counted in strings, two per call: with
  // before 4 and count 1 the loop waits for 6. Each turn is a round trip on the bus, and at the
  // deadline whatever has arrived is returned.
  std::vector<std::string> shown;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while ((shown = notify_titles_and_bodies()).size() < before + 2 * count &&
         std::chrono::steady_clock::now() < deadline) {}
  // A failed query gives an empty list; min keeps the start from passing its end.
  return std::vector<std::string>(shown.begin() + static_cast<long>(std::min(before, shown.size())), shown.end());
}

// Replaces the notification service's Notify method with Python code run for each call.
void notify_runs(const std::string& code) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock",
      "AddMethod",
      g_variant_new("(sssss)", "org.freedesktop.Notifications", "Notify", "susssasa{sv}i", "u", code.c_str()),
      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  ASSERT_TRUE(reply);
  g_variant_unref(reply);
}

// While it lives, the notification service holds every Notify call until release(); a
// held call is marked by the file received().
class HeldNotifications {
 public:
  HeldNotifications() {
    // Files left under these names would mislead: an old received mark would report a call that
    // was not made, and an old release mark would let calls straight through.
    fs::remove(received_);
    fs::remove(release_);
    notify_runs("import os, time\nopen('" + received_.string() + "', 'w').close()\n" +
                "while not os.path.exists('" + release_.string() + "'): time.sleep(0.01)\nret = 1");
  }
  ~HeldNotifications() {
    // The order matters. The mock is freed first so that it can take the new method, then the
    // plain Notify is put back, and only then do the files go; with the release file gone earlier,
    // a later call would wait for good.
    release();
    notify_runs("ret = 1");
    fs::remove(received_);
    fs::remove(release_);
  }
  HeldNotifications(const HeldNotifications&) = delete;
  HeldNotifications& operator=(const HeldNotifications&) = delete;

  // Whether a Notify call is being held; waits up to 5 s for one.
  bool received() const {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!fs::exists(received_) && std::chrono::steady_clock::now() < deadline) {}
    return fs::exists(received_);
  }
  // The file's existence is the signal; it stays empty, and a second release() changes nothing.
  void release() { std::ofstream(release_).flush(); }

 private:
  fs::path received_ = fs::temp_directory_path() / ("quorbell-notify-received-" + std::to_string(getpid()));
  fs::path release_ = fs::temp_directory_path() / ("quorbell-notify-release-" + std::to_string(getpid()));
};

class X11Backend : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    notification_daemon = new test::ChildProcess(
        {"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon"});
    ASSERT_TRUE(test::wait_for_bus_name("org.freedesktop.Notifications"));
    // The X server resets when its last client leaves; one connection stays for the run.
    keeper = value_of(hotkeys::X11HotKeys::open([](uint32_t, bool) {})).release();
  }
  static void TearDownTestSuite() {
    delete keeper;
    delete notification_daemon;
  }
  void SetUp() override {
    test::install_test_state();
    // Commands and window requests left by an earlier test would otherwise be taken for this
    // one's.
    while (test::sent_commands().try_recv()) {}
    while (test::recording_app().opened_windows.try_recv()) {}
  }
  // Only writes the settings. No key is registered, so a test calls this before the step that
  // reads them.
  static void store(const std::string& shortcut, const std::string& cancel = "Escape") {
    app_state().settings.with([&](Settings& s) {
      s.shortcut = shortcut;
      s.cancel_shortcut = cancel;
    });
  }
  static inline test::ChildProcess* notification_daemon = nullptr;
  static inline hotkeys::X11HotKeys* keeper = nullptr;
};

TEST_F(X11Backend, APressOfTheShortcutToggles) {
  store("Ctrl+Alt+KeyD");
  testing::internal::CaptureStderr();
  register_dictation_shortcut(set_tray_toggle_accelerator);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  press("ctrl+alt+d");
  EXPECT_EQ(next_command(), DictationCommand::Toggle);
  // A release sends no command; only its time is kept, which decide_hotkey uses to drop a press
  // that follows less than 40 ms later.
  EXPECT_NE(app_state().last_release_ms.get(), 0u) << "the release was recorded";
  EXPECT_TRUE(no_more_commands());
  press("ctrl+alt+d");
  EXPECT_EQ(next_command(), DictationCommand::Toggle);
  EXPECT_EQ(shortcut_backend(), ShortcutBackend::X11);
}

TEST_F(X11Backend, AtStartATakenShortcutAsksTheUserForAnother) {
  auto other = take_key(XK_e);
  store("Ctrl+Alt+KeyE");
  // The mock keeps its calls from earlier tests, so the count is taken before registration.
  size_t before = notify_titles_and_bodies().size();
  testing::internal::CaptureStderr();
  register_dictation_shortcut(set_tray_toggle_accelerator);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[quorbell] shortcut Ctrl+Alt+KeyE: another program has already taken this combination\n");
  EXPECT_EQ(shown_after(before, 1),
            (std::vector<std::string>{"Choose a shortcut",
                                      "Ctrl+Alt+KeyE could not be used. Pick another in Quorbell settings."}));
  // The window request comes from work that goes on after registration returns, hence the wait.
  EXPECT_EQ(test::recording_app().opened_windows.recv_for(5s).value, "settings.html#dictation");
}

TEST_F(X11Backend, AtStartTheLogLineAndTheNotificationComeBeforeTheWindow) {
  auto other = take_key(XK_p);
  store("Ctrl+Alt+KeyP");
  HeldNotifications held;
  testing::internal::CaptureStderr();
  register_dictation_shortcut(set_tray_toggle_accelerator);  // returns while the notification service holds the call
  // Without this wait, the check for no window could pass simply because nothing had happened yet.
  ASSERT_TRUE(held.received());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[quorbell] shortcut Ctrl+Alt+KeyP: another program has already taken this combination\n");
  EXPECT_FALSE(test::recording_app().opened_windows.try_recv()) << "no window before the notification";
  held.release();
  EXPECT_EQ(test::recording_app().opened_windows.recv_for(5s).value, "settings.html#dictation");
}

TEST_F(X11Backend, AtStartAnUnusableShortcutAsksTheUserForAnother) {
  // The parser knows this key as Enter, so Ctrl+Return is refused as text and no other client is
  // needed to make registration fail.
  store("Ctrl+Return");
  size_t before = notify_titles_and_bodies().size();
  testing::internal::CaptureStderr();
  register_dictation_shortcut(set_tray_toggle_accelerator);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[quorbell] shortcut Ctrl+Return: \"Ctrl+Return\" is not a shortcut Quorbell can use.\n");
  EXPECT_EQ(shown_after(before, 1),
            (std::vector<std::string>{"Choose a shortcut",
                                      "Ctrl+Return could not be used. Pick another in Quorbell settings."}));
  EXPECT_EQ(test::recording_app().opened_windows.recv_for(5s).value, "settings.html#dictation");
}

TEST_F(X11Backend, ChangingToATakenShortcutKeepsTheOldOne) {
  store("Ctrl+Alt+KeyF");
  register_dictation_shortcut(set_tray_toggle_accelerator);
  // G is taken after the app has registered F, so only the change can fail.
  auto other = take_key(XK_g);
  EXPECT_EQ(failure_of(swap_x11_shortcut("Ctrl+Alt+KeyF", *parse_shortcut("Ctrl+Alt+KeyG"))),
            "That shortcut is already used by another app (another program has already taken "
            "this combination). Choose another.");
  press("ctrl+alt+f");
  EXPECT_EQ(next_command(), DictationCommand::Toggle);
}

TEST_F(X11Backend, ChangingToAFreeShortcutMovesTheKey) {
  store("Ctrl+Alt+KeyH");
  register_dictation_shortcut(set_tray_toggle_accelerator);
  EXPECT_EQ(failure_of(dictation_shortcut().change_shortcut("Ctrl+Alt+KeyH", "Ctrl+Alt+KeyJ")), std::nullopt);
  store("Ctrl+Alt+KeyJ");
  press("ctrl+alt+j");
  EXPECT_EQ(next_command(), DictationCommand::Toggle);
  press("ctrl+alt+h");
  EXPECT_TRUE(no_more_commands());
}

TEST_F(X11Backend, ChangingToAnUnusableShortcutTouchesNothing) {
  store("Ctrl+Alt+KeyO");
  register_dictation_shortcut(set_tray_toggle_accelerator);
  // The parser's message comes back bare, without the advice to choose another that a taken key
  // gets.
  EXPECT_EQ(failure_of(dictation_shortcut().change_shortcut("Ctrl+Alt+KeyO", "Ctrl+Return")),
            "\"Ctrl+Return\" is not a shortcut Quorbell can use.");
  press("ctrl+alt+o");
  EXPECT_EQ(next_command(), DictationCommand::Toggle);
}

TEST_F(X11Backend, TheCancelKeyWorksOnlyWhileArmed) {
  store("Ctrl+Alt+KeyK", "Ctrl+Return");  // unusable: Escape stands in
  arm_cancel_shortcut(true);
  // 114 is the id of Escape without modifiers; 0 below means that no cancel key is held.
  EXPECT_EQ(x11_shortcut().cancel_id(), 114u);
  press("Escape");
  EXPECT_EQ(next_command(), DictationCommand::Cancel);
  EXPECT_TRUE(no_more_commands()) << "its release does nothing";
  arm_cancel_shortcut(false);
  EXPECT_EQ(x11_shortcut().cancel_id(), 0u);
  press("Escape");
  EXPECT_TRUE(no_more_commands());
}

TEST_F(X11Backend, TheCancelKeyFollowsTheSetting) {
  store("Ctrl+Alt+KeyL", "Ctrl+Alt+KeyM");
  x11_shortcut().arm_cancel_hotkey(true);
  EXPECT_EQ(x11_shortcut().cancel_id(), parse_shortcut("Ctrl+Alt+KeyM")->id);
  press("ctrl+alt+m");
  EXPECT_EQ(next_command(), DictationCommand::Cancel);
  // Disarmed so that the grab does not outlast the test.
  x11_shortcut().arm_cancel_hotkey(false);
}

TEST_F(X11Backend, ATakenCancelKeyIsLeftOutQuietly) {
  auto other = take_key(XK_n);
  store("Ctrl+Alt+KeyL", "Ctrl+Alt+KeyN");
  testing::internal::CaptureStderr();
  // Unlike a taken dictation shortcut, this leaves no log line; the id stays 0.
  x11_shortcut().arm_cancel_hotkey(true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(x11_shortcut().cancel_id(), 0u);
  x11_shortcut().arm_cancel_hotkey(false);
}

TEST_F(X11Backend, OnWaylandThePortalStandsInUntilTheStartUpChooses) {
  {
    // The inner scope restores the variable before the last check, which must see the session of
    // the run again.
    test::ScopedEnv session("XDG_SESSION_TYPE", "wayland");
    EXPECT_EQ(shortcut_backend(), ShortcutBackend::Portal);
    arm_cancel_shortcut(true);
    EXPECT_EQ(x11_shortcut().cancel_id(), 0u) << "the portal has no cancel key";
    EXPECT_EQ(failure_of(dictation_shortcut().change_shortcut("Ctrl+Space", "Ctrl+Alt+KeyQ")),
              "On Wayland, change it in your desktop's settings: Keyboard, Shortcuts, Quorbell.");
  }
  EXPECT_EQ(shortcut_backend(), ShortcutBackend::X11);
}

TEST(DecideHotkey, PressesReleasesAndTheCancelKey) {
  // Ids in the parser's layout: 0x80000 | 62 is modifier value 8 with key 62, and 0x10013 is
  // modifier value 1 with key 19.
  constexpr uint32_t kShortcut = 0x80000 | 62, kCancel = 114, kOther = 0x10013;
  struct Case {
    const char* what;
    // Fields a case leaves out keep their defaults: no release yet, no cancel key, no shortcut id.
    HotkeyEvent event;
    // A command to send, if any, and whether to record the release time; empty braces mean
    // neither.
    HotkeyOutcome outcome;
  };
  // A press needs 40 ms since the last release: 1039 - 1000 = 39 is dropped and 1040 - 1000 = 40
  // passes, while 900 - 1000 must not count as a long gap. With no release yet, a press at 5 ms
  // still toggles. Cancel skips this rule and passes after 1 ms. An event with id 0 is no cancel
  // press even when cancel_id is 0. A release is recorded for the shortcut's own id, or for
  // another id when no shortcut id is known.
  const Case cases[] = {
      {"press with no release yet", {.id = kShortcut, .pressed = true, .now_ms = 5}, {DictationCommand::Toggle, false}},
      {"press 39 ms after the release", {.id = kShortcut, .pressed = true, .last_release_ms = 1000, .now_ms = 1039}, {}},
      {"press 40 ms after the release", {.id = kShortcut, .pressed = true, .last_release_ms = 1000, .now_ms = 1040}, {DictationCommand::Toggle, false}},
      {"clock behind the release", {.id = kShortcut, .pressed = true, .last_release_ms = 1000, .now_ms = 900}, {}},
      {"any other press toggles", {.id = kOther, .pressed = true, .cancel_id = kCancel}, {DictationCommand::Toggle, false}},
      {"cancel press", {.id = kCancel, .pressed = true, .cancel_id = kCancel, .last_release_ms = 1000, .now_ms = 1001}, {DictationCommand::Cancel, false}},
      {"cancel release", {.id = kCancel, .pressed = false, .cancel_id = kCancel, .shortcut_id = kShortcut}, {}},
      {"cancel id 0 is no cancel key", {.id = 0, .pressed = true, .cancel_id = 0}, {DictationCommand::Toggle, false}},
      {"release of the shortcut", {.id = kShortcut, .pressed = false, .shortcut_id = kShortcut}, {std::nullopt, true}},
      {"release of another key", {.id = kOther, .pressed = false, .shortcut_id = kShortcut}, {}},
      {"release while the setting does not parse", {.id = kOther, .pressed = false}, {std::nullopt, true}},
  };
  for (const Case& c : cases) EXPECT_EQ(decide_hotkey(c.event), c.outcome) << c.what;
}

}  // namespace
}  // namespace qb
