#pragma once
// The wait for a recording's transcript once its stream has ended: which answer of the
// stream and of the full upload counts, when a failed stream falls back to the full upload,
// and when a slow one gets the full upload in parallel.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "client/upload.h"
#include "dictation/worker_answer.h"

namespace qb {

// The wait after which a slow stream gets a parallel full upload: `base` plus one
// millisecond per 240 bytes of the file, that part at most `size_cap`.
SteadyClock::duration hedge_threshold(size_t file_bytes, std::chrono::milliseconds base,
                                      std::chrono::milliseconds size_cap);

// What the wait reads of the stream's progress, under its lock.
struct StreamPace {
  bool ack_overdue = false;
  bool live = false;
  std::optional<SteadyClock::time_point> caught_up_at;
};
StreamPace stream_pace(const StreamProgress& progress, SteadyClock::time_point now);

// True when the stream is overdue for an acknowledgement, or, once the wait has lasted the
// threshold, when it is not connected or has been fully acknowledged and silent for more
// than `caught_up` whole seconds.
bool stream_is_slow(const StreamPace& pace, SteadyClock::time_point now, SteadyClock::duration waited,
                    SteadyClock::duration threshold, std::chrono::seconds caught_up);

// The choice among the answers of one recording. At most one full upload is started: the
// fallback of a failed stream or the hedge of a slow one.
class AnswerWait {
 public:
  struct Wait {};
  struct StartUpload {
    std::string reason;  // the fallback reason the upload carries
  };
  struct UploadHere {};  // the service did not know the device: upload on the waiting thread
  struct Chosen {
    TranscriptionResult result;
  };
  using Step = std::variant<Wait, StartUpload, UploadHere, Chosen>;

  AnswerWait(SteadyClock::time_point started, SteadyClock::duration threshold, std::chrono::seconds caught_up)
      : started_(started), threshold_(threshold), caught_up_(caught_up) {}

  Step on_answer(WorkerAnswer answer);
  // Between answers: the hedge, while no upload has been started.
  Step on_tick(const StreamPace& pace, SteadyClock::time_point now);

 private:
  Step on_stream(StreamResult result);
  Step on_upload(TranscriptionResult result);

  SteadyClock::time_point started_;
  SteadyClock::duration threshold_;
  std::chrono::seconds caught_up_;
  bool upload_started_ = false;
  bool stream_failed_ = false;
  std::optional<ApiError> stored_upload_error_;
};

}  // namespace qb
