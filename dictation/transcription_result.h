#pragma once
// The end of every dictation that reached the service: the transcript pasted, or the user
// told what went wrong (the recording kept for Retry when a later send may succeed), the
// account's low-time warning, the timing report, and Done to the controller.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error_message.h"
#include "app/settings.h"
#include "base/expected.h"
#include "client/api.h"
#include "insertion/paste.h"

namespace qb {

// What a failed transcription means for the user, in the order the rules are tried.
enum class ErrorAction {
  KeepForRetry,  // not sent: network failures, statuses 500 and above, 408 and 429
  Silent,        // "no_speech"
  NotAvailable,  // "user_blocked", "device_blocked"
  OutOfQuota,    // "quota_exceeded"
  IpLimit,       // "ip_rate_limited": sign in to go on
  Failed,        // anything else
};
ErrorAction error_action(const ApiError& error);

// Everything the result handling reaches outside the application state. The process's own
// is process_result_environment(); tests record what is asked of theirs.
struct ResultEnvironment {
  std::function<PasteOutcome(std::string_view text, std::string_view paste_with, bool copy_to_clipboard)> paste;
  std::function<void(std::string_view title, std::string_view body)> notify;
  std::function<void(const Json& answer)> notify_out_of_quota;
  std::function<void(const std::string& page)> open_settings;
  std::function<void(std::string_view event)> emit_event;
  std::function<bool(const Settings& settings)> save_settings;
  // Sends the end-to-end time of a pasted dictation, in the background.
  std::function<void(std::optional<int64_t> transcription_id, std::string idempotency_key, uint64_t e2e_ms)>
      report_timing;
  // Sends Done to the dictation controller.
  std::function<void()> done;
};
ResultEnvironment process_result_environment();

// Pastes the transcript or reports the error, then sends Done, also when a step fails.
// `stop_instant` is the stop press for a fresh recording; none for a Retry (then no timing
// report is sent).
void handle_transcription_result(TranscriptionResult result, std::vector<uint8_t> webm,
                                 std::string idempotency_key,
                                 std::optional<std::chrono::steady_clock::time_point> stop_instant);
void handle_transcription_result_in(const ResultEnvironment& env, TranscriptionResult result,
                                    std::vector<uint8_t> webm, std::string idempotency_key,
                                    std::optional<std::chrono::steady_clock::time_point> stop_instant);

}  // namespace qb
