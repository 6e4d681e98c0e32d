/*
 * Uploads a whole recording, either directly on the calling thread or on a detached thread that
 * answers through a channel. The thread's path turns an exception, and even a thread that could
 * not start, into an Upload answer, so the waiting worker hears of each failure in the same way.
 */
#include "dictation/full_upload.h"

#include <string_view>
#include <utility>

#include "app/api_client.h"
#include "base/thread.h"

namespace qb {

TranscriptionResult upload_recording(const std::vector<uint8_t>& webm,
                                     const std::optional<std::string>& language,
                                     const std::string& idempotency_key,
                                     const std::optional<std::string>& fallback_reason) {
  const ApiClient client = api_client();
  // A view, not a copy: webm must stay unchanged until both uploads are over.
  const std::string_view bytes(reinterpret_cast<const char*>(webm.data()), webm.size());
  TranscriptionResult outcome = upload_audio(client, bytes, language, idempotency_key, fallback_reason);
  const ServerError* refused = outcome.ok() ? nullptr : outcome.error().server();
  if (!refused || refused->code != "unknown_device") return outcome;
  (void)identify_device(client);  // the second upload decides, whatever this answers
  // The same idempotency key goes along, as this is still the same recording.
  return upload_audio(client, bytes, language, idempotency_key, fallback_reason);
}

void run_full_upload(const Sender<WorkerAnswer>& answers, const std::vector<uint8_t>& webm,
                     const std::optional<std::string>& language, const std::string& idempotency_key,
                     const std::string& fallback_reason) {
  std::optional<TranscriptionResult> outcome;
  Outcome uploaded = run_guarded("full upload", [&] {
    outcome.emplace(upload_recording(webm, language, idempotency_key, fallback_reason));
  });
  if (!uploaded) outcome.emplace(ApiError::network(uploaded.error()));
  answers.send(WorkerAnswer{WorkerAnswer::Upload{std::move(*outcome)}});
}

void spawn_full_upload(Sender<WorkerAnswer> answers, const std::vector<uint8_t>& webm,
                       const std::optional<std::string>& language, const std::string& idempotency_key,
                       const std::string& fallback_reason) {
  // The captures are copies, since the worker may finish and free its recording while this thread
  // still uploads.
  const bool started =
      spawn_thread("full upload", [answers, webm, language, idempotency_key, fallback_reason] {
        run_full_upload(answers, webm, language, idempotency_key, fallback_reason);
      });
  if (!started) {
    answers.send(WorkerAnswer{WorkerAnswer::Upload{ApiError::network("unable to create thread")}});
  }
}

}  // namespace qb
