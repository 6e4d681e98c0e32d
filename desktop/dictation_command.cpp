/*
 * Keeps the dictation state and the instant of the last stop press in process-wide variables. Each
 * change of state takes a new generation number and is broadcast as a "look" event; Done also
 * starts a thread that later returns the state to idle. Timing lines count from the recorded stop
 * press, so nothing is written before the first one.
 */
#include "desktop/dictation_command.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/thread.h"
#include "desktop/state.h"

namespace qb {

std::atomic<DictationState> DICTATION_STATE{DictationState::Idle};
std::atomic<uint64_t> STATE_GENERATION{0};
std::atomic<bool> PASTED_FLAG{false};
Guarded<std::optional<std::chrono::steady_clock::time_point>> STOP_PRESS_INSTANT;

namespace {

constexpr std::chrono::milliseconds kDoneToIdle{750};

void done_to_idle_timer(uint64_t generation) {
  std::this_thread::sleep_for(kDoneToIdle);
  // If Done took generation 5 and a new recording made it 6 during the 750 ms, the timer finds 6
  // and leaves the state alone.
  if (STATE_GENERATION.load() == generation) set_dictation_state(DictationState::Idle);
}

}  // namespace

std::string_view state_word(DictationState state) {
  switch (state) {
    case DictationState::Recording: return "recording";
    case DictationState::Sending: return "sending";
    case DictationState::Done: return "done";
    // Idle falls out of the switch, so a value outside the enum also reads "idle".
    case DictationState::Idle: break;
  }
  return "idle";
}

void send_dictation_command(DictationCommand command) { app_state().commands.send(command); }

void set_dictation_state(DictationState state) {
  DICTATION_STATE.exchange(state);
  // fetch_add returns the old value; adding 1 gives this change its own number even when two
  // threads change the state at once.
  uint64_t generation = STATE_GENERATION.fetch_add(1) + 1;
  emit_event("look", std::string(state_word(state)));
  if (state == DictationState::Done) {
    spawn_thread("done to idle", [generation] { done_to_idle_timer(generation); });
  }
}

DictationState dictation_state() { return DICTATION_STATE.load(); }

void record_stop_press(std::chrono::steady_clock::time_point instant) {
  STOP_PRESS_INSTANT.set(instant);
}

std::string timing_line(long long elapsed_ms, std::string_view label) {
  char number[32];
  // Pads to five places, so 42 gets three leading spaces; a longer number widens the column and is
  // not cut.
  std::snprintf(number, sizeof number, "%5lld", elapsed_ms);
  std::string line = "[timing] ";
  line.append(number).append(" ms  ").append(label).push_back('\n');
  return line;
}

void timing_log(std::string_view label) {
  // A variable set to an empty value still turns the lines on.
  if (!std::getenv("QUORBELL_TIMING")) return;
  STOP_PRESS_INSTANT.with([&](const auto& instant) {
    if (!instant) return;
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - *instant);
    std::string line = timing_line(elapsed.count(), label);
    [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  });
}

}  // namespace qb
