#pragma once
// One recording from the first captured chunk to the hand-over of its transcript: encode
// the audio to WebM while streaming it, mark pauses, follow the level recommendation, and
// at the stop write the tail, check the microphone and the speech, end the stream and wait
// for the answer, with a full upload when the stream fails or is slow.
#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "core/channel.h"
#include "core/upload.h"
#include "desktop/capture.h"

namespace qb {

// The controller's word to a recording's worker after the capture has stopped.
struct StopSignal {
  struct Stop {
    std::chrono::steady_clock::time_point instant;  // the stop press
  };
  struct Cancel {};
  std::variant<Stop, Cancel> value;
};

// Every wait of the worker, so tests can shorten them.
struct RecordingTimings {
  std::chrono::milliseconds answer_tick{250};        // longest single wait for an answer
  std::chrono::milliseconds hedge_base{3000};        // plus min(file bytes / 240, 5000) ms
  std::chrono::milliseconds hedge_size_cap{5000};
  std::chrono::seconds caught_up{2};                 // acknowledged stream silent this long
  std::chrono::seconds slow_notice{4};               // after the stop press
  std::chrono::milliseconds answer_limit{60000};     // then a network error, kept for Retry
  std::chrono::milliseconds level_change{500};       // between two input-level changes
  StreamTimings stream{};
};

void recording_worker(uint32_t capture_rate, std::string device_name, bool manage_volume,
                      Receiver<AudioChunk> audio, Receiver<StopSignal> stop,
                      const RecordingTimings& timings = {});

}  // namespace qb
