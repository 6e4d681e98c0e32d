// Runs inside a session with an Xvfb display: real grabs, real key events from xdotool.
#include "platform/hotkeys/x11_hotkeys.h"

#include <X11/keysym.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "base/process.h"
#include "tests/support/main_loop.h"

namespace qb::hotkeys {
namespace {

using namespace std::chrono_literals;

struct Event {
  uint32_t id;
  bool pressed;
  bool operator==(const Event&) const = default;
};

class X11HotKeysTest : public testing::Test {
 protected:
  // The X server resets when its last client leaves, and refuses connections meanwhile:
  // one connection stays open for the whole run.
  static void SetUpTestSuite() {
    std::string error;
    keeper = X11HotKeys::open([](uint32_t, bool) {}, &error).release();
  }
  static void TearDownTestSuite() { delete keeper; }
  static inline X11HotKeys* keeper = nullptr;

  void SetUp() override {
    std::string error;
    keys = X11HotKeys::open([this](uint32_t id, bool pressed) { events.push_back({id, pressed}); },
                            &error);
    ASSERT_TRUE(keys) << error;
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
  std::string error;
  ASSERT_TRUE(keys->register_key(kCtrlAltD, &error)) << error;
  press({"ctrl+alt+d"});
  pump_until(2);
  EXPECT_EQ(events, (std::vector<Event>{{kCtrlAltD.id, true}, {kCtrlAltD.id, false}}));
}

TEST_F(X11HotKeysTest, LockKeysDoNotMatter) {
  std::string error;
  ASSERT_TRUE(keys->register_key(kCtrlAltD, &error)) << error;
  press({"Num_Lock", "ctrl+alt+d", "Caps_Lock", "ctrl+alt+d", "Num_Lock", "ctrl+alt+d", "Caps_Lock"});
  pump_until(6);
  EXPECT_EQ(events.size(), 6u);
  for (const Event& event : events) EXPECT_EQ(event.id, kCtrlAltD.id);
}

TEST_F(X11HotKeysTest, OtherCombinationsAreNotReported) {
  std::string error;
  ASSERT_TRUE(keys->register_key(kCtrlAltD, &error)) << error;
  press({"ctrl+d", "alt+d", "ctrl+alt+shift+d", "ctrl+alt+e"});
  settle();
  EXPECT_TRUE(events.empty());
}

TEST_F(X11HotKeysTest, AKeyAnotherProgramHoldsIsTaken) {
  std::string error;
  auto other = X11HotKeys::open([](uint32_t, bool) {}, &error);
  ASSERT_TRUE(other) << error;
  ASSERT_TRUE(other->register_key(kCtrlAltD, &error)) << error;

  EXPECT_FALSE(keys->register_key(kCtrlAltD, &error));
  EXPECT_EQ(error, "another program has already taken this combination");

  // Nothing of the refused grab stays behind: once the other program lets go, it works.
  ASSERT_TRUE(other->unregister_key(kCtrlAltD.id, &error)) << error;
  ASSERT_TRUE(keys->register_key(kCtrlAltD, &error)) << error;
  press({"ctrl+alt+d"});
  pump_until(2);
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(X11HotKeysTest, UnregisteredKeysStopAndCanBeTakenByOthers) {
  std::string error;
  ASSERT_TRUE(keys->register_key(kCtrlAltD, &error)) << error;
  ASSERT_TRUE(keys->unregister_key(kCtrlAltD.id, &error)) << error;
  press({"ctrl+alt+d"});
  settle();
  EXPECT_TRUE(events.empty());
  auto other = X11HotKeys::open([](uint32_t, bool) {}, &error);
  ASSERT_TRUE(other) << error;
  EXPECT_TRUE(other->register_key(kCtrlAltD, &error)) << error;
}

TEST_F(X11HotKeysTest, RefusesWhatCannotBeGrabbed) {
  std::string error;
  EXPECT_FALSE(keys->register_key({.id = 1, .keysym = 0x12345678}, &error));
  EXPECT_EQ(error, "no key of this keyboard gives that key");
  ASSERT_TRUE(keys->register_key(kCtrlAltD, &error)) << error;
  EXPECT_FALSE(keys->register_key(kCtrlAltD, &error));
  EXPECT_EQ(error, "this combination is already registered");
  EXPECT_FALSE(keys->unregister_key(99, &error));
  EXPECT_EQ(error, "this combination is not registered");
}

}  // namespace
}  // namespace qb::hotkeys
