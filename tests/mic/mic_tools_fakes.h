#pragma once
// Stand-ins shared by the tests of the microphone check and finder: a recorder of the events
// sent to the pages, a capture whose audio the test hands over, and synthetic sound.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "mic/capture.h"
#include "mic/mic_events.h"

namespace qb::test {

struct SentEvent {
  std::string name;
  shell::Json payload;
};

// Keeps every event, from any thread.
class EventRecorder {
 public:
  EventSink sink() {
    return [this](std::string_view name, const shell::Json& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), payload});
    };
  }
  std::vector<SentEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The events without the waves, as "name payload" texts.
  std::vector<std::string> without_waves() const {
    std::vector<std::string> texts;
    for (const SentEvent& event : events()) {
      if (!event.name.ends_with("-wave")) texts.push_back(event.name + " " + event.payload.dump());
    }
    return texts;
  }
  size_t count(std::string_view name) const {
    size_t n = 0;
    for (const SentEvent& event : events()) n += event.name == name;
    return n;
  }
  // Waits until `name` was sent; false when it was not within `limit`.
  bool wait_for(std::string_view name, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (count(name) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // The payload of the first `name`.
  shell::Json first(std::string_view name) const {
    for (const SentEvent& event : events()) {
      if (event.name == name) return event.payload;
    }
    return nullptr;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<SentEvent> events_;
};

// A capture that is already open: the test sends its chunks and sees whether it was stopped.
struct FakeCapture {
  Capture handle;
  Sender<AudioChunk> audio;       // the test's end of the chunk channel
  Receiver<CaptureStop> stopped;  // gets the stop (or closes) once the handle is stopped
};

inline FakeCapture fake_capture(CaptureInfo info, Sender<AudioChunk> audio) {
  auto [stop, stopped] = make_channel<CaptureStop>();
  auto [finished_sender, finished] = make_channel<CaptureStop>();
  finished_sender.reset();  // there is no thread to wait for
  return FakeCapture{Capture(std::move(stop), std::move(finished), std::move(info)), std::move(audio),
                     std::move(stopped)};
}

// Silence, and white noise of the given peak, `n` samples long.
inline std::vector<float> zeros(size_t n) { return std::vector<float>(n, 0.0f); }

inline std::vector<float> noise(size_t n, float peak, uint32_t seed = 7) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(-peak, peak);
  std::vector<float> samples(n);
  for (float& sample : samples) sample = uniform(random);
  return samples;
}

}  // namespace qb::test
