/*
 * Turns the outcome of a transcription request into what the user sees, then tells the controller
 * that the dictation is over. A success goes to the paste step, the timing report and the quota
 * hint; a failure is first sorted into an ErrorAction, which picks the notification and decides
 * whether the recording is kept. Outside effects go mostly through ResultEnvironment, while the
 * settings, the last transcript and the recording for Retry live in the shared application state.
 * Done is sent last, after either path.
 */
#include "dictation/transcription_result.h"

#include <algorithm>
#include <array>
#include <utility>

#include "app/api_client.h"
#include "app/dictation_command.h"
#include "app/i18n.h"
#include "app/state.h"
#include "app/timing_log.h"
#include "base/lib.h"
#include "base/thread.h"
#include "dictation/dictation_state.h"
#include "dictation/low_time_warning.h"
#include "insertion/paste.h"
#include "integration/notifications.h"
#include "integration/settings_window.h"

namespace qb {


namespace {

using Clock = std::chrono::steady_clock;

bool has_code(const ServerError& error, std::string_view code) { return error.code == code; }

// Runs on its own thread so that the network request does not hold up Done; the key is moved into
// the closure because the caller's string may be gone by then.
void spawn_timing_report(std::optional<int64_t> transcription_id, std::string idempotency_key,
                         uint64_t e2e_ms) {
  spawn_thread("timing report", [transcription_id, key = std::move(idempotency_key), e2e_ms] {
    post_timing_report(api_client(), transcription_id, key, e2e_ms);
  });
}

// Whole milliseconds, rounded down. An instant still ahead of now counts as 0: without the clamp,
// -5 ms would wrap to a huge unsigned number.
uint64_t milliseconds_since(Clock::time_point instant) {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - instant);
  return uint64_t(std::max<int64_t>(elapsed.count(), 0));
}

// Owns the recording, but only KeepForRetry stores it; every other action lets it go when the
// function returns.
void report_error(const ResultEnvironment& env, const ApiError& error, std::vector<uint8_t> webm,
                  std::string idempotency_key) {
  switch (error_action(error)) {
    case ErrorAction::KeepForRetry:
      // Kept first, so a notification that fails cannot lose the recording.
      app_state().retry_recording.set(RetryRecording{std::move(webm), std::move(idempotency_key)});
      env.notify(translate("desktop.notify.unsent.title"),
                 translate("desktop.notify.unsent.text", {{"retry", translate("desktop.tray.retry")}}));
      break;
    case ErrorAction::Silent:
      break;
    case ErrorAction::NotAvailable:
      env.notify(translate("desktop.notify.notAvailable"), error_message(error));
      break;
    case ErrorAction::OutOfQuota:
      // The dereference relies on error_action: it returns OutOfQuota only after finding a server
      // error.
      env.notify_out_of_quota(error.server()->body);
      break;
    case ErrorAction::IpLimit:
      env.notify(translate("desktop.notify.ipLimit.title"), translate("desktop.notify.ipLimit.text"));
      env.open_settings("account");
      break;
    case ErrorAction::Failed:
      env.notify(translate("desktop.notify.failed"), error_message(error));
      break;
  }
}

// Shows the low-time warning unless the same one was shown before, here or in an earlier run.
void warn_low_time_once(const ResultEnvironment& env, const Json& quota) {
  std::optional<LowTimeWarning> warning = low_time_warning(quota);
  if (!warning) return;
  const bool fresh = app_state().settings.with([&](Settings& settings) {
    // Only the latest key is remembered, so warnings with keys A, B, A all show, while A, A shows
    // once.
    if (settings.low_time_warned == warning->key) return false;
    settings.low_time_warned = warning->key;
    env.save_settings(settings);
    return true;
  });
  // Notifies after the settings callback has returned, so showing the warning is not part of the
  // settings access.
  if (fresh) env.notify(warning->title, warning->body);
}

// The account hint that comes with every transcript answer.
void act_on_quota_hint(const ResultEnvironment& env, const Json& answer) {
  if (!answer.is_object()) return;
  // A missing code reads as null and matches nothing. An exhausted quota takes precedence, so one
  // answer never leads to both notices.
  if (answer.value("code", Json()) == "quota_exceeded") {
    env.notify_out_of_quota(answer);
  } else if (auto quota = answer.find("quota"); quota != answer.end()) {
    warn_low_time_once(env, *quota);
  }
}

// Tells where the words are now that they did not reach the focus.
void notify_not_inserted(const ResultEnvironment& env, const PasteFailure& failure) {
  if (failure.on_clipboard) {
    env.notify(translate("desktop.notify.copied"), translate("desktop.notify.paste"));
  } else {
    env.notify(translate("desktop.notify.notInserted.title"),
               translate("desktop.notify.notInserted.text"));
  }
}

void deliver_transcript(const ResultEnvironment& env, const TranscriptAnswer& answer,
                        const std::string& idempotency_key, std::optional<Clock::time_point> stop_instant) {
  const Transcript& transcript = answer.transcript;
  // A transcript without a letter or digit, such as "...", is not pasted, stored or timed, yet its
  // quota hint below still counts.
  if (has_alphanumeric(transcript.text)) {
    const std::string paste_with = dictation_prefs().paste_with;
    const bool copy = app_state().settings.with([](const Settings& s) { return s.copy_to_clipboard; });
    // The trailing space keeps the next dictation from running into this one.
    std::string text = trim_unicode(transcript.text) + " ";
    // Stored before the paste, so the words remain available when the insertion fails.
    app_state().last_transcript.set(text);
    PasteOutcome pasted = env.paste(text, paste_with, copy);
    timing_log(!pasted ? "words not inserted" : *pasted == Delivery::Typed ? "words typed" : "words pasted");
    if (pasted) PASTED_FLAG.store(true);
    // Measured right after the paste attempt, so the notices that follow do not add to the time.
    if (stop_instant) {
      env.report_timing(transcript.transcription_id, idempotency_key, milliseconds_since(*stop_instant));
    }
    if (!pasted) notify_not_inserted(env, pasted.error());
  }
  act_on_quota_hint(env, answer.answer);
  env.emit_event("quota-changed");
}

}  // namespace

// Codes are tested before statuses, so the specific reason wins: status 429 with "ip_rate_limited"
// gives IpLimit, while 429 with an unlisted code gives KeepForRetry.
ErrorAction error_action(const ApiError& error) {
  const ServerError* server = error.server();
  // Without a server error there is no code or status to judge by, so the recording is kept.
  if (!server) return ErrorAction::KeepForRetry;
  if (has_code(*server, "no_speech")) return ErrorAction::Silent;
  if (has_code(*server, "user_blocked") || has_code(*server, "device_blocked")) {
    return ErrorAction::NotAvailable;
  }
  if (has_code(*server, "quota_exceeded")) return ErrorAction::OutOfQuota;
  if (has_code(*server, "ip_rate_limited")) return ErrorAction::IpLimit;
  if (server->status >= 500 || server->status == 408 || server->status == 429) {
    return ErrorAction::KeepForRetry;
  }
  return ErrorAction::Failed;
}

ResultEnvironment process_result_environment() {
  ResultEnvironment env;
  env.paste = paste_text;
  env.notify = [](std::string_view title, std::string_view body) { show_notification(title, body); };
  env.notify_out_of_quota = notify_out_of_quota;
  env.open_settings = open_settings;
  env.emit_event = [](std::string_view event) { emit_event(event); };
  env.save_settings = save_settings;
  env.report_timing = spawn_timing_report;
  env.done = [] { send_dictation_command(DictationCommand::Done); };
  return env;
}

void handle_transcription_result_in(const ResultEnvironment& env, TranscriptionResult result,
                                    std::vector<uint8_t> webm, std::string idempotency_key,
                                    std::optional<Clock::time_point> stop_instant) {
  // A failure is logged there; the dictation ends with Done either way.
  (void)run_guarded("transcription result", [&] {
    if (result.ok()) {
      deliver_transcript(env, *result, idempotency_key, stop_instant);
    } else {
      // The recording and its key are moved on this path only; after a success they are dropped
      // with the parameters.
      report_error(env, result.error(), std::move(webm), std::move(idempotency_key));
    }
  });
  // Stays outside the guarded block, so a step that fails in there cannot skip it and leave the
  // controller waiting.
  env.done();
}

void handle_transcription_result(TranscriptionResult result, std::vector<uint8_t> webm,
                                 std::string idempotency_key, std::optional<Clock::time_point> stop_instant) {
  handle_transcription_result_in(process_result_environment(), std::move(result), std::move(webm),
                                 std::move(idempotency_key), stop_instant);
}

}  // namespace qb
