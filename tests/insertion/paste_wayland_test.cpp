// paste_text on a Wayland session with no virtual keyboard: the words go on the compositor's
// clipboard (headless sway) and the keys through the portal keyboard (our fake portal).
#include "insertion/paste.h"

#include <gtest/gtest.h>

#include "insertion/uinput.h"
#include "platform/clipboard/png.h"
#include "tests/insertion/clipboard_save_check.h"
#include "tests/support/session_helpers.h"

namespace qb {
namespace {

using qb::testing::Child;
using qb::testing::eventually_outputs;
using qb::testing::run_shell;

// One compositor and one portal process serve all the tests here, so the portal's output is a
// single stream. Each test that pastes has to read exactly the presses it caused, as any left over
// would be taken for those of the next test.
class WaylandPaste : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sway = new qb::testing::HeadlessSway();
    portal = new Child({"/usr/bin/python3", QB_SOURCE_DIR "/tests/fakes/portal.py"});
    std::string ready;
    // Waits for the portal's first line, which also keeps it out of what pressed() reads.
    portal->read_line(ready);
    setenv("XDG_SESSION_TYPE", "wayland", 1);
  }
  static void TearDownTestSuite() {
    delete portal;
    delete sway;
  }
  // The keysyms pressed through the portal, as "keysym/state" words, until `count` came.
  static std::vector<std::string> pressed(size_t count) {
    std::vector<std::string> keys;
    std::string line;
    // Blocks until enough keys came or the output ends. In the second case the list is short and
    // the caller's comparison fails.
    while (keys.size() < count && portal->read_line(line)) {
      auto keysym = line.find("\"keysym\": "), state = line.find("\"state\": ");
      if (keysym == std::string::npos) continue;
      // 10 and 9 are the lengths of the two search strings. The keysym runs up to the next comma
      // and the state is one digit, so `"keysym": 118, "state": 1` gives "118/1".
      keys.push_back(line.substr(keysym + 10, line.find(',', keysym) - keysym - 10) + "/" +
                     line.substr(state + 9, 1));
    }
    return keys;
  }
  static inline qb::testing::HeadlessSway* sway = nullptr;
  static inline Child* portal = nullptr;
};

TEST_F(WaylandPaste, CtrlVThroughThePortalThenTheOldClipboardIsBack) {
  ASSERT_FALSE(virtual_keyboard_ready());
  run_shell("printf 'before' | wl-copy >/dev/null 2>&1");
  ASSERT_TRUE(eventually_outputs("wl-paste --no-newline", "before"));
  ASSERT_TRUE(paste_text("h\xC3\xA9llo ", "ctrl_v", false));
  // Control goes down, v is pressed and released, Control goes up. The trailing space follows as a
  // key of its own.
  EXPECT_EQ(pressed(6), (std::vector<std::string>{"65507/1", "118/1", "118/0", "65507/0", "32/1", "32/0"}));
  EXPECT_TRUE(eventually_outputs("wl-paste --no-newline", "before"));
}

TEST_F(WaylandPaste, APictureCopiedByAnotherProgramComesBackAsThePicture) {
  clipboard::RgbaImage picture{3, 2, {}};
  // 3 x 2 pixels of 4 bytes, from 255 down to 25 without wrapping. All differ, alpha included, so
  // swapped channels or lost transparency would show.
  for (int i = 0; i < 24; ++i) picture.bytes.push_back(static_cast<uint8_t>(255 - i * 10));
  auto png = clipboard::encode_png(picture);
  ASSERT_TRUE(png) << png.error();
  std::string file = qb::testing::write_session_file("picture.png", *png);
  run_shell("wl-copy --type image/png <" + file + " >/dev/null 2>&1");
  ASSERT_TRUE(eventually_outputs("wl-paste --list-types", "image/png\n"));
  ASSERT_TRUE(paste_text("words ", "ctrl_v", false));
  EXPECT_EQ(pressed(6), (std::vector<std::string>{"65507/1", "118/1", "118/0", "65507/0", "32/1", "32/0"}));
  ASSERT_TRUE(eventually_outputs("wl-paste --list-types", "image/png\n"));
  std::string back = run_shell("wl-paste --no-newline --type image/png");
  // Compares pixels, so a PNG encoded differently still passes.
  auto decoded = clipboard::decode_png(std::span(reinterpret_cast<const uint8_t*>(back.data()), back.size()));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, picture);
}

TEST_F(WaylandPaste, AnOwnerThatNeverAnswersHoldsTheSaveForOneSecondOnly) {
  qb::testing::SilentWaylandOwner hung;
  expect_a_one_second_empty_save();
}

TEST_F(WaylandPaste, TypingGoesThroughThePortalAndLeavesTheClipboardAlone) {
  run_shell("printf 'kept' | wl-copy >/dev/null 2>&1");
  ASSERT_TRUE(eventually_outputs("wl-paste --no-newline", "kept"));
  ASSERT_TRUE(paste_text("\xC3\xA9\xE2\x82\xAC\n", "type", true));
  // é is U+00E9, keysym 233 itself. € is U+20AC, beyond Latin-1, so its keysym is 0x1000000 + 8364
  // = 16785580. The line break becomes Return, 65293.
  EXPECT_EQ(pressed(6), (std::vector<std::string>{"233/1", "233/0", "16785580/1", "16785580/0",
                                                  "65293/1", "65293/0"}));
  EXPECT_EQ(run_shell("wl-paste --no-newline"), "kept");
}

}  // namespace
}  // namespace qb
