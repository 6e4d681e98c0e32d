// Taking over the shortcut the desktop reports.
#include "integration/shortcut/adoption.h"

#include <gtest/gtest.h>

#include "app/state.h"
#include "tests/support/adoption_record.h"
#include "tests/support/test_state.h"

namespace qb {
namespace {

// The record stands in for saving and for the tray, so a test can see what adopt_shortcut passed
// on to each.
class AdoptShortcut : public testing::Test {
 protected:
  void SetUp() override {
    test::install_test_state();
    app_state().settings.with([](Settings& s) { s.shortcut = "Ctrl+Space"; });
  }
  std::string stored() { return app_state().settings.get().shortcut; }
  // `reported` is empty when the desktop names no shortcut; `current` is the one to compare it
  // with.
  void adopt(const std::optional<std::string>& reported, std::string_view current) {
    adopt_shortcut(record.environment(), reported, current);
  }
  test::AdoptionRecord record;
};

TEST_F(AdoptShortcut, StoresSavesAndShowsAReportedKey) {
  adopt("Ctrl+Alt+Space", "Ctrl+Space");
  EXPECT_EQ(stored(), "Ctrl+Alt+Space");
  // Saved once, and checked before the first element is read.
  ASSERT_EQ(record.saved.size(), 1u);
  EXPECT_EQ(record.saved[0].shortcut, "Ctrl+Alt+Space");
  EXPECT_EQ(record.tray_accelerators, std::vector<std::string>{"Ctrl+Alt+Space"});
}

TEST_F(AdoptShortcut, IgnoresNothingTheSameOrUnusable) {
  adopt(std::nullopt, "Ctrl+Space");
  adopt("Ctrl+Space", "Ctrl+Space");
  // This one differs from the current shortcut but can not be used as one, so it must not replace
  // a working key.
  adopt("Ctrl+Return", "Ctrl+Space");
  EXPECT_EQ(stored(), "Ctrl+Space");
  EXPECT_TRUE(record.saved.empty());
  EXPECT_TRUE(record.tray_accelerators.empty());
}

}  // namespace
}  // namespace qb
