#pragma once
// What the microphone tools send to the pages: the event sink they report through and the
// live wave they draw.
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "platform/shell/shell.h"

namespace qb {

// Broadcasts one event with its payload (null for none). The running program hands
// AppHandle::emit; tests hand a recorder.
using EventSink = std::function<void(std::string_view event, const shell::Json& payload)>;

EventSink app_event_sink(const shell::AppHandle& app);

inline constexpr size_t WAVE_POINTS = 32;
// The wave shows the newest this many samples.
inline constexpr size_t WAVE_SPAN_SAMPLES = 1024;

using Wave = std::array<uint8_t, WAVE_POINTS>;

// Point j is the sample at len - WAVE_SPAN_SAMPLES + 32 × j, mapped as s × 127 + 128, kept
// within 0 … 255 and truncated. `samples` holds at least WAVE_SPAN_SAMPLES.
Wave wave_of(std::span<const float> samples);

// The wave as the pages read it: an array of 32 whole numbers.
shell::Json wave_json(const Wave& wave);

}  // namespace qb
