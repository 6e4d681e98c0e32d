#include "program/setup.h"

#include <gtest/gtest.h>

#include "app/state.h"
#include "base/thread.h"
#include "tests/support/test_state.h"

namespace qb {
namespace {

// Each background part the set-up starts is needed: one that cannot start ends the start,
// before the set-up reaches the desktop.
TEST(Setup, AThreadThatCannotStartEndsTheStart) {
  // The steps started before a refused one run: the start-at-login step finds its work done.
  test::install_test_state();
  app_state().settings.with([](Settings& s) { s.start_at_login_applied = true; });
  struct Case {
    const char* area;
    const char* error;
  };
  const Case cases[] = {
      {"dictation controller", "could not start the dictation controller"},
      {"voice gate", "could not start the voice gate"},
      {"start at login", "could not start the start-at-login step"},
      {"identify", "could not start the device identification"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.area);
    // The controller started before the refusal ends with this channel.
    auto [commands, receiver] = make_channel<DictationCommand>();
    thread_registry().refuse_next_start(c.area);
    Outcome set_up = setup_app(shell::AppHandle(), {}, std::move(receiver));
    ASSERT_FALSE(set_up);
    EXPECT_EQ(set_up.error(), c.error);
  }
}

}  // namespace
}  // namespace qb
