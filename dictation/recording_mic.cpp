/*
 * Looks up and updates the gain kept per microphone, and limits how often each microphone gets its
 * notice.
 */
#include "dictation/recording_mic.h"

#include <algorithm>
#include <cmath>

#include "base/immortal.h"

namespace qb {

Guarded<MicNotices>& MIC_NOTICES = make_immortal<Guarded<MicNotices>>();

float stored_mic_gain(const std::map<std::string, float>& gains, const std::string& device) {
  auto it = gains.find(device);
  return std::clamp(it == gains.end() ? 0.0f : it->second, 0.0f, GAIN_MAX);
}

bool keep_mic_gain(std::map<std::string, float>& gains, const std::string& device, float gain) {
  auto it = gains.find(device);
  if (it != gains.end() && std::fabs(it->second - gain) < GAIN_MIN_CHANGE) return false;
  if (it == gains.end() && gains.size() >= MAX_MIC_GAINS) gains.erase(gains.begin());
  // A gain of 7.46 is kept as 7.5.
  gains[device] = std::round(gain * 10.0f) / 10.0f;
  return true;
}

bool MicNotices::claim(std::string_view device, Clock::time_point now) {
  // Expired entries go first, so a device still listed was told within the interval. A refused
  // claim leaves its time unchanged, so asking often does not postpone the next notice.
  std::erase_if(told_, [&](const auto& entry) { return now - entry.second >= MIC_NOTICE_INTERVAL; });
  if (std::any_of(told_.begin(), told_.end(), [&](const auto& entry) { return entry.first == device; })) {
    return false;
  }
  told_.emplace_back(device, now);
  return true;
}

}  // namespace qb
