#pragma once
// What recordings keep per microphone: the gain setting, and when the microphone last got
// the notice that points to the Microphone page.
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/guarded.h"

namespace qb {

inline constexpr float GAIN_MAX = 20.0f;
inline constexpr float GAIN_MIN_CHANGE = 0.5f;
inline constexpr size_t MAX_MIC_GAINS = 20;
inline constexpr std::chrono::seconds MIC_NOTICE_INTERVAL{86400};

// The gain stored for the device, 0.0 when there is none, within 0..GAIN_MAX.
float stored_mic_gain(const std::map<std::string, float>& gains, const std::string& device);

// Keeps a recording's gain for the device unless the stored one is within GAIN_MIN_CHANGE of
// it; a new device beyond MAX_MIC_GAINS entries replaces the smallest name. The value is
// rounded to one decimal. True when `gains` changed.
bool keep_mic_gain(std::map<std::string, float>& gains, const std::string& device, float gain);

// When each microphone last got the Microphone-page notice; not persisted.
class MicNotices {
 public:
  using Clock = std::chrono::steady_clock;

  // True, and the device noted as told now, when it was not told within MIC_NOTICE_INTERVAL.
  bool claim(std::string_view device, Clock::time_point now);

 private:
  std::vector<std::pair<std::string, Clock::time_point>> told_;
};

extern Guarded<MicNotices>& MIC_NOTICES;  // never destroyed

}  // namespace qb
