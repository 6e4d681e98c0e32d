#pragma once
// The end of every dictation that reached the service: the transcript pasted, or the user
// told what went wrong (the recording kept for Retry when a later send may succeed), the
// account's low-time warning, the timing report, and Done to the controller. Also the
// whole-file upload that the recording worker and Retry use.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/api.h"
#include "core/channel.h"
#include "desktop/worker_answer.h"

namespace qb {

// Pastes the transcript or reports the error, then sends Done. `stop_instant` is the stop
// press for a fresh recording; none for a Retry (then no timing report is sent).
void handle_transcription_result(TranscriptionResult result, std::vector<uint8_t> webm,
                                 std::string idempotency_key,
                                 std::optional<std::chrono::steady_clock::time_point> stop_instant);

// The text a user reads for a service error.
std::string error_message(const ApiError& error);

// A full upload; a device the service does not know is identified and the upload made
// once more.
TranscriptionResult upload_recording(const std::vector<uint8_t>& webm,
                                     const std::optional<std::string>& language,
                                     const std::string& idempotency_key,
                                     const std::optional<std::string>& fallback_reason);

// Starts a detached thread that uploads copies of the recording and sends the outcome as
// WorkerAnswer::Upload; an outcome for a worker no longer listening is dropped.
void spawn_full_upload(Sender<WorkerAnswer> answers, const std::vector<uint8_t>& webm,
                       const std::optional<std::string>& language, const std::string& idempotency_key,
                       const std::string& fallback_reason);

}  // namespace qb
