#pragma once
// Reads a WAV file (16-, 24- or 32-bit integer PCM, or 32-bit float) as mono
// float samples, averaging the channels as the capture does.
#include <cstdint>
#include <string>
#include <vector>

#include "base/expected.h"

namespace qb::bench {

struct MonoAudio {
  uint32_t rate = 0;
  std::vector<float> samples;
};

// The audio, or why it could not be read.
Expected<MonoAudio> read_wav(const std::string& path);

}  // namespace qb::bench
