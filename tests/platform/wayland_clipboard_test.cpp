// The Wayland clipboard layer against headless sway (run as the user "nobody": sway refuses
// root), read back and written with wl-clipboard.
#include "platform/clipboard/wayland_clipboard.h"

#include <gtest/gtest.h>

#include "platform/clipboard/png.h"
#include "tests/platform/clipboard_layer_checks.h"
#include "tests/support/session_helpers.h"

namespace qb::clipboard {
namespace {

using qb::testing::eventually_outputs;
using qb::testing::run_shell;

// The compositor starts once before the first test and is deleted after the last, so what one test
// leaves in a selection can meet the next. Each test therefore sets the selection itself before it
// reads.
class WaylandClipboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sway = new qb::testing::HeadlessSway(); }
  static void TearDownTestSuite() { delete sway; }
  // Throws because GoogleTest's ASSERT macros work only in functions that return void; an
  // exception fails the calling test.
  std::unique_ptr<ClipboardLayer> open() {
    auto layer = open_wayland_clipboard();
    if (!layer) throw std::runtime_error(layer.error());
    return std::move(*layer);
  }
  static inline qb::testing::HeadlessSway* sway = nullptr;
};

TEST_F(WaylandClipboardTest, TextGoesBothWaysWithWlClipboard) {
  auto layer = open();
  // The text holds a two-byte and a three-byte UTF-8 character. The last argument, true, asks for
  // the history hint, which the type list below must show.
  ASSERT_TRUE(layer->write_text(Selection::Clipboard, "h\xC3\xA9llo \xE2\x82\xAC", true));
  EXPECT_EQ(run_shell("wl-paste --no-newline"), "h\xC3\xA9llo \xE2\x82\xAC");
  EXPECT_NE(run_shell("wl-paste --list-types").find("x-kde-passwordManagerHint"), std::string::npos);
  EXPECT_TRUE(layer->holds_own_write(Selection::Clipboard));

  run_shell("printf 'from wl-copy' | wl-copy >/dev/null 2>&1");
  // wl-copy serves its text from the background, so the layer can only be asked about its lost
  // ownership once the new text is seen.
  ASSERT_TRUE(eventually_outputs("wl-paste --no-newline", "from wl-copy"));
  EXPECT_FALSE(layer->holds_own_write(Selection::Clipboard));
  auto read = layer->read_text(Selection::Clipboard, answer_deadline());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, "from wl-copy");

  ASSERT_TRUE(layer->write_text(Selection::Primary, "primary words", false));
  EXPECT_EQ(run_shell("wl-paste --primary --no-newline"), "primary words");
  // A cleared selection has nothing to paste, which wl-paste reports by a non-zero exit status.
  ASSERT_TRUE(layer->clear(Selection::Primary));
  int status = 0;
  run_shell("wl-paste --primary >/dev/null 2>&1", &status);
  EXPECT_NE(status, 0);
}

TEST_F(WaylandClipboardTest, HandOversAreWholeTextsToReadersAskingSince) {
  auto layer = open();
  // The first callback reads only the type list and the hint, the second the text itself, so that
  // the shared check can tell the two kinds of request apart.
  expect_hand_overs_counted_from_when_asked(
      *layer,
      [] {
        run_shell("wl-paste --list-types >/dev/null 2>&1");
        run_shell("wl-paste --type x-kde-passwordManagerHint >/dev/null 2>&1");
      },
      [] { return run_shell("wl-paste --no-newline"); });
}

TEST_F(WaylandClipboardTest, PicturesComeBackWithTheSamePixels) {
  auto writer = open();
  auto reader = open();
  RgbaImage picture{300, 200, {}};
  // Keeps the low byte of (i * 7919) >> 3, so neighbouring bytes differ: i = 1 gives 989, stored
  // as 221, and i = 2 gives 1979, stored as 187.
  for (size_t i = 0; i < size_t{300} * 200 * 4; ++i) picture.bytes.push_back(static_cast<uint8_t>(i * 7919 >> 3));
  ASSERT_TRUE(writer->write_image(Selection::Clipboard, picture));
  auto read = reader->read_image(Selection::Clipboard, answer_deadline());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, picture);
  EXPECT_FALSE(reader->read_text(Selection::Clipboard, answer_deadline()));

  // A picture copied by another program, offered as image/png alone.
  RgbaImage small{3, 2, {}};
  // 3 * 2 pixels of four bytes make 24, and the largest value, 23 * 11 = 253, still fits in a
  // byte.
  for (int i = 0; i < 24; ++i) small.bytes.push_back(static_cast<uint8_t>(i * 11));
  auto png = encode_png(small);
  ASSERT_TRUE(png) << png.error();
  std::string file = qb::testing::write_session_file("small.png", *png);
  run_shell("wl-copy --type image/png <" + file + " >/dev/null 2>&1");
  // The whole list must equal this one type, which shows that the writer's earlier offer is gone.
  ASSERT_TRUE(eventually_outputs("wl-paste --list-types", "image/png\n"));
  EXPECT_FALSE(reader->read_text(Selection::Clipboard, answer_deadline()));
  auto copied = reader->read_image(Selection::Clipboard, answer_deadline());
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, small);
}

TEST_F(WaylandClipboardTest, AnOwnerThatNeverAnswersFailsTheReadAtItsDeadline) {
  auto reader = open();
  // Has to stay alive until the reads have ended, as it is the owner they wait for.
  qb::testing::SilentWaylandOwner hung;
  expect_reads_end_at_their_deadline(*reader);
}

TEST(WaylandClipboardOpen, WithoutACompositorTheOpeningFails) {
  // An absolute path is taken as the socket itself. The variable stays set for the rest of the
  // process.
  setenv("WAYLAND_DISPLAY", "/nonexistent/wayland-9", 1);
  auto layer = open_wayland_clipboard();
  ASSERT_FALSE(layer);
  EXPECT_EQ(layer.error(), "cannot connect to the Wayland display");
}

}  // namespace
}  // namespace qb::clipboard
