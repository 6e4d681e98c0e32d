#pragma once
// The deadlines of clipboard reads in the X11 and Wayland layer tests.
#include <gtest/gtest.h>

#include <chrono>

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

}  // namespace qb::clipboard
