/*
 * Turns audio samples into the 32 byte-sized points of the live wave, and wraps the application
 * handle as a sink that sends events to the pages.
 */
#include "mic/mic_events.h"

#include <nlohmann/json.hpp>

namespace qb {

EventSink app_event_sink(const shell::AppHandle& app) {
  return [app](std::string_view event, const shell::Json& payload) { app.emit(event, payload); };
}

Wave wave_of(std::span<const float> samples) {
  const std::span<const float> newest = samples.last(WAVE_SPAN_SAMPLES);
  const size_t step = WAVE_SPAN_SAMPLES / WAVE_POINTS;
  Wave wave{};
  for (size_t j = 0; j < WAVE_POINTS; ++j) {
    // Silence gives 128, a sample of 1.0 gives 255 and one of -1.0 gives 1.
    const float point = newest[step * j] * 127.0f + 128.0f;
    wave[j] = point >= 255.0f ? 255 : point > 0.0f ? static_cast<uint8_t>(point) : 0;  // NaN: 0
  }
  return wave;
}

shell::Json wave_json(const Wave& wave) { return shell::Json(std::vector<int>(wave.begin(), wave.end())); }

}  // namespace qb
