/*
 * Checks how a web page is opened in a new browser window. Tables cover the parts that need no
 * desktop: building the command from the handler's words, preparing the environment and accepting
 * an address. The later tests run open_page as a whole, from the address check through the main
 * thread to a fake browser found by GIO, or to the shell's own opener when that road fails.
 * HeldMainApp plays the shell and decides when posted work runs, while the fake browser's log
 * shows whether and how it was started. The tests for a known browser and for an unknown handler
 * need separate runs of the program, because the handler is chosen once per process.
 */
#include "integration/browser_opener.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/guarded.h"
#include "tests/support/scoped_env.h"
#include "tests/support/windowless_app.h"

namespace qb {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The handler ids and command lines the desktops give, and what we start for them.
TEST(BrowserCommand, KeepsTheCommandDropsFieldCodesAndAsksForANewWindow) {
  struct Case {
    const char* id;
    std::vector<std::string> words;
    std::vector<std::string> started;
  };
  const std::string url = "https://example.com/help";
  // Field codes such as %u and %F are dropped and a doubled percent becomes a single one, so
  // --scale=100%% is started as --scale=100%. The @@u and @@ markers of flatpak go as well, since
  // the file they would enclose is gone. The second case is recognized by its program behind env,
  // the last by its program name alone, as it has no id.
  const Case cases[] = {
      {"firefox.desktop", {"firefox", "%u"}, {"firefox", "--new-window", url}},
      {"custom.desktop",
       {"env", "MOZ_ENABLE_WAYLAND=1", "/usr/lib/firefox/firefox", "%u"},
       {"env", "MOZ_ENABLE_WAYLAND=1", "/usr/lib/firefox/firefox", "--new-window", url}},
      {"org.mozilla.firefox.desktop",
       {"/usr/bin/flatpak", "run", "--branch=stable", "--command=firefox", "--file-forwarding",
        "org.mozilla.firefox", "@@u", "%u", "@@"},
       {"/usr/bin/flatpak", "run", "--branch=stable", "--command=firefox", "--file-forwarding",
        "org.mozilla.firefox", "--new-window", url}},
      {"chromium.desktop", {"chromium", "--scale=100%%", "%%", "%U"}, {"chromium", "--scale=100%", "%", "--new-window", url}},
      {"", {"/opt/brave.com/brave/brave-browser", "%F"}, {"/opt/brave.com/brave/brave-browser", "--new-window", url}},
  };
  for (const Case& c : cases) {
    Expected<std::vector<std::string>> argv = browser_command(c.id, c.words, url);
    // Stops the test before a failed result is dereferenced.
    ASSERT_TRUE(argv) << c.id << ": " << argv.error();
    EXPECT_THAT(*argv, ElementsAreArray(c.started)) << c.id;
  }
}

TEST(BrowserCommand, AnythingButAKnownBrowserIsRefusedWithItsLabel) {
  struct Case {
    const char* id;
    std::vector<std::string> words;
    const char* error;
  };
  // The label is the handler id, a space and the program's name without its folder. For "env A=b
  // /usr/bin/NetSurf-GTK" the env word and the assignment are passed over, which leaves
  // NetSurf-GTK. With just "env A=b" no program is left, so the label ends in the space.
  const Case cases[] = {
      {"org.gnome.TextEditor.desktop", {"gnome-text-editor", "%U"},
       "not a browser known to open new windows: org.gnome.TextEditor.desktop gnome-text-editor"},
      {"Netsurf.desktop", {"env", "A=b", "/usr/bin/NetSurf-GTK", "%u"},
       "not a browser known to open new windows: Netsurf.desktop NetSurf-GTK"},
      {"x.desktop", {"env", "A=b"}, "not a browser known to open new windows: x.desktop "},
  };
  for (const Case& c : cases) {
    Expected<std::vector<std::string>> argv = browser_command(c.id, c.words, "https://example.com/");
    ASSERT_FALSE(argv) << c.id;
    EXPECT_EQ(argv.error(), c.error);
  }
}

TEST(BrowserEnvironment, AppImageVariablesAndFoldersAreTakenOut) {
  const std::vector<std::string> ours = {
      "APPIMAGE=/home/u/Quorbell.AppImage",
      "APPDIR=/tmp/.mount_Qb",
      "ARGV0=Quorbell.AppImage",
      "OWD=/home/u",
      "PYTHONDONTWRITEBYTECODE=1",
      "GTK_THEME=",
      "PATH=/tmp/.mount_Qb/usr/bin:/usr/bin",
      "LD_LIBRARY_PATH=/tmp/.mount_Qb/usr/lib",
      "XDG_DATA_DIRS=/usr/share:/tmp/.mount_Qb/usr/share:/usr/local/share",
      "NOTE=x/tmp/.mount_Qb",
      "HOME=/home/u",
      "XDG_ACTIVATION_TOKEN=old",
      "DESKTOP_STARTUP_ID=old",
  };
  // PATH and XDG_DATA_DIRS lose the entries below the mount folder, and LD_LIBRARY_PATH disappears
  // because none of its entries remain. NOTE stays, as the folder is not at the start of its
  // value. The old activation values go although there is no new token, since they belong to our
  // own start.
  EXPECT_THAT(browser_environment(ours, std::nullopt, false),
              ElementsAre("PATH=/usr/bin", "XDG_DATA_DIRS=/usr/share:/usr/local/share", "NOTE=x/tmp/.mount_Qb",
                          "HOME=/home/u"));
}

TEST(BrowserEnvironment, OutsideAnAppImageOnlyTheTokensChange) {
  struct Case {
    std::vector<std::string> ours;
    std::optional<std::string> token;
    bool wayland;
    std::vector<std::string> theirs;
  };
  // A new token replaces the old one and is added at the end. Without Wayland it is given as
  // DESKTOP_STARTUP_ID; with Wayland both variables carry it.
  const Case cases[] = {
      // No APPIMAGE: APPDIR is someone else's variable.
      {{"APPDIR=/tmp/.mount_Qb", "PATH=/tmp/.mount_Qb/usr/bin:/usr/bin", "GTK_THEME="}, std::nullopt, false,
       {"APPDIR=/tmp/.mount_Qb", "PATH=/tmp/.mount_Qb/usr/bin:/usr/bin", "GTK_THEME="}},
      // An APPDIR of one character would match nearly every path.
      {{"APPIMAGE=/a", "APPDIR=/", "PATH=/usr/bin"}, std::nullopt, false, {"APPIMAGE=/a", "APPDIR=/", "PATH=/usr/bin"}},
      {{"HOME=/h", "DESKTOP_STARTUP_ID=old"}, "qb-1", false, {"HOME=/h", "DESKTOP_STARTUP_ID=qb-1"}},
      {{"HOME=/h", "XDG_ACTIVATION_TOKEN=old"}, "qb-2", true,
       {"HOME=/h", "XDG_ACTIVATION_TOKEN=qb-2", "DESKTOP_STARTUP_ID=qb-2"}},
  };
  for (const Case& c : cases) EXPECT_THAT(browser_environment(c.ours, c.token, c.wayland), ElementsAreArray(c.theirs));
}

TEST(WebAddress, OnlyAbsoluteHttpAndHttpsWithoutControlCharacters) {
  // The scheme is compared without regard to case, so HTTPS passes.
  for (const char* url : {"https://example.com", "http://example.com/a?b=c", "HTTPS://Example.com/"}) {
    EXPECT_TRUE(is_web_address(url)) << url;
  }
  // A word that begins with a dash would be read by a browser as an option. The two https
  // addresses without a host fail, and so do a newline or an escape character anywhere in the
  // text.
  for (const char* url : {"file:///etc/passwd", "-new-tab", "--new-window", "javascript:alert(1)", "https://",
                          "https:///path", "example.com", "https://example.com/\nx", "https://a.b/\x1b[2J",
                          "ftp://example.com", ""}) {
    EXPECT_FALSE(is_web_address(url)) << url;
  }
}

// A stand-in for the shell whose tasks posted to the main thread wait until the test runs them.
class HeldMainApp final : public test::WindowlessApp {
 public:
  // The argument fixes what on_main_thread reports, whichever thread asks, so a test can play
  // either kind of caller from a single thread.
  explicit HeldMainApp(bool on_main) : on_main_(on_main) {}
  Guarded<std::vector<std::function<void()>>> held;
  // When set, a posted task runs inside the call that posts it, so its answer is there before the
  // caller begins to wait.
  bool run_posted_at_once = false;

  // Takes the same road as posting, so even a caller said to be on the main thread has its task
  // held.
  void run_on_main(std::function<void()> task) override { post_to_main(std::move(task)); }
  void post_to_main(std::function<void()> task) override {
    if (run_posted_at_once) return task();
    held.with([&](auto& tasks) { tasks.push_back(std::move(task)); });
  }
  void run_held() {
    // The list is swapped for an empty one first, so a task that posts another does not change the
    // list being walked.
    for (auto& task : held.exchange({})) task();
  }
  bool on_main_thread() const override { return on_main_; }

 private:
  bool on_main_;
};

// A default "https" handler made of a desktop entry under XDG_DATA_HOME and a fake browser
// that writes down how it was started. GIO reads the handler once, so the choice between a
// browser and an editor is made per run of this program (QB_BROWSER_HANDLER).
class DefaultHandler : public ::testing::Test {
 protected:
  // Runs before the first test of a suite. The variables must be in place before GTK starts and
  // before GIO first looks for a handler, because both the folders and the handler are read once.
  static void SetUpTestSuite() {
    root() = fs::path(::testing::TempDir()) / ("qb-browser-" + std::to_string(::getpid()));
    fs::remove_all(root());
    fs::create_directories(root() / "applications");
    const char* kind = std::getenv("QB_BROWSER_HANDLER");
    const bool editor = kind && std::string(kind) == "editor";
    // The fake is called firefox because a browser is recognized by its name. A link called gedit
    // to the same program makes it an unknown handler that would still leave a log if it were
    // started.
    std::string fake = std::string(QB_SOURCE_DIR) + "/tests/fakes/browser/firefox";
    if (editor) {
      fs::create_directories(root() / "bin");
      fs::create_symlink(fake, root() / "bin" / "gedit");
      fake = (root() / "bin" / "gedit").string();
    }
    // The browser entry starts through env with a variable of its own, which shows later that the
    // words before the program are kept.
    std::ofstream(root() / "applications" / "qb-handler.desktop")
        << "[Desktop Entry]\nType=Application\nName=Handler\n"
        << (editor ? "Exec=" + fake + " %U\n" : "Exec=env QB_MARK=kept " + fake + " %u\n")
        << "MimeType=x-scheme-handler/https;x-scheme-handler/http;\n";
    // Names the entry as the default for https. The configuration folder is set to one that is
    // never created, so the user's own defaults cannot win over this file.
    std::ofstream(root() / "applications" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=qb-handler.desktop\n";
    ::setenv("XDG_DATA_HOME", root().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root() / "config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", root().c_str(), 1);
    ::setenv("QB_BROWSER_LOG", log_path().c_str(), 1);
    ::setenv("DESKTOP_STARTUP_ID", "from-our-own-start", 1);
    // Needs a display, because the startup id in the first browser test comes from the window
    // system.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  // Every test has to begin without a log, since browser_started looks at nothing but whether the
  // file exists.
  void SetUp() override { fs::remove(log_path()); }

  // Returns a reference so that the suite setup can assign the path and the other static functions
  // see it.
  static fs::path& root() {
    static fs::path path;
    return path;
  }
  static std::string log_path() { return (root() / "browser.log").string(); }

  // The browser's record once it has written one start (it runs on its own).
  static std::vector<std::string> browser_record() {
    // The browser is a separate process that nobody waits for, so the log is polled: 500 times 10
    // ms, about five seconds at most.
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(log_path());
      std::stringstream text;
      text << in.rdbuf();
      // The fake finishes its record with this line, so a log that is still being written is not
      // taken for a complete one.
      if (text.str().find("end\n") != std::string::npos) {
        std::vector<std::string> lines;
        // Taking the text with str() did not move the read position, so the lines are read from
        // the beginning.
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Empty means that no complete record came in time; callers check for it before they index the
    // lines.
    return {};
  }
  static bool browser_started() { return fs::exists(log_path()); }
};

using KnownBrowser = DefaultHandler;
using UnknownHandler = DefaultHandler;

TEST_F(KnownBrowser, OpensANewWindowWithACleanEnvironment) {
  auto backend = std::make_shared<HeldMainApp>(true);
  // The caller counts as being on the main thread, so the browser is started directly and nothing
  // is left in the held list.
  ASSERT_TRUE(open_page(shell::AppHandle(backend), "https://example.com/help"));
  std::vector<std::string> record = browser_record();
  ASSERT_FALSE(record.empty());
  EXPECT_EQ(record[1], "arg --new-window");
  EXPECT_EQ(record[2], "arg https://example.com/help");
  EXPECT_EQ(record[3], "env QB_MARK=kept");
  // Xvfb's display gives a startup id of our own launch, never the one we were started with.
  EXPECT_NE(record[4], "env DESKTOP_STARTUP_ID=from-our-own-start");
  EXPECT_NE(record[4], "env DESKTOP_STARTUP_ID=unset");
  // On an X11 display the launch is passed on through the startup id alone.
  EXPECT_EQ(record[5], "env XDG_ACTIVATION_TOKEN=unset");
  // An empty list shows that the shell's opener was not used in addition to the browser.
  EXPECT_THAT(backend->opened_urls.get(), IsEmpty());
}

TEST_F(KnownBrowser, CallerOffTheMainThreadGetsTheMainThreadsAnswer) {
  auto backend = std::make_shared<HeldMainApp>(false);
  // The page has to be opened through the posted task, which runs at once and gives its answer
  // back to the waiting caller.
  backend->run_posted_at_once = true;
  ASSERT_TRUE(open_page(shell::AppHandle(backend), "https://example.com/a"));
  EXPECT_FALSE(browser_record().empty());
  EXPECT_THAT(backend->opened_urls.get(), IsEmpty());
}

TEST_F(KnownBrowser, AMainThreadThatAnswersLateNeverOpensThePageAgain) {
  auto backend = std::make_shared<HeldMainApp>(false);
  ::testing::internal::CaptureStderr();
  // The task is held, so the 50 ms run out and the page goes to the shell instead. The caller
  // still gets success, because the page was opened.
  ASSERT_TRUE(open_page(shell::AppHandle(backend), "https://example.com/late", std::chrono::milliseconds(50)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[quorbell] opening the page the usual way: the window system did not answer\n");
  EXPECT_THAT(backend->opened_urls.get(), ElementsAre("https://example.com/late"));
  // The task must notice that its caller has given up and do nothing; starting the browser now
  // would show the page twice.
  backend->run_held();  // the main thread gets to the task now
  // Gives a browser that was started after all the time to write its log, as its absence could not
  // be told from a slow start before that.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(browser_started());
}

TEST_F(KnownBrowser, AddressesThatAreNotWebPagesReachNoProgram) {
  auto backend = std::make_shared<HeldMainApp>(true);
  // The first two would reach a browser as options, the third names a local file, and the last has
  // a valid start but control characters further on.
  for (const char* url : {"--new-tab", "-P", "file:///etc/passwd", "https://example.com/\r\nx"}) {
    Outcome opened = open_page(shell::AppHandle(backend), url);
    ASSERT_FALSE(opened) << url;
    EXPECT_EQ(opened.error(), "only web addresses are opened");
  }
  EXPECT_FALSE(browser_started());
  // The refusal also covers the fallback: the address is not handed to the shell either.
  EXPECT_THAT(backend->opened_urls.get(), IsEmpty());
}

TEST_F(UnknownHandler, OpensThroughTheShellAfterTheLogLine) {
  // Needs a run with QB_BROWSER_HANDLER set to editor; otherwise the handler is the fake firefox
  // and no log line is written.
  auto backend = std::make_shared<HeldMainApp>(true);
  ::testing::internal::CaptureStderr();
  // An unknown handler is no failure for the caller. The reason goes to the log, the shell opens
  // the page, and the handler itself is not started by us.
  ASSERT_TRUE(open_page(shell::AppHandle(backend), "https://example.com/help"));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "[quorbell] opening the page the usual way: not a browser known to open new windows: "
                 "qb-handler.desktop gedit\n");
  EXPECT_THAT(backend->opened_urls.get(), ElementsAre("https://example.com/help"));
  EXPECT_FALSE(browser_started());
}

}  // namespace
}  // namespace qb
