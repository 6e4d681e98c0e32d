// The GlobalShortcuts session against our fake portal (tests/fakes/portal.py) on a private
// bus. QB_FAKE_PORTAL_EARLY=1 makes the fake answer each request before the method's reply.
#include "integration/shortcut/portal_shortcut.h"

#include <gio/gio.h>
#include <atomic>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/thread.h"
#include "integration/shortcut/shortcut_text.h"
#include "tests/support/child_process.h"
#include "tests/support/main_loop.h"
#include "tests/support/test_state.h"

namespace qb {

namespace {

using namespace std::chrono_literals;


// The sent commands, the notifications and the opened windows are recorded in objects shared by
// all tests, so SetUp drains them. The portal is an optional process of the test's own: a test
// that does not start one runs without a portal.
class PortalShortcut : public testing::Test {
 protected:
  void SetUp() override {
    test::install_test_state();
    while (test::sent_commands().try_recv()) {}
    while (test::recording_app().notifications.try_recv()) {}
    while (test::recording_app().opened_windows.try_recv()) {}
  }
  void start_portal(std::vector<std::string> options = {}) {
    std::vector<std::string> argv{"/usr/bin/python3", QB_SOURCE_DIR "/tests/fakes/portal.py"};
    argv.insert(argv.end(), options.begin(), options.end());
    const char* early = std::getenv("QB_FAKE_PORTAL_EARLY");
    if (early && std::string(early) == "1") argv.push_back("--early");
    portal.emplace(argv);
    // A call made before the fake has its name on the bus would fail as if there were no portal.
    ASSERT_TRUE(test::wait_for_bus_name("org.freedesktop.portal.Desktop"));
  }
  // Calls the fake's own test interface. The call takes over the floating args, so the caller must
  // not free them; the reply is the caller's to unref, and null when the call fails.
  static GVariant* control(const char* method, GVariant* args) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    return g_dbus_connection_call_sync(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                       "app.quorbell.test.FakePortal", method, args, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }
  static nlohmann::json calls() {
    GVariant* reply = control("Calls", nullptr);
    // No answer reads as no calls, so a test that polls can simply try again.
    if (!reply) return nlohmann::json::array();
    const gchar* text = nullptr;
    // "&s" lends a pointer into the reply, so the text is parsed before the reply is released.
    g_variant_get(reply, "(&s)", &text);
    nlohmann::json out = nlohmann::json::parse(text);
    g_variant_unref(reply);
    return out;
  }
  static void activate(const char* id) {
    GVariant* reply = control("Activate", g_variant_new("(s)", id));
    ASSERT_TRUE(reply);
    g_variant_unref(reply);
  }
  // The failure road: one log line, the notification and the settings window.
  void expect_reported(const std::string& line_start) {
    testing::internal::CaptureStderr();
    // The task runs on the test's own thread: on these failures it returns by itself, so
    // everything it reported is there to check.
    portal_shortcut_task(env, "CTRL+space");
    std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(logged.starts_with(line_start)) << logged;
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    EXPECT_EQ(test::recording_app().notifications.try_recv(),
              std::make_pair(std::string("Set up your shortcut"),
                             std::string("Your desktop did not give Quorbell a shortcut. Open Quorbell "
                                         "settings to set one up.")));
    EXPECT_EQ(test::recording_app().opened_windows.try_recv(), "settings.html#dictation");
    // A failed set-up must not start a dictation.
    EXPECT_FALSE(test::sent_commands().try_recv());
  }
  std::optional<test::ChildProcess> portal;
  int host_registrations = 0;
  // The portal gets two seconds for a call. The window handle is a fixed text that the last test
  // looks for in the BindShortcuts call.
  const PortalShortcutEnvironment env{.timings = {.call_limit = 2000ms},
                                      .register_host_app = [this] { ++host_registrations; },
                                      .parent_window = [] { return std::string("x11:ff"); }};
};

TEST_F(PortalShortcut, WithoutAPortalTheUserIsAskedToSetItUp) {
  // Only the start of the line is compared, since the rest is the bus's own error text.
  expect_reported("[quorbell] wayland shortcut: ");
}

TEST_F(PortalShortcut, ACancelledDialogIsReported) {
  // Response 1 is reported as Cancelled; response 2, in the next test, as Other.
  start_portal({"--bind-response", "1"});
  expect_reported("[quorbell] wayland shortcut: Portal request didn't succeed: Cancelled\n");
}

TEST_F(PortalShortcut, AFailedBindingIsReported) {
  start_portal({"--bind-response", "2"});
  expect_reported("[quorbell] wayland shortcut: Portal request didn't succeed: Other\n");
}

// The request itself succeeds here, so the list of bound shortcuts has to be checked too: an empty
// one counts as a failure.
TEST_F(PortalShortcut, ABindingThatBindsNothingIsReported) {
  start_portal({"--bind-nothing"});
  expect_reported("[quorbell] wayland shortcut: the desktop bound no shortcut\n");
}

// Last: it ends the process's bus connection.
TEST_F(PortalShortcut, EachToggleActivationSendsToggleUntilTheBusGoes) {
  start_portal();
  testing::internal::CaptureStderr();
  // Written by the session's thread and read by this one, hence atomic.
  std::atomic<bool> ended{false};
  // The task returns only when the session ends, so it needs its own thread while the test plays
  // the desktop.
  Thread session("portal session", [this, &ended] {
    portal_shortcut_task(env, portal_trigger("Ctrl+Shift+KeyD"));
    ended = true;
  });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  nlohmann::json received;
  // Polls until CreateSession and BindShortcuts have both arrived, for ten seconds at most.
  while ((received = calls()).size() < 2 && std::chrono::steady_clock::now() < deadline) {}
  ASSERT_EQ(received.size(), 2u) << received.dump();
  EXPECT_EQ(host_registrations, 1);

  const nlohmann::json& create = received[0];
  const nlohmann::json& bind = received[1];
  EXPECT_EQ(create["call"], "CreateSession");
  EXPECT_EQ(bind["call"], "BindShortcuts");
  // The session's handle ends in the token that the program sent with CreateSession, which shows
  // that the shortcut was bound in that same session.
  EXPECT_TRUE(bind["session"].get<std::string>().ends_with(
      "/" + create["options"]["session_handle_token"].get<std::string>()));
  EXPECT_EQ(bind["parent_window"], "x11:ff");
  EXPECT_EQ(bind["shortcuts"],
            nlohmann::json::parse(R"([["toggle", {"description": "Start or stop dictation",
                                                   "preferred_trigger": "CTRL+SHIFT+d"}]])"));

  // The session listens from before its BindShortcuts call.
  for (const char* id : {"toggle", "toggle", "Toggle", "cancel", "toggle"}) activate(id);
  // Of the five activations only the three with the exact id "toggle" count; "Toggle" and "cancel"
  // are passed over.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(test::sent_commands().recv_for(5s).value, DictationCommand::Toggle) << i;
  }
  // A short wait, so that a fourth command on its way would still be caught.
  EXPECT_FALSE(test::sent_commands().recv_for(300ms).value);

  // The connection ends: so does the session, quietly. The connection tells of its end in
  // the main context it was made in, which the main thread runs.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // The session uses this same shared connection, so closing it here ends the session's as well.
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  // The main context has to run until the task has returned; a plain join here would block the
  // thread that must deliver the news.
  ASSERT_TRUE(test::pump_until([&] { return ended.load(); }));
  session.join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(test::recording_app().notifications.try_recv());
  EXPECT_FALSE(test::recording_app().opened_windows.try_recv());
}

}  // namespace
}  // namespace qb
