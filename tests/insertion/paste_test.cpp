// Paste strategies and clipboard save/restore with the outlets and the clipboard replaced
// by recording fakes.
#include "insertion/paste.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "platform/clipboard/hand_over_log.h"


namespace qb {
namespace {

using clipboard::RgbaImage;
using clipboard::Selection;
using namespace std::chrono_literals;

// An in-memory clipboard. `taken_by_other` pretends another program copied something.
struct FakeClipboard {
  struct Entry {
    std::variant<std::monostate, std::string, RgbaImage> content;
    bool hidden = false;
    bool ours = false;
  };
  std::mutex mutex;
  std::map<Selection, Entry> selections;
  int opens = 0;
  int failing_opens = 0;
  // An owner that never answers: every read waits until its deadline and fails.
  bool silent = false;
  std::vector<clipboard::Deadline> read_deadlines;
  // The readers handed what we wrote, by the instant they asked.
  clipboard::HandOverLog hand_overs;
  // Called after each write of ours to CLIPBOARD, as a program that copies every new
  // clipboard learns of it.
  std::function<void()> on_clipboard_write = [] {};

  // Records the read's deadline; false when the read gets no answer.
  bool answers(clipboard::Deadline deadline) {
    {
      std::lock_guard lock(mutex);
      read_deadlines.push_back(deadline);
      if (!silent) return true;
    }
    std::this_thread::sleep_until(deadline);
    return false;
  }

  void set_by_other(Selection selection, std::variant<std::monostate, std::string, RgbaImage> content) {
    std::lock_guard lock(mutex);
    selections[selection] = {std::move(content), false, false};
  }
  Entry get(Selection selection) {
    std::lock_guard lock(mutex);
    return selections[selection];
  }
};

class FakeLayer : public clipboard::ClipboardLayer {
 public:
  explicit FakeLayer(FakeClipboard& board) : board_(board) {}
  Expected<std::string> read_text(Selection selection, clipboard::Deadline deadline) override {
    if (!board_.answers(deadline)) return fail("no answer");
    std::lock_guard lock(board_.mutex);
    if (auto* text = std::get_if<std::string>(&board_.selections[selection].content)) return *text;
    return fail("no text");
  }
  Expected<RgbaImage> read_image(Selection selection, clipboard::Deadline deadline) override {
    if (!board_.answers(deadline)) return fail("no answer");
    std::lock_guard lock(board_.mutex);
    if (auto* image = std::get_if<RgbaImage>(&board_.selections[selection].content)) return *image;
    return fail("no picture");
  }
  Outcome write_text(Selection selection, std::string_view text, bool hidden) override {
    std::lock_guard lock(board_.mutex);
    board_.selections[selection] = {std::string(text), hidden, true};
    if (selection == Selection::Clipboard) board_.on_clipboard_write();
    return {};
  }
  Outcome write_image(Selection selection, const RgbaImage& image) override {
    std::lock_guard lock(board_.mutex);
    board_.selections[selection] = {image, false, true};
    return {};
  }
  Outcome clear(Selection selection) override {
    std::lock_guard lock(board_.mutex);
    board_.selections[selection] = {};
    return {};
  }
  bool holds_own_write(Selection selection) override {
    std::lock_guard lock(board_.mutex);
    return board_.selections[selection].ours;
  }
  size_t hand_overs_asked(std::chrono::steady_clock::time_point from,
                          std::chrono::steady_clock::time_point until) override {
    return board_.hand_overs.count_asked(from, until);
  }
  bool wait_for_hand_overs(std::chrono::steady_clock::time_point since, size_t count,
                           clipboard::Deadline deadline) override {
    return board_.hand_overs.wait_for(since, count, deadline);
  }

 private:
  FakeClipboard& board_;
};

// Records what reaches each outlet; each outlet fails when given a failure text.
struct Outlets {
  std::vector<UinputKey> written;
  std::vector<std::chrono::steady_clock::time_point> written_at;
  std::function<void(UinputKey)> on_write = [](UinputKey) {};
  int fail_write_at = -1;  // index of the failing write, -1 for none
  std::string write_error = "W";
  std::vector<std::vector<KeyEvent>> portal_calls;
  std::optional<std::string> portal_error;
  std::vector<std::vector<std::string>> ydotool_calls;
  YdotoolRun ydotool{std::string("E"), false, ""};
  std::vector<std::string> timing;
};

class PasteTest : public ::testing::Test {
 protected:
  static constexpr auto kSaveLimit = 50ms;
  PasteTest() {
    env.wayland = true;
    env.timings = {0ms, 0ms, 0ms};
    env.clipboard = &access;
    env.virtual_keyboard = &virtual_keyboard;
    env.emit_key = [this](int, uint16_t code, int32_t value) -> Outcome {
      int index = static_cast<int>(outlets.written.size());
      outlets.written.push_back({code, value});
      outlets.written_at.push_back(std::chrono::steady_clock::now());
      outlets.on_write({code, value});
      if (index == outlets.fail_write_at) return fail(outlets.write_error);
      return {};
    };
    env.portal_send_keys = [this](std::vector<KeyEvent> events) -> Outcome {
      outlets.portal_calls.push_back(events);
      if (outlets.portal_error) return fail(*outlets.portal_error);
      return {};
    };
    env.run_ydotool = [this](const std::vector<std::string>& words) {
      outlets.ydotool_calls.push_back(words);
      return outlets.ydotool;
    };
    env.timing_log = [this](std::string_view label) { outlets.timing.emplace_back(label); };
    // Restores wait until the test lets them run, in the order the pastes started them.
    env.start_restore = [this](std::function<void()> job) { restores.push_back(std::move(job)); };
  }
  void finish_restores() {
    for (auto& restore : restores) restore();
    restores.clear();
  }
  ~PasteTest() override { finish_restores(); }

  FakeClipboard board;
  std::atomic<uint64_t> generation{0};
  ClipboardAccess access{[this]() -> Expected<std::unique_ptr<clipboard::ClipboardLayer>> {
                           ++board.opens;
                           if (board.failing_opens > 0) {
                             --board.failing_opens;
                             return fail("no display");
                           }
                           return std::unique_ptr<clipboard::ClipboardLayer>(new FakeLayer(board));
                         },
                         generation, {.save_limit = kSaveLimit, .restore_delay = 0ms}};
  Guarded<int> virtual_keyboard{-1};
  Outlets outlets;
  PasteEnvironment env;
  std::vector<std::function<void()>> restores;
};

std::string text_of(const FakeClipboard::Entry& entry) {
  auto* text = std::get_if<std::string>(&entry.content);
  return text ? *text : "<not text>";
}

TEST(PasteMethod, OnlyExactNamesChooseTheirWay) {
  EXPECT_EQ(paste_method("type"), PasteMethod::Type);
  EXPECT_EQ(paste_method("shift_insert"), PasteMethod::ShiftInsert);
  EXPECT_EQ(paste_method("ctrl_shift_v"), PasteMethod::CtrlShiftV);
  for (const char* other : {"Type", "TYPE", "", "ctrl_v", "Shift_Insert"}) {
    EXPECT_EQ(paste_method(other), PasteMethod::CtrlV) << other;
  }
}

TEST(TypingKeysyms, CharactersBecomeKeysymsAndControlsAreSafe) {
  struct Case {
    std::string text;
    std::vector<uint32_t> keysyms;
  };
  const Case cases[] = {
      {"a Z~", {'a', ' ', 'Z', '~'}},
      {"\xC3\xA9", {0xE9}},                 // é
      {"\xE2\x82\xAC", {0x010020AC}},       // €
      {"\xF0\x9F\x91\x8B", {0x0101F44B}},   // 👋
      {"a\nb", {'a', 0xFF0D, 'b'}},
      {"a\r\nb", {'a', 0xFF0D, 'b'}},
      {"a\rb", {'a', 'b'}},
      {"\t", {0xFF09}},
      {"\x1B[2J\x08\x7F\xC2\x85x", {'[', '2', 'J', 'x'}},  // escape, backspace, DEL, NEL dropped
      {"a\xFF\xC3z", {'a', 'z'}},           // invalid bytes skipped
      {"\xED\xA0\x80", {}},                 // an encoded surrogate is not a character
  };
  for (const auto& c : cases) EXPECT_EQ(typing_keysyms(c.text), c.keysyms) << c.text;
  EXPECT_EQ(typing_key_events("\xC3\xA9 "),
            (std::vector<KeyEvent>{{0xE9, true}, {0xE9, false}, {0x20, true}, {0x20, false}}));
}

TEST(PasteKeyTable, EachOutletGetsItsFormOfTheCombination) {
  EXPECT_EQ(uinput_keys(PasteKeys::CtrlShiftV),
            (std::vector<UinputKey>{{29, 1}, {42, 1}, {47, 1}, {47, 0}, {42, 0}, {29, 0}}));
  EXPECT_EQ(uinput_keys(PasteKeys::ShiftInsert),
            (std::vector<UinputKey>{{42, 1}, {110, 1}, {110, 0}, {42, 0}}));
  EXPECT_EQ(portal_keys(PasteKeys::CtrlV),
            (std::vector<KeyEvent>{{0xFFE3, true}, {0x76, true}, {0x76, false}, {0xFFE3, false}}));
  EXPECT_EQ(portal_keys(PasteKeys::ShiftInsert),
            (std::vector<KeyEvent>{{0xFFE1, true}, {0xFF63, true}, {0xFF63, false}, {0xFFE1, false}}));
  EXPECT_EQ(ydotool_words(PasteKeys::CtrlV),
            (std::vector<std::string>{"key", "29:1", "47:1", "47:0", "29:0"}));
  EXPECT_EQ(ydotool_words(PasteKeys::Space), (std::vector<std::string>{"key", "57:1", "57:0"}));
  using A = X11KeyStep::Action;
  EXPECT_EQ(x11_keys(PasteKeys::CtrlShiftV),
            (std::vector<X11KeyStep>{{A::Press, 0xFFE3}, {A::Press, 0xFFE1}, {A::Click, 'v'},
                                     {A::Release, 0xFFE1}, {A::Release, 0xFFE3}}));
}

TEST_F(PasteTest, VirtualKeyboardPastesAndTheOldClipboardComesBack) {
  virtual_keyboard.set(7);
  board.set_by_other(Selection::Clipboard, std::string("before"));
  ASSERT_TRUE(paste_text_in(env, "hello  ", "ctrl_v", false));
  EXPECT_EQ(outlets.written, (std::vector<UinputKey>{{29, 1}, {47, 1}, {47, 0}, {29, 0}, {57, 1}, {57, 0}}));
  EXPECT_TRUE(outlets.portal_calls.empty());
  auto filled = board.get(Selection::Clipboard);
  EXPECT_EQ(text_of(filled), "hello");  // trailing spaces stay out; one Space is pressed
  EXPECT_TRUE(filled.hidden);
  EXPECT_EQ(outlets.timing,
            (std::vector<std::string>{"clipboards saved", "words on the clipboard", "paste keys pressed"}));
  finish_restores();
  EXPECT_EQ(text_of(board.get(Selection::Clipboard)), "before");
  EXPECT_EQ(generation.load(), 1u);
}

// The focused program asks for the words after the paste keys; GNOME's compositor copies
// every new clipboard at once, which on a busy machine can be after the keys too.
// Pastes of "hello " by Ctrl+V on the virtual keyboard beside two readers of the clipboard: a
// program that copies every new clipboard some time after each write of ours, and the focused
// program, which asks some time after the V key.
class SpaceTest : public PasteTest {
 protected:
  using Clock = std::chrono::steady_clock;
  struct Readers {
    std::optional<std::chrono::milliseconds> copy_after_write;
    std::optional<std::chrono::milliseconds> read_after_v;
  };
  struct Paste {
    Clock::time_point keys_done;
    Clock::time_point space_at;
    std::optional<Clock::time_point> read_at;  // when the focused program asked
  };

  SpaceTest() {
    virtual_keyboard.set(7);
    env.timings.before_keys = 30ms;
  }

  Paste paste(Readers readers) {
    Paste paste;
    {
      std::vector<std::jthread> reading;
      std::mutex read_mutex;
      copy_each_write(readers.copy_after_write, reading);
      outlets.on_write = [&](UinputKey key) {
        if (key != UinputKey{47, 1} || !readers.read_after_v) return;
        const Clock::time_point asked_at = Clock::now() + *readers.read_after_v;
        {
          std::lock_guard lock(read_mutex);
          paste.read_at = asked_at;
        }
        read_at(asked_at, reading);
      };
      outlets.written.clear();
      outlets.written_at.clear();
      EXPECT_TRUE(paste_text_in(env, "hello ", "ctrl_v", false));
      // The hooks hold this scope's locals.
      board.on_clipboard_write = [] {};
      outlets.on_write = [](UinputKey) {};
    }  // joins the readers
    EXPECT_EQ(outlets.written.size(), 6u);
    EXPECT_EQ(outlets.written.at(4), (UinputKey{57, 1}));
    paste.keys_done = outlets.written_at.at(3);
    paste.space_at = outlets.written_at.at(4);
    return paste;
  }

  // Runs the waiting restores while the copying program copies what they put back, and the
  // user pastes it `user_pastes` times.
  void restore(std::optional<std::chrono::milliseconds> copy_after_write, int user_pastes) {
    std::vector<std::jthread> reading;
    copy_each_write(copy_after_write, reading);
    finish_restores();
    for (int i = 0; i < user_pastes; ++i) read_at(Clock::now() + 10ms, reading);
    reading.clear();  // joins
    board.on_clipboard_write = [] {};
  }

  // The space comes after the focused program asked, and before the limit.
  void expect_space_after_the_read(const Paste& paste) {
    ASSERT_TRUE(paste.read_at);
    EXPECT_GT(paste.space_at, *paste.read_at);
    EXPECT_LT(paste.space_at, paste.keys_done + env.timings.hand_over_limit);
  }

 private:
  void read_at(Clock::time_point asked_at, std::vector<std::jthread>& reading) {
    reading.emplace_back([this, asked_at] {
      std::this_thread::sleep_until(asked_at);
      board.hand_overs.add(asked_at);
    });
  }
  void copy_each_write(std::optional<std::chrono::milliseconds> after, std::vector<std::jthread>& reading) {
    board.on_clipboard_write = [this, after, &reading] {
      if (after) read_at(Clock::now() + *after, reading);
    };
  }
};

TEST_F(SpaceTest, TheSpaceWaitsUntilTheFocusedProgramHasTheWords) {
  struct Case {
    const char* what;
    Readers readers;
    std::chrono::milliseconds limit;
  };
  // One after another: what a paste sees of the copying program, the next one knows.
  const Case cases[] = {
      {"nobody reads: the Space comes at the limit", {}, 200ms},
      {"the focused program alone", {{}, 60ms}, 2s},
      {"a copy before the keys", {5ms, 60ms}, 2s},
      {"the copy after the keys, as on a busy machine", {45ms, 150ms}, 2s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    env.timings.hand_over_limit = c.limit;
    const Paste pasted = paste(c.readers);
    if (c.readers.read_after_v) {
      expect_space_after_the_read(pasted);
    } else {
      EXPECT_GE(pasted.space_at, pasted.keys_done + c.limit);
    }
  }

  // Words without a trailing space need no wait, even when nobody reads them.
  env.timings.hand_over_limit = 2s;
  const Clock::time_point start = Clock::now();
  ASSERT_TRUE(paste_text_in(env, "hello", "ctrl_v", false));
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(SpaceTest, ACopyThatAlwaysComesAfterTheKeysIsLearnedFromTheRestore) {
  // A busy machine: the copying program never asks before the keys. The first paste cannot
  // tell its copy from the focused program's read; its restore, which no key follows, can.
  env.timings.hand_over_limit = 2s;
  const Readers busy{45ms, 150ms};
  board.set_by_other(Selection::Clipboard, std::string("the user's copy"));
  (void)paste(busy);
  restore(busy.copy_after_write, 0);
  expect_space_after_the_read(paste(busy));

  // The user pasting what came back is not taken for a second copying program: the Space
  // does not wait for a reader that never comes.
  restore(busy.copy_after_write, 2);
  expect_space_after_the_read(paste(busy));
}

TEST_F(PasteTest, ErrorTextsOfTheWaylandChain) {
  // Not ready, portal P, ydotool missing E: nothing in front of P.
  outlets.portal_error = "P";
  testing::internal::CaptureStderr();
  PasteOutcome result = paste_text_in(env, "words ", "ctrl_v", false);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error, "P; ydotool: E");
  EXPECT_TRUE(result.error().on_clipboard);
  EXPECT_EQ(log, "[quorbell] could not paste: P; ydotool: E\n");
  EXPECT_EQ(text_of(board.get(Selection::Clipboard)), "words");
  EXPECT_FALSE(board.get(Selection::Clipboard).hidden);  // left for the user, no hint
  EXPECT_EQ(generation.load(), 2u);                       // the paste's own and the leaving's
  EXPECT_TRUE(restores.empty());

  // Virtual keyboard W, portal P, ydotool exits 1 with white space around its words.
  virtual_keyboard.set(7);
  outlets.fail_write_at = 0;
  outlets.ydotool = YdotoolRun{std::nullopt, false, "no daemon"};
  testing::internal::CaptureStderr();
  result = paste_text_in(env, "words ", "ctrl_v", false);
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error, "virtual keyboard: W; P; ydotool: no daemon");
  EXPECT_EQ(outlets.ydotool_calls.back(), ydotool_words(PasteKeys::CtrlV));
}

TEST_F(PasteTest, AFailedWriteReleasesEveryKeyOfTheCombination) {
  virtual_keyboard.set(7);
  outlets.fail_write_at = 2;
  ASSERT_TRUE(paste_text_in(env, "x", "ctrl_shift_v", false));  // the portal takes over
  EXPECT_EQ(outlets.written, (std::vector<UinputKey>{{29, 1}, {42, 1}, {47, 1}, {29, 0}, {42, 0},
                                                     {47, 0}, {47, 0}, {42, 0}, {29, 0}}));
  EXPECT_EQ(outlets.portal_calls, (std::vector<std::vector<KeyEvent>>{portal_keys(PasteKeys::CtrlShiftV)}));
}

TEST_F(PasteTest, AFailingSpaceIsLoggedButThePasteSucceedsAndRestores) {
  board.set_by_other(Selection::Clipboard, std::string("before"));
  outlets.portal_error = "P";
  // The paste keys go through ydotool; the Space then fails everywhere.
  int runs = 0;
  env.run_ydotool = [&](const std::vector<std::string>&) {
    return ++runs == 1 ? YdotoolRun{std::nullopt, true, ""} : YdotoolRun{std::nullopt, false, "x"};
  };
  testing::internal::CaptureStderr();
  PasteOutcome result = paste_text_in(env, "hi ", "shift_insert", false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[quorbell] space after the words: P; ydotool failed\n");
  EXPECT_TRUE(result);
  finish_restores();
  EXPECT_EQ(text_of(board.get(Selection::Clipboard)), "before");

  env.run_ydotool = [&](const std::vector<std::string>& words) {
    return words.size() == 3 ? YdotoolRun{std::string("E"), false, ""} : YdotoolRun{std::nullopt, true, ""};
  };
  testing::internal::CaptureStderr();
  EXPECT_TRUE(paste_text_in(env, "hi ", "ctrl_v", false));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[quorbell] space after the words: P; ydotool: E\n");
}

TEST_F(PasteTest, NoTrailingSpaceMeansNoSpaceKeyButStillARestore) {
  virtual_keyboard.set(7);
  ASSERT_TRUE(paste_text_in(env, "hi", "ctrl_v", false));
  EXPECT_EQ(outlets.written.size(), 4u);
  EXPECT_EQ(restores.size(), 1u);
}

TEST_F(PasteTest, TypingOnWaylandGoesToThePortalAndLeavesTheClipboardAlone) {
  board.set_by_other(Selection::Clipboard, std::string("before"));
  virtual_keyboard.set(7);
  ASSERT_TRUE(paste_text_in(env, "h\xC3\xA9 ", "type", true));
  EXPECT_EQ(outlets.portal_calls, (std::vector<std::vector<KeyEvent>>{typing_key_events("h\xC3\xA9 ")}));
  EXPECT_TRUE(outlets.written.empty());
  EXPECT_TRUE(outlets.ydotool_calls.empty());
  EXPECT_TRUE(outlets.timing.empty());
  EXPECT_EQ(text_of(board.get(Selection::Clipboard)), "before");

  outlets.portal_error = "refused";
  testing::internal::CaptureStderr();
  PasteOutcome result = paste_text_in(env, "whole text ", "type", false);
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error, "refused");
  EXPECT_EQ(text_of(board.get(Selection::Clipboard)), "whole text ");
}

TEST_F(PasteTest, ShiftInsertFillsAndRestoresPrimaryToo) {
  virtual_keyboard.set(7);
  board.set_by_other(Selection::Clipboard, std::monostate{});
  ASSERT_TRUE(paste_text_in(env, "one ", "shift_insert", false));
  EXPECT_EQ(text_of(board.get(Selection::Primary)), "one");
  EXPECT_TRUE(board.get(Selection::Primary).hidden);
  finish_restores();
  // Nothing readable before: both are cleared again.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(board.get(Selection::Clipboard).content));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(board.get(Selection::Primary).content));

  board.set_by_other(Selection::Primary, std::string("selected"));
  ASSERT_TRUE(paste_text_in(env, "two ", "shift_insert", true));
  finish_restores();
  EXPECT_EQ(text_of(board.get(Selection::Primary)), "selected");
  // Kept for the user, without the history hint.
  EXPECT_EQ(text_of(board.get(Selection::Clipboard)), "two");
  EXPECT_FALSE(board.get(Selection::Clipboard).hidden);
}

TEST_F(PasteTest, PicturesComeBackAsPictures) {
  virtual_keyboard.set(7);
  RgbaImage picture{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}};
  board.set_by_other(Selection::Clipboard, picture);
  ASSERT_TRUE(paste_text_in(env, "x ", "ctrl_v", false));
  finish_restores();
  auto entry = board.get(Selection::Clipboard);
  auto* back = std::get_if<RgbaImage>(&entry.content);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(*back, picture);
}

TEST_F(PasteTest, AnOwnerThatNeverAnswersCostsTheSaveLimitOnceForAllReads) {
  board.set_by_other(Selection::Clipboard, std::string("unreachable"));
  board.set_by_other(Selection::Primary, std::string("unreachable"));
  board.silent = true;
  auto start = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  SavedClipboards saved = access.save(true);
  auto end = std::chrono::steady_clock::now();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[quorbell] clipboard: its owner did not answer within 50 ms: what it held does not come back "
            "after the paste\n");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(saved.clipboard));
  EXPECT_FALSE(saved.primary);
  // CLIPBOARD as text, as a picture, then PRIMARY: all by the one deadline of the save.
  ASSERT_EQ(board.read_deadlines.size(), 3u);
  for (auto deadline : board.read_deadlines) EXPECT_EQ(deadline, board.read_deadlines.front());
  EXPECT_GE(board.read_deadlines.front(), start + kSaveLimit);
  EXPECT_LE(board.read_deadlines.front(), end);

  // An empty clipboard whose owner answers is nothing to report.
  board.silent = false;
  board.set_by_other(Selection::Clipboard, {});
  testing::internal::CaptureStderr();
  (void)access.save(false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(PasteTest, NewerClipboardUseCancelsTheWaitingRestore) {
  virtual_keyboard.set(7);
  board.set_by_other(Selection::Clipboard, std::string("original"));
  // Two pastes before the first restore: the second's snapshot holds the first transcript.
  ASSERT_TRUE(paste_text_in(env, "first ", "ctrl_v", false));
  ASSERT_TRUE(paste_text_in(env, "second ", "ctrl_v", false));
  finish_restores();
  EXPECT_EQ(text_of(board.get(Selection::Clipboard)), "first");

  // The copy-last item while a restore waits.
  ASSERT_TRUE(paste_text_in(env, "third ", "ctrl_v", false));
  ASSERT_TRUE(access.set_text("kept"));
  finish_restores();
  EXPECT_EQ(text_of(board.get(Selection::Clipboard)), "kept");

  // Another program copies something after our fill: its copy stays.
  ASSERT_TRUE(paste_text_in(env, "fourth ", "ctrl_v", false));
  board.set_by_other(Selection::Clipboard, std::string("user's copy"));
  finish_restores();
  EXPECT_EQ(text_of(board.get(Selection::Clipboard)), "user's copy");
}

TEST_F(PasteTest, AClipboardThatCannotOpenFailsThePasteAndIsTriedAgain) {
  virtual_keyboard.set(7);
  outlets.portal_error = "P";  // no typing either
  board.failing_opens = 2;     // the save and the fill find no clipboard
  testing::internal::CaptureStderr();
  PasteOutcome result = paste_text_in(env, "x ", "ctrl_v", false);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error, "clipboard: no display; typing: P");
  EXPECT_TRUE(result.error().on_clipboard);
  EXPECT_EQ(log,
            "[quorbell] typing the words: clipboard: no display\n"
            "[quorbell] could not paste: clipboard: no display; typing: P\n");
  EXPECT_TRUE(outlets.written.empty());
  EXPECT_TRUE(restores.empty());
  // The leaving of the words opened it at last.
  EXPECT_EQ(text_of(board.get(Selection::Clipboard)), "x");
  EXPECT_EQ(paste_text_in(env, "y ", "ctrl_v", false).ok(), true);
  EXPECT_EQ(board.opens, 3);
}

TEST_F(PasteTest, WithoutAClipboardOnWaylandTheWordsAreTyped) {
  virtual_keyboard.set(7);
  board.failing_opens = 1000;
  testing::internal::CaptureStderr();
  PasteOutcome result = paste_text_in(env, "Gr\xC3\xBC\xC3\x9F" "e, 5 \xE2\x82\xAC ", "ctrl_v", false);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result) << result.error().error;
  EXPECT_EQ(*result, Delivery::Typed);
  EXPECT_EQ(log, "[quorbell] typing the words: clipboard: no display\n");
  EXPECT_EQ(outlets.portal_calls,
            (std::vector<std::vector<KeyEvent>>{typing_key_events("Gr\xC3\xBC\xC3\x9F" "e, 5 \xE2\x82\xAC ")}));
  EXPECT_TRUE(outlets.written.empty()) << "no paste keys without words on the clipboard";
  // The timing log says what happened: nothing was saved, nothing put on the clipboard.
  EXPECT_EQ(outlets.timing, std::vector<std::string>{"no clipboard to save"});
  EXPECT_TRUE(restores.empty());

  // Neither clipboard nor typing: the failure says the words are nowhere.
  outlets.portal_error = "refused";
  testing::internal::CaptureStderr();
  result = paste_text_in(env, "lost ", "ctrl_v", false);
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error, "clipboard: no display; typing: refused");
  EXPECT_FALSE(result.error().on_clipboard);
}

TEST_F(PasteTest, OnX11AClipboardThatCannotBeSetIsNotTypedAround) {
  env.wayland = false;
  board.failing_opens = 1000;
  testing::internal::CaptureStderr();
  PasteOutcome result = paste_text_in(env, "x ", "ctrl_v", false);
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error, "clipboard: no display");
  EXPECT_FALSE(result.error().on_clipboard);
  EXPECT_TRUE(outlets.portal_calls.empty());
}

TEST(TextForClipboard, KeepsTabAndLineBreaksAndDropsEveryOtherControl) {
  struct Case {
    std::string text;
    std::string kept;
  };
  const std::string kLetters = "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x91\x8B \xD0\x96";  // héllo € 👋 Ж
  const Case cases[] = {
      {"plain words, 42%", "plain words, 42%"},
      {kLetters, kLetters},
      {"a\tb\r\nc\nd\re", "a\tb\r\nc\nd\re"},
      {"\x1B[2Jclear\x1B[H", "[2Jclear[H"},            // ESC
      {"ring\x07 \x1B]0;title\x07", "ring ]0;title"},  // BEL, an OSC title
      {std::string("a\0b\x08" "c\x7F", 6), "abc"},     // NUL, backspace, DEL
      {"\xC2\x85next \xC2\x9B" "31m", "next 31m"},     // C1: NEL, CSI
      {"\xC2\xA0\xC2\xBF", "\xC2\xA0\xC2\xBF"},        // past the C1 range
      {"bad \xFF\xC3 \x9B" "end", "bad  end"},         // invalid UTF-8 bytes
      {"\xED\xA0\x80x", "x"},                          // an encoded surrogate
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(text_for_clipboard(c.text), c.kept) << c.kept;
}

TEST_F(PasteTest, ControlCharactersNeverReachTheClipboard) {
  virtual_keyboard.set(7);
  // The escape after the trailing space goes first, so one Space is still pressed.
  ASSERT_TRUE(paste_text_in(env, "red\x1B[31m\x07 text\xC2\x9B \x1B", "ctrl_v", true));
  EXPECT_EQ(text_of(board.get(Selection::Clipboard)), "red[31m text");
  EXPECT_EQ(outlets.written, (std::vector<UinputKey>{{29, 1}, {47, 1}, {47, 0}, {29, 0}, {57, 1}, {57, 0}}));

  // After a failure the words left for the user are the cleaned ones too.
  virtual_keyboard.set(-1);
  outlets.portal_error = "P";
  testing::internal::CaptureStderr();
  ASSERT_FALSE(paste_text_in(env, "\x1B[2Jwords\x1B[H ", "ctrl_v", false));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(text_of(board.get(Selection::Clipboard)), "[2Jwords[H");
}

}  // namespace
}  // namespace qb
