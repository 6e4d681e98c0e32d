// What recordings keep per microphone: the gain setting and the daily Microphone-page notice.
#include "dictation/recording_mic.h"

#include <gtest/gtest.h>

namespace qb {
namespace {

using namespace std::chrono_literals;
using Gains = std::map<std::string, float>;
using Clock = std::chrono::steady_clock;

// A fixed start lets the notice test name its instants directly instead of sleeping.
const auto T0 = Clock::time_point{} + 1000s;

TEST(MicGain, RecordingGainIsTheStoredOneWithinRange) {
  // One value inside the range of 0 to 20 and one beyond each end: 25 is read as 20 and -1 as 0. A
  // device without an entry gets 0.
  const Gains gains = {{"a", 3.5f}, {"high", 25.0f}, {"low", -1.0f}};
  EXPECT_EQ(stored_mic_gain(gains, "a"), 3.5f);
  EXPECT_EQ(stored_mic_gain(gains, "high"), 20.0f);
  EXPECT_EQ(stored_mic_gain(gains, "low"), 0.0f);
  EXPECT_EQ(stored_mic_gain(gains, "new"), 0.0f);
}

// Names run from "mic 10" to "mic 29". With two digits throughout, byte order is also number
// order, so "mic 10" is the smallest.
Gains twenty_devices() {
  Gains gains;
  for (int i = 10; i < 30; ++i) gains["mic " + std::to_string(i)] = 1.0f;
  return gains;
}

TEST(MicGain, WriteBack) {
  struct Case {
    std::string name;
    Gains before;
    std::string device;
    float gain;
    bool changed;
    Gains after;
  };
  Gains full_after = twenty_devices();
  full_after.erase("mic 10");
  full_after["new"] = 0.0f;
  Gains full_known = twenty_devices();
  // A change under 0.5 is ignored: 3.14 to 3.6 differs by 0.46. From 3.0 to 3.56 is 0.56, so it is
  // stored, rounded to 3.6. 2.25 becomes 2.3, where rounding to even would give 2.2. A new device
  // is stored even at gain 0.
  const std::vector<Case> cases = {
      {"new device", {{"other", 2.0f}}, "usb", 0.0f, true, {{"other", 2.0f}, {"usb", 0.0f}}},
      {"within 0.5: unchanged", {{"usb", 3.14f}}, "usb", 3.6f, false, {{"usb", 3.14f}}},
      {"0.5 apart: stored, one decimal", {{"usb", 3.0f}}, "usb", 3.56f, true, {{"usb", 3.6f}}},
      {"halves away from zero", {}, "usb", 2.25f, true, {{"usb", 2.3f}}},
      // The recording's gain was clamped from the stored value: it is brought back in range.
      {"stored above the range", {{"usb", 25.0f}}, "usb", 20.0f, true, {{"usb", 20.0f}}},
      {"stored below the range", {{"usb", -3.0f}}, "usb", 0.0f, true, {{"usb", 0.0f}}},
      {"20 entries: the smallest name goes", twenty_devices(), "new", 0.0f, true, full_after},
      {"20 entries, device known: nothing goes", full_known, "mic 15", 5.0f, true,
       [] {
         Gains g = twenty_devices();
         g["mic 15"] = 5.0f;
         return g;
       }()},
  };
  for (const auto& c : cases) {
    // The map is changed in place, so each case works on a copy, and both the return value and the
    // resulting map are checked.
    Gains gains = c.before;
    EXPECT_EQ(keep_mic_gain(gains, c.device, c.gain), c.changed) << c.name;
    EXPECT_EQ(gains, c.after) << c.name;
  }
}

TEST(MicGain, SmallestNameIsByByteOrder) {
  Gains gains = twenty_devices();
  // Taking one name out and adding another keeps the map at 20 entries, so storing "zz" must push
  // one out. The literal is split because the c of "cho" is a hex digit and would join the escape
  // before it.
  gains.erase("mic 29");
  gains
      ["\xC3\xA9"
       "cho"] = 1.0f;  // "écho": after every ASCII name
  keep_mic_gain(gains, "zz", 1.0f);
  EXPECT_EQ(gains.count("mic 10"), 0u);
  EXPECT_EQ(gains.count("\xC3\xA9"
                        "cho"),
            1u);
}

TEST(MicNotices, OncePerDayAndDevice) {
  MicNotices notices;
  EXPECT_TRUE(notices.claim("usb", T0));
  // A refused claim does not restart the day: one second later, 86400 s after the first claim, the
  // device may claim again. That success starts a new day, so 86401 s is refused.
  EXPECT_FALSE(notices.claim("usb", T0 + 86399s));
  EXPECT_TRUE(notices.claim("other", T0 + 86399s));
  EXPECT_TRUE(notices.claim("usb", T0 + 86400s));
  EXPECT_FALSE(notices.claim("usb", T0 + 86401s));
}

}  // namespace
}  // namespace qb
