// Real gsettings with the keyfile backend, a temporary XDG_CONFIG_HOME (the session's) and
// our own copies of GNOME's schemas (GSETTINGS_SCHEMA_DIR, set by the test's command).
#include "integration/shortcut/gnome_shortcut.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/state.h"
#include "base/process.h"
#include "integration/notifications.h"
#include "integration/shortcut/backend_choice.h"
#include "integration/tray.h"
#include "tests/support/adoption_record.h"
#include "tests/support/background_jobs.h"
#include "tests/support/expected_checks.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_state.h"

namespace qb {
namespace {

using test::failure_of;
using test::value_of;

// Both paths are held as std::string so that the tests can build a list's expected text with +, as
// in "['" + kToggle + "']".
const std::string kToggle(TOGGLE_KEYBINDING_PATH);
const std::string kCancel(CANCEL_KEYBINDING_PATH);

// Runs the gsettings found on PATH and gives back what it printed, without the line ends, so that
// a test can compare a value exactly. A failed command marks the test as failed and shows its
// error text, but the test goes on with whatever was printed.
std::string gsettings(std::vector<std::string> args) {
  args.insert(args.begin(), "gsettings");
  ProgramResult result = run_program({.argv = args});
  EXPECT_TRUE(result.succeeded()) << result.err;
  while (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
  return result.out;
}

// The list comes back as GVariant text, so an empty one reads "@as []" and a filled one "['/a/',
// '/b/']".
std::string list() {
  return gsettings({"get", "org.gnome.settings-daemon.plugins.media-keys", "custom-keybindings"});
}
void set_list(const std::string& value) {
  gsettings({"set", "org.gnome.settings-daemon.plugins.media-keys", "custom-keybindings", value});
}
// The keybinding schema has no fixed path, so gsettings needs it as schema:path. The answer keeps
// its quotes: an empty string reads as two apostrophes.
std::string key(const std::string& path, const std::string& name) {
  return gsettings({"get", std::string(KEYBINDING_SCHEMA) + ":" + path, name});
}
// The stored text itself, read by GLib's own parser of gsettings' printout.
std::string stored_text(const std::string& path, const std::string& name) {
  std::string printout = key(path, name);
  // The parser gives null for text that is not a string value. The test is then marked as failed
  // and an empty text returned, so that no null reaches the calls below.
  GVariant* value = g_variant_parse(G_VARIANT_TYPE_STRING, printout.c_str(), nullptr, nullptr, nullptr);
  EXPECT_TRUE(value) << printout;
  if (!value) return "";
  // The characters belong to the GVariant, so they are copied before the unref.
  std::string text = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  return text;
}
// For a string key gsettings takes bare text as well as quoted GVariant text, so <Control>space
// and '<Control>space' store the same value.
void set_key(const std::string& path, const std::string& name, const std::string& value) {
  gsettings({"set", std::string(KEYBINDING_SCHEMA) + ":" + path, name, value});
}

using test::ScopedEnv;

// The tests share one settings store, so SetUp brings our list and both keybindings back to a
// known state. TearDown waits for background jobs, so that work begun by one test does not write
// into the next one's settings.
class Gnome : public testing::Test {
 protected:
  void SetUp() override {
    test::install_test_state();
    set_list("@as []");
    // Emptying the list does not clear the values stored under a keybinding's path. Without these
    // resets a binding left by an earlier test would look like a key the user chose, and the
    // install would keep it.
    gsettings({"reset-recursively", std::string(KEYBINDING_SCHEMA) + ":" + kToggle});
    gsettings({"reset-recursively", std::string(KEYBINDING_SCHEMA) + ":" + kCancel});
  }
  void TearDown() override { test::wait_for_background_jobs(); }
};

// Quoting puts a backslash before each apostrophe and backslash. Unquoting cuts the blanks around
// the text and takes off a matching pair of either kind of quote; text without such a pair keeps
// its characters.
TEST(GsettingsText, QuoteAndUnquote) {
  EXPECT_EQ(gsettings_quote(""), "''");
  EXPECT_EQ(gsettings_quote("it's a \\ path"), "'it\\'s a \\\\ path'");
  EXPECT_EQ(gsettings_unquote("  'it\\'s a \\\\ path' "), "it's a \\ path");
  EXPECT_EQ(gsettings_unquote("\"double\""), "double");
  EXPECT_EQ(gsettings_unquote(" bare "), "bare");
  EXPECT_EQ(gsettings_unquote("'mismatched\""), "'mismatched\"");
  // A lone apostrophe is the first and the last character at once, so it must not be taken for a
  // pair.
  EXPECT_EQ(gsettings_unquote("'"), "'");
}

TEST(GsettingsText, Lists) {
  EXPECT_EQ(parse_gsettings_list("@as []"), std::vector<std::string>{});
  EXPECT_EQ(parse_gsettings_list("['/a/', '/b/']"), (std::vector<std::string>{"/a/", "/b/"}));
  // Stray commas, blanks and empty items drop out, so no empty path gets into the list that is
  // written back.
  EXPECT_EQ(parse_gsettings_list(" [ '/a/' ,, '' ] \n"), std::vector<std::string>{"/a/"});
  // The empty list is written without the "@as" that gsettings prints: the reader has to accept
  // both forms.
  EXPECT_EQ(format_gsettings_list({}), "[]");
  EXPECT_EQ(format_gsettings_list({"/a/", "it's"}), "['/a/', 'it\\'s']");
}

TEST(LauncherCommand, QuotesTheProgramForGnome) {
  // With APPIMAGE set, the command names that file as the program. The apostrophe and the blank in
  // the path are what the quoting has to survive.
  ScopedEnv appimage("APPIMAGE", "/opt/it's here/Quorbell.AppImage");
  // Inside single quotes a shell has no escape, so the apostrophe becomes '\'': close the quotes,
  // add an escaped apostrophe, open them again.
  EXPECT_EQ(launcher_command("--toggle"), "'/opt/it'\\''s here/Quorbell.AppImage' --toggle");
  // And once more for gsettings: every apostrophe behind a backslash.
  EXPECT_EQ(gsettings_quote(launcher_command("--cancel")),
            "'\\'/opt/it\\'\\\\\\'\\'s here/Quorbell.AppImage\\' --cancel'");
}

// Takes a path with an apostrophe, a backslash and double quotes through both layers of quoting
// and the real store. The comparison uses stored_text because gsettings prints a string that holds
// an apostrophe in double quotes, so the printout is not the text itself.
TEST_F(Gnome, AnAwkwardProgramPathSurvivesGsettings) {
  ScopedEnv appimage("APPIMAGE", "/opt/it's \\ \"here\"/Quorbell.AppImage");
  ASSERT_EQ(install_gnome_keybindings("Ctrl+Space").status, GnomeInstall::Status::Installed);
  EXPECT_EQ(stored_text(kToggle, "command"), "'/opt/it'\\''s \\ \"here\"/Quorbell.AppImage' --toggle");
}

TEST_F(Gnome, InstallsBothKeybindingsIntoAnEmptyList) {
  GnomeInstall install = install_gnome_keybindings("Ctrl+Space");
  ASSERT_EQ(install.status, GnomeInstall::Status::Installed) << install.error;
  // The keybinding had no key of its own, so the requested one was written and the caller has
  // nothing to take over.
  EXPECT_EQ(install.adopt, std::nullopt);
  EXPECT_EQ(list(), "['" + kToggle + "', '" + kCancel + "']");
  EXPECT_EQ(key(kToggle, "name"), "'Quorbell: Start or stop dictation'");
  EXPECT_EQ(stored_text(kToggle, "command"), launcher_command("--toggle"));
  EXPECT_EQ(key(kToggle, "binding"), "'<Control>space'");
  EXPECT_EQ(key(kCancel, "name"), "'Quorbell: Cancel dictation (only while dictating)'");
  EXPECT_EQ(stored_text(kCancel, "command"), launcher_command("--cancel"));
  // The cancel keybinding is installed without a key; gnome_arm_cancel_key gives it one.
  EXPECT_EQ(key(kCancel, "binding"), "''");
}

// A key already on a listed toggle keybinding wins over the requested one. It stays in GNOME as it
// is and comes back in adopt, in the program's spelling: <Control><Alt>space becomes
// Ctrl+Alt+Space.
TEST_F(Gnome, KeepsTheUsersOwnBindingAndTheListOrder) {
  // Both of our paths are already there, in reverse order and with a foreign one between them, so
  // any rebuilding or sorting of the list would show.
  std::string listed = "['" + kCancel + "', '/other/', '" + kToggle + "']";
  set_list(listed);
  set_key(kToggle, "binding", "<Control><Alt>space");
  GnomeInstall install = install_gnome_keybindings("Ctrl+Space");
  ASSERT_EQ(install.status, GnomeInstall::Status::Installed) << install.error;
  EXPECT_EQ(install.adopt, "Ctrl+Alt+Space");
  EXPECT_EQ(key(kToggle, "binding"), "'<Control><Alt>space'");
  EXPECT_EQ(list(), listed);
}

// The program has no spelling for <Control>KP_Add and could not adopt it, so the requested key
// replaces it: Ctrl+Shift+KeyD is written as <Control><Shift>d.
TEST_F(Gnome, WritesOverABindingThatHasNoShortcutForm) {
  set_list("['/other/', '" + kToggle + "']");
  set_key(kToggle, "binding", "<Control>KP_Add");
  GnomeInstall install = install_gnome_keybindings("Ctrl+Shift+KeyD");
  ASSERT_EQ(install.status, GnomeInstall::Status::Installed) << install.error;
  EXPECT_EQ(install.adopt, std::nullopt);
  EXPECT_EQ(key(kToggle, "binding"), "'<Control><Shift>d'");
  // Only the missing path is added, at the end; the entries already there keep their places.
  EXPECT_EQ(list(), "['/other/', '" + kToggle + "', '" + kCancel + "']");
}

TEST_F(Gnome, AShortcutWithoutAGnomeFormFails) {
  GnomeInstall install = install_gnome_keybindings("Ctrl+Numpad1");
  EXPECT_EQ(install.status, GnomeInstall::Status::Failed);
  EXPECT_EQ(install.error, "That shortcut cannot be used in GNOME.");
}

TEST_F(Gnome, WithoutTheSchemaTheProbeFails) {
  // gsettings looks for schemas in this folder and in the system's data folders, so both variables
  // have to point nowhere.
  ScopedEnv schemas("GSETTINGS_SCHEMA_DIR", "/nonexistent");
  ScopedEnv no_system("XDG_DATA_DIRS", "/nonexistent");
  GnomeInstall install = install_gnome_keybindings("Ctrl+Space");
  // ProbeFailed is kept apart from Failed, which the test above gets for a shortcut that GNOME
  // cannot take.
  EXPECT_EQ(install.status, GnomeInstall::Status::ProbeFailed);
  EXPECT_EQ(failure_of(gnome_remove_keybindings()), "gsettings: No schemas installed");
}

TEST_F(Gnome, WithoutGsettingsTheProbeFails) {
  ScopedEnv path("PATH", "/nonexistent");
  EXPECT_EQ(install_gnome_keybindings("Ctrl+Space").status, GnomeInstall::Status::ProbeFailed);
  // Here the program could not be started at all, so the text after "gsettings: " is the system's
  // error and not the tool's own output.
  EXPECT_EQ(failure_of(run_gsettings({"get", "x", "y"})), "gsettings: No such file or directory");
}

TEST_F(Gnome, SetShortcutChangesOnlyTheBinding) {
  ASSERT_EQ(install_gnome_keybindings("Ctrl+Space").status, GnomeInstall::Status::Installed);
  EXPECT_EQ(failure_of(gnome_set_shortcut("Super+Digit1")), std::nullopt);
  EXPECT_EQ(key(kToggle, "binding"), "'<Super>1'");
  // A letter has to be spelled as KeyA, so "Ctrl+a" is refused, and the refusal comes before
  // anything is written: the binding checked next is still the earlier one.
  EXPECT_EQ(failure_of(gnome_set_shortcut("Ctrl+a")), "That shortcut cannot be used in GNOME.");
  EXPECT_EQ(key(kToggle, "binding"), "'<Super>1'");
  // Unlike key(), this gives the binding without the quotes of the printout.
  EXPECT_EQ(value_of(gnome_toggle_binding()), "<Super>1");
}

TEST_F(Gnome, CancelKeyIsBoundOnlyWhileArmed) {
  app_state().settings.with([](Settings& s) { s.cancel_shortcut = "Escape"; });
  gnome_arm_cancel_key(true);
  EXPECT_EQ(key(kCancel, "binding"), "'Escape'");
  gnome_arm_cancel_key(false);
  EXPECT_EQ(key(kCancel, "binding"), "''");

  // A cancel key without a GNOME form is not returned as an error: it goes to stderr as one line,
  // and the binding stays empty.
  app_state().settings.with([](Settings& s) { s.cancel_shortcut = "Ctrl+Numpad1"; });
  testing::internal::CaptureStderr();
  gnome_arm_cancel_key(true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[quorbell] gnome cancel key: That cancel key cannot be used in GNOME.\n");
  EXPECT_EQ(key(kCancel, "binding"), "''");
}

TEST_F(Gnome, ArmThenDisarmInQuickSuccessionEndsUnbound) {
  ScopedEnv session("XDG_SESSION_TYPE", "wayland");
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", "GNOME");
  test::AdoptionRecord adoption;
  // This call does its work before it returns, so the backend can be checked at once. The portal
  // callback does nothing, because the GNOME way is expected to succeed.
  register_wayland_shortcut({.adoption = adoption.environment(), .start_portal_shortcut = [](const std::string&) {}},
                            "Ctrl+Space");
  ASSERT_EQ(shortcut_backend(), ShortcutBackend::Gnome);
  app_state().settings.with([](Settings& s) { s.cancel_shortcut = "Escape"; });
  // With a value that neither request would write, an empty binding at the end proves that the
  // disarming really wrote it.
  set_key(kCancel, "binding", "stale");
  arm_cancel_shortcut(true);
  arm_cancel_shortcut(false);
  // Whatever order the two threads run in, the last request wins.
  clear_desktop_shortcut();  // waits for both
  EXPECT_EQ(key(kCancel, "binding"), "''");
}

// Removal takes our two paths out of the list, leaves the others in their order, and clears the
// key stored under our path as well.
TEST_F(Gnome, RemovalLeavesOtherKeybindings) {
  set_list("['/a/', '" + kToggle + "', '/b/', '" + kCancel + "']");
  set_key(kToggle, "binding", "<Control>space");
  EXPECT_EQ(failure_of(gnome_remove_keybindings()), std::nullopt);
  EXPECT_EQ(list(), "['/a/', '/b/']");
  EXPECT_EQ(key(kToggle, "binding"), "''");
  // Nothing of ours left: nothing to do, and still success.
  EXPECT_EQ(failure_of(gnome_remove_keybindings()), std::nullopt);
  EXPECT_EQ(list(), "['/a/', '/b/']");
}

TEST_F(Gnome, WaylandStartUpTakesTheGnomeWayAndAdoptsTheUsersKey) {
  ScopedEnv session("XDG_SESSION_TYPE", "wayland");
  // The variable is a colon-separated list; the match is made on one entry of it and does not
  // depend on upper or lower case.
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", "ubuntu:gnome");
  set_list("['" + kToggle + "']");
  set_key(kToggle, "binding", "<Control><Alt>d");
  // The stored shortcut differs from the key in GNOME, so its change to Ctrl+Alt+KeyD shows the
  // adoption.
  app_state().settings.with([](Settings& s) { s.shortcut = "Ctrl+Space"; });
  register_dictation_shortcut(set_tray_toggle_accelerator);
  // The registration runs on another thread, so the test polls. One deadline of ten seconds covers
  // both waits.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (shortcut_backend() != ShortcutBackend::Gnome && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(shortcut_backend(), ShortcutBackend::Gnome);
  // adopt_shortcut runs right after the backend is put in force, on the same thread.
  while (app_state().settings.get().shortcut == "Ctrl+Space" && std::chrono::steady_clock::now() < deadline) {}
  EXPECT_EQ(app_state().settings.get().shortcut, "Ctrl+Alt+KeyD");
  EXPECT_EQ(key(kToggle, "binding"), "'<Control><Alt>d'");

  // A change goes to GNOME's keybinding.
  EXPECT_EQ(failure_of(dictation_shortcut().change_shortcut("Ctrl+Alt+KeyD", "Super+Digit1")), std::nullopt);
  EXPECT_EQ(key(kToggle, "binding"), "'<Super>1'");
  clear_desktop_shortcut();
  EXPECT_EQ(shortcut_backend(), ShortcutBackend::Portal);
}

// Quit from the tray: a key the user gave our keybinding in GNOME's own settings meanwhile
// becomes the stored shortcut, and GNOME keeps no keybinding of ours.
TEST_F(Gnome, QuitTakesOverTheUsersKeyAndRemovesTheKeybindings) {
  ScopedEnv session("XDG_SESSION_TYPE", "wayland");
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", "GNOME");
  app_state().settings.with([](Settings& s) { s.shortcut = "Ctrl+Space"; });
  test::AdoptionRecord adoption;
  register_wayland_shortcut({.adoption = adoption.environment(), .start_portal_shortcut = [](const std::string&) {}},
                            "Ctrl+Space");
  ASSERT_EQ(shortcut_backend(), ShortcutBackend::Gnome);
  set_key(kToggle, "binding", "'<Control><Alt>d'");

  on_tray_menu(APP_HANDLE.get(), "quit");
  test::wait_for_background_jobs();
  EXPECT_EQ(app_state().settings.get().shortcut, "Ctrl+Alt+KeyD");
  // Reading the settings again shows that the key was saved and not only changed in memory, so the
  // next start will find it.
  EXPECT_EQ(load_settings().shortcut, "Ctrl+Alt+KeyD");
  EXPECT_EQ(list(), "@as []");
  EXPECT_EQ(key(kToggle, "binding"), "''");
  EXPECT_EQ(shortcut_backend(), ShortcutBackend::Portal);

  // Quit chosen twice: the second finds nothing of GNOME's to take away.
  set_list("['/a/']");
  on_tray_menu(APP_HANDLE.get(), "quit");
  test::wait_for_background_jobs();
  EXPECT_EQ(list(), "['/a/']");
}

TEST(GnomeTopBar, FollowsTheDesktopAndItsExtensions) {
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
  // An extension that leaves the top bar alone does not change the answer, and the hint may then
  // send the user there.
  gsettings({"set", "org.gnome.shell", "enabled-extensions", "['ding@rastersoft.com']"});
  EXPECT_TRUE(gnome_top_bar());
  EXPECT_EQ(next_steps_text("Ctrl+Space"),
            "Press Ctrl + Space in any app to dictate. For settings, click the Quorbell icon in "
            "the top bar.");
  // The extension that counts stands second, so the whole list has to be searched.
  gsettings({"set", "org.gnome.shell", "enabled-extensions", "['x', 'dash-to-panel@jderose9.github.com']"});
  EXPECT_FALSE(gnome_top_bar());
  {
    // The GNOME entry alone is not enough: Budgie names it too. The extensions are emptied so that
    // only the desktop's name can decide.
    ScopedEnv budgie("XDG_CURRENT_DESKTOP", "Budgie:GNOME");
    gsettings({"set", "org.gnome.shell", "enabled-extensions", "@as []"});
    EXPECT_FALSE(gnome_top_bar());
  }
  ScopedEnv unset("XDG_CURRENT_DESKTOP", nullptr);
  EXPECT_FALSE(gnome_top_bar());
}

}  // namespace
}  // namespace qb
