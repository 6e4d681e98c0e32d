#pragma once
// One recording from the first captured chunk to the hand-over of its transcript: encode
// the audio to WebM while streaming it, mark pauses, follow the level recommendation, and
// at the stop write the tail, check the microphone and the speech, end the stream and wait
// for the answer, with a full upload when the stream fails or is slow.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/settings.h"
#include "audio/webm.h"
#include "base/channel.h"
#include "base/expected.h"
#include "client/upload.h"
#include "dictation/worker_answer.h"
#include "integration/notifications.h"
#include "mic/capture.h"
#include "mic/micvol.h"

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

// What a recording reaches beyond its audio stages and its stream.
struct RecordingEnvironment {
  RecordingTimings timings;
  std::function<ApiClient()> api_client;
  std::function<Expected<WebmStart>()> create_encoder;
  std::function<InputLevel()> read_input_level;
  // Starts setting the system input level (0..255) without waiting for it.
  std::function<void(int)> change_input_level;
  std::function<bool(const Settings&)> save_settings;
  std::function<void(std::string_view)> emit_event;
  // Shows a notification; the id to withdraw it by, none when it cannot be withdrawn.
  std::function<std::optional<NotificationId>(std::string_view title, std::string_view body)> notify;
  std::function<void(NotificationId)> withdraw_notification;
  std::function<void(const std::string& page)> open_settings;
  // The full upload on a thread of its own, its outcome sent on the answer channel.
  std::function<void(Sender<WorkerAnswer>, const std::vector<uint8_t>& webm,
                     const std::optional<std::string>& language, const std::string& idempotency_key,
                     const std::string& fallback_reason)>
      spawn_full_upload;
  // The full upload on the calling thread.
  std::function<TranscriptionResult(const std::vector<uint8_t>& webm,
                                    const std::optional<std::string>& language,
                                    const std::string& idempotency_key,
                                    const std::optional<std::string>& fallback_reason)>
      upload_recording;
  // The hand-over of the outcome; it sends Done.
  std::function<void(TranscriptionResult, std::vector<uint8_t> webm, std::string idempotency_key,
                     std::optional<std::chrono::steady_clock::time_point> stop_instant)>
      handle_result;
};

// The running application's parts.
RecordingEnvironment process_recording_environment();

void recording_worker(uint32_t capture_rate, std::string device_name, bool manage_volume,
                      Receiver<AudioChunk> audio, Receiver<StopSignal> stop,
                      const RecordingTimings& timings = {});

void recording_worker_in(const RecordingEnvironment& env, uint32_t capture_rate,
                         std::string device_name, bool manage_volume, Receiver<AudioChunk> audio,
                         Receiver<StopSignal> stop);

}  // namespace qb
