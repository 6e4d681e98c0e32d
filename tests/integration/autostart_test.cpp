/*
 * Checks that start at login is carried out as a desktop entry in the autostart folder, written
 * when it is turned on and deleted when it is turned off. The lower-level call set_autostart is
 * tested for the text it writes, for where the folder is looked up and for the errors it returns.
 * The call made at program start, apply_start_at_login, is tested for following the setting once
 * and then marking it applied in the shared state and in the saved settings. Each test works in
 * its own configuration folder, named through the environment before the state is set up.
 */
#include "integration/autostart.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "app/settings.h"
#include "app/state.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_state.h"

namespace qb {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

// A fresh configuration folder for one test, given as XDG_CONFIG_HOME.
class AutostartTest : public ::testing::Test {
 protected:
  // The members are already built at this point, so XDG_CONFIG_HOME names the test's folder when
  // the state is installed. Default settings have start at login on and not yet applied.
  void SetUp() override {
    fs::remove_all(config_);
    test::install_test_state();
    app_state().settings.set(Settings{});
  }

  std::string entry_path() const { return config_ + "/autostart/" + AUTOSTART_ENTRY; }
  std::string read_entry() const {
    std::ifstream in(entry_path());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Must stay above config_home_, because members are initialized in the order of declaration and
  // that one reads this path. The process id and the test name keep parallel runs and neighbouring
  // tests apart.
  const std::string config_ = fs::path(::testing::TempDir()) /
                              ("qb-autostart-" + std::to_string(::getpid()) + "-" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  ScopedEnv config_home_{"XDG_CONFIG_HOME", config_.c_str()};
  // A fixed program path makes the Exec line predictable; tests that need another one set the
  // variable again in their own scope.
  ScopedEnv appimage_{"APPIMAGE", "/opt/Quorbell.AppImage"};
};

TEST_F(AutostartTest, EnableWritesTheWholeEntry) {
  ASSERT_TRUE(set_autostart(true));
  EXPECT_EQ(read_entry(),
            "[Desktop Entry]\nType=Application\nName=Quorbell\nComment=Dictation in every app\n"
            "Exec=/opt/Quorbell.AppImage --hidden\nIcon=quorbell\nTerminal=false\nNoDisplay=true\n"
            "X-GNOME-Autostart-enabled=true\nX-KDE-autostart-after=panel\n");
}

// The Exec line as the desktop reads it: a quoted argument whose ", `, $ and \ carry a
// backslash, written in a string value whose own backslashes are doubled; % is doubled
// so it is no field code.
TEST_F(AutostartTest, ExecLineEscapesThePathByTheDesktopEntryRules) {
  struct Case {
    const char* path;
    const char* exec;
  };
  // A quote in the path gets one backslash from the quoting, and the string value doubles it to
  // two. A backslash becomes two by the quoting and four by the doubling. The space in the first
  // path needs no escape, just the quotes.
  const Case cases[] = {
      {"/opt/my app/q", R"(Exec="/opt/my app/q" --hidden)"},
      {R"(/opt/a"b/q)", R"(Exec="/opt/a\\"b/q" --hidden)"},
      {R"(/opt/a\b/q)", R"(Exec="/opt/a\\\\b/q" --hidden)"},
      {"/opt/$HOME/q", R"(Exec="/opt/\\$HOME/q" --hidden)"},
      {"/opt/`id`/q", R"(Exec="/opt/\\`id\\`/q" --hidden)"},
      {"/opt/100%u/q", R"(Exec="/opt/100%%u/q" --hidden)"},
  };
  for (const Case& c : cases) {
    ScopedEnv appimage("APPIMAGE", c.path);
    ASSERT_TRUE(set_autostart(true)) << c.path;
    // The newline on either side makes the match cover a whole line, so extra text before or after
    // the command would fail.
    EXPECT_NE(read_entry().find(std::string("\n") + c.exec + "\n"), std::string::npos)
        << c.path << "\n" << read_entry();
  }
}

TEST_F(AutostartTest, EmptyAppimageUsesTheRunningProgram) {
  // An empty APPIMAGE is treated as if it were not set.
  ScopedEnv appimage("APPIMAGE", "");
  ASSERT_TRUE(set_autostart(true));
  std::string program = fs::read_symlink("/proc/self/exe").string();
  // The path is expected without quotes, so the test program has to be built at a path that
  // contains no character needing them.
  EXPECT_NE(read_entry().find("\nExec=" + program + " --hidden\n"), std::string::npos) << read_entry();
}

TEST_F(AutostartTest, RelativeConfigHomeFallsBackToTheHomeFolder) {
  // This folder lies beside config_, where SetUp does not clear it, so the test removes it before
  // and after.
  const std::string home = config_ + "-home";
  fs::remove_all(home);
  ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");
  ScopedEnv home_env("HOME", home.c_str());
  ASSERT_TRUE(set_autostart(true));
  EXPECT_TRUE(fs::exists(home + "/.config/autostart/" + AUTOSTART_ENTRY));
  // A relative path taken at its word would have created this folder in the current directory.
  EXPECT_FALSE(fs::exists("relative"));
  fs::remove_all(home);
}

TEST_F(AutostartTest, DisableDeletesTheEntryAndSucceedsWithoutOne) {
  ASSERT_TRUE(set_autostart(true));
  EXPECT_TRUE(set_autostart(false));
  EXPECT_FALSE(fs::exists(entry_path()));
  // The entry is already gone, and a missing file counts as turned off, not as an error.
  EXPECT_TRUE(set_autostart(false));
}

TEST_F(AutostartTest, FolderThatCannotBeMadeGivesTheSystemsText) {
  fs::create_directories(config_);
  // A plain file takes the name of the folder, so the folder cannot be created and the system
  // reports ENOTDIR.
  std::ofstream(config_ + "/autostart") << "a file, not a folder";
  Outcome done = set_autostart(true);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Not a directory");
}

TEST_F(AutostartTest, NoHomeAndNoConfigHomeIsNoConfigFolder) {
  ScopedEnv config_home("XDG_CONFIG_HOME", nullptr);
  ScopedEnv home("HOME", "");
  // Without either variable a home folder may still come from the password database, and then the
  // error below cannot be provoked.
  if (user_config_dir()) GTEST_SKIP() << "the password database names a home folder";
  Outcome done = set_autostart(true);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "No config folder.");
}

TEST_F(AutostartTest, FirstStartCarriesOutTheSettingAndMarksItApplied) {
  apply_start_at_login();
  EXPECT_TRUE(fs::exists(entry_path()));
  // The mark is checked twice, in memory here and then as read back from the settings file, since
  // the next start sees just the file.
  EXPECT_TRUE(app_state().settings.get().start_at_login_applied);
  EXPECT_TRUE(load_settings().start_at_login_applied);
}

TEST_F(AutostartTest, StartWithTheSettingOffDeletesAnOldEntry) {
  ASSERT_TRUE(set_autostart(true));
  // The mark is still unset, so the setting is carried out once in this direction too, and that
  // removes the entry.
  app_state().settings.with([](Settings& s) { s.start_at_login = false; });
  apply_start_at_login();
  EXPECT_FALSE(fs::exists(entry_path()));
  EXPECT_TRUE(load_settings().start_at_login_applied);
}

TEST_F(AutostartTest, AlreadyAppliedWritesNothing) {
  app_state().settings.with([](Settings& s) { s.start_at_login_applied = true; });
  apply_start_at_login();
  EXPECT_FALSE(fs::exists(entry_path()));
  // No settings file appears either, so an ordinary start leaves the disk alone.
  EXPECT_FALSE(fs::exists(settings_path()));
}

TEST_F(AutostartTest, FailureIsLoggedAndStillMarkedApplied) {
  fs::create_directories(config_);
  std::ofstream(config_ + "/autostart") << "a file, not a folder";
  ::testing::internal::CaptureStderr();
  apply_start_at_login();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[quorbell] start at login: Not a directory\n"), std::string::npos) << log;
  // The mark is set in spite of the failure, so later starts do not try again.
  EXPECT_TRUE(load_settings().start_at_login_applied);
}

}  // namespace
}  // namespace qb
