// Runs inside a session with an Xvfb display: real grabs, real key events from xdotool.
#include "platform/hotkeys/x11_hotkeys.h"

#include <X11/keysym.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "base/process.h"
#include "tests/support/expected_checks.h"
#include "tests/support/main_loop.h"

namespace qb::hotkeys {
namespace {

using namespace std::chrono_literals;
using test::failure_of;
using test::value_of;

struct Event {
  uint32_t id;
  bool pressed;
  bool operator==(const Event&) const = default;
};

class X11HotKeysTest : public testing::Test {
 protected:
  // The X server resets when its last client leaves, and refuses connections meanwhile:
  // one connection stays open for the whole run.
  static void SetUpTestSuite() { keeper = value_of(X11HotKeys::open([](uint32_t, bool) {})).release(); }
  static void TearDownTestSuite() { delete keeper; }
  static inline X11HotKeys* keeper = nullptr;

  void SetUp() override {
    keys = value_of(X11HotKeys::open([this](uint32_t id, bool pressed) { events.push_back({id, pressed}); }));
    ASSERT_TRUE(keys);
  }

  // Sends keys through the X server as a user would press them.
  static void press(std::initializer_list<std::string> keys_to_press) {
    ProgramRun run{.argv = {"xdotool", "key", "--clearmodifiers"}};
    run.argv.insert(run.argv.end(), keys_to_press);
    ProgramResult result = run_program(run);
    ASSERT_TRUE(result.succeeded()) << result.start_error << result.err;
  }

  void pump_until(size_t count) {
    test::pump_until([&] { return events.size() >= count; });
  }

  // Lets the loop take whatever is queued, for checks that nothing arrives.
  void settle() {
    press({"shift"});  // a round trip through the server after the keys of interest
    auto deadline = std::chrono::steady_clock::now() + 200ms;
    while (std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
  }

  std::unique_ptr<X11HotKeys> keys;
  std::vector<Event> events;
};

const HotKey kCtrlAltD{.id = 0x0A0016, .keysym = XK_d, .modifiers = kCtrl | kAlt};

TEST_F(X11HotKeysTest, PressAndReleaseReachTheHandler) {
  ASSERT_EQ(failure_of(keys->register_key(kCtrlAltD)), std::nullopt);
  press({"ctrl+alt+d"});
  pump_until(2);
  EXPECT_EQ(events, (std::vector<Event>{{kCtrlAltD.id, true}, {kCtrlAltD.id, false}}));
}

TEST_F(X11HotKeysTest, LockKeysDoNotMatter) {
  ASSERT_EQ(failure_of(keys->register_key(kCtrlAltD)), std::nullopt);
  press({"Num_Lock", "ctrl+alt+d", "Caps_Lock", "ctrl+alt+d", "Num_Lock", "ctrl+alt+d", "Caps_Lock"});
  pump_until(6);
  EXPECT_EQ(events.size(), 6u);
  for (const Event& event : events) EXPECT_EQ(event.id, kCtrlAltD.id);
}

TEST_F(X11HotKeysTest, OtherCombinationsAreNotReported) {
  ASSERT_EQ(failure_of(keys->register_key(kCtrlAltD)), std::nullopt);
  press({"ctrl+d", "alt+d", "ctrl+alt+shift+d", "ctrl+alt+e"});
  settle();
  EXPECT_TRUE(events.empty());
}

TEST_F(X11HotKeysTest, AKeyAnotherProgramHoldsIsTaken) {
  std::unique_ptr<X11HotKeys> other = value_of(X11HotKeys::open([](uint32_t, bool) {}));
  ASSERT_TRUE(other);
  ASSERT_EQ(failure_of(other->register_key(kCtrlAltD)), std::nullopt);

  EXPECT_EQ(failure_of(keys->register_key(kCtrlAltD)), "another program has already taken this combination");

  // Nothing of the refused grab stays behind: once the other program lets go, it works.
  ASSERT_EQ(failure_of(other->unregister_key(kCtrlAltD.id)), std::nullopt);
  ASSERT_EQ(failure_of(keys->register_key(kCtrlAltD)), std::nullopt);
  press({"ctrl+alt+d"});
  pump_until(2);
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(X11HotKeysTest, UnregisteredKeysStopAndCanBeTakenByOthers) {
  ASSERT_EQ(failure_of(keys->register_key(kCtrlAltD)), std::nullopt);
  ASSERT_EQ(failure_of(keys->unregister_key(kCtrlAltD.id)), std::nullopt);
  press({"ctrl+alt+d"});
  settle();
  EXPECT_TRUE(events.empty());
  std::unique_ptr<X11HotKeys> other = value_of(X11HotKeys::open([](uint32_t, bool) {}));
  ASSERT_TRUE(other);
  EXPECT_EQ(failure_of(other->register_key(kCtrlAltD)), std::nullopt);
}

TEST_F(X11HotKeysTest, RefusesWhatCannotBeGrabbed) {
  EXPECT_EQ(failure_of(keys->register_key({.id = 1, .keysym = 0x12345678})), "no key of this keyboard gives that key");
  ASSERT_EQ(failure_of(keys->register_key(kCtrlAltD)), std::nullopt);
  EXPECT_EQ(failure_of(keys->register_key(kCtrlAltD)), "this combination is already registered");
  EXPECT_EQ(failure_of(keys->unregister_key(99)), "this combination is not registered");
}

}  // namespace
}  // namespace qb::hotkeys
