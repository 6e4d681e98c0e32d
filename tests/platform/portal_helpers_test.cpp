// The sandbox test and the wait for the settings window that parents the portal's dialogs.
#include "platform/portal/portal_helpers.h"

#include <gtest/gtest.h>

namespace qb {
namespace {

using namespace std::chrono_literals;

TEST(Sandbox, FlatpakSnapOrTheGtkPortalSwitch) {
  EXPECT_TRUE(sandbox_from(true, "", nullptr));
  EXPECT_TRUE(sandbox_from(false, "0::/user.slice/snap.firefox.firefox.1234.scope\n", nullptr));
  EXPECT_FALSE(sandbox_from(false, "0::/user.slice/app-gnome-quorbell-1.scope\n", nullptr));
  // A "snap." folder higher up does not count: in the accepted line above, the last path component
  // itself starts with "snap." and ends in ".scope".
  EXPECT_FALSE(sandbox_from(false, "0::/snap.x/other.scope\n", nullptr));
  EXPECT_TRUE(sandbox_from(false, "", "1"));
  EXPECT_FALSE(sandbox_from(false, "", "true"));
  // "01" would pass if the value were read as a number, so this case holds the switch to the exact
  // text "1".
  EXPECT_FALSE(sandbox_from(false, "", "01"));
}

TEST(ParentWindow, AnOpenWindowIsFoundAtTheFirstLook) {
  int looks = 0;
  // With a pause of one hour, a wait before the first look would hang the test.
  auto id = wait_for_parent_window([&] { return ++looks, std::string("x11:ff"); }, {30, 1h});
  EXPECT_EQ(id, "x11:ff");
  EXPECT_EQ(looks, 1);
}

TEST(ParentWindow, AWindowOpenedLaterIsFoundAtTheLookAfterIt) {
  int looks = 0;
  // An empty string means no window yet: looks 1 to 13 give it, and look 14 gives the identifier.
  auto id = wait_for_parent_window([&] { return ++looks < 14 ? std::string() : "wayland:abc"; }, {30, 1ms});
  EXPECT_EQ(id, "wayland:abc");
  EXPECT_EQ(looks, 14);
}

TEST(ParentWindow, NoWindowGivesNoneAfterEveryCheckAndWait) {
  int looks = 0;
  auto start = std::chrono::steady_clock::now();
  auto id = wait_for_parent_window([&] { return ++looks, std::string(); }, {30, 2ms});
  EXPECT_FALSE(id);
  EXPECT_EQ(looks, 31);  // 30 checks, then the window is looked up once more
  // 30 waits of 2 ms make 60 ms. This is a lower bound only, because a sleep may overrun.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
}

}  // namespace
}  // namespace qb
