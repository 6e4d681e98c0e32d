// paste_text on X11 into real applications: a GTK entry (Ctrl+V pastes CLIPBOARD) and
// xterm (Shift+Insert pastes PRIMARY), then the previous clipboard is back.
#include "insertion/paste.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <utility>

#include "platform/clipboard/png.h"
#include "platform/clipboard/session_clipboard.h"
#include "platform/clipboard/x11_clipboard.h"
#include "tests/insertion/clipboard_save_check.h"
#include "tests/support/session_helpers.h"

namespace qb {
namespace {

using qb::testing::Child;
using qb::testing::eventually_outputs;
using qb::testing::focus_window;
using qb::testing::run_shell;

const std::string kWords = "h\xC3\xA9llo \xE2\x82\xAC";  // "héllo €"
const std::string kSessionDir = std::getenv("QB_SESSION_DIR");

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// The program that owned the clipboard before the paste. xclip would do, but it ends when
// it loses the selection, possibly in the middle of a request that GTK then waits 30 s for.
clipboard::ClipboardLayer& previous_owner() {
  static auto layer = clipboard::open_x11_clipboard();
  if (!layer) throw std::runtime_error(layer.error());
  return **layer;
}

class GtkEntryPaste : public ::testing::Test {
 protected:
  void SetUp() override { focus_window("T"); }
  Child entry{{"/usr/bin/python3", QB_SOURCE_DIR "/tests/fakes/gtk_entry.py", "T"}};
};

TEST_F(GtkEntryPaste, CtrlVPastesTheWordsAndTheSpaceAndTheTextComesBack) {
  ASSERT_TRUE(previous_owner().write_text(clipboard::Selection::Clipboard, "before \xC3\xA9", false));
  ASSERT_TRUE(paste_text(kWords + " ", "ctrl_v", false));
  EXPECT_TRUE(entry.read_until(quoted(kWords + " ") + "\n")) << entry.pending();
  EXPECT_TRUE(eventually_outputs("xclip -selection clipboard -o", "before \xC3\xA9"));
}

TEST_F(GtkEntryPaste, APictureOnTheClipboardComesBackAsThePicture) {
  clipboard::RgbaImage picture{3, 2, {}};
  for (int i = 0; i < 24; ++i) picture.bytes.push_back(static_cast<uint8_t>(i * 10));
  auto png = clipboard::encode_png(picture);
  ASSERT_TRUE(png) << png.error();
  const std::string file = qb::testing::write_session_file("picture.png", *png);
  // Our own owner offers only image/png. xclip, the road of screenshot tools, answers every
  // request with the PNG bytes, the requests for text included.
  const std::pair<const char*, std::function<void()>> copies[] = {
      {"own owner",
       [&] { ASSERT_TRUE(previous_owner().write_image(clipboard::Selection::Clipboard, picture)); }},
      {"xclip",
       [&] {
         run_shell("xclip -selection clipboard -t image/png -i " + file + " >/dev/null");
         ASSERT_TRUE(eventually_outputs("xclip -selection clipboard -t TARGETS -o", "TARGETS\nimage/png\n"));
       }},
  };
  std::string typed;
  for (const auto& [name, copy] : copies) {
    SCOPED_TRACE(name);
    ASSERT_NO_FATAL_FAILURE(copy());
    ASSERT_TRUE(paste_text("words ", "ctrl_v", false));
    typed += "words ";
    EXPECT_TRUE(entry.read_until(qb::quoted(typed) + "\n")) << entry.pending();
    ASSERT_TRUE(eventually_outputs("xclip -selection clipboard -t TARGETS -o | grep -c image/png", "1\n"));
    std::string back = run_shell("xclip -selection clipboard -t image/png -o");
    auto decoded = clipboard::decode_png(
        std::span(reinterpret_cast<const uint8_t*>(back.data()), back.size()));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, picture);
  }
}

TEST_F(GtkEntryPaste, TypingModeTypesEveryCharacterAndLeavesTheClipboardAlone) {
  ASSERT_TRUE(previous_owner().write_text(clipboard::Selection::Clipboard, "kept", false));
  ASSERT_TRUE(paste_text(kWords + " ", "type", false));
  EXPECT_TRUE(entry.read_until(quoted(kWords + " ") + "\n")) << entry.pending();
  EXPECT_EQ(run_shell("xclip -selection clipboard -o"), "kept");
}

TEST_F(GtkEntryPaste, TypingModeWithCopyPutsTheWholeTextOnTheClipboard) {
  ASSERT_TRUE(paste_text("ab ", "type", true));
  EXPECT_TRUE(entry.read_until(quoted("ab ") + "\n")) << entry.pending();
  EXPECT_EQ(run_shell("xclip -selection clipboard -o"), "ab ");
}

// xterm runs `cat` into a FIFO whose other end this test reads.
class XtermPaste : public ::testing::Test {
 protected:
  static std::string make_fifo() {
    std::string fifo = kSessionDir + "/xterm-out";
    // A new FIFO each time: the writer of the test before may still be ending, and would
    // give this test's reader its end of file.
    unlink(fifo.c_str());
    mkfifo(fifo.c_str(), 0600);
    return fifo;
  }
  std::string fifo = make_fifo();
  Child reader{{"cat", fifo}};
  Child xterm{{"env", "LC_ALL=C.UTF-8", "xterm", "-u8", "-T", "X", "-e", "sh", "-c",
               "stty -icanon -echo; exec cat > " + fifo}};
  void SetUp() override { focus_window("X"); }
};

TEST_F(XtermPaste, ShiftInsertPastesPrimaryAndBothSelectionsComeBack) {
  ASSERT_TRUE(previous_owner().write_text(clipboard::Selection::Clipboard, "old clipboard", false));
  ASSERT_TRUE(previous_owner().write_text(clipboard::Selection::Primary, "old primary", false));
  ASSERT_TRUE(paste_text(kWords + " ", "shift_insert", false));
  EXPECT_TRUE(reader.read_until(kWords + " ")) << reader.pending();
  EXPECT_TRUE(eventually_outputs("xclip -selection primary -o", "old primary"));
  EXPECT_TRUE(eventually_outputs("xclip -selection clipboard -o", "old clipboard"));
}

TEST_F(XtermPaste, TypingModeSendsLineBreaksAsReturnAndDropsOtherControls) {
  ASSERT_TRUE(paste_text("a\r\nb\x1B\x08 \xE2\x82\xAC\n", "type", false));
  EXPECT_TRUE(reader.read_until("a\nb \xE2\x82\xAC\n")) << reader.pending();
}

TEST(ClipboardSave, AnOwnerThatNeverAnswersHoldsTheSaveForOneSecondOnly) {
  qb::testing::SilentX11Owner hung;
  expect_a_one_second_empty_save();
}

TEST(PasteFailure, WithoutADisplayTheWordsStayForTheUserAndTheFailureIsReturned) {
  PasteEnvironment env = process_paste_environment();
  std::atomic<uint64_t> generation{0};
  // A clipboard that works and an input layer that cannot reach its display.
  ClipboardAccess access(clipboard::open_session_clipboard, generation,
                         {.restore_delay = std::chrono::milliseconds(0)});
  env.clipboard = &access;
  access.save(false);  // opens the clipboard layer on the real display
  std::string display = std::getenv("DISPLAY");
  setenv("DISPLAY", ":4097", 1);
  ::testing::internal::CaptureStderr();
  PasteOutcome result = paste_text_in(env, "lost words ", "ctrl_v", false);
  setenv("DISPLAY", display.c_str(), 1);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error, "cannot open the X display \":4097\"");
  EXPECT_TRUE(result.error().on_clipboard);
  EXPECT_EQ(log, "[quorbell] could not paste: cannot open the X display \":4097\"\n");
  EXPECT_EQ(run_shell("xclip -selection clipboard -o"), "lost words");
  EXPECT_EQ(run_shell("xclip -selection clipboard -t TARGETS -o").find("x-kde-passwordManagerHint"),
            std::string::npos);
}

TEST_F(GtkEntryPaste, EscapeSequencesOfATranscriptNeverReachTheClipboard) {
  ASSERT_TRUE(paste_text("say \x1B[2Jred\x07 \xC2\x9B" "31mnow ", "ctrl_v", true));
  EXPECT_TRUE(entry.read_until(quoted("say [2Jred 31mnow ") + "\n")) << entry.pending();
  // Kept for the user, as it was pasted.
  EXPECT_TRUE(eventually_outputs("xclip -selection clipboard -o", "say [2Jred 31mnow"));
}

}  // namespace
}  // namespace qb
