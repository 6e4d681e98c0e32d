#pragma once
// Reads a WAV file (16-, 24- or 32-bit integer PCM, or 32-bit float) as mono
// float samples, averaging the channels as the capture does.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qb::bench {

struct MonoAudio {
  uint32_t rate = 0;
  std::vector<float> samples;
};

// The audio, or none with the reason in `error`.
std::optional<MonoAudio> read_wav(const std::string& path, std::string& error);

}  // namespace qb::bench
