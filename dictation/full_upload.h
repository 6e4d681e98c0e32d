#pragma once
// The whole-file upload of a recording: the road beside a slow or failed stream, in a thread
// of its own that answers the recording worker, and the road of Retry.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "client/api.h"
#include "dictation/worker_answer.h"

namespace qb {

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

// The full-upload thread's body: an upload that fails by an exception answers a network error.
void run_full_upload(const Sender<WorkerAnswer>& answers, const std::vector<uint8_t>& webm,
                     const std::optional<std::string>& language, const std::string& idempotency_key,
                     const std::string& fallback_reason);

}  // namespace qb
