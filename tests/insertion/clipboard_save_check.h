#pragma once
// The check of the time limit of a clipboard save, shared by the X11 and Wayland paste tests.
#include <gtest/gtest.h>

#include <chrono>
#include <variant>

#include "insertion/clipboard.h"

namespace qb {

// While a program that owns both selections never answers, the whole save takes the
// one-second limit only: both then count as empty and the paste goes on.
inline void expect_a_one_second_empty_save() {
  auto start = std::chrono::steady_clock::now();
  SavedClipboards saved = save_clipboards(true);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(std::holds_alternative<std::monostate>(saved.clipboard));
  EXPECT_FALSE(saved.primary);
  EXPECT_GE(took, std::chrono::milliseconds(990));
  EXPECT_LT(took, std::chrono::milliseconds(1800));
}

}  // namespace qb
