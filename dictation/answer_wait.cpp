/*
 * Decides, one event at a time, which answer ends the wait for a transcript. Answers enter through
 * on_answer and the moments between them through on_tick; each returns a step that the caller
 * carries out. Both paths share upload_started_, so the fallback and the hedge never start two
 * uploads.
 */
#include "dictation/answer_wait.h"

#include <algorithm>

#include "base/log.h"

namespace qb {

SteadyClock::duration hedge_threshold(size_t file_bytes, std::chrono::milliseconds base,
                                      std::chrono::milliseconds size_cap) {
  // A file of 480,000 bytes adds 2,000 ms, unless size_cap is lower.
  const auto by_size = std::chrono::milliseconds(static_cast<int64_t>(file_bytes / 240));
  return base + std::min(by_size, size_cap);
}

StreamPace stream_pace(const StreamProgress& progress, SteadyClock::time_point now) {
  return StreamPace{progress.ack_overdue(now), progress.live, progress.caught_up_at};
}

bool stream_is_slow(const StreamPace& pace, SteadyClock::time_point now, SteadyClock::duration waited,
                    SteadyClock::duration threshold, std::chrono::seconds caught_up) {
  if (pace.ack_overdue) return true;
  if (waited < threshold) return false;
  if (!pace.live) return true;
  // Whole seconds are compared: with caught_up at 2, a silence of 2.9 s counts as 2 and is not yet
  // slow.
  return pace.caught_up_at &&
         std::chrono::duration_cast<std::chrono::seconds>(now - *pace.caught_up_at) > caught_up;
}

AnswerWait::Step AnswerWait::on_answer(WorkerAnswer answer) {
  if (auto* stream = std::get_if<WorkerAnswer::Stream>(&answer.value)) {
    return on_stream(std::move(stream->result));
  }
  return on_upload(std::move(std::get<WorkerAnswer::Upload>(answer.value).result));
}

AnswerWait::Step AnswerWait::on_stream(StreamResult result) {
  if (result.ok()) {
    TranscriptionResult parsed = parse_transcript_answer(result->status, result->body);
    if (!parsed.ok()) {
      const ServerError* server = parsed.error().server();
      if (server && server->code == "unknown_device") return UploadHere{};
    }
    return Chosen{std::move(parsed)};
  }
  log_error("stream fell back to a full upload", result.error());
  stream_failed_ = true;
  if (upload_started_) {
    // The hedge had failed before the stream did, so no other answer is left to wait for.
    if (stored_upload_error_) return Chosen{std::move(*stored_upload_error_)};
    return Wait{};
  }
  upload_started_ = true;
  return StartUpload{stream_fallback_reason(result.error())};
}

AnswerWait::Step AnswerWait::on_upload(TranscriptionResult result) {
  // A failed upload ends the wait only once the stream has failed too; until then its error is
  // kept.
  if (result.ok() || stream_failed_) return Chosen{std::move(result)};
  stored_upload_error_ = result.error();
  return Wait{};
}

AnswerWait::Step AnswerWait::on_tick(const StreamPace& pace, SteadyClock::time_point now) {
  if (upload_started_ || !stream_is_slow(pace, now, now - started_, threshold_, caught_up_)) {
    return Wait{};
  }
  log_line("[quorbell] stream is slow, sending the full upload too");
  upload_started_ = true;
  return StartUpload{"hedged"};
}

}  // namespace qb
