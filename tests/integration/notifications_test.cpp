// Runs on a private session bus with python3-dbusmock as the notification service.
#include "integration/notifications.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <optional>

#include "app/quota.h"
#include "app/state.h"
#include "base/process.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_state.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;

// The arguments of each call of `method` as the service received them, in order.
std::vector<GVariant*> method_calls(const char* method) {
  // GLib hands out one shared session connection; the reference taken here is given back as soon
  // as the call returns, since the reply does not depend on it.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.DBus.Mock", "GetMethodCalls", g_variant_new("(s)", method), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  std::vector<GVariant*> calls;
  // A call that fails gives an empty list, so a test that expects calls has to check the size
  // before it looks at an element.
  if (!reply) return calls;
  // The reply is a tuple around the list of calls. In each call, child 0 is the time and child 1
  // the array of arguments.
  GVariant* list = g_variant_get_child_value(reply, 0);
  for (gsize i = 0; i < g_variant_n_children(list); ++i) {
    GVariant* call = g_variant_get_child_value(list, i);
    // This child has a reference of its own and outlives the call, the list and the reply. Whoever
    // calls this function must unref each element.
    calls.push_back(g_variant_get_child_value(call, 1));
    g_variant_unref(call);
  }
  g_variant_unref(list);
  g_variant_unref(reply);
  return calls;
}

// One Notify call as the service received it, arguments in their text form.
std::vector<std::string> notify_calls() {
  std::vector<std::string> calls;
  for (GVariant* args : method_calls("Notify")) {
    // FALSE leaves out the type of the outer value, but the arguments are boxed in variants, which
    // GLib prints with their type where the text alone would be ambiguous. Hence `<uint32 0>` and
    // `<@as []>` in the expected text, but a plain `<10000>` for an int32.
    gchar* text = g_variant_print(args, FALSE);
    calls.emplace_back(text);
    g_free(text);
    g_variant_unref(args);
  }
  return calls;
}

// The id of each CloseNotification call, whatever integer type the service read it as.
std::vector<int64_t> closed_ids() {
  std::vector<int64_t> ids;
  for (GVariant* args : method_calls("CloseNotification")) {
    // The argument array holds variants, so the id has to be unboxed once more before its type can
    // be asked.
    GVariant* boxed = g_variant_get_child_value(args, 0);
    GVariant* id = g_variant_get_variant(boxed);
    // int64_t holds the full range of both types, so a uint32 above the int32 range does not turn
    // negative.
    ids.push_back(g_variant_is_of_type(id, G_VARIANT_TYPE_UINT32) ? int64_t{g_variant_get_uint32(id)}
                                                                  : int64_t{g_variant_get_int32(id)});
    g_variant_unref(id);
    g_variant_unref(boxed);
    g_variant_unref(args);
  }
  return ids;
}

// Takes one title and body pair that went to the shell instead of the service. It does not wait,
// and it gives nullopt when none is left.
std::optional<std::pair<std::string, std::string>> shell_notification() {
  return test::recording_app().notifications.try_recv();
}

// Starts no service by itself: each test chooses whether there is one and how it behaves.
class Notifications : public testing::Test {
 protected:
  void SetUp() override {
    test::install_test_state();
    // Empties what the recording app may still hold, so that a later shell_notification() can
    // yield nothing but this test's own.
    while (shell_notification()) {}
  }
  void start_daemon() {
    daemon.emplace(std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--template",
                                            "notification_daemon"});
    // A notification sent before the service owns its name would go to the shell instead.
    // ASSERT_TRUE needs a function that returns void, so this helper can not return the result.
    ASSERT_TRUE(test::wait_for_bus_name("org.freedesktop.Notifications"));
  }
  std::optional<ChildProcess> daemon;
};

TEST_F(Notifications, GoToTheNotificationService) {
  start_daemon();
  show_notification("Choose a shortcut", "Ctrl+Space could not be used.");
  show_notification("Second", "Two calls, two notifications");
  std::vector<std::string> calls = notify_calls();
  ASSERT_EQ(calls.size(), 2u);
  // The whole argument list, in order. The `<uint32 0>` is the id to replace, and 0 asks for a new
  // notification; the last number is the time on screen in milliseconds.
  EXPECT_EQ(calls[0],
            "[<'Quorbell'>, <uint32 0>, <'quorbell'>, <'Choose a shortcut'>, "
            "<'Ctrl+Space could not be used.'>, <@as []>, "
            "<{'desktop-entry': <'app.quorbell.desktop'>}>, <10000>]");
  // The second call must carry 0 as well; with the first one's id it would take that
  // notification's place.
  EXPECT_NE(calls[1].find("<uint32 0>, <'quorbell'>, <'Second'>"), std::string::npos) << calls[1];
  // What the service accepted is not shown a second time by the shell.
  EXPECT_FALSE(shell_notification());
}

// The service's id takes the notification back off the screen; the others stay.
TEST_F(Notifications, OneTheServiceShowedCanBeWithdrawnByItsId) {
  start_daemon();
  std::optional<NotificationId> slow = show_notification("Quorbell", "Still working.");
  std::optional<NotificationId> other = show_notification("Second", "stays");
  // Both must hold an id before they are dereferenced below.
  ASSERT_TRUE(slow && other);
  EXPECT_NE(*slow, *other);
  EXPECT_TRUE(closed_ids().empty());
  testing::internal::CaptureStderr();
  withdraw_notification(*slow);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Exactly one close, with the first id; the second notification's id must not turn up here.
  EXPECT_EQ(closed_ids(), std::vector<int64_t>{*slow});
}

// No daemon is started, so nobody owns the service's name on the private bus.
TEST_F(Notifications, WithoutAServiceTheShellShowsThem) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(show_notification("Title", "Body"), std::nullopt) << "the shell's can not be withdrawn";
  // Nothing was shown under this id and no service is there to ask; the call must still stay quiet
  // on stderr.
  withdraw_notification(1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(shell_notification(), std::make_pair(std::string("Title"), std::string("Body")));
  EXPECT_FALSE(shell_notification());
}

TEST_F(Notifications, AServiceThatDoesNotAnswerInTimeIsPassedBy) {
  // Without a template the mock owns the name but has no Notify method until one is added below.
  daemon.emplace(std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock",
                                          "org.freedesktop.Notifications",
                                          "/org/freedesktop/Notifications",
                                          "org.freedesktop.Notifications"});
  ASSERT_TRUE(test::wait_for_bus_name("org.freedesktop.Notifications"));
  // AddMethod takes the interface, the name, the input and output signatures and the Python body.
  // This body sleeps for 5 s before it returns an id.
  ProgramResult added = run_program(
      {.argv = {"gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications",
                "--object-path", "/org/freedesktop/Notifications", "--method",
                "org.freedesktop.DBus.Mock.AddMethod", "org.freedesktop.Notifications", "Notify",
                "susssasa{sv}i", "u", "import time; time.sleep(5); ret = 1"}});
  ASSERT_TRUE(added.succeeded()) << added.err;
  auto start = std::chrono::steady_clock::now();
  show_notification("Slow", "service", {.call_limit = 200ms});
  // The limit is 200 ms and the answer would take 5 s. A bound of 3 s leaves room for a slow
  // machine and still shows that the answer was not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(shell_notification(), std::make_pair(std::string("Slow"), std::string("service")));
}

TEST_F(Notifications, OutOfQuotaTellsWhichTimeRanOutAndOpensTheAccount) {
  start_daemon();
  struct Case {
    nlohmann::json quota;
    std::string_view title;
    std::optional<std::string> stored;  // the quota state remembered
  };
  // The state has to be a string under "state" in an object. An empty object and a bare string
  // both fall back to the free title and leave nothing stored, even when the string is itself a
  // state's name.
  const Case cases[] = {
      {{{"state", "out_of_quota_signed_in"}}, "You're out of dictation time", "out_of_quota_signed_in"},
      {{{"state", "out_of_quota"}}, "You're out of free dictation time", "out_of_quota"},
      {nlohmann::json::object(), "You're out of free dictation time", std::nullopt},
      {"out_of_quota_signed_in", "You're out of free dictation time", std::nullopt},
  };
  // Until setup is done, asking for the account page leads to the setup page, and the address
  // checked below would differ.
  app_state().settings.with([](Settings& s) { s.setup_done = true; });
  for (const Case& c : cases) {
    // Without this the third case would still find the second one's "out_of_quota".
    QUOTA_STATE.set(std::nullopt);
    notify_out_of_quota(c.quota);
    EXPECT_EQ(QUOTA_STATE.get(), c.stored) << c.quota.dump();
    std::vector<std::string> calls = notify_calls();
    // The service's list grows from case to case, so the last call is the one this case made;
    // back() needs a list that is not empty.
    ASSERT_FALSE(calls.empty());
    // These titles contain an apostrophe, so GLib prints them in double quotes, unlike the titles
    // in the tests above.
    EXPECT_NE(calls.back().find("<\"" + std::string(c.title) + "\">"), std::string::npos) << calls.back();
    EXPECT_EQ(test::recording_app().opened_windows.try_recv(), "settings.html#account");
  }
}

TEST(NextStepsText, NamesTheKeysForTheTray) {
  test::ScopedEnv desktop("XDG_CURRENT_DESKTOP", "KDE");  // not GNOME: the tray wording
  // Key codes are turned into what is printed on the key: KeyD becomes D, and Escape below becomes
  // Esc.
  EXPECT_EQ(next_steps_text("Ctrl+Shift+KeyD"),
            "Press Ctrl + Shift + D in any app to dictate. For settings, click the Quorbell icon "
            "in the system tray.");
  EXPECT_EQ(next_steps_text("Escape"),
            "Press Esc in any app to dictate. For settings, click the Quorbell icon in the system "
            "tray.");
  EXPECT_FALSE(gnome_top_bar());
}

TEST(NamesBottomPanel, FindsTheNamesAnywhere) {
  // An empty list of strings is printed with its type, as here.
  EXPECT_FALSE(names_bottom_panel("@as []"));
  EXPECT_FALSE(names_bottom_panel("['appindicatorsupport@rgcjonas.gmail.com', 'ding@rastersoft.com']"));
  EXPECT_TRUE(names_bottom_panel("['dash-to-panel@jderose9.github.com']"));
  EXPECT_TRUE(names_bottom_panel("['x', 'Just-Perfection-Desktop@just-perfection']"));
  // A name also counts inside a longer one.
  EXPECT_TRUE(names_bottom_panel("['my-bottompanel-thing']"));
}

}  // namespace
}  // namespace qb
