#pragma once
// The one-byte commands of the dictation controller and the states shown to the user.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/guarded.h"

namespace qb {

enum class DictationCommand : uint8_t { Toggle = 0, Cancel = 1, Retry = 2, Done = 3 };

enum class DictationState : uint8_t { Idle = 0, Recording = 1, Sending = 2, Done = 3 };

// "idle", "recording", "sending", "done": the payload of the "look" event.
std::string_view state_word(DictationState state);

// Puts the command on the controller's channel; never blocks; dropped when the channel is closed.
void send_dictation_command(DictationCommand command);

// Stores the state, moves STATE_GENERATION on, broadcasts "look", starts the done-to-idle
// timer for Done and redraws the tray.
void set_dictation_state(DictationState state);
DictationState dictation_state();

// The stored state, moved on by each change; the done-to-idle timer acts only while the
// generation it started with is still current.
extern std::atomic<DictationState> DICTATION_STATE;
extern std::atomic<uint64_t> STATE_GENERATION;

// Set when a transcript was pasted; Done swaps it back to false.
extern std::atomic<bool> PASTED_FLAG;

// The instant of the last stop press; none until the first stop, never cleared.
extern Guarded<std::optional<std::chrono::steady_clock::time_point>> STOP_PRESS_INSTANT;
void record_stop_press(std::chrono::steady_clock::time_point instant);

// Writes "[timing] {ms:>5} ms  {label}" when QUORBELL_TIMING is set and a stop press was recorded.
void timing_log(std::string_view label);
std::string timing_line(long long elapsed_ms, std::string_view label);

}  // namespace qb
