// Panel appearance from KDE's files, Cinnamon's theme (gsettings stub on a private PATH) and
// the portal's colour scheme (our fake portal on a private bus).
#include "integration/panel_appearance.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/state.h"
#include "tests/support/child_process.h"
#include "tests/support/main_loop.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_state.h"
#include "tests/support/tool_path.h"

namespace qb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScopedEnv;

// Folders for KDE's configuration: the user's, a system one, and a data folder.
class Folders : public ::testing::Test {
 protected:
  // Clears what a broken-off run with the same process id may have left; a missing folder is no
  // error.
  void SetUp() override { fs::remove_all(root_); }
  void TearDown() override { fs::remove_all(root_); }

  // Replaces the file if it exists. The stream is a temporary, so the text is flushed and the file
  // closed before the function returns.
  void write(const std::string& relative, const std::string& text) const {
    fs::path file = fs::path(root_) / relative;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  std::string path(const std::string& relative) const { return root_ + "/" + relative; }

  // The process id and the test's name keep tests that run side by side out of each other's
  // folders. The fixture is built when its test is already the current one, so the name can be
  // read here.
  const std::string root_ = fs::path(::testing::TempDir()) /
                            ("qb-panel-" + std::to_string(::getpid()) + "-" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
};

using KdeConfig = Folders;

TEST_F(KdeConfig, ValueOfAKeyInItsSection) {
  write("kdeglobals",
        "[General]\nColorScheme = BreezeDark\n# comment=x\n"
        "[Colors:Header][Inactive]\nBackgroundNormal=1,2,3\n"
        "[Colors:Header]\n  BackgroundNormal =  239,240,241  \nnoequals\nBackgroundNormal=9,9,9\n"
        "[plasmarc][Theme]\nname=breeze-light\n");
  struct Case {
    const char* section;
    const char* key;
    std::optional<std::string> value;
  };
  // Only the outermost brackets are taken off a header, so `[Colors:Header][Inactive]` is a
  // section of its own, named with the inner `][`. Its 1,2,3 must not be returned for
  // Colors:Header.
  const Case cases[] = {
      {"General", "ColorScheme", "BreezeDark"},
      {"Colors:Header", "BackgroundNormal", "239,240,241"},  // the first match, trimmed
      {"Colors:Header][Inactive", "BackgroundNormal", "1,2,3"},
      {"plasmarc][Theme", "name", "breeze-light"},
      {"General", "colorscheme", std::nullopt},  // keys are case-sensitive
      {"Colors:Window", "BackgroundNormal", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(kde_config_value(path("kdeglobals"), c.section, c.key), c.value) << c.section;
  EXPECT_EQ(kde_config_value(path("missing"), "General", "ColorScheme"), std::nullopt);
  // The byte e9 is a letter in Latin-1, but followed by a line break it is not valid UTF-8. The
  // lookup then gives no value, not a garbled one.
  write("latin1", "[General]\nColorScheme=Caf\xe9\n");
  EXPECT_EQ(kde_config_value(path("latin1"), "General", "ColorScheme"), std::nullopt);
}

TEST_F(KdeConfig, SearchPathUserThenKdedefaultsThenSystemFolders) {
  ScopedEnv config("XDG_CONFIG_HOME", path("user").c_str());
  // The list starts with an empty entry and has another in the middle; neither may end the search
  // before sys2. sys1 has no file at all.
  ScopedEnv dirs("XDG_CONFIG_DIRS", (":" + path("sys1") + "::" + path("sys2")).c_str());
  write("sys2/kdeglobals", "[General]\nColorScheme=FromSystem\n");
  EXPECT_EQ(kde_config_lookup("kdeglobals", "General", "ColorScheme"), "FromSystem");
  // The user's file now exists but lacks the key. The search goes on by key, not by file, so the
  // system's value still counts.
  write("user/kdeglobals", "[General]\nOther=1\n");
  EXPECT_EQ(kde_config_lookup("kdeglobals", "General", "ColorScheme"), "FromSystem");
  // kdedefaults lies inside the user's folder and comes before the system folders.
  write("user/kdedefaults/kdeglobals", "[General]\nColorScheme=FromDefaults\n");
  EXPECT_EQ(kde_config_lookup("kdeglobals", "General", "ColorScheme"), "FromDefaults");
  // This replaces the file that had just Other=1; the user's own value now hides both others.
  write("user/kdeglobals", "[General]\nColorScheme=FromUser\n");
  EXPECT_EQ(kde_config_lookup("kdeglobals", "General", "ColorScheme"), "FromUser");
}

TEST_F(KdeConfig, PanelRulesInOrder) {
  struct Case {
    const char* name;
    const char* plasmarc;
    const char* kdeglobals;
    bool light;
  };
  // A theme name with dark or light in it beats everything else, as the first two cases show
  // against an opposite colour scheme. "oxygen" has neither, so the background colour decides. In
  // "250, 250, x, 250" the x is dropped and three numbers remain, a light colour; "239,240" has
  // too few, so the scheme's name decides. With nothing to go by, the panel counts as light.
  const Case cases[] = {
      {"dark theme", "[Theme]\nname=breeze-dark\n", "[General]\nColorScheme=BreezeLight\n", false},
      {"light theme", "[Theme]\nname=breeze-light\n", "[General]\nColorScheme=BreezeDark\n", true},
      {"light header", "", "[Colors:Header]\nBackgroundNormal=239,240,241\n[General]\nColorScheme=BreezeDark\n", true},
      {"dark header", "", "[Colors:Header]\nBackgroundNormal=42,46,50\n", false},
      {"window colour", "", "[Colors:Window]\nBackgroundNormal=250, 250, x, 250\n", true},
      {"theme without a word", "[Theme]\nname=oxygen\n", "[Colors:Header]\nBackgroundNormal=20,20,20\n", false},
      {"two numbers, dark scheme", "", "[Colors:Header]\nBackgroundNormal=239,240\n[General]\nColorScheme=BreezeDark\n",
       false},
      {"nothing at all", "", "", true},
      // Luminance exactly 128 is not light.
      {"grey 128", "", "[Colors:Header]\nBackgroundNormal=128,128,128\n", false},
  };
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", "KDE");
  // This folder does not exist, so KDE files installed on the machine can not answer for a case.
  ScopedEnv dirs("XDG_CONFIG_DIRS", path("none").c_str());
  ScopedEnv data("XDG_DATA_DIRS", path("none").c_str());
  for (const Case& c : cases) {
    // Each case has a configuration folder of its own, named after it, so no file of an earlier
    // case is found.
    std::string user = path(c.name);
    ScopedEnv config("XDG_CONFIG_HOME", user.c_str());
    write(std::string(c.name) + "/plasmarc", c.plasmarc);
    write(std::string(c.name) + "/kdeglobals", c.kdeglobals);
    EXPECT_EQ(detect_light_panel(), c.light) << c.name;
  }
}

TEST_F(KdeConfig, ThemeNameFromTheLookAndFeelPackage) {
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", "KDE");
  ScopedEnv config("XDG_CONFIG_HOME", path("user").c_str());
  ScopedEnv dirs("XDG_CONFIG_DIRS", path("none").c_str());
  // data1 has no such package; it must be found in the second folder.
  ScopedEnv data("XDG_DATA_DIRS", (path("data1") + ":" + path("data2")).c_str());
  // The user has no plasmarc and a dark scheme. A light panel can therefore come from nowhere but
  // the package's defaults.
  write("user/kdeglobals", "[KDE]\nLookAndFeelPackage=org.kde.breezetwilight.desktop\n[General]\nColorScheme=Dark\n");
  write("data2/plasma/look-and-feel/org.kde.breezetwilight.desktop/contents/defaults",
        "[kdeglobals][General]\nColorScheme=BreezeLight\n[plasmarc][Theme]\nname=breeze-light\n");
  EXPECT_TRUE(detect_light_panel());
}

using Cinnamon = Folders;

TEST_F(Cinnamon, ThemeNameDecides) {
  test::ToolPath tools;
  // The stub prints the theme and then exits with 1: what it printed counts in spite of the exit
  // code. The stream is closed at the end of the statement, as it must be before the script can be
  // run.
  std::ofstream(tools.bin() + "/gsettings") << "#!/bin/sh\nprintf '%s\\n' \"$QB_THEME\"\nexit 1\n";
  // A newly written file is not executable.
  fs::permissions(tools.bin() + "/gsettings", fs::perms::owner_all);
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", "X-Cinnamon");
  // The names stand in single quotes, as gsettings prints them. 'Mint-L' is light without saying
  // so, while 'Adwaita' and an empty answer count as dark.
  for (auto [theme, light] : {std::pair{"'Mint-L-Dark'", false}, {"'Mint-L'", true}, {"'Adwaita'", false},
                              {"'Mint-Y-Light'", true}, {"", false}}) {
    ScopedEnv name("QB_THEME", theme);
    EXPECT_EQ(detect_light_panel(), light) << theme;
  }
}

// The fake portal on the private bus, with a chosen colour scheme.
class Portal : public Folders {
 protected:
  // Returns once the portal can be called. The options go to the fake's command line and fix its
  // behaviour from the start.
  void start_portal(std::vector<std::string> options) {
    std::vector<std::string> argv{"/usr/bin/python3", QB_SOURCE_DIR "/tests/fakes/portal.py"};
    argv.insert(argv.end(), options.begin(), options.end());
    portal_.emplace(argv);
    ASSERT_TRUE(test::wait_for_bus_name("org.freedesktop.portal.Desktop"));
  }
  // Can be run twice for one test: OnlyPreferLightIsLight calls it between its portals, and gtest
  // calls it again at the end. With no portal running and no folder left it does nothing.
  void TearDown() override {
    portal_.reset();
    // The name is gone before the next test starts its own portal.
    while (name_owned()) std::this_thread::sleep_for(10ms);
    Folders::TearDown();
  }
  // Asks the bus itself, not the portal, so it also works when the portal is gone. A failed call
  // counts as not owned, which ends the wait in TearDown.
  static bool name_owned() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "org.freedesktop.portal.Desktop"),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // The "b" format writes a gboolean, which is as wide as an int; a C++ bool would be too small
    // for it.
    gboolean owned = FALSE;
    if (reply) g_variant_get(reply, "(b)", &owned);
    if (reply) g_variant_unref(reply);
    g_object_unref(bus);
    return owned;
  }
  // Calls the fake's test interface, not the portal's own. A floating `args` is taken over by the
  // call, and nullptr stands for no arguments. The caller must unref the reply, which is null when
  // the call failed.
  static GVariant* control(const char* method, GVariant* args) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.portal.Desktop",
                                                  "/org/freedesktop/portal/desktop", "app.quorbell.test.FakePortal",
                                                  method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(bus);
    return reply;
  }
  static size_t reads() {
    GVariant* reply = control("Calls", nullptr);
    if (!reply) return 0;
    const gchar* text = nullptr;
    // "&s" lends a pointer into the reply, so the reply may be released only after the text has
    // been parsed.
    g_variant_get(reply, "(&s)", &text);
    size_t count = 0;
    // The fake logs its calls as a JSON array; the comparison adds 1 for each Read and 0 for
    // anything else.
    for (const auto& call : nlohmann::json::parse(text)) count += call["call"] == "Read";
    g_variant_unref(reply);
    return count;
  }
  std::optional<test::ChildProcess> portal_;
};

TEST_F(Portal, OnlyPreferLightIsLight) {
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", "XFCE");
  EXPECT_FALSE(detect_light_panel()) << "no portal";
  // In the portal's setting 1 means prefer dark, 2 prefer light and 0 no preference; 7 has no
  // meaning and counts as dark like the rest.
  for (auto [scheme, light] : {std::pair{"2", true}, {"1", false}, {"0", false}, {"7", false}}) {
    start_portal({"--color-scheme", scheme});
    EXPECT_EQ(detect_light_panel(), light) << scheme;
    // The running portal must give up the name before the next round starts one with another
    // scheme.
    TearDown();
  }
}

TEST_F(Portal, APortalThatNeverAnswersCountsAsDark) {
  start_portal({"--settings-hang"});
  // The limit keeps a silent portal from holding up the caller.
  EXPECT_FALSE(portal_prefers_light(200ms));
}

TEST_F(Portal, GnomeAndUnityAskNobody) {
  // This portal would answer light, so a light panel below would show that it had been asked.
  start_portal({"--color-scheme", "2"});
  test::ToolPath tools;
  tools.add_stub("gsettings", 0);
  for (const char* desktop : {"ubuntu:GNOME", "Unity", "gnome-flashback:GNOME"}) {
    ScopedEnv name("XDG_CURRENT_DESKTOP", desktop);
    EXPECT_FALSE(detect_light_panel()) << desktop;
  }
  // A dark result alone would not prove that nobody was asked; the two logs do.
  EXPECT_EQ(reads(), 0u);
  EXPECT_TRUE(tools.calls().empty());
}

TEST_F(Portal, WatcherRedrawsOnlyWhenTheAnswerChanges) {
  test::install_test_state();
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", "XFCE");
  start_portal({"--color-scheme", "1"});
  // Agrees with scheme 1, so the first signal brings no change.
  LIGHT_PANEL.store(false);
  std::atomic<int> redraws{0};
  // The tray's redraw detects again and stores the answer.
  watch_appearance([&] {
    LIGHT_PANEL.store(detect_light_panel());
    // Counted after the store, so whoever sees the count at 1 also finds the new answer in
    // LIGHT_PANEL.
    ++redraws;
  });
  auto set_scheme = [](unsigned scheme) {
    // The value is set even when it is the same as before, which is how the test gets a signal
    // without a change.
    GVariant* reply = control("SetColorScheme", g_variant_new("(u)", scheme));
    ASSERT_TRUE(reply);
    g_variant_unref(reply);
  };
  set_scheme(1);  // still dark
  // Waits until the watcher has asked for the first signal; otherwise the next scheme could be set
  // before that one is looked at.
  ASSERT_TRUE(test::pump_until([] { return reads() >= 1; }));
  set_scheme(2);
  ASSERT_TRUE(test::pump_until([&] { return redraws.load() == 1; }));
  EXPECT_TRUE(LIGHT_PANEL.load());
  set_scheme(2);  // light again: nothing to redraw
  // One read for the first signal, two for the second, as the redraw detects again, and one for
  // the third make 4.
  ASSERT_TRUE(test::pump_until([] { return reads() >= 4; }));
  // The condition is never met, so the main loop runs for the full 300 ms and a redraw that comes
  // late would still be counted.
  test::pump_until([] { return false; }, 300ms);
  EXPECT_EQ(redraws.load(), 1);
}

}  // namespace
}  // namespace qb
