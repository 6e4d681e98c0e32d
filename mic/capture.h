#pragma once
// Microphone capture: one thread per capture opens the device, reports once, and keeps the
// input stream running until it is stopped; every delivery becomes one mono f32 AudioChunk.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/expected.h"
#include "platform/audio/audio.h"

namespace qb {

// One capture callback's samples: mono, 32-bit float, at the capture rate.
using AudioChunk = std::vector<float>;

// What an opened capture tells its starter.
struct CaptureInfo {
  std::string name;  // the device's label
  uint32_t capture_rate = 0;
  bool manage_volume = false;  // the capture runs on the system's default input
};

// The one report of a capture thread: opened, or the text to show the user.
using CaptureReport = Expected<CaptureInfo>;

// The word that stops a capture thread.
struct CaptureStop {
  // When set, the audio recorded up to this instant that the device or sound server still
  // holds goes to the chunk channel before the stream is dropped; otherwise it is dropped.
  std::optional<std::chrono::steady_clock::time_point> recorded_until;
};

// A running capture. Dropping it (or stop(), or stop_at()) stops the capture thread and
// waits for it; the chunk channel is closed by then and no chunk is sent afterwards.
class CaptureHandle {
 public:
  CaptureHandle(Sender<CaptureStop> stop, Receiver<CaptureStop> finished, CaptureInfo info);
  CaptureHandle(CaptureHandle&&) noexcept = default;
  CaptureHandle& operator=(CaptureHandle&& other) noexcept;
  ~CaptureHandle() { stop(); }

  // Stops at once: what the device recorded but has not delivered yet is thrown away.
  void stop();
  // Stops once every chunk recorded up to `instant` is in the chunk channel, waiting for
  // what is still on its way no longer than the capture's tail limit.
  void stop_at(std::chrono::steady_clock::time_point instant);

  std::string device_name;
  uint32_t capture_rate = 0;
  bool manage_volume = false;

 private:
  void end(CaptureStop how);

  Sender<CaptureStop> stop_;
  Receiver<CaptureStop> finished_;  // closes when the capture thread has ended
};
using Capture = CaptureHandle;

using CaptureStart = Expected<CaptureHandle>;

struct CaptureTimings {
  // How long a start waits for the capture thread's report.
  std::chrono::milliseconds report_limit{5000};
  // How long stop_at() waits at most for audio recorded before the stop that is still on its
  // way: far beyond a working device's latency (a PulseAudio fragment, an ALSA period), short
  // enough that a device that stopped delivering holds the stop only briefly.
  std::chrono::milliseconds tail_limit{500};
};

// Starts a capture thread on the device named by `id` (none: the default input device) and
// waits for its report. The error is a text for the user.
CaptureStart start_capture(Sender<AudioChunk> audio, std::optional<std::string> id,
                           const CaptureTimings& timings = {});

// The parts of a capture, for the microphone tools and tests.

// The samples of one delivery as floats: full scale maps to -1.0 .. just under 1.0.
std::vector<float> convert_samples(const audio::InputBuffer& buffer);

// Interleaved frames to mono: the sum of each frame over the full channel count (also for a
// short last frame). Fewer than two channels: a copy.
std::vector<float> downmix_to_mono(std::span<const float> samples, size_t channels);

// The PulseAudio fragment for a capture rate: 20 ms, at least 64 frames.
uint32_t pulse_buffer_frames(uint32_t sample_rate);

struct OpenedMicrophone {
  std::unique_ptr<audio::InputStream> stream;
  CaptureInfo info;
};

// Opens and starts the input stream; the audio sender goes into its data callback. The
// error is the text the user will see.
Expected<OpenedMicrophone> open_microphone(Sender<AudioChunk> audio,
                                           const std::optional<std::string>& id);

}  // namespace qb
