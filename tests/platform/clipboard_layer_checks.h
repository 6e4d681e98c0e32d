#pragma once
// The deadlines of clipboard reads and the hand-overs, checked alike in the X11 and Wayland
// layer tests.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "platform/clipboard/clipboard_layer.h"

namespace qb::clipboard {

// Time enough for a client that answers.
inline Deadline answer_deadline() { return std::chrono::steady_clock::now() + std::chrono::seconds(1); }

// While a program that never answers owns both selections, a read fails at its deadline,
// and at once when its deadline has passed.
inline void expect_reads_end_at_their_deadline(ClipboardLayer& reader) {
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  auto start = steady_clock::now();
  EXPECT_FALSE(reader.read_text(Selection::Clipboard, start + milliseconds(300)));
  auto took = steady_clock::now() - start;
  EXPECT_GE(took, milliseconds(290));
  EXPECT_LT(took, milliseconds(800));
  start = steady_clock::now();
  EXPECT_FALSE(reader.read_text(Selection::Primary, start));
  EXPECT_LT(steady_clock::now() - start, milliseconds(200));
}

// A text written is handed over to each reader that takes it whole, counted by the instant
// the reader asked; asking for the formats or the history hint is no hand-over. `ask_formats`
// and `read_text` are readers of the layer's own kind.
inline void expect_hand_overs_counted_from_when_asked(ClipboardLayer& writer,
                                                      const std::function<void()>& ask_formats,
                                                      const std::function<std::string()>& read_text) {
  using std::chrono::steady_clock;
  const auto short_wait = [] { return steady_clock::now() + std::chrono::milliseconds(50); };
  const auto start = steady_clock::now();
  ASSERT_TRUE(writer.write_text(Selection::Clipboard, "words", true));
  ask_formats();
  EXPECT_FALSE(writer.wait_for_hand_overs(start, 1, short_wait()));
  EXPECT_EQ(read_text(), "words");
  EXPECT_TRUE(writer.wait_for_hand_overs(start, 1, answer_deadline()));
  // That reader asked before this instant: counted from it, only the next one is.
  const auto later = steady_clock::now();
  const auto end = steady_clock::time_point::max();
  EXPECT_EQ(writer.hand_overs_asked(later, end), 0u);
  EXPECT_EQ(read_text(), "words");
  EXPECT_TRUE(writer.wait_for_hand_overs(later, 1, answer_deadline()));
  EXPECT_EQ(writer.hand_overs_asked(start, end), 2u);
  EXPECT_EQ(writer.hand_overs_asked(start, later), 1u);
  EXPECT_EQ(writer.hand_overs_asked(later, end), 1u);
}

}  // namespace qb::clipboard
