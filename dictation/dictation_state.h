#pragma once
// The dictation state shown to the user: stored, announced to the pages, and turned from
// done back to idle a moment later.
#include <atomic>
#include <cstdint>

#include "app/dictation_command.h"

namespace qb {

// Stores the state, moves STATE_GENERATION on, broadcasts "look" and starts the done-to-idle
// timer for Done.
void set_dictation_state(DictationState state);
DictationState dictation_state();

// The stored state, moved on by each change; the done-to-idle timer acts only while the
// generation it started with is still current.
extern std::atomic<DictationState> DICTATION_STATE;
extern std::atomic<uint64_t> STATE_GENERATION;

// Set when a transcript was pasted; Done swaps it back to false.
extern std::atomic<bool> PASTED_FLAG;

}  // namespace qb
