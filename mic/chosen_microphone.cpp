// The user's chosen microphone, and starting a capture on it with the default as fallback.
#include <utility>

#include "app/state.h"
#include "base/log.h"
#include "mic/microphones.h"

namespace qb {

std::optional<MicChoice> chosen_microphone() {
  // Without an application handle there are no settings to read, which counts as no choice.
  if (!APP_HANDLE.is_set()) return std::nullopt;
  return app_state().settings.with([](const Settings& settings) { return settings.mic; });
}

CaptureStart start_chosen_capture(Sender<AudioChunk> audio, const CaptureTimings& timings) {
  auto choice = chosen_microphone();
  if (!choice) return start_capture(std::move(audio), std::nullopt, timings);
  auto found = find_microphone(*choice, list_microphones());
  // A chosen device that is no longer listed, or is the default anyway, is started without an id.
  if (!found || found->is_default) return start_capture(std::move(audio), std::nullopt, timings);
  // The sender is copied, not moved, because the fallback below needs it again. Two slow starts
  // can each use the full report limit, 10 s with the default timings.
  auto chosen = start_capture(audio, found->id, timings);
  if (chosen) return chosen;
  log_error("chosen microphone", chosen.error() + "; using the default");
  return start_capture(std::move(audio), std::nullopt, timings);
}

}  // namespace qb
