// The X11 clipboard layer against a real X server and real clients (xclip).
#include "platform/clipboard/x11_clipboard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>
#include <span>

#include "platform/clipboard/png.h"
#include "tests/platform/clipboard_layer_checks.h"
#include "tests/support/session_helpers.h"

namespace qb::clipboard {
namespace {

using qb::testing::run_shell;

// Throws because it returns a value and also runs in the fixture's member initializers, where
// GoogleTest's ASSERT macros cannot be used.
std::unique_ptr<ClipboardLayer> open_layer() {
  auto layer = open_x11_clipboard();
  if (!layer) throw std::runtime_error(layer.error());
  return std::move(*layer);
}

// The fixed seed makes every call start the same sequence, so a failure can be repeated. Four
// bytes a pixel make 480000 bytes for 400 by 300, and noise hardly shrinks as PNG.
RgbaImage noise_image(uint32_t width, uint32_t height) {
  std::mt19937 random(7);
  RgbaImage image{width, height, std::vector<uint8_t>(size_t{width} * height * 4)};
  for (auto& byte : image.bytes) byte = static_cast<uint8_t>(random());
  return image;
}

// Starts xclip as the owner of CLIPBOARD with `bytes` under the one target `type`; it answers
// every other request with the same bytes and type, as screenshot tools that use it do.
void xclip_owns_clipboard(const std::string& type, std::span<const uint8_t> bytes) {
  std::string file = qb::testing::write_session_file("xclip-input", bytes);
  // The output is redirected because the background copy would otherwise keep the command's pipe
  // open. A failed assertion below leaves only this function, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE.
  run_shell("xclip -selection clipboard -t '" + type + "' -i " + file + " >/dev/null");
  // xclip takes the selection in a background copy of itself, after the command returned.
  ASSERT_TRUE(qb::testing::eventually_outputs("xclip -selection clipboard -t TARGETS -o 2>/dev/null",
                                              "TARGETS\n" + type + "\n"));
}

// Only a view: the string must outlive the span.
std::span<const uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Two layers act as two programs, so a read has to go through the server to the other's answer.
// X11 stores no copy of a selection, so the writer must live as long as its contents are wanted.
class X11ClipboardTest : public ::testing::Test {
 protected:
  std::unique_ptr<ClipboardLayer> writer = open_layer();
  std::unique_ptr<ClipboardLayer> reader = open_layer();
};

TEST_F(X11ClipboardTest, TextGoesBothWaysWithOtherClients) {
  // Covers UTF-8 characters of two, three and four bytes and a line break inside the text.
  const std::string text = "héllo € 👋 line\nend";
  ASSERT_TRUE(writer->write_text(Selection::Clipboard, text, false));
  EXPECT_EQ(run_shell("xclip -selection clipboard -o"), text);
  auto read = reader->read_text(Selection::Clipboard, answer_deadline());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, text);

  // xclip takes the selection in a background copy of itself, after the command returned.
  run_shell("printf 'from xclip é' | xclip -selection primary -i >/dev/null");
  ASSERT_TRUE(qb::testing::eventually_outputs("xclip -selection primary -o", "from xclip é"));
  auto primary = reader->read_text(Selection::Primary, answer_deadline());
  ASSERT_TRUE(primary) << primary.error();
  EXPECT_EQ(*primary, "from xclip é");
}

TEST_F(X11ClipboardTest, HistoryHintIsOfferedOnlyWhenAsked) {
  ASSERT_TRUE(writer->write_text(Selection::Clipboard, "secret words", true));
  EXPECT_NE(run_shell("xclip -selection clipboard -t TARGETS -o").find("x-kde-passwordManagerHint"),
            std::string::npos);
  // The hint is a type of its own with its own contents, so asking for it must not return the
  // copied words.
  EXPECT_EQ(run_shell("xclip -selection clipboard -t x-kde-passwordManagerHint -o"), "secret");
  // The second write comes from the same owner and must take back the hint that the first one
  // offered.
  ASSERT_TRUE(writer->write_text(Selection::Clipboard, "plain words", false));
  EXPECT_EQ(run_shell("xclip -selection clipboard -t TARGETS -o").find("x-kde-passwordManagerHint"),
            std::string::npos);
}

TEST_F(X11ClipboardTest, HandOversAreWholeTextsAndPicturesToReadersAskingSince) {
  expect_hand_overs_counted_from_when_asked(
      *writer,
      [] {
        run_shell("xclip -selection clipboard -t TARGETS -o >/dev/null");
        run_shell("xclip -selection clipboard -t x-kde-passwordManagerHint -o >/dev/null");
      },
      [] { return run_shell("xclip -selection clipboard -o"); });

  // A picture sent in pieces is handed over after its last piece.
  using std::chrono::steady_clock;
  // A wait that is expected to fail runs its full length, so it gets 50 ms instead of the longer
  // answer deadline.
  const auto short_wait = [] { return steady_clock::now() + std::chrono::milliseconds(50); };
  // Taken before the write, so that the coming hand-over falls after it and is counted.
  const auto before_picture = steady_clock::now();
  ASSERT_TRUE(writer->write_image(Selection::Clipboard, noise_image(400, 300)));
  ASSERT_TRUE(reader->read_image(Selection::Clipboard, answer_deadline()));
  EXPECT_TRUE(writer->wait_for_hand_overs(before_picture, 1, answer_deadline()));
  // A second hand-over would mean that pieces of the one transfer were counted separately.
  EXPECT_FALSE(writer->wait_for_hand_overs(before_picture, 2, short_wait()));
}

TEST_F(X11ClipboardTest, PicturesComeBackWithTheSamePixels) {
  // Large and incompressible, so both ways need the incremental transfer.
  RgbaImage large = noise_image(400, 300);
  ASSERT_TRUE(writer->write_image(Selection::Clipboard, large));
  auto read = reader->read_image(Selection::Clipboard, answer_deadline());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, large);
  // A picture offers no text, and this must be a failure instead of an empty string.
  EXPECT_FALSE(reader->read_text(Selection::Clipboard, answer_deadline()));

  RgbaImage small = noise_image(3, 2);
  auto png = encode_png(small);
  ASSERT_TRUE(png);
  ASSERT_NO_FATAL_FAILURE(xclip_owns_clipboard("image/png", *png));
  auto from_xclip = reader->read_image(Selection::Clipboard, answer_deadline());
  ASSERT_TRUE(from_xclip) << from_xclip.error();
  EXPECT_EQ(*from_xclip, small);
  // xclip answers the text requests with the PNG bytes too: they are no text.
  EXPECT_FALSE(reader->read_text(Selection::Clipboard, answer_deadline()));
}

TEST_F(X11ClipboardTest, OnlyTextAnswersAreReadAsText) {
  auto png = encode_png(noise_image(2, 2));
  ASSERT_TRUE(png);
  struct Case {
    std::string type;
    std::string bytes;
    std::optional<std::string> text;  // none: not read as text
  };
  // Each type is the only one offered. In the Latin-1 case the single byte E9 must come back as
  // the UTF-8 pair C3 A9; a missing text means that the read has to fail.
  const Case cases[] = {
      {"UTF8_STRING", "h\xC3\xA9llo \xE2\x82\xAC", "h\xC3\xA9llo \xE2\x82\xAC"},
      {"text/plain;charset=utf-8", "\xE2\x82\xAC 1", "\xE2\x82\xAC 1"},
      {"text/plain", "plain words", "plain words"},
      {"STRING", "caf\xE9", "caf\xC3\xA9"},  // Latin-1
      {"image/png", std::string(png->begin(), png->end()), std::nullopt},
      {"text/html", "<b>bold</b>", std::nullopt},
      {"application/octet-stream", "\x01\x02", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // As xclip gives the same answer to every request, the reader has to judge by the type of the
    // answer, not by the type it asked for. The HTML case shows this: its bytes are readable, but
    // it is refused.
    ASSERT_NO_FATAL_FAILURE(xclip_owns_clipboard(c.type, bytes_of(c.bytes)));
    auto text = reader->read_text(Selection::Clipboard, answer_deadline());
    if (c.text) {
      ASSERT_TRUE(text) << text.error();
      EXPECT_EQ(*text, *c.text);
    } else {
      // Prints the size alone, because the bytes may be a picture.
      EXPECT_FALSE(text) << text->size() << " bytes read as text";
    }
  }
}

TEST_F(X11ClipboardTest, EmptyAndClearedSelectionsReadAsFailures) {
  ASSERT_TRUE(writer->write_text(Selection::Primary, "x", false));
  // Leaves the selection without an owner, so there is nobody to ask, and both kinds of read must
  // fail.
  ASSERT_TRUE(writer->clear(Selection::Primary));
  EXPECT_FALSE(reader->read_text(Selection::Primary, answer_deadline()));
  EXPECT_FALSE(reader->read_image(Selection::Primary, answer_deadline()));
  int status = 0;
  run_shell("xclip -selection primary -o 2>/dev/null", &status);
  EXPECT_NE(status, 0);
}

TEST_F(X11ClipboardTest, KnowsWhenAnotherClientTookTheSelection) {
  // The writer has written nothing yet, so the answer is no, whatever an earlier test left in the
  // selection.
  EXPECT_FALSE(writer->holds_own_write(Selection::Clipboard));
  ASSERT_TRUE(writer->write_text(Selection::Clipboard, "ours", false));
  EXPECT_TRUE(writer->holds_own_write(Selection::Clipboard));
  // Ownership is kept for each selection separately: writing to the clipboard says nothing about
  // the primary one.
  EXPECT_FALSE(writer->holds_own_write(Selection::Primary));
  // The reader plays the other program here. The writer must then fetch the new text and not
  // return its own earlier one.
  ASSERT_TRUE(reader->write_text(Selection::Clipboard, "theirs", false));
  EXPECT_FALSE(writer->holds_own_write(Selection::Clipboard));
  auto read = writer->read_text(Selection::Clipboard, answer_deadline());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, "theirs");
}

TEST_F(X11ClipboardTest, AnOwnerThatNeverAnswersFailsTheReadAtItsDeadline) {
  // Stays the owner until the writer takes the selection further down, so both reads before that
  // meet the same silent program.
  qb::testing::SilentX11Owner hung;
  expect_reads_end_at_their_deadline(*reader);
  // The same owner is not waited for twice.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(reader->read_image(Selection::Clipboard, answer_deadline()));
  // The read gets a new full deadline but must fail early, from what the first wait showed about
  // this owner.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  // A new owner is asked again.
  ASSERT_TRUE(writer->write_text(Selection::Clipboard, "fresh", false));
  auto fresh = reader->read_text(Selection::Clipboard, answer_deadline());
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(*fresh, "fresh");
}

TEST(X11ClipboardOpen, NamesTheDisplayThatCannotBeOpened) {
  // The display is passed by name, so the environment and the other tests' display are left alone.
  auto layer = open_x11_clipboard(":4097");
  ASSERT_FALSE(layer);
  EXPECT_EQ(layer.error(), "cannot open the X display \":4097\"");
}

}  // namespace
}  // namespace qb::clipboard
