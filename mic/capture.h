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

struct CaptureStop {};

// A running capture. Dropping it (or stop()) stops the capture thread and waits for it; the
// chunk channel is closed by then and no chunk is sent afterwards.
class CaptureHandle {
 public:
  CaptureHandle(Sender<CaptureStop> stop, Receiver<CaptureStop> finished, CaptureInfo info);
  CaptureHandle(CaptureHandle&&) noexcept = default;
  CaptureHandle& operator=(CaptureHandle&& other) noexcept;
  ~CaptureHandle() { stop(); }

  void stop();

  std::string device_name;
  uint32_t capture_rate = 0;
  bool manage_volume = false;

 private:
  Sender<CaptureStop> stop_;
  Receiver<CaptureStop> finished_;  // closes when the capture thread has ended
};
using Capture = CaptureHandle;

using CaptureStart = Expected<CaptureHandle>;

struct CaptureTimings {
  // How long a start waits for the capture thread's report.
  std::chrono::milliseconds report_limit{5000};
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
  std::unique_ptr<audio::Stream> stream;
  CaptureInfo info;
};

// Opens and starts the input stream; the audio sender goes into its data callback. The
// error is the text the user will see.
Expected<OpenedMicrophone> open_microphone(Sender<AudioChunk> audio,
                                           const std::optional<std::string>& id);

}  // namespace qb
