#pragma once
// The layer's two hosts, reached through open_host and default_host, and what they share.
#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/audio/audio.h"

namespace qb::audio {

Expected<std::unique_ptr<Host>> open_alsa_host();
Expected<std::unique_ptr<Host>> open_pulse_host();

// The frames a device records at `rate` from `from` to `to`; none when `to` is not later.
inline uint64_t frames_between(std::chrono::steady_clock::time_point from,
                               std::chrono::steady_clock::time_point to, uint32_t rate) {
  if (to <= from) return 0;
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  return static_cast<uint64_t>(nanos) * rate / 1'000'000'000u;
}

}  // namespace qb::audio
