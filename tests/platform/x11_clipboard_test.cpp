// The X11 clipboard layer against a real X server and real clients (xclip).
#include "platform/clipboard/x11_clipboard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>

#include "platform/clipboard/png.h"
#include "tests/support/session_helpers.h"

// Xlib last: its macros (None, Status) clash with GoogleTest.
#include <X11/Xlib.h>

namespace qb::clipboard {
namespace {

using qb::testing::run_shell;

std::unique_ptr<ClipboardLayer> open_layer() {
  auto layer = open_x11_clipboard();
  if (!layer) throw std::runtime_error(layer.error());
  return std::move(*layer);
}

RgbaImage noise_image(uint32_t width, uint32_t height) {
  std::mt19937 random(7);
  RgbaImage image{width, height, std::vector<uint8_t>(size_t{width} * height * 4)};
  for (auto& byte : image.bytes) byte = static_cast<uint8_t>(random());
  return image;
}

std::string temp_path(const char* name) {
  return std::string(std::getenv("QB_SESSION_DIR")) + "/" + name;
}

class X11ClipboardTest : public ::testing::Test {
 protected:
  std::unique_ptr<ClipboardLayer> writer = open_layer();
  std::unique_ptr<ClipboardLayer> reader = open_layer();
};

TEST_F(X11ClipboardTest, TextGoesBothWaysWithOtherClients) {
  const std::string text = "héllo € 👋 line\nend";
  ASSERT_TRUE(writer->write_text(Selection::Clipboard, text, false));
  EXPECT_EQ(run_shell("xclip -selection clipboard -o"), text);
  auto read = reader->read_text(Selection::Clipboard);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, text);

  // xclip takes the selection in a background copy of itself, after the command returned.
  run_shell("printf 'from xclip é' | xclip -selection primary -i >/dev/null");
  ASSERT_TRUE(qb::testing::eventually_outputs("xclip -selection primary -o", "from xclip é"));
  auto primary = reader->read_text(Selection::Primary);
  ASSERT_TRUE(primary) << primary.error();
  EXPECT_EQ(*primary, "from xclip é");
}

TEST_F(X11ClipboardTest, HistoryHintIsOfferedOnlyWhenAsked) {
  ASSERT_TRUE(writer->write_text(Selection::Clipboard, "secret words", true));
  EXPECT_NE(run_shell("xclip -selection clipboard -t TARGETS -o").find("x-kde-passwordManagerHint"),
            std::string::npos);
  EXPECT_EQ(run_shell("xclip -selection clipboard -t x-kde-passwordManagerHint -o"), "secret");
  ASSERT_TRUE(writer->write_text(Selection::Clipboard, "plain words", false));
  EXPECT_EQ(run_shell("xclip -selection clipboard -t TARGETS -o").find("x-kde-passwordManagerHint"),
            std::string::npos);
}

TEST_F(X11ClipboardTest, PicturesComeBackWithTheSamePixels) {
  // Large and incompressible, so both ways need the incremental transfer.
  RgbaImage large = noise_image(400, 300);
  ASSERT_TRUE(writer->write_image(Selection::Clipboard, large));
  auto read = reader->read_image(Selection::Clipboard);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, large);
  EXPECT_FALSE(reader->read_text(Selection::Clipboard));

  RgbaImage small = noise_image(3, 2);
  auto png = encode_png(small);
  ASSERT_TRUE(png);
  std::string file = temp_path("small.png");
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png->data()),
                                              static_cast<std::streamsize>(png->size()));
  run_shell("xclip -selection clipboard -t image/png -i " + file + " >/dev/null");
  ASSERT_TRUE(qb::testing::eventually_outputs(
      "xclip -selection clipboard -t TARGETS -o 2>/dev/null | grep -c image/png", "1\n"));
  auto from_xclip = reader->read_image(Selection::Clipboard);
  ASSERT_TRUE(from_xclip) << from_xclip.error();
  EXPECT_EQ(*from_xclip, small);
}

TEST_F(X11ClipboardTest, EmptyAndClearedSelectionsReadAsFailures) {
  ASSERT_TRUE(writer->write_text(Selection::Primary, "x", false));
  ASSERT_TRUE(writer->clear(Selection::Primary));
  EXPECT_FALSE(reader->read_text(Selection::Primary));
  EXPECT_FALSE(reader->read_image(Selection::Primary));
  int status = 0;
  run_shell("xclip -selection primary -o 2>/dev/null", &status);
  EXPECT_NE(status, 0);
}

TEST_F(X11ClipboardTest, KnowsWhenAnotherClientTookTheSelection) {
  EXPECT_FALSE(writer->holds_own_write(Selection::Clipboard));
  ASSERT_TRUE(writer->write_text(Selection::Clipboard, "ours", false));
  EXPECT_TRUE(writer->holds_own_write(Selection::Clipboard));
  EXPECT_FALSE(writer->holds_own_write(Selection::Primary));
  ASSERT_TRUE(reader->write_text(Selection::Clipboard, "theirs", false));
  EXPECT_FALSE(writer->holds_own_write(Selection::Clipboard));
  auto read = writer->read_text(Selection::Clipboard);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, "theirs");
}

TEST_F(X11ClipboardTest, AnOwnerThatNeverAnswersCountsAsEmptyAfterOneSecond) {
  Display* hung = XOpenDisplay(nullptr);
  ASSERT_NE(hung, nullptr);
  Window window = XCreateSimpleWindow(hung, DefaultRootWindow(hung), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(hung, "CLIPBOARD", False);
  XSetSelectionOwner(hung, clipboard, window, CurrentTime);
  XSync(hung, False);  // owns it and never reads its events again

  auto start = std::chrono::steady_clock::now();
  auto text = reader->read_text(Selection::Clipboard);
  auto first = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(text);
  EXPECT_GE(first, std::chrono::milliseconds(900));
  EXPECT_LT(first, std::chrono::milliseconds(2000));
  // The same owner is not waited for twice.
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(reader->read_image(Selection::Clipboard));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  // A new owner is asked again.
  ASSERT_TRUE(writer->write_text(Selection::Clipboard, "fresh", false));
  auto fresh = reader->read_text(Selection::Clipboard);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(*fresh, "fresh");
  XCloseDisplay(hung);
}

TEST(X11ClipboardOpen, NamesTheDisplayThatCannotBeOpened) {
  auto layer = open_x11_clipboard(":4097");
  ASSERT_FALSE(layer);
  EXPECT_EQ(layer.error(), "cannot open the X display \":4097\"");
}

}  // namespace
}  // namespace qb::clipboard
