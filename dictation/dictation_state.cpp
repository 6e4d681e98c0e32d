/*
 * Stores the dictation state, announces it as "look" and shows it in the tray. Done returns to
 * Idle after 750 ms unless another change comes first.
 */
#include "dictation/dictation_state.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "app/state.h"
#include "base/thread.h"
#include "integration/tray.h"

namespace qb {

std::atomic<DictationState> DICTATION_STATE{DictationState::Idle};
std::atomic<uint64_t> STATE_GENERATION{0};
std::atomic<bool> PASTED_FLAG{false};

namespace {

constexpr std::chrono::milliseconds kDoneToIdle{750};

void done_to_idle_timer(uint64_t generation) {
  std::this_thread::sleep_for(kDoneToIdle);
  // If Done was generation 5 and a new recording made it 6, the timer leaves the state alone.
  if (STATE_GENERATION.load() == generation) set_dictation_state(DictationState::Idle);
}

}  // namespace

void set_dictation_state(DictationState state) {
  DICTATION_STATE.exchange(state);
  uint64_t generation = STATE_GENERATION.fetch_add(1) + 1;
  emit_event("look", std::string(state_word(state)));
  if (state == DictationState::Done) {
    spawn_thread("done to idle", [generation] { done_to_idle_timer(generation); });
  }
  show_state_in_tray(state);
}

DictationState dictation_state() { return DICTATION_STATE.load(); }

}  // namespace qb
