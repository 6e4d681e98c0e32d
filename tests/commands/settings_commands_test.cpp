// settings_set: what a patch changes, the order of its checks and desktop effects, and the
// commit on the settings as they are when it ends.
#include "commands/settings_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/i18n.h"
#include "app/state.h"
#include "integration/shortcut/shortcut_text.h"
#include "tests/support/test_state.h"

namespace qb {
namespace {

using ::testing::ElementsAre;
using shell::Json;

// The tests hand a JSON patch to change_settings together with a fake desktop, then compare the
// answer, the settings held in app_state() and the effects the desktop noted. The fake's callbacks
// write to `done` in call order and keep what they were asked to save in `saved`, so a test can
// check both what happened and in which sequence. A test sets `wayland`, `backend`, `refuse` or
// `meanwhile` before calling set(), since the callbacks read them when they run. The live settings
// are global and outlast a test, so SetUp puts them back to `start`, while the members are new for
// every test.
class SettingsSet : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite; what has to be fresh for each test belongs in
  // SetUp.
  static void SetUpTestSuite() { test::install_test_state(); }

  void SetUp() override {
    // The other fields keep their defaults, and the tests below lean on them: the shortcut is
    // Ctrl+Space, the cancel key is Escape and sounds are on.
    start.device_id = "00000000-0000-4000-8000-000000000000";
    app_state().settings.set(start);
  }

  // A desktop that notes each effect; `refuse` names the effects that fail.
  SettingsDesktop desktop() {
    // The callbacks hold `this`, so the desktop must not outlive the fixture; set() builds a new
    // one for each command.
    return {.wayland = [this] { return wayland; },
            .shortcut_backend = [this] { return backend; },
            .set_autostart = [this](bool enable) -> Outcome {
              // Noted before the refusal is looked at, so an effect that fails still shows up in
              // `done` as tried.
              done.push_back(std::string("autostart ") + (enable ? "on" : "off"));
              if (refuse == "autostart") return fail("cannot write the entry");
              return {};
            },
            .change_shortcut = [this](std::string_view current, std::string_view next) -> Outcome {
              done.push_back("shortcut " + std::string(current) + " -> " + std::string(next));
              // Runs in the middle of the shortcut change, where another thread could store
              // settings of its own. A patch that never reaches this effect never runs it.
              if (meanwhile) meanwhile();
              if (refuse == "shortcut") return fail("refused by the desktop");
              return {};
            },
            .save_settings = [this](const Settings& s) {
              done.push_back("save");
              // The copy is kept even when the save is then reported as failed.
              saved.push_back(s);
              return refuse != "save";
            },
            .show_tray_accelerator = [this](std::string_view accelerator) {
              done.push_back("tray " + std::string(accelerator));
            }};
  }

  CommandResult set(const Json& patch) { return change_settings(desktop(), patch); }
  Settings live() const { return app_state().settings.get(); }

  Settings start;
  bool wayland = false;
  ShortcutBackend backend = ShortcutBackend::X11;
  // Compared with "autostart", "shortcut" and "save"; the tray effect returns nothing and so
  // cannot refuse.
  std::string refuse;
  std::function<void()> meanwhile;
  std::vector<std::string> done;
  std::vector<Settings> saved;
};

// A success gives an empty text, so comparing with an expected message also fails when the command
// wrongly succeeds.
std::string error_of(const CommandResult& result) { return result ? "" : result.error(); }

TEST_F(SettingsSet, AppliesEachKeyThenSavesAndAnswersTheSettings) {
  CommandResult result = set({{"sounds", false},
                              {"copy_to_clipboard", true},
                              {"mic", {{"id", "alsa:hw:1"}, {"label", "USB"}}},
                              {"cancel_shortcut", "Ctrl+KeyQ"},
                              {"start_at_login", false},
                              {"language", "eng"},
                              {"shortcut", "Ctrl+Alt+KeyD"},
                              {"paste_with", "type"}});  // not a key of the patch
  ASSERT_TRUE(result) << result.error();
  Settings expected = start;
  expected.sounds = false;
  expected.copy_to_clipboard = true;
  expected.mic = MicChoice{"alsa:hw:1", "USB"};
  expected.cancel_shortcut = "Ctrl+KeyQ";
  expected.start_at_login = false;
  // Not a key of the patch: the command sets it along with the autostart effect. It is true here
  // although start_at_login is false, so it does not mirror the choice itself.
  expected.start_at_login_applied = true;
  expected.language = "eng";
  expected.shortcut = "Ctrl+Alt+KeyD";
  EXPECT_EQ(result->text, settings_to_compact_json(expected));
  EXPECT_EQ(live(), expected);
  // The tray label comes after the save, once the new shortcut is settled. The microphone, sounds,
  // language and cancel key leave no entry because they need no desktop effect.
  EXPECT_THAT(done, ElementsAre("autostart off", "shortcut Ctrl+Space -> Ctrl+Alt+KeyD", "save", "tray Ctrl+Alt+KeyD"));
  EXPECT_THAT(saved, ElementsAre(expected));
}

TEST_F(SettingsSet, AnEmptyOrNonObjectPatchSavesTheSettingsUnchanged) {
  for (const Json& patch : {Json::object(), Json(nullptr), Json(5), Json::array({1})}) {
    // `done` grows over the whole test, so it is emptied before each command.
    done.clear();
    CommandResult result = set(patch);
    ASSERT_TRUE(result) << patch.dump();
    EXPECT_EQ(result->text, settings_to_compact_json(start));
    EXPECT_THAT(done, ElementsAre("save"));
  }
}

TEST_F(SettingsSet, KeysOfTheWrongTypeAreSkipped) {
  // A mistyped key is passed over without refusing the patch, so copy_to_clipboard still takes
  // effect. The 0 is not read as false: no autostart entry appears.
  CommandResult result = set({{"sounds", "no"}, {"start_at_login", 0}, {"shortcut", 5}, {"copy_to_clipboard", true}});
  ASSERT_TRUE(result);
  EXPECT_TRUE(live().sounds);
  EXPECT_TRUE(live().copy_to_clipboard);
  EXPECT_THAT(done, ElementsAre("save"));
}

TEST_F(SettingsSet, MicValuesThatAreNoChoiceClearIt) {
  const std::string label250(250, 'x');
  struct Case {
    Json mic;
    std::optional<MicChoice> stored;
  };
  // An id of 511 characters is kept and one of 512 clears the choice, as does an empty or
  // non-string id. The label never costs the choice: 250 characters are cut to 200, and a number
  // becomes an empty label.
  const std::vector<Case> cases = {
      {nullptr, std::nullopt},
      {Json::object(), std::nullopt},
      {"alsa:hw:1", std::nullopt},
      {{{"id", ""}}, std::nullopt},
      {{{"id", 7}}, std::nullopt},
      {{{"id", std::string(512, 'a')}}, std::nullopt},
      {{{"id", std::string(511, 'a')}}, MicChoice{std::string(511, 'a'), ""}},
      {{{"id", "pulseaudio:src"}, {"label", 5}}, MicChoice{"pulseaudio:src", ""}},
      {{{"id", "pulseaudio:src"}, {"label", label250}}, MicChoice{"pulseaudio:src", std::string(200, 'x')}},
      // Characters, not bytes: 201 two-byte characters keep 200 of them.
      {{{"id", "p:s"}, {"label", [] { std::string s; for (int i = 0; i < 201; ++i) s += "\xC3\xA9"; return s; }()}},
       MicChoice{"p:s", [] { std::string s; for (int i = 0; i < 200; ++i) s += "\xC3\xA9"; return s; }()}},
  };
  for (const Case& c : cases) {
    // An old choice is put in place first, so that a cleared microphone differs from one left
    // untouched. Unlike the keys that are skipped when mistyped, a plain string here clears the
    // choice.
    app_state().settings.with([](Settings& s) { s.mic = MicChoice{"old", "Old"}; });
    ASSERT_TRUE(set({{"mic", c.mic}})) << c.mic.dump();
    EXPECT_EQ(live().mic, c.stored) << c.mic.dump();
  }
}

TEST_F(SettingsSet, OnlyLowerCaseTwoOrThreeLetterLanguagesOrUnknown) {
  // "unknown" is accepted as a whole word, since its seven letters would fail the length rule;
  // "Unknown" gets no such exception.
  for (const char* accepted : {"en", "eng", "unknown", "de"}) EXPECT_TRUE(set({{"language", accepted}})) << accepted;
  for (const char* refused : {"EN", "e", "engl", "e1", "", "Unknown", "pt-BR"}) {
    EXPECT_EQ(error_of(set({{"language", refused}})), "Unknown language.") << refused;
  }
}

// The checks that need no desktop come before every desktop effect: a refused patch leaves
// the desktop as it was.
TEST_F(SettingsSet, ChecksComeBeforeAnyDesktopEffect) {
  // The message names the action that already holds the key: this one is for a new shortcut equal
  // to the cancel key, the next for a new cancel key equal to the shortcut.
  const std::string taken_by_cancel = translate("settings.shortcuts.alreadyBound", {{"action", translate("common.cancel")}});
  const std::string taken_by_shortcut =
      translate("settings.shortcuts.alreadyBound", {{"action", translate("popup.shortcuts.startStop")}});
  struct Case {
    Json patch;
    std::string error;
  };
  // Most patches also ask for autostart, so a check that ran too late would leave "autostart on"
  // in `done`. In the last case the cancel key Ctrl+KeyQ passes against the old Ctrl+Space, then
  // the shortcut Ctrl+KeyQ fails against that new cancel key.
  const std::vector<Case> cases = {
      {{{"start_at_login", true}, {"language", "EN"}}, "Unknown language."},
      {{{"start_at_login", true}, {"shortcut", "Ctrl+Nothing"}}, shortcut_error("Ctrl+Nothing")},
      {{{"start_at_login", true}, {"shortcut", "Escape"}}, taken_by_cancel},
      {{{"start_at_login", true}, {"cancel_shortcut", "Ctrl+Space"}}, taken_by_shortcut},
      {{{"start_at_login", true}, {"cancel_shortcut", "Hyper"}}, shortcut_error("Hyper")},
      // Swapping both keys at once: the cancel key is checked against the old shortcut.
      {{{"shortcut", "Escape"}, {"cancel_shortcut", "Ctrl+Space"}}, taken_by_shortcut},
      // The new cancel key is the one the new shortcut must differ from.
      {{{"shortcut", "Ctrl+KeyQ"}, {"cancel_shortcut", "Ctrl+KeyQ"}}, taken_by_cancel},
  };
  for (const Case& c : cases) {
    done.clear();
    EXPECT_EQ(error_of(set(c.patch)), c.error) << c.patch.dump();
    EXPECT_THAT(done, ElementsAre()) << c.patch.dump();
    EXPECT_EQ(live(), start);
  }
}

TEST_F(SettingsSet, OnWaylandOnlyGnomeOrKdeTakeANewShortcut) {
  wayland = true;
  backend = ShortcutBackend::Portal;
  // Ctrl+Space is already the shortcut, yet the patch is refused: the key being present is enough.
  // The autostart in the same patch is not touched either.
  EXPECT_EQ(error_of(set({{"shortcut", "Ctrl+Space"}, {"start_at_login", true}})), translate("desktop.shortcut.wayland"));
  EXPECT_THAT(done, ElementsAre());
  for (ShortcutBackend desktop_backend : {ShortcutBackend::Gnome, ShortcutBackend::Kde}) {
    backend = desktop_backend;
    done.clear();
    EXPECT_TRUE(set({{"shortcut", "Super+KeyD"}}));
    EXPECT_THAT(done, ElementsAre("shortcut Ctrl+Space -> Super+KeyD", "save", "tray Super+KeyD"));
    // Without this the second round would start from Super+KeyD and note a different change.
    app_state().settings.set(start);
  }
}

// A desktop that refuses ends the command: nothing is stored, and what was done before
// stays done.
TEST_F(SettingsSet, ARefusedDesktopEffectStoresNothing) {
  refuse = "autostart";
  EXPECT_EQ(error_of(set({{"start_at_login", false}, {"shortcut", "Ctrl+KeyJ"}, {"sounds", false}})),
            "cannot write the entry");
  // The shortcut is not tried after the autostart failed, and there is no save.
  EXPECT_THAT(done, ElementsAre("autostart off"));
  EXPECT_EQ(live(), start);

  refuse = "shortcut";
  done.clear();
  EXPECT_EQ(error_of(set({{"start_at_login", false}, {"shortcut", "Ctrl+KeyJ"}, {"sounds", false}})),
            "refused by the desktop");
  // The autostart change went through, but start_at_login is not stored, because storing waits
  // until both effects have succeeded.
  EXPECT_THAT(done, ElementsAre("autostart off", "shortcut Ctrl+Space -> Ctrl+KeyJ"));
  EXPECT_EQ(live(), start);
}

// Only the patched keys are stored, on the settings as they are at the end: what another
// thread stored while the desktop was busy stays.
TEST_F(SettingsSet, CommitsOnTheCurrentSettings) {
  // Touches one field the patch leaves alone, account_email, and the language, which this patch
  // does not carry. Writing back a whole copy taken before the desktop call would lose both.
  meanwhile = [] {
    app_state().settings.with([](Settings& s) {
      s.account_email = "ada@example.com";
      s.language = "fr";
    });
  };
  CommandResult result = set({{"shortcut", "Ctrl+KeyJ"}, {"sounds", false}});
  ASSERT_TRUE(result);
  Settings expected = start;
  expected.account_email = "ada@example.com";
  expected.language = "fr";
  expected.shortcut = "Ctrl+KeyJ";
  expected.sounds = false;
  EXPECT_EQ(live(), expected);
  EXPECT_EQ(result->text, settings_to_compact_json(expected));
  // The file gets the merged settings too, not the ones the command began with.
  EXPECT_THAT(saved, ElementsAre(expected));
}

// A change that could not be written holds for this run, and the page is told.
TEST_F(SettingsSet, AFailedSaveIsAnsweredAsAnError) {
  refuse = "save";
  EXPECT_EQ(error_of(set({{"sounds", false}})), SETTINGS_NOT_SAVED);
  // Unlike a refused desktop effect, a failed save comes after the live settings were changed, and
  // they are not rolled back.
  EXPECT_FALSE(live().sounds);
}

}  // namespace
}  // namespace qb
