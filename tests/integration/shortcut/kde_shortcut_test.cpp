// KDE's launcher shortcuts against our fake kglobalaccel on a private bus and a fake
// kbuildsycoca5 on PATH (tests/fakes), in a session with its own XDG folders.
#include "integration/shortcut/kde_shortcut.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/state.h"
#include "base/files.h"
#include "integration/shortcut/backend_choice.h"
#include "integration/tray.h"
#include "tests/support/adoption_record.h"
#include "tests/support/background_jobs.h"
#include "tests/support/child_process.h"
#include "tests/support/expected_checks.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_state.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::failure_of;
using test::ScopedEnv;

// A test in which KDE never takes the key has to wait until a limit runs out, so the limits are
// fractions of a second.
const KdeTimings kFast{.poll_interval = 10ms,
                       .old_key_gone = 300ms,
                       .startup_registration = 500ms,
                       .change_registration = 500ms};

// The tests and the fakes talk through files in this folder, whose path the fake kglobalaccel gets
// as an argument. XDG_RUNTIME_DIR has to be set, because a path cannot be made from a null
// pointer.
fs::path fake_state() { return fs::path(std::getenv("XDG_RUNTIME_DIR")) / "fake-kde"; }
// Some files are switches that work by being there, such as "ignore"; others carry a value, such
// as "registered". Writing one again replaces its text.
void fake(const std::string& file, const std::string& text = "") {
  std::ofstream(fake_state() / file) << text;
}
// Counts line ends, one for each run of the cache tool. No file yet means no run.
int kbuildsycoca_runs() {
  std::optional<std::string> runs = read_file((fake_state() / "runs").string());
  return runs ? static_cast<int>(std::count(runs->begin(), runs->end(), '\n')) : 0;
}
// Gives nothing when the launcher does not exist. The folder is dereferenced unchecked, so the
// caller needs a home or data folder in the environment.
std::optional<std::string> launcher(std::string_view name) { return read_file(*applications_dir(name)); }

// One fake kglobalaccel serves the whole suite, since what it remembers lies in files that SetUp
// can wipe. The environment variables are members, so they still hold while TearDown runs and go
// back only after the background work is done.
class Kde : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    kglobalaccel = new test::ChildProcess(
        {"/usr/bin/python3", QB_SOURCE_DIR "/tests/fakes/kglobalaccel.py", fake_state().string()});
    // The process needs a moment to take its name on the bus; a call made before that would find
    // no service.
    ASSERT_TRUE(test::wait_for_bus_name("org.kde.kglobalaccel"));
  }
  static void TearDownTestSuite() { delete kglobalaccel; }
  void SetUp() override {
    test::install_test_state();
    // Wipes the registered keys, the count of runs and the switches, so that an "ignore" or
    // "locked" from one test does not reach the next.
    fs::remove_all(fake_state());
    fs::create_directories(fake_state());
    // The name "x" serves only to get a path: its parent is the applications folder, which goes
    // with all launchers in it.
    fs::remove_all(fs::path(*applications_dir("x")).parent_path());
    app_state().settings.with([](Settings& s) {
      s.shortcut = "Ctrl+Space";
      s.cancel_shortcut = "Escape";
    });
    // A new channel for each test, so that a shortcut handed over in an earlier test cannot be
    // received here.
    auto [portal_sender, portal_receiver] = make_channel<std::string>();
    portal_starts = std::move(portal_receiver);
    start = {.adoption = adoption.environment(),
             .start_portal_shortcut = [portal_sender](const std::string& accelerator) { portal_sender.send(accelerator); },
             .kde_startup = [](const std::string& shortcut) { return kde_startup_shortcut(shortcut, kFast); }};
  }
  // Clearing comes first, because it also waits for the cancel key's work; then the remaining jobs
  // are waited for.
  void TearDown() override {
    clear_desktop_shortcut();
    test::wait_for_background_jobs();
  }
  static inline test::ChildProcess* kglobalaccel = nullptr;
  // A KDE Wayland session, unless a test says otherwise.
  ScopedEnv session{"XDG_SESSION_TYPE", "wayland"};
  ScopedEnv desktop{"XDG_CURRENT_DESKTOP", "KDE"};
  test::AdoptionRecord adoption;
  Receiver<std::string> portal_starts;  // the shortcuts handed to the portal
  ShortcutStartEnvironment start;
};

TEST(KdeLauncher, TextOfTheLauncher) {
  ScopedEnv appimage("APPIMAGE", "/opt/My Apps/Quorbell.AppImage");
  // The program's path holds a blank, so Exec puts it in double quotes, with the argument outside
  // them.
  EXPECT_EQ(launcher_text("Quorbell dictation", "Start or stop dictation", "--toggle", "Ctrl+Space"),
            "[Desktop Entry]\nType=Application\nName=Quorbell dictation\nComment=Start or stop "
            "dictation\nExec=\"/opt/My Apps/Quorbell.AppImage\" --toggle\nIcon=quorbell\n"
            "Terminal=false\nNoDisplay=true\nStartupNotify=false\nX-KDE-StartupNotify=false\n"
            "X-KDE-Shortcuts=Ctrl+Space\n");
}

TEST(KdeAnswer, ReadsTheLaunchKey) {
  // A key is a number with the modifiers in its high bits: 67108896 is 0x04000000 (Ctrl) plus 0x20
  // (space), and 268435505 is 0x10000000 (Meta) plus 0x31 (the digit 1). Only the action "_launch"
  // counts, and the first key of its first list is taken, so the 5 in the second case is passed
  // over. An empty list, another action or an answer cut short gives no key.
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"([('app.quorbell.toggle.desktop', 'Quorbell dictation', 'default', 'Default Context', "
       "'_launch', 'Launch', [67108896], [67108896])],)",
       "Ctrl+Space"},
      {"([('c', 'n', 'd', 'D', '_launch', 'L', [ +268435505 , 5], @ai [])],)", "Super+Digit1"},
      {"([('c', 'n', 'd', 'D', '_launch', 'L', @ai [], @ai [])],)", std::nullopt},
      {"([('c', 'n', 'd', 'D', 'other', 'L', [67108896], [67108896])],)", std::nullopt},
      {"([('c', 'n', 'd', 'D', '_launch', 'L', [0x20], [])],)", std::nullopt},
      {"([('c', 'n', 'd', 'D', '_launch', 'L', [", std::nullopt},
  };
  for (const auto& [printout, key] : cases) {
    auto got = parse_kglobalaccel_answer(printout);
    if (key) {
      // got holds a std::string, so the expected string_view is turned into one for the
      // comparison.
      EXPECT_EQ(got, std::string(*key)) << printout;
    } else {
      EXPECT_EQ(got, std::nullopt) << printout;
    }
  }
}

TEST(KdeTools, FoundOnThePath) {
  std::string fakes = QB_SOURCE_DIR "/tests/fakes/kde-bin";
  {
    ScopedEnv path("PATH", (fakes + ":/usr/bin").c_str());
    EXPECT_EQ(find_kbuildsycoca(), "kbuildsycoca5");
    EXPECT_TRUE(program_in_path("gdbus"));
  }
  {
    // The folder of fakes has a kbuildsycoca5 but no gdbus, so the lookup must not go beyond the
    // folders in PATH.
    ScopedEnv path("PATH", fakes.c_str());
    EXPECT_FALSE(program_in_path("gdbus"));
  }
  // A null value removes the variable; the lookups then find nothing.
  ScopedEnv path("PATH", nullptr);
  EXPECT_FALSE(program_in_path("gdbus"));
  EXPECT_EQ(find_kbuildsycoca(), std::nullopt);
  EXPECT_EQ(failure_of(run_kbuildsycoca()), "KDE's kbuildsycoca is missing.");
}

TEST(KdeFolders, ApplicationsFolder) {
  {
    ScopedEnv data("XDG_DATA_HOME", "/d");
    EXPECT_EQ(applications_dir("x.desktop"), "/d/applications/x.desktop");
  }
  // An empty XDG_DATA_HOME counts as unset, so the folder below HOME is used.
  ScopedEnv data("XDG_DATA_HOME", "");
  {
    ScopedEnv home("HOME", "/h");
    EXPECT_EQ(applications_dir("x.desktop"), "/h/.local/share/applications/x.desktop");
  }
  // Without either variable there is no place for a launcher, and writing one fails with a
  // message.
  ScopedEnv home("HOME", nullptr);
  EXPECT_EQ(applications_dir("x.desktop"), std::nullopt);
  EXPECT_EQ(failure_of(write_launcher("x.desktop", "text")), "No home folder.");
}

// KDE keeps "no key" as the action's own choice, as our last quit left it.
TEST_F(Kde, StartUpRegistersTheStoredShortcut) {
  // An empty file stands for an action that KDE knows but holds no key for. That must not count as
  // a key to keep, or the stored shortcut would never be registered.
  fake("registered");
  fake("cancel-registered", "Esc");  // a cancel key an earlier run left armed
  register_wayland_shortcut(start, "Ctrl+Space");
  EXPECT_EQ(kglobalaccel_key(CANCEL_LAUNCHER), std::nullopt) << "Escape belongs to the other programs";
  EXPECT_EQ(launcher(TOGGLE_LAUNCHER),
            launcher_text("Quorbell dictation", "Start or stop dictation", "--toggle", "Ctrl+Space"));
  EXPECT_EQ(kglobalaccel_shortcut(), "Ctrl+Space");
  EXPECT_EQ(shortcut_backend(), ShortcutBackend::Kde);
  EXPECT_TRUE(adoption.saved.empty()) << "the same key: nothing to adopt";
  EXPECT_FALSE(portal_starts.try_recv());
}

TEST_F(Kde, TheLauncherKeyIsRegisteredWithKglobalaccel) {
  // KDE takes no key from the launcher file alone: the program registers it.
  ASSERT_TRUE(kde_startup_shortcut("Ctrl+Alt+KeyK", kFast));
  // One registration names the launcher as the component, "_launch" as its action, and the name
  // shown to the user twice.
  EXPECT_EQ(read_file((fake_state() / "registrations").string()),
            "app.quorbell.toggle.desktop _launch Quorbell dictation Quorbell dictation\n");
  // The key crosses the bus as a number: Ctrl, Alt and the letter's code 75 add up to 201326667.
  EXPECT_EQ(read_file((fake_state() / "registered").string()), std::to_string(0x04000000 | 0x08000000 | 'K'));
  EXPECT_EQ(kglobalaccel_shortcut(), "Ctrl+Alt+KeyK");
}

TEST_F(Kde, StartUpGivesTheKeyKdeRegistered) {
  fake("registered", "Ctrl+Alt+D");  // chosen in System Settings
  // KDE's own key wins over the requested Ctrl+Space, and the caller gets it in the program's
  // spelling, with D as KeyD.
  Expected<std::string> key = kde_startup_shortcut("Ctrl+Space", kFast);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(*key, "Ctrl+Alt+KeyD");
}

TEST_F(Kde, StartUpAdoptsTheKeyKdeKeeps) {
  fake("registered", "Ctrl+Alt+D");
  register_wayland_shortcut(start, "Ctrl+Space");
  EXPECT_EQ(app_state().settings.get().shortcut, "Ctrl+Alt+KeyD");
  // The adopted key is saved exactly once.
  ASSERT_EQ(adoption.saved.size(), 1u);
}

TEST_F(Kde, StartUpFallsBackToThePortalWhenKdeTakesNothing) {
  // With this switch KDE takes no key, so the start-up waits until its limit runs out and then
  // gives up.
  fake("ignore");
  std::string cancel_leftover = *applications_dir(CANCEL_LAUNCHER);
  // A cancel launcher from an earlier run has to go as well when the portal takes over, or KDE
  // would still have one of ours.
  ASSERT_EQ(failure_of(write_launcher(CANCEL_LAUNCHER, "left over")), std::nullopt);
  testing::internal::CaptureStderr();
  register_wayland_shortcut(start, "Ctrl+Space");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[quorbell] kde shortcut: KDE did not register the shortcut.\n");
  EXPECT_EQ(shortcut_backend(), ShortcutBackend::Portal);
  EXPECT_EQ(portal_starts.try_recv(), "Ctrl+Space");
  EXPECT_FALSE(launcher(TOGGLE_LAUNCHER));
  EXPECT_FALSE(fs::exists(cancel_leftover));
}

TEST_F(Kde, StartUpFailuresFallBackToThePortal) {
  struct Case {
    std::string shortcut;
    std::string fake_file;
    std::string line;
  };
  // The order matters: the fake state is not wiped between the cases, so the one that sets a
  // switch comes last. The first is refused because of its text alone and needs none.
  const Case cases[] = {
      {"Ctrl+Numpad1", "", "[quorbell] kde shortcut: That shortcut cannot be used in KDE.\n"},
      {"Ctrl+Space", "fail", "[quorbell] kde shortcut: kbuildsycoca5 failed\n"},
  };
  for (const Case& c : cases) {
    if (!c.fake_file.empty()) fake(c.fake_file);
    testing::internal::CaptureStderr();
    register_wayland_shortcut(start, c.shortcut);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(shortcut_backend(), ShortcutBackend::Portal);
    // The portal gets the shortcut in the program's spelling, even one that KDE cannot express.
    EXPECT_EQ(portal_starts.try_recv(), c.shortcut);
  }
}

TEST_F(Kde, ChangingTheShortcut) {
  register_wayland_shortcut(start, "Ctrl+Space");
  ASSERT_EQ(shortcut_backend(), ShortcutBackend::Kde);
  EXPECT_EQ(failure_of(dictation_shortcut().change_shortcut("Ctrl+Space", "Alt+Shift+KeyQ")), std::nullopt);
  EXPECT_EQ(kglobalaccel_shortcut(), "Alt+Shift+KeyQ");
  EXPECT_EQ(failure_of(kde_set_shortcut("Ctrl+Numpad1", kFast)), "That shortcut cannot be used in KDE.");
  EXPECT_EQ(kglobalaccel_shortcut(), "Alt+Shift+KeyQ") << "nothing touched";

  fake("registered", "Meta+F5");  // chosen in System Settings
  // Meta in KDE is Super here, so KDE already holds the requested key and the call succeeds.
  EXPECT_EQ(failure_of(kde_set_shortcut("Super+F5", kFast)), std::nullopt);
  EXPECT_EQ(failure_of(kde_set_shortcut("Ctrl+Enter", kFast)), std::nullopt)
      << "a key chosen in our settings replaces the one KDE holds";
  EXPECT_EQ(kglobalaccel_shortcut(), "Ctrl+Enter");

  // KDE now refuses to change the key it holds, so the error sends the user to the System
  // Settings.
  fake("locked");
  EXPECT_EQ(failure_of(kde_set_shortcut("Ctrl+Space", kFast)),
            "KDE keeps the key set in its System Settings: change it there, in Shortcuts, Quorbell dictation.");
  // The launcher file already names the new key, although KDE still holds the old one: the file is
  // written before the outcome is known.
  EXPECT_NE(launcher(TOGGLE_LAUNCHER)->find("X-KDE-Shortcuts=Ctrl+Space\n"), std::string::npos);

  // Now KDE holds no key at all, which gives a different error from holding another one.
  fs::remove(fake_state() / "registered");
  fake("ignore");
  EXPECT_EQ(failure_of(kde_set_shortcut("Ctrl+Space", kFast)), "KDE did not register the shortcut.");
}

// KDE binds a launcher's key only once kglobalaccel holds it, and keeps it after the launcher
// is gone: Escape is ours only while a recording runs.
TEST_F(Kde, TheCancelKeyIsKdesOnlyWhileArmed) {
  // The fake writes one such line for each registration, so an unchanged text proves that it was
  // not asked again.
  const std::string registration = "app.quorbell.cancel.desktop _launch Quorbell cancel Quorbell cancel\n";
  auto registrations = [] { return read_file((fake_state() / "registrations").string()); };
  kde_arm_cancel_key(true, kFast);
  // Escape is written as "Esc" in the launcher, which is KDE's spelling; kglobalaccel_key turns it
  // back.
  EXPECT_EQ(launcher(CANCEL_LAUNCHER),
            launcher_text("Quorbell cancel", "Cancel dictation (only while dictating)", "--cancel", "Esc"));
  EXPECT_EQ(kglobalaccel_key(CANCEL_LAUNCHER), "Escape");
  EXPECT_EQ(registrations(), registration);
  EXPECT_EQ(kbuildsycoca_runs(), 1);
  kde_arm_cancel_key(true, kFast);
  EXPECT_EQ(kbuildsycoca_runs(), 1) << "the same text again: nothing written, no cache rebuild";
  EXPECT_EQ(registrations(), registration) << "nor asked of kglobalaccel";

  kde_arm_cancel_key(false, kFast);
  EXPECT_FALSE(launcher(CANCEL_LAUNCHER));
  EXPECT_EQ(kglobalaccel_key(CANCEL_LAUNCHER), std::nullopt) << "Escape belongs to the other programs again";
  EXPECT_EQ(kbuildsycoca_runs(), 2);
  kde_arm_cancel_key(false, kFast);
  EXPECT_EQ(kbuildsycoca_runs(), 2) << "nothing to remove";

  // Releasing the key must not stop KDE from taking it again, since arming and disarming alternate
  // with the recordings.
  kde_arm_cancel_key(true, kFast);
  EXPECT_EQ(kglobalaccel_key(CANCEL_LAUNCHER), "Escape") << "the next recording's";
}

TEST_F(Kde, AChangedCancelKeyReplacesTheRegisteredOne) {
  kde_arm_cancel_key(true, kFast);
  // The setting changes between two armings with no disarming between them. The launcher's text
  // then differs from the file, so it is written again and the old key replaced.
  app_state().settings.with([](Settings& s) { s.cancel_shortcut = "Ctrl+Shift+KeyX"; });
  kde_arm_cancel_key(true, kFast);
  EXPECT_EQ(kglobalaccel_key(CANCEL_LAUNCHER), "Ctrl+Shift+KeyX");
  EXPECT_NE(launcher(CANCEL_LAUNCHER)->find("X-KDE-Shortcuts=Ctrl+Shift+X\n"), std::string::npos);

  // The launcher as it should be, its key no longer in kglobalaccel: registered again alone.
  fs::remove(fake_state() / "cancel-registered");
  int runs = kbuildsycoca_runs();
  kde_arm_cancel_key(true, kFast);
  EXPECT_EQ(kglobalaccel_key(CANCEL_LAUNCHER), "Ctrl+Shift+KeyX");
  // The file was already right, so the cache tool did not run again: the launcher and the key in
  // kglobalaccel are checked separately.
  EXPECT_EQ(kbuildsycoca_runs(), runs);
}

TEST_F(Kde, CancelKeyFailuresAreLogged) {
  const std::pair<std::string, std::string> cases[] = {
      {"Ctrl+Numpad1", "[quorbell] kde cancel key: That cancel key cannot be used in KDE.\n"},
      {"Escape", "[quorbell] kde cancel key: KDE did not register the cancel key.\n"},
  };
  // The switch is set for both cases, but the first fails earlier, on the text of its key, and so
  // gets the other message.
  fake("ignore");
  for (const auto& [cancel, line] : cases) {
    app_state().settings.with([&](Settings& s) { s.cancel_shortcut = cancel; });
    testing::internal::CaptureStderr();
    kde_arm_cancel_key(true, kFast);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
  }
}

TEST_F(Kde, TheCancelKeyFollowsTheRecordingsWhileKdeIsInForce) {
  register_wayland_shortcut(start, "Ctrl+Space");
  ASSERT_EQ(shortcut_backend(), ShortcutBackend::Kde);
  arm_cancel_shortcut(true);
  clear_desktop_shortcut();  // waits for the arm work
  // Clearing waits for the arming but does not undo it, so the launcher and its key are still
  // there.
  EXPECT_TRUE(launcher(CANCEL_LAUNCHER));
  EXPECT_EQ(kglobalaccel_key(CANCEL_LAUNCHER), "Escape");
  // Clearing took KDE out of force, so it is registered again; this also releases the cancel key
  // left armed above.
  register_wayland_shortcut(start, "Ctrl+Space");
  arm_cancel_shortcut(true);
  arm_cancel_shortcut(false);
  clear_desktop_shortcut();
  EXPECT_FALSE(launcher(CANCEL_LAUNCHER)) << "the last request wins";
  EXPECT_EQ(kglobalaccel_key(CANCEL_LAUNCHER), std::nullopt);
}

TEST_F(Kde, RemovingTheLaunchers) {
  EXPECT_EQ(failure_of(remove_launchers(kFast)), std::nullopt);
  EXPECT_EQ(kbuildsycoca_runs(), 0) << "nothing was there";
  ASSERT_TRUE(kde_startup_shortcut("Ctrl+Space", kFast));
  int runs = kbuildsycoca_runs();
  EXPECT_EQ(failure_of(remove_launchers(kFast)), std::nullopt);
  // One rebuild of the cache is enough for a removal, and with no launcher to remove, as above,
  // there is none.
  EXPECT_EQ(kbuildsycoca_runs(), runs + 1);
  EXPECT_EQ(kglobalaccel_shortcut(), std::nullopt) << "KDE keeps a key when its launcher goes";
}

// Quit from the tray, here in the middle of a recording: the key KDE holds for our launcher
// (changed by the user in KDE's own settings) becomes the stored shortcut, and KDE keeps no
// launcher of ours and no key of ours, which would start us again. The next start gives
// KDE that key once more.
TEST_F(Kde, QuitTakesOverKdesKeyAndRemovesTheLaunchers) {
  register_wayland_shortcut(start, "Ctrl+Space");
  ASSERT_EQ(shortcut_backend(), ShortcutBackend::Kde);
  // The arming is not waited for, so it may still be running when quit begins; no cancel launcher
  // or key may remain even then.
  arm_cancel_shortcut(true);
  fake("registered", "Ctrl+Alt+D");
  on_tray_menu(APP_HANDLE.get(), "quit");
  test::wait_for_background_jobs();
  EXPECT_EQ(app_state().settings.get().shortcut, "Ctrl+Alt+KeyD");
  EXPECT_EQ(load_settings().shortcut, "Ctrl+Alt+KeyD");
  EXPECT_EQ(launcher(TOGGLE_LAUNCHER), std::nullopt);
  EXPECT_EQ(launcher(CANCEL_LAUNCHER), std::nullopt);
  EXPECT_EQ(kglobalaccel_shortcut(), std::nullopt);
  EXPECT_EQ(kglobalaccel_key(CANCEL_LAUNCHER), std::nullopt);
  EXPECT_EQ(shortcut_backend(), ShortcutBackend::Portal);

  // The start after a quit: KDE holds no key now, so it gets the adopted one from the settings,
  // and the portal is not asked.
  register_wayland_shortcut(start, app_state().settings.get().shortcut);
  EXPECT_EQ(kglobalaccel_shortcut(), "Ctrl+Alt+KeyD");
  EXPECT_EQ(shortcut_backend(), ShortcutBackend::Kde);
  EXPECT_FALSE(portal_starts.try_recv());
}

TEST_F(Kde, WaylandStartUpChoosesKdeOnlyWithItsTools) {
  {
    ScopedEnv path("PATH", QB_SOURCE_DIR "/tests/fakes/kde-bin");  // no gdbus
    register_dictation_shortcut_in(start);
    // The choice is made on another thread, so the test waits for the portal's turn instead of
    // looking at once.
    auto chosen = portal_starts.recv_for(5s);
    EXPECT_EQ(chosen.value, "Ctrl+Space");
    EXPECT_EQ(shortcut_backend(), ShortcutBackend::Portal);
  }
  // PATH is back to its old value here, so the same call now finds gdbus and chooses KDE.
  register_dictation_shortcut_in(start);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (kglobalaccel_shortcut() != "Ctrl+Space" && std::chrono::steady_clock::now() < deadline) {}
  EXPECT_EQ(kglobalaccel_shortcut(), "Ctrl+Space");
  EXPECT_EQ(shortcut_backend(), ShortcutBackend::Kde);
}

TEST_F(Kde, OtherWaylandDesktopsTakeThePortal) {
  // Names that only contain GNOME or KDE must not match, since entries are compared whole. An
  // empty variable leads to the portal too, as does one that is not set, below.
  for (const char* desktop_name : {"GNOME-Classic", "sway", "", "KDEish"}) {
    ScopedEnv current("XDG_CURRENT_DESKTOP", desktop_name);
    register_dictation_shortcut_in(start);
    EXPECT_EQ(portal_starts.recv_for(5s).value, "Ctrl+Space") << desktop_name;
    EXPECT_EQ(shortcut_backend(), ShortcutBackend::Portal);
  }
  ScopedEnv unset("XDG_CURRENT_DESKTOP", nullptr);
  register_dictation_shortcut_in(start);
  EXPECT_EQ(portal_starts.recv_for(5s).value, "Ctrl+Space");
}

}  // namespace
}  // namespace qb
