// The session type and the desktop names, read from the environment.
#include "app/desktop_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"

namespace qb {
namespace {

using test::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Letter case is ignored, but nothing is trimmed: "wayland " with a trailing blank is not Wayland,
// and neither is a value that is not UTF-8.
TEST(DesktopSession, SessionTypeDecidesWayland) {
  for (const char* yes : {"wayland", "Wayland", "WAYLAND"}) {
    ScopedEnv type("XDG_SESSION_TYPE", yes);
    EXPECT_TRUE(is_wayland()) << yes;
  }
  for (const char* no : {"x11", "", "wayland ", "w\xE4yland"}) {
    ScopedEnv type("XDG_SESSION_TYPE", no);
    EXPECT_FALSE(is_wayland()) << no;
  }
  ScopedEnv unset("XDG_SESSION_TYPE", nullptr);
  EXPECT_FALSE(is_wayland());
}

TEST(DesktopSession, DesktopNamesAreThePartsBetweenColons) {
  {
    ScopedEnv desktop("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
    EXPECT_THAT(desktop_names(), ElementsAre("ubuntu", "GNOME"));
    EXPECT_TRUE(session_names_desktop("gnome"));
    // The name is compared with one whole part at a time, ignoring case, so the full list with its
    // colon matches nothing although current_desktop returns exactly that text.
    EXPECT_FALSE(session_names_desktop("ubuntu:GNOME"));
    EXPECT_FALSE(session_names_desktop("KDE"));
    EXPECT_EQ(current_desktop(), "ubuntu:GNOME");
  }
  {
    // \xFF never occurs in UTF-8. One such byte discards the whole value, so even the readable
    // "KDE" is not reported.
    ScopedEnv desktop("XDG_CURRENT_DESKTOP", "KDE\xFF");
    EXPECT_THAT(desktop_names(), IsEmpty());
    EXPECT_EQ(current_desktop(), "");
  }
  ScopedEnv unset("XDG_CURRENT_DESKTOP", nullptr);
  EXPECT_THAT(desktop_names(), IsEmpty());
  EXPECT_FALSE(session_names_desktop("GNOME"));
}

}  // namespace
}  // namespace qb
