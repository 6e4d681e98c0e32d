// The dictation state as the pages learn it: each change is stored, moves the generation on
// and is broadcast as "look" with the state's word; done turns back into idle 750 ms later
// unless a newer change came first. At real time.
#include "dictation/dictation_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "tests/support/background_jobs.h"
#include "tests/support/test_state.h"

namespace qb {

void PrintTo(DictationState state, std::ostream* out) { *out << state_word(state); }

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Event = std::pair<std::string, shell::Json>;

constexpr auto kDoneToIdle = 750ms;

class DictationStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::install_test_state();
    set_dictation_state(DictationState::Idle);
    test::wait_for_background_jobs();
    while (test::recording_app().events.try_recv()) {
    }
  }
  void TearDown() override { test::wait_for_background_jobs(); }

  static std::optional<Event> next_event() { return test::recording_app().events.recv_for(20s).value; }
  static Event look(const std::string& word) { return {"look", word}; }
};

TEST_F(DictationStateTest, EachChangeIsStoredCountedAndAnnouncedWithItsWord) {
  const std::pair<DictationState, std::string> states[] = {
      {DictationState::Recording, "recording"},
      {DictationState::Sending, "sending"},
      {DictationState::Idle, "idle"},
      {DictationState::Recording, "recording"},
      {DictationState::Done, "done"},
  };
  for (const auto& [state, word] : states) {
    SCOPED_TRACE(word);
    const uint64_t before = STATE_GENERATION.load();
    set_dictation_state(state);
    EXPECT_EQ(dictation_state(), state);
    EXPECT_EQ(STATE_GENERATION.load(), before + 1);
    EXPECT_EQ(next_event(), look(word));
  }
}

TEST_F(DictationStateTest, DoneTurnsIntoIdleThreeQuartersOfASecondLater) {
  const uint64_t before = STATE_GENERATION.load();
  const Clock::time_point set_at = Clock::now();
  set_dictation_state(DictationState::Done);
  EXPECT_EQ(next_event(), look("done"));
  EXPECT_EQ(next_event(), look("idle"));
  EXPECT_GE(Clock::now() - set_at, kDoneToIdle);
  EXPECT_EQ(dictation_state(), DictationState::Idle);
  EXPECT_EQ(STATE_GENERATION.load(), before + 2);
  test::wait_for_background_jobs();
  EXPECT_EQ(test::recording_app().events.try_recv(), std::nullopt);
}

// The timer of an older Done finds the generation moved on and leaves the state alone.
TEST_F(DictationStateTest, ANewerChangeCancelsThePendingReturnToIdle) {
  set_dictation_state(DictationState::Done);
  set_dictation_state(DictationState::Recording);
  test::wait_for_background_jobs();  // the timer has run out
  EXPECT_EQ(dictation_state(), DictationState::Recording);
  EXPECT_EQ(next_event(), look("done"));
  EXPECT_EQ(next_event(), look("recording"));
  EXPECT_EQ(test::recording_app().events.try_recv(), std::nullopt);

  // Two Dones in a row: only the second one's timer turns the state to idle, once.
  set_dictation_state(DictationState::Done);
  const Clock::time_point second_at = Clock::now();
  set_dictation_state(DictationState::Done);
  EXPECT_EQ(next_event(), look("done"));
  EXPECT_EQ(next_event(), look("done"));
  EXPECT_EQ(next_event(), look("idle"));
  EXPECT_GE(Clock::now() - second_at, kDoneToIdle);
  test::wait_for_background_jobs();
  EXPECT_EQ(dictation_state(), DictationState::Idle);
  EXPECT_EQ(test::recording_app().events.try_recv(), std::nullopt);
}

}  // namespace
}  // namespace qb
